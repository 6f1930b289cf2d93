#!/usr/bin/env bash
# Runs the commands of the README's section "A product queue by hand" exactly
# as written, in a temporary system root prepared as the package and the
# README's install section prepare one (the Quorvel port monitor registered,
# the fake print server configured, spoolerd and `quorvelsrv -z` running),
# and checks that they make a queue that works: the file they print is held
# by the service, announced to the server, and printed unchanged on a raw
# sink (socat on 127.0.0.1) when the server releases it; the server's
# answer (which names no printer: the fake print server does not know the
# queue) leaves the printer the commands set in the queue's record, which
# printing without the server uses.
# Usage: scripts/queue-check.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-${QUORVEL_BUILD_DIR:-$here/build}}" && pwd)
work=$(mktemp -d)
export QUORVEL_ROOT=$work/root
export QUORVEL_EVENTLOG_SYSLOG=0
mkdir -p "$QUORVEL_ROOT"
# The installed commands are in PATH on a workstation; here the build's.
export PATH="$bin/platform/registry:$bin/platform/spooler:$PATH"
server=$bin/testing/fakeprintserver/fakeprintserver
pids=()
finish() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "queue-check: $*" >&2
  for f in "$work"/*.out; do
    [ -e "$f" ] && { echo "--- $(basename "$f")" >&2; cat "$f" >&2; }
  done
  exit 1
}
. "$here/scripts/common.sh"

# The section's commands: every sh block between its heading and the next.
commands=$(awk '/^## A product queue by hand/ { f = 1; next }
  f && /^## / { exit }
  f && /^```sh/ { b = 1; next }
  f && b && /^```/ { b = 0; next }
  f && b' "$here/README.md")
[ -n "$commands" ] || fail "README.md has no commands under \"A product queue by hand\""

# What the package and the README's install section have done before.
"$server" serve --port 0 --record "$work/requests.jsonl" > "$work/fakeprintserver.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^port ' "$work/fakeprintserver.out" || fail "the fake print server did not start"
server_port=$(awk '/^port /{print $2; exit}' "$work/fakeprintserver.out")
server_uuid=5e7a0c1e-0000-4000-8000-00000000b001
client_port=$(free_port)
P='HKLM\SOFTWARE\Quorvel'
M='HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Quorvel'
regctl set "$P\\Servers\\$server_uuid" ip REG_SZ 127.0.0.1
regctl set "$P\\Servers\\$server_uuid" port REG_DWORD "$server_port"
regctl set "$P" DefaultServer REG_SZ "$server_uuid"
regctl set "$P" ClientPort REG_DWORD "$client_port"
regctl set "$P" jobDataDir REG_SZ 'C:\ProgramData\Quorvel\jobs'
regctl set "$P" MdumpType REG_DWORD 0xffffffff
regctl set "$P" LocaleName REG_SZ en-US
regctl set "$M" Driver REG_SZ "$bin/monitors/port/libquorvelport.so"
regctl set "$M" SpoolPath REG_SZ UseDefaultSpoolDirectory
mkdir -p "$QUORVEL_ROOT/drives/c/ProgramData/Quorvel/jobs"
spoolerd > "$work/spoolerd.out" 2>&1 &
pids+=($!)
wait_for 30 spoolctl monitors || fail "spoolerd did not answer"
spoolctl monitors | grep -q '^Quorvel' || fail "spoolerd did not load the Quorvel port monitor"
"$bin/service/core/program/quorvelsrv" -z > "$work/quorvelsrv.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q "Quorvel startup successful" "$work/quorvelsrv.out" || fail "the service did not start"

echo "- the README's commands, as written"
job=$(bash -euo pipefail -c "$commands" 2> "$work/commands.out") || fail "the README's commands failed"
printf '  spoolctl print gave job %s\n' "$job"
queue=$(regctl list "$P\\Queues")
[ "$(wc -l <<<"$queue")" = 1 ] || fail "not one queue record: $queue"
printer=$(regctl get "$P\\Queues\\$queue" currentLocalName)
spoolctl printers | grep -q "^$printer	$queue	" || fail "no printer \"$printer\" on port $queue"

echo "- the job is held and announced to the print server"
wait_for 60 grep -q '^{"command":2,' "$work/requests.jsonl" || fail "the server heard of no job"
uuid=$(sed -n 's/^{"command":2,.*"jobReference":"\([^"]*\)".*/\1/p' "$work/requests.jsonl" | head -n 1)
grep '^{"command":1,' "$work/requests.jsonl" | grep -qi "$queue" || fail "the print request does not name queue $queue"

echo "- released to a raw sink, it prints unchanged"
sink_port=$(free_port)
socat -u -b 1048576 TCP-LISTEN:"$sink_port",bind=127.0.0.1,reuseaddr CREATE:"$work/printed.bin" &
pids+=($!)
wait_for 30 listening "$sink_port" || fail "the sink did not listen"
answer=$("$server" commence --port "$client_port" --job "$uuid" --printer-host 127.0.0.1 \
  --printer-port "$sink_port" --protocol 1) || fail "commence failed: $answer"
grep -q '^answer 7 ' <<<"$answer" || fail "unexpected answer to commence: $answer"
wait_for 60 grep -q "^{\"command\":5,.*$uuid" "$work/requests.jsonl" || fail "no print result"
wait_for 10 cmp -s "$work/printed.bin" /etc/os-release || fail "the printer did not receive the file unchanged"
echo "- the server's answer leaves the queue's printer as the commands set it"
Q="$P\\Queues\\$queue"
record="$(regctl get "$Q" ip) $(regctl get "$Q" port) $(regctl get "$Q" NetworkPrintProtocol)"
wanted="$(sed -n 's/^device=\([^ ]*\).*/\1/p' <<<"$commands") 9100 1"
[ "$record" = "$wanted" ] || fail "the queue's printer is \"$record\" after the job, not \"$wanted\""

echo "queue-check: the README's queue by hand holds, announces and prints a job, and keeps its printer"
