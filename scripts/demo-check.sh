#!/usr/bin/env bash
# Runs scripts/demo.sh in a temporary system root, checks that every road it
# shows worked (its first job printed unchanged; where it has a CUPS
# scheduler, the page printed with lp reached the print server; no wait timed
# out), and uses the commands it prints exactly as printed: it prints one more
# file, releases that job to the demo's printer and to a port where no printer
# listens, deletes it twice, then stops the demo with SIGINT and checks that
# nothing it started is left.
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
# Waits up to $1 seconds by the clock until the demo's output has a line
# matching $2.
expect() {
  local now_us end
  clock_us
  end=$((now_us + $1 * 1000000))
  until grep -qE "$2" "$out"; do
    kill -0 "$demo_pid" 2>/dev/null || grep -qE "$2" "$out" || fail "the demo ended before printing: $2"
    clock_us
    [ "$now_us" -lt "$end" ] || fail "no line matching within $1 s: $2"
    sleep 0.1
  done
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
# Every road the demo shows: where it has a CUPS scheduler, the page lp
# printed through it reached the print server.
if grep -q '^no CUPS scheduler for the demo' "$out"; then
  printf -- '- the demo has no CUPS scheduler here: printing through CUPS is not shown\n'
else
  grep -q '^announced to the server: "CUPS page" of ' "$out" || fail "the page printed through CUPS was not announced"
  printf -- '- the page printed with lp through the demo'"'"'s CUPS scheduler reached the print server\n'
fi
grep -q 'timed out after' "$out" && fail "a wait of the demo timed out"
expect 10 '^  delete: '
printf -- '- the demo printed its first job; printing one more with its command\n'
print_more=$(sed -n 's/^Print more: *//p' "$out")
bash -c "$print_more" >/dev/null || fail "the printed print command failed: $print_more"
two_held() { [ "$(grep -c '^held job ' "$out")" -ge 2 ]; }
wait_for 60 two_held || true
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
# (A failed command ends the wait too: its output is no answer 7.)
not_busy() {
  answer=$(bash -c "$release" 2>&1)
  ! grep -q '^answer 9 ' <<<"$answer"
}
wait_for 30 not_busy || true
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
ended() { ! kill -0 "$demo_pid" 2>/dev/null; }
wait_for 30 ended || fail "the demo did not stop on SIGINT"
wait "$demo_pid" 2>/dev/null || true
demo_pid=
grep -q '^stopped; everything is kept in' "$out" || fail "the demo did not say it stopped"
for p in "$service_port" "$sink_port"; do
  listening "$p" && fail "port $p still listens after the demo stopped"
done
printf 'demo-check: every printed command worked as printed\n'
