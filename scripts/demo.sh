#!/usr/bin/env bash
# Runs the whole print path in $QUORVEL_ROOT and shows it working: the print
# spooler with a product queue on the Quorvel port monitor, the fake print
# server, and the service quorvelsrv in the console. A file printed to the
# queue is announced to the server and held; the server's PRINT_COMMENCE then
# sends it to a raw sink (socat) on 127.0.0.1. The service and the fake server
# keep running until Ctrl-C.
#
# QUORVEL_BUILD_DIR names the build folder (default: build/ of the repo).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${QUORVEL_BUILD_DIR:-$here/build}
root=${QUORVEL_ROOT:?set QUORVEL_ROOT to the system root to use}
mkdir -p "$root"
root=$(cd "$root" && pwd)
export QUORVEL_ROOT=$root
export QUORVEL_EVENTLOG_SYSLOG=${QUORVEL_EVENTLOG_SYSLOG:-0}

regctl=$bin/platform/registry/regctl
spoolerd=$bin/platform/spooler/spoolerd
spoolctl=$bin/platform/spooler/spoolctl
server=$bin/testing/fakeprintserver/fakeprintserver
service=$bin/service/core/program/quorvelsrv
monitor=$bin/monitors/port/libquorvelport.so
for f in "$regctl" "$spoolerd" "$spoolctl" "$server" "$service" "$monitor"; do
  [ -e "$f" ] || { echo "missing $f: build first (scripts/build.sh $bin)" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "socat is needed (scripts/install-deps.sh)" >&2; exit 1; }

demo=$root/demo
mkdir -p "$demo"
printer="Follow Me"
server_uuid=5e7a0c1e-0000-4000-8000-00000000a001
queue=6f1c0e52-0000-4000-8000-0000000000c1

pids=()
cleanup() {
  trap - EXIT INT TERM
  [ -n "${service_pid:-}" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  "$spoolctl" stop >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "stopped; everything is kept in $root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $*" >&2
  return 1
}
# True when something listens on TCP port $1 (any local address).
listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    listening "$p" || { echo "$p"; return; }
  done
}
# The JSON lines the fake server recorded for command $1.
records() { grep -E "^\{\"command\":$1," "$demo/requests.jsonl" 2>/dev/null || true; }
field() { sed -n "s/.*\"$1\":\(\"[^\"]*\"\|[0-9-]*\).*/\1/p" | head -n 1 | tr -d '"'; }

echo "system root: $root"

echo "== fake print server"
: > "$demo/requests.jsonl"
"$server" serve --port 0 --record "$demo/requests.jsonl" > "$demo/fakeprintserver.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^port ' "$demo/fakeprintserver.out"
server_port=$(awk '/^port /{print $2; exit}' "$demo/fakeprintserver.out")
echo "listening on 127.0.0.1:$server_port"

echo "== configuration (registry)"
client_port=$(free_port)
P='HKLM\SOFTWARE\Quorvel'
M='HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Quorvel'
Q="$P\\Queues\\$queue"
mkdir -p "$root/drives/c/spool" "$root/drives/c/ProgramData/Quorvel/jobs"
"$regctl" set "$P" DefaultServer REG_SZ "$server_uuid"
"$regctl" set "$P\\Servers\\$server_uuid" ip REG_SZ 127.0.0.1
"$regctl" set "$P\\Servers\\$server_uuid" port REG_DWORD "$server_port"
"$regctl" set "$P" ClientPort REG_DWORD "$client_port"
"$regctl" set "$P" jobDataDir REG_SZ 'C:\ProgramData\Quorvel\jobs'
"$regctl" set "$P" LocaleName REG_SZ en-US
"$regctl" set "$P" MdumpType REG_DWORD 0xffffffff
for level in LogError LogWarning LogInformational; do "$regctl" set "$P" "$level" REG_DWORD 1; done
"$regctl" set "$M" SpoolPath REG_SZ 'C:\spool'
"$regctl" set "$Q" ServerUUID REG_SZ "$server_uuid"
"$regctl" set "$Q" ip REG_SZ 127.0.0.1
"$regctl" set "$Q" port REG_DWORD 9100
"$regctl" set "$Q" model REG_SZ 'Generic / Text Only'
"$regctl" set "$Q" NetworkPrintProtocol REG_DWORD 0
echo "server $server_uuid at 127.0.0.1:$server_port; the service listens on port $client_port"

echo "== print spooler with the product queue \"$printer\""
"$spoolerd" > "$demo/spoolerd.out" 2>&1 &
pids+=($!)
wait_for 30 "$spoolctl" printers >/dev/null 2>&1
# A root used before keeps its monitor, port and printer.
grep -q '^Quorvel' <<<"$("$spoolctl" monitors)" || "$spoolctl" add-monitor Quorvel "$monitor"
grep -q "^$queue" <<<"$("$spoolctl" ports)" || "$spoolctl" add-port "$queue" --monitor Quorvel
grep -q "^$printer" <<<"$("$spoolctl" printers)" || "$spoolctl" add-printer "$printer" --port "$queue"
"$regctl" set "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\$printer" QuorvelUUID REG_SZ "$queue"
"$regctl" set "$Q" currentLocalName REG_SZ "$printer"
"$spoolctl" printers | grep "^$printer"

echo "== service (quorvelsrv -z)"
"$service" -z > "$demo/quorvelsrv.out" 2>&1 &
service_pid=$!
wait_for 120 grep -q "Quorvel startup successful" "$demo/quorvelsrv.out"
wait_for 60 listening "$client_port"
echo "started (pid $service_pid); output in $demo/quorvelsrv.out"

echo "== print a file to \"$printer\""
printf 'Hello from Quorvel Client, printed %s\n' "$(date -Is)" > "$demo/document.txt"
before=$(records 1 | wc -l)
job=$("$spoolctl" print "$printer" "$demo/document.txt" --document "Demo page" --pages 1)
echo "spooler job $job"
wait_for 60 sh -c "[ \$(grep -c '^{\"command\":2,' '$demo/requests.jsonl') -gt $before ]"
request=$(records 1 | tail -n 1)
uuid=$(printf '%s\n' "$request" | field replyText)
echo "the server's record of the print request (command 1):"
for name in documentName userName queueName queueModel resultCode replyText; do
  printf '  %-13s %s\n' "$name" "$(printf '%s\n' "$request" | field "$name")"
done
echo "spool done (command 2): $(records 2 | tail -n 1)"
echo "held by the service: $(ls "$root/drives/c/spool" | grep "^$uuid" || true)"

echo "== PRINT_COMMENCE to a raw sink on 127.0.0.1"
sink_port=$(free_port)
out=$demo/printer-output.bin
rm -f "$out"
socat -u -b 1048576 TCP-LISTEN:"$sink_port",bind=127.0.0.1,reuseaddr CREATE:"$out" &
sink_pid=$!
pids+=($sink_pid)
wait_for 30 listening "$sink_port"
"$server" commence --port "$client_port" --job "$uuid" --printer-host 127.0.0.1 --printer-port "$sink_port" \
  --protocol 1
wait_for 60 sh -c "grep -q '^{\"command\":5,.*$uuid' '$demo/requests.jsonl'"
wait "$sink_pid" 2>/dev/null || true
echo "status (command 4): $(records 4 | tail -n 1)"
echo "result (command 5): $(records 5 | tail -n 1)"
echo "the printer received $(stat -c %s "$out") bytes:"
cat "$out"
if cmp -s "$out" "$demo/document.txt"; then echo "(the printed bytes, unchanged)"; else echo "(DIFFERENT from the printed file)"; fi

cat <<EOF

== running until Ctrl-C
The service listens on 127.0.0.1:$client_port, the fake print server on 127.0.0.1:$server_port.
Print more:      QUORVEL_ROOT=$root $spoolctl print "$printer" FILE
Server requests: $demo/requests.jsonl
Release a job:   $server commence --port $client_port --job UUID --printer-host 127.0.0.1 --printer-port PORT --protocol 1
Delete a job:    $server delete-job --port $client_port --job UUID
EOF
wait "$service_pid" || true
