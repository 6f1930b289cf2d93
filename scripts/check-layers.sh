#!/usr/bin/env bash
# Checks that includes and links point down the layers of the tree:
#
#   platform < foundation < trans < libs < service | client | search | tools | monitors < testing | bench | fuzz
#
# A file may use its own top folder and every layer below it. The programs at
# the top are peers: none uses another, except what ALLOWED below names (the
# pieces the programs share by design, and the tests that check a writer
# against its reader in another program). testing/, bench/ and fuzz/ may use
# everything. Test code (a tests/ folder, a test program) may use testing/ as
# well; otherwise it keeps to the layer of the code it tests. Inside a top
# folder, only the parts that `parts` ranks are checked against each other.
#
# Usage: check-layers.sh [--root DIR] [--allowed FILE] [build-dir]
#   Checks every #include of the tree (default: the one holding this
#   script). With a configured build folder it also checks the links between
#   the CMake targets, which the configure step writes to
#   <build-dir>/layers/links.txt. Prints each use that runs the wrong way and
#   exits 1 when there is one, or when an allowance is used no more.
#   --allowed: the allowances from FILE instead of ALLOWED below.
# check-layers.sh --self-test
#   Runs the check on a small made-up tree and compares what it reports.
set -euo pipefail

# Top folder, rank. Equal ranks above "libs" are peers.
layers='
platform   0
foundation 1
trans      2
libs       3
service    4
client     4
search     4
tools      4
monitors   4
testing    5
bench      5
fuzz       5
'

# The parts of a top folder, bottom first, named by their first two or three
# levels (the longest listed one counts): a part uses only itself and the
# parts below it; equal ranks are peers. Folders of the top folder that are
# not listed are not checked. Every sub-folder of service/core is listed; one
# that is not counts as service/core itself, below all of them.
parts='
service/common            0
service/network           0
service/queues            1
service/core              2
service/core/base         3
service/core/cabinet      3
service/core/install      4
service/core/pipe         5
service/core/jobs         6
service/core/print        7
service/core/listeners    8
service/core/commands     9
service/core/counters     9
service/core/handover     10
service/core/program      11
'
# kind    from (file or target)                          to (file or target)                               why
ALLOWED='
include  tools/quorvel/*                                  service/common/MiniDumper.h                       quorvel installs the crash-dump writer of the service
link     tools_quorvel                                    svc_common                                        quorvel installs the crash-dump writer of the service
include  tools/quorvelconfig/*                            service/queues/printers/PrinterSettingsRestore.h  quorvelconfig runs the queue-configuration applier
link     tools_quorvelconfig                              queues_printers                                   quorvelconfig runs the queue-configuration applier
include  client/core/tests/TrayWritersTest.cpp            service/core/pipe/TrayNotify.h                    the tray pipe read back from the service writer
include  client/core/tests/TrayWritersTest.cpp            monitors/common/*                                 the tray pipe read back from the monitor writers
link     client_core_writers_test                         svc_pipe                                          the tray pipe read back from the service writer
link     client_core_writers_test                         monitor_common                                    the tray pipe read back from the monitor writers
include  tools/quorvelconfig/tests/ConfigHelperTest.cpp   service/queues/printers/*                         configuration files made as the service makes them
'

self_test() {
  local tree out expected
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' RETURN
  # file <TAB> the include it makes
  while IFS=$'\t' read -r file include; do
    mkdir -p "$tree/$(dirname "$file")"
    [[ $include == \<* ]] || include=\"$include\"
    printf '#include <vector>\n#include %s\n' "$include" >>"$tree/$file"
  done <<'EOF'
platform/a/A.cpp	trans/t/T.h
platform/a/B.cpp	platform/b/B.h
platform/a/C.cpp	<libs/l/L.h>
search/s/S.cpp	client/c/C.h
client/c/C.cpp	foundation/f/F.h
client/c/C.cpp	libs/l/L.h
foundation/f/tests/FTest.cpp	testing/T.h
foundation/f/tests/FTest.cpp	trans/t/T.h
tools/quorvel/Q.cpp	service/core/base/MiniDumper.h
tools/quorvel/Q.cpp	service/core/base/Other.h
service/x/X.cpp	service/y/Y.h
service/queues/q/Q.cpp	service/core/c/C.h
service/core/c/C.cpp	service/queues/q/Q.h
service/common/m/M.cpp	service/network/n/N.h
service/core/pipe/P.cpp	service/core/jobs/J.h
service/core/jobs/J.cpp	service/core/pipe/P.h
service/core/install/I.cpp	service/core/listeners/L.h
testing/T.h	service/y/Y.h
trans/t/T.cpp	not/in/the/tree.h
EOF
  for file in trans/t/T.h platform/b/B.h client/c/C.h foundation/f/F.h libs/l/L.h \
              service/core/base/MiniDumper.h service/core/base/Other.h service/y/Y.h \
              service/core/c/C.h service/queues/q/Q.h service/network/n/N.h \
              service/core/jobs/J.h service/core/pipe/P.h service/core/listeners/L.h; do
    mkdir -p "$tree/$(dirname "$file")"
    touch "$tree/$file"
  done
  mkdir -p "$tree/build/layers"
  printf '%s\t%s\t%s\t%s\t%s\n' \
    p platform/p 0 f foundation \
    f foundation 0 p platform/p \
    tools_quorvel tools/quorvel 0 svc_base service/core/base \
    c client/c 0 svc_pipe service/core/pipe \
    p_test platform/p 1 quorvel_testing testing \
    >"$tree/build/layers/links.txt"
  cat >"$tree/allowed" <<'EOF'
include  tools/quorvel/*  service/core/base/MiniDumper.h  the crash-dump writer
link     tools_quorvel    svc_base                        the crash-dump writer
include  monitors/*       service/gone.h                  nothing uses it
EOF
  out=$(bash "$0" --root "$tree" --allowed "$tree/allowed" "$tree/build" 2>&1 >/dev/null |
        grep -v '^ \|^check-layers: the uses\|^Move\|^code' | sort || true)
  expected=$(sort <<'EOF'
platform/a/A.cpp:2: includes trans/t/T.h: runs upward (platform is below trans)
platform/a/C.cpp:2: includes libs/l/L.h: runs upward (platform is below libs)
service/queues/q/Q.cpp:2: includes service/core/c/C.h: runs upward (service/queues is below service/core)
service/common/m/M.cpp:2: includes service/network/n/N.h: runs sideways (service/common and service/network are peers)
service/core/pipe/P.cpp:2: includes service/core/jobs/J.h: runs upward (service/core/pipe is below service/core/jobs)
service/core/install/I.cpp:2: includes service/core/listeners/L.h: runs upward (service/core/install is below service/core/listeners)
search/s/S.cpp:2: includes client/c/C.h: runs sideways (search and client are peers)
foundation/f/tests/FTest.cpp:4: includes trans/t/T.h: runs upward (foundation is below trans)
tools/quorvel/Q.cpp:4: includes service/core/base/Other.h: runs sideways (tools and service are peers)
platform/p/CMakeLists.txt: p links f (foundation): runs upward (platform is below foundation)
client/c/CMakeLists.txt: c links svc_pipe (service/core/pipe): runs sideways (client and service are peers)
check-layers: the allowance "include monitors/* service/gone.h" is used no more: take it out of ALLOWED
EOF
)
  if [[ $out != "$expected" ]]; then
    echo "check-layers self-test: reported" >&2
    echo "$out" >&2
    echo "instead of" >&2
    echo "$expected" >&2
    return 1
  fi
  if bash "$0" --root "$tree" --allowed "$tree/allowed" "$tree/build" >/dev/null 2>&1; then
    echo "check-layers self-test: exit code 0 despite the uses above" >&2
    return 1
  fi
  echo "check-layers self-test: passed"
}

root=$(cd "$(dirname "$0")/.." && pwd)
build=
while [[ $# -gt 0 ]]; do
  case $1 in
    --self-test) self_test; exit ;;
    --root) root=$(cd "$2" && pwd); shift 2 ;;
    --allowed) ALLOWED=$(cat "$2"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
cd "$root"

# Edges: kind <TAB> what and where <TAB> from-path <TAB> to-path <TAB> from-name <TAB> to-name <TAB> test(0/1)
edges=$(mktemp)
built=$(mktemp)  # the targets this build configuration has
trap 'rm -f "$edges" "$built"' EXIT

# Includes written from the top of the tree ("platform/ipc/Pipe.h", also in
# <>); an include that names no file of the tree is a system or third-party
# header.
folders=()
for folder in $(awk 'NF == 2 { print $1 }' <<<"$layers"); do
  [[ -d $folder ]] && folders+=("$folder")
done
find "${folders[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.inc' \) -print0 |
  xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' |
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=${rest#*include}
    target=${target#*[\"<]}
    target=${target%%[\">]*}
    [[ $target == */* && -e $target ]] || continue
    test=0
    [[ /$file == */tests/* ]] && test=1
    printf 'include\t%s:%s: includes %s\t%s\t%s\t%s\t%s\t%s\n' "$file" "$line" "$target" "$file" "$target" "$file" "$target" "$test"
  done >>"$edges"

if [[ -n $build ]]; then
  links=$build/layers/links.txt
  if [[ ! -f $links ]]; then
    echo "check-layers: $links is missing: configure $build first" >&2
    exit 2
  fi
  # target <TAB> source-dir <TAB> test(0/1) <TAB> dependency <TAB> its source-dir
  while IFS=$'\t' read -r name dir test dep depdir; do
    echo "$name" >>"$built"
    printf 'link\t%s/CMakeLists.txt: %s links %s (%s)\t%s/\t%s/\t%s\t%s\t%s\n' "$dir" "$name" "$dep" "$depdir" "$dir" "$depdir" "$name" "$dep" "$test"
  done <"$links" >>"$edges"
fi

# The allowances in use; one that nothing uses any more is reported, so the
# list shrinks as shared pieces move down.
declare -A used=()
allowed() {  # kind from-name to-name
  local kind from pattern why
  while read -r kind from pattern why; do
    [[ -z $kind || $kind != "$1" ]] && continue
    # shellcheck disable=SC2053
    if [[ $2 == $from && $3 == $pattern ]]; then
      used["$kind $from $pattern"]=1
      return 0
    fi
  done <<<"$ALLOWED"
  return 1
}

bad=0
while IFS=$'\t' read -r kind where from to fromname toname test why; do
  if allowed "$kind" "$fromname" "$toname"; then continue; fi
  echo "$where: $why" >&2
  bad=1
done < <(awk -F'\t' -v layers="$layers" -v parts="$parts" '
  BEGIN {
    n = split(layers, rows, "\n")
    for (i = 1; i <= n; i++) {
      if (split(rows[i], f, " ") == 2) rank[f[1]] = f[2] + 0
    }
    n = split(parts, rows, "\n")
    for (i = 1; i <= n; i++) {
      if (split(rows[i], f, " ") == 2) partRank[f[1]] = f[2] + 0
    }
  }
  function top(path,  p) { p = path; sub(/\/.*/, "", p); return p }
  function partOf(path,  f, n, p) {
    n = split(path, f, "/")
    if (n >= 3) { p = f[1] "/" f[2] "/" f[3]; if (p in partRank) return p }
    return f[1] "/" f[2]
  }
  function outcome(why) {
    print kind "\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 "\t" test "\t" why
  }
  {
    kind = $1; from = top($3); to = top($4); test = $7
    if (!(from in rank) || !(to in rank)) next
    if (from == to) {
      fromPart = partOf($3); toPart = partOf($4)
      if (fromPart == toPart || !(fromPart in partRank) || !(toPart in partRank)) next
      if (partRank[toPart] < partRank[fromPart]) next
      outcome(partRank[toPart] > partRank[fromPart] ? "runs upward (" fromPart " is below " toPart ")" \
                                                    : "runs sideways (" fromPart " and " toPart " are peers)")
      next
    }
    if (rank[to] < rank[from] || rank[from] == 5) next
    if (test == 1 && to == "testing") next
    outcome(rank[to] > rank[from] ? "runs upward (" from " is below " to ")" \
                                  : "runs sideways (" from " and " to " are peers)")
  }' "$edges")

# Links are known only with a build folder, and only for the targets that
# its configuration makes (some leave out tests or the Qt programs).
while read -r kind from pattern why; do
  [[ -z $kind || -n ${used["$kind $from $pattern"]:-} ]] && continue
  [[ $kind == link ]] && ! grep -qxF "$from" "$built" && continue
  echo "check-layers: the allowance \"$kind $from $pattern\" is used no more: take it out of ALLOWED" >&2
  bad=1
done <<<"$ALLOWED"

if [[ $bad != 0 ]]; then
  cat >&2 <<'EOF'
check-layers: the uses above run against the layers
  platform < foundation < trans < libs < service | client | search | tools | monitors < testing | bench | fuzz
Move the shared piece down to a layer both users stand on, or hand the lower
code what it needs (a function, a small interface) from above.
EOF
  exit 1
fi
echo "check-layers: every include${build:+ and link} points down the layers"
