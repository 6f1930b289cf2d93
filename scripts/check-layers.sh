#!/usr/bin/env bash
# Checks that includes and links point down the layers of the tree:
#
#   platform < foundation < trans < libs < service | client | search | tools | monitors < testing | bench | fuzz
#
# A file may use its own top folder and every layer below it. The programs at
# the top are peers: none uses another, except the pieces that ALLOWED below
# names (each one a piece the programs share by design). testing/, bench/ and
# fuzz/ may use everything. Test code (a tests/ folder, a test program) may
# also use testing/, and a program's tests may use the other programs to
# check that a writer and its reader agree; below the programs, tests keep to
# their layer like the code they test. Inside service/ the check does not
# look (service/queues and service/core/base still use each other).
#
# Usage: check-layers.sh [build-dir]
#   Checks every #include "..." of the tree. With a configured build folder it
#   also checks the links between the CMake targets, which the configure step
#   writes to <build-dir>/layers/links.txt. Prints each use that runs the
#   wrong way and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}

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

# kind     from                    to                                        why
ALLOWED='
include  tools/quorvel/*          service/core/base/MiniDumper.h            quorvel installs the service'"'"'s crash-dump writer
link     tools_quorvel            svc_base                                  quorvel installs the service'"'"'s crash-dump writer
include  tools/quorvelconfig/*    service/queues/printers/PrinterSettingsRestore.h  quorvelconfig runs the queue-configuration applier
link     tools_quorvelconfig      queues_printers                           quorvelconfig runs the queue-configuration applier
include  monitors/common/*        service/core/jobs/PrintJobInfo.h          the monitors pack the service'"'"'s job record
link     monitor_common           svc_jobrecord                             the monitors pack the service'"'"'s job record
'

cd "$root"

# Edges: kind <TAB> what and where <TAB> from-path <TAB> to-path <TAB> from-name <TAB> to-name <TAB> test(0/1)
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

# Includes written from the top of the tree ("platform/ipc/Pipe.h"); an
# include that names no file of the tree is a system or third-party header.
folders=$(awk 'NF == 2 { print $1 }' <<<"$layers")
# shellcheck disable=SC2086
find $folders -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.inc' \) -print0 |
  xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' |
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=${rest#*\"}
    target=${target%%\"*}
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
    printf 'link\t%s/CMakeLists.txt: %s links %s (%s)\t%s/\t%s/\t%s\t%s\t%s\n' "$dir" "$name" "$dep" "$depdir" "$dir" "$depdir" "$name" "$dep" "$test"
  done <"$links" >>"$edges"
fi

allowed() {  # kind from-name to-name
  local kind from pattern why
  while read -r kind from pattern why; do
    [[ -z $kind || $kind != "$1" ]] && continue
    # shellcheck disable=SC2053
    [[ $2 == $from && $3 == $pattern ]] && return 0
  done <<<"$ALLOWED"
  return 1
}

bad=0
while IFS=$'\t' read -r kind where from to fromname toname test why; do
  if allowed "$kind" "$fromname" "$toname"; then continue; fi
  echo "$where: $why" >&2
  bad=1
done < <(awk -F'\t' -v layers="$layers" '
  BEGIN {
    n = split(layers, rows, "\n")
    for (i = 1; i <= n; i++) {
      if (split(rows[i], f, " ") == 2) rank[f[1]] = f[2] + 0
    }
  }
  function top(path,  p) { p = path; sub(/\/.*/, "", p); return p }
  {
    kind = $1; from = top($3); to = top($4); test = $7
    if (!(from in rank) || !(to in rank) || from == to) next
    if (rank[to] < rank[from] || rank[from] == 5) next
    if (test == 1 && to == "testing") next
    if (test == 1 && rank[from] == 4 && rank[to] == 4) next
    why = rank[to] > rank[from] ? "runs upward (" from " is below " to ")" \
                                : "runs sideways (" from " and " to " are peers)"
    print kind "\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 "\t" test "\t" why
  }' "$edges")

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
