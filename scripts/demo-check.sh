#!/usr/bin/env bash
# Runs scripts/demo.sh in a temporary system root and uses the commands it
# prints exactly as printed: it prints one more file, releases that job to the
# demo's printer and to a port where no printer listens, deletes it twice,
# then stops the demo with SIGINT and checks that nothing it started is left.
# Usage: scripts/demo-check.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export QUORVEL_BUILD_DIR=${1:-${QUORVEL_BUILD_DIR:-$here/build}}
work=$(mktemp -d)
export QUORVEL_ROOT=$work/root
out=$work/demo.out
demo_pid=
finish() {
  [ -n "$demo_pid" ] && kill -INT -- "-$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "demo-check: $*" >&2
  echo "--- demo output" >&2
  cat "$out" >&2
  exit 1
}
# Waits up to $1 seconds until the demo's output has a line matching $2.
expect() {
  for _ in $(seq $(($1 * 10))); do
    grep -qE "$2" "$out" && return 0
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before printing: $2"
    sleep 0.1
  done
  fail "no line matching: $2"
}
# Runs a printed command line; its output must match $2.
run_printed() {
  local result
  result=$(bash -c "$1" 2>&1) || fail "the printed command failed: $1: $result"
  echo "  $result"
  grep -qE "$2" <<<"$result" || fail "unexpected output of: $1: $result"
}
. "$here/scripts/common.sh"

setsid bash "$here/scripts/demo.sh" > "$out" 2>&1 < /dev/null &
demo_pid=$!
expect 300 '^== running until Ctrl-C'
grep -q '^(the printed bytes, unchanged)' "$out" || fail "the first job did not print unchanged"
expect 10 '^  delete: '
printf -- '- the demo printed its first job; printing one more with its command\n'
print_more=$(sed -n 's/^Print more: *//p' "$out")
bash -c "$print_more" >/dev/null || fail "the printed print command failed: $print_more"
for _ in $(seq 600); do [ "$(grep -c '^held job ' "$out")" -ge 2 ] && break; sleep 0.1; done
job=$(grep '^held job ' "$out" | sed -n '2s/^held job \([^ ]*\).*/\1/p')
[ -n "$job" ] || fail "no second held job"
release=$(grep -A2 "^held job $job" "$out" | sed -n 's/^  release: //p')
delete=$(grep -A2 "^held job $job" "$out" | sed -n 's/^  delete:  //p')

printf -- '- release %s to a port where no printer listens\n' "$job"
dead=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 40000) }')
while listening "$dead"; do dead=$((dead + 1)); done
run_printed "${release/--printer-port * --protocol/--printer-port $dead --protocol}" '^answer 7 '
expect 60 "^job $job: status 1, .*NOT printed"
grep -E "^job $job: result 4" "$out" && fail "a release to no printer was reported printed"

printf -- '- release it as printed\n'
# The failed release's worker frees the job just after it reported status 1;
# until then a release is answered 9 (busy).
answer=
for _ in $(seq 100); do
  answer=$(bash -c "$release" 2>&1) || fail "the printed command failed: $release: $answer"
  grep -q '^answer 9 ' <<<"$answer" || break
  sleep 0.1
done
echo "  $answer"
grep -q '^answer 7 ' <<<"$answer" || fail "unexpected output of: $release: $answer"
expect 60 "^job $job: result 4, printed"
printf -- '- delete it as printed, twice\n'
run_printed "$delete" '^answer 2 \(deleted, but a whole copy'
run_printed "$delete" '^answer 0 \(no such job'
run_printed "$release" '^answer 9 '

printf -- '- stop the demo with SIGINT\n'
service_port=$(sed -n 's/^The service listens on [^ ]*:\([0-9]*\),.*/\1/p' "$out")
sink_port=$(sed -n 's/^the printer (raw sink) on 127.0.0.1:\([0-9]*\)\..*/\1/p' "$out")
kill -INT -- "-$demo_pid"
for _ in $(seq 300); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$demo_pid" 2>/dev/null && fail "the demo did not stop on SIGINT"
wait "$demo_pid" 2>/dev/null || true
demo_pid=
grep -q '^stopped; everything is kept in' "$out" || fail "the demo did not say it stopped"
for p in "$service_port" "$sink_port"; do
  listening "$p" && fail "port $p still listens after the demo stopped"
done
printf 'demo-check: every printed command worked as printed\n'
