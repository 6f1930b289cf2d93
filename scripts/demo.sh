#!/usr/bin/env bash
# Starts what the system has so far in $QUORVEL_ROOT and shows it working:
# the registry store, the print spooler printing a file through its Standard
# TCP/IP monitor to a raw sink on 127.0.0.1, and the fake print server.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build
root=${QUORVEL_ROOT:?}
export QUORVEL_INSTALL_DIR=$bin/platform/spooler
echo "system root: $root"
pids=()
cleanup() {
  "$bin/platform/spooler/spoolctl" stop >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== registry"
"$bin/platform/registry/regctl" set 'HKLM\SOFTWARE\Quorvel' Demo REG_SZ "started $(date -Is)"
"$bin/platform/registry/regctl" export 'HKLM\SOFTWARE\Quorvel'

echo "== spooler"
"$bin/platform/spooler/spoolerd" &
pids+=($!)
for _ in $(seq 50); do "$bin/platform/spooler/spoolctl" printers >/dev/null 2>&1 && break; sleep 0.1; done
sink_port=$(free_port)
out=$root/demo-printer-output.bin
socat -u -b 1048576 TCP-LISTEN:"$sink_port",bind=127.0.0.1,reuseaddr OPEN:"$out",creat,append &
pids+=($!)
sleep 0.3
"$bin/platform/spooler/spoolctl" add-port DemoPort --host 127.0.0.1 --port "$sink_port" 2>/dev/null || true
"$bin/platform/spooler/spoolctl" add-printer DemoPrinter --port DemoPort 2>/dev/null || true
printf 'Hello from Quorvel Client, %s\n' "$(date -Is)" > "$root/demo-job.txt"
job=$("$bin/platform/spooler/spoolctl" print DemoPrinter "$root/demo-job.txt" --document "Demo page")
echo "printed job $job"
"$bin/platform/spooler/spoolctl" wait "$job" --timeout 30
"$bin/platform/spooler/spoolctl" printers
echo "printer received: $(tail -n 1 "$out")"

echo "== fake print server (Ctrl-C stops everything)"
"$bin/testing/fakeprintserver/fakeprintserver" serve --port 0 --record "$root/fakeprintserver.jsonl" &
pids+=($!)
wait
