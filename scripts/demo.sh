#!/usr/bin/env bash
# Runs the whole print path in $QUORVEL_ROOT and shows it working: the print
# spooler with a product queue on the Quorvel port monitor, the fake print
# server, and the service quorvelsrv in the console. A file printed to the
# queue is announced to the server and held; the server's PRINT_COMMENCE then
# sends it to a raw sink (socat) on 127.0.0.1 that plays the printer. The
# service, the fake server and the sink keep running until Ctrl-C; every job
# held meanwhile is shown with the commands that release and delete it, and
# what the service reports to its server is told in words.
# Where cupsd is installed and this runs as root, a CUPS scheduler of the
# demo's own (127.0.0.1, the machine's CUPS untouched) gets the queue from the
# spooler, and one page is printed through it with lp, as applications print.
#
# QUORVEL_BUILD_DIR names the build folder (default: build/ of the repo).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${QUORVEL_BUILD_DIR:-$here/build}" && pwd)  # absolute: the spooler loads the monitor by its path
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
backend=$bin/platform/spooler/cups/quorvel
for f in "$regctl" "$spoolerd" "$spoolctl" "$server" "$service" "$monitor"; do
  [ -e "$f" ] || { echo "missing $f: build first (scripts/build.sh $bin --target quorvel_demo)" >&2; exit 1; }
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

. "$here/scripts/common.sh"
# The JSON lines the fake server recorded for command $1.
records() { grep -E "^\{\"command\":$1," "$demo/requests.jsonl" 2>/dev/null || true; }
field() { sed -n "s/.*\"$1\":\(\"[^\"]*\"\|[0-9-]*\).*/\1/p" | head -n 1 | tr -d '"'; }
# A command line as it can be pasted into a shell.
quoted() { printf '%q ' "$@" | sed 's/ $//'; }

# What the numbers the service sends its server mean.
status_meaning() {  # command 4, print status
  case $1 in
    0) echo "the printer connection is open and sending begins" ;;
    1) echo "the printer refused the connection: NOT printed, the job stays held" ;;
    2) echo "the printer did not answer (connection timed out): NOT printed, the job stays held" ;;
    3) echo "the printer connection failed: NOT printed, the job stays held" ;;
    10) echo "the printer host is down: NOT printed, the job stays held" ;;
    11) echo "the printer host is unreachable: NOT printed, the job stays held" ;;
    12) echo "no address was found for the printer host: NOT printed, the job stays held" ;;
    *) echo "unknown status" ;;
  esac
}
result_meaning() {  # command 5, print result ("outcome" in the record)
  case $1 in
    4) echo "printed" ;;
    5) echo "the transfer to the printer failed: NOT printed completely" ;;
    6) echo "the job's file could not be opened: NOT printed" ;;
    13) echo "deleted while it was being sent: NOT printed completely; the job is removed" ;;
    14) echo "the printer refused the job: NOT printed" ;;
    *) echo "unknown result" ;;
  esac
}
print_request_meaning() {  # command 1, the server's result code
  case $1 in
    0) echo "accepted: the service holds the job until the server releases or deletes it" ;;
    *) echo "not accepted (code $1)" ;;
  esac
}

echo "system root: $root"

echo "== fake print server (plays the print server)"
: > "$demo/requests.jsonl"
"$server" serve --port 0 --record "$demo/requests.jsonl" > "$demo/fakeprintserver.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^port ' "$demo/fakeprintserver.out" || { cat "$demo/fakeprintserver.out" >&2; exit 1; }
server_port=$(awk '/^port /{print $2; exit}' "$demo/fakeprintserver.out")
echo "listening on 127.0.0.1:$server_port; every request it gets is a JSON line in $demo/requests.jsonl"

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
echo "print server $server_uuid at 127.0.0.1:$server_port; the service's port for its commands (ClientPort): $client_port"

# A CUPS scheduler of the demo's own, where one can run: cupsd installed,
# lp at hand (cups-client, or its programs unpacked by install-deps.sh), root.
cups_dir=$demo/cups
# (LPRng's lp is another program of that name.)
lp_bin=
if dpkg-query -W -f='${Status}' cups-client 2>/dev/null | grep -q 'ok installed'; then
  lp_bin=/usr/bin/lp
elif [ -x /var/cache/quorvel/cups-client/usr/bin/lp ]; then
  lp_bin=/var/cache/quorvel/cups-client/usr/bin/lp
fi
cups_port=
cups_failed=
echo "== CUPS, where applications print"
cups_policies=/usr/share/cups/cupsd.conf.default
if [ -x /usr/sbin/cupsd ] && grep -q '^<Policy authenticated>' "$cups_policies" 2>/dev/null &&
  [ -n "$lp_bin" ] && [ -x "$backend" ] && [ "$(id -u)" -eq 0 ]; then
  rm -rf "$cups_dir"
  mkdir -p "$cups_dir"/{conf,spool/tmp,cache,state,log,run,bin/backend}
  for f in /usr/lib/cups/*; do [ "${f##*/}" = backend ] || ln -s "$f" "$cups_dir/bin/"; done
  for f in /usr/lib/cups/backend/*; do ln -s "$f" "$cups_dir/bin/backend/"; done
  install -m 0700 "$backend" "$cups_dir/bin/backend/quorvel"  # 0700: cupsd runs it as root
  cups_port=$(free_port)
  # Debian's operation policies as cups-daemon ships them: the queues' policy
  # "authenticated" takes jobs only from clients that proved who they are
  # (lp on the local socket does), and spoolerd offers a queue only then.
  {
    printf '%s\n' "Listen 127.0.0.1:$cups_port" "Listen $cups_dir/run/cups.sock" "WebInterface No" "Browsing No" \
      "DefaultAuthType Basic" "<Location />" "Order allow,deny" "Allow localhost" "</Location>"
    sed -n '/^<Policy/,$p' "$cups_policies"
  } > "$cups_dir/conf/cupsd.conf"
  printf '%s\n' "ServerBin $cups_dir/bin" "ServerRoot $cups_dir/conf" "RequestRoot $cups_dir/spool" \
    "CacheDir $cups_dir/cache" "StateDir $cups_dir/state" "TempDir $cups_dir/spool/tmp" \
    "ErrorLog $cups_dir/log/error_log" "AccessLog $cups_dir/log/access_log" "PageLog $cups_dir/log/page_log" \
    "SetEnv QUORVEL_ROOT $root" > "$cups_dir/conf/cups-files.conf"
  /usr/sbin/cupsd -f -c "$cups_dir/conf/cupsd.conf" -s "$cups_dir/conf/cups-files.conf" > "$cups_dir/cupsd.out" 2>&1 &
  pids+=($!)
  if wait_for 30 listening "$cups_port"; then
    # The spooler offers its printers to this scheduler.
    "$regctl" set 'HKLM\SYSTEM\CurrentControlSet\Control\Print' CupsQueues REG_DWORD 1
    "$regctl" set 'HKLM\SYSTEM\CurrentControlSet\Control\Print' CupsServer REG_SZ "$cups_dir/run/cups.sock"
    echo "cupsd on 127.0.0.1:$cups_port with the backend quorvel; its files are in $cups_dir"
  else
    cat "$cups_dir/cupsd.out" >&2
    cups_port=
    "$regctl" set 'HKLM\SYSTEM\CurrentControlSet\Control\Print' CupsQueues REG_DWORD 0
    cups_failed="cupsd did not listen on 127.0.0.1 (see $cups_dir/cupsd.out and $cups_dir/log/error_log)"
    echo "$cups_failed"
  fi
else
  "$regctl" set 'HKLM\SYSTEM\CurrentControlSet\Control\Print' CupsQueues REG_DWORD 0
  echo "no CUPS scheduler for the demo (it needs root, cupsd from cups-daemon and lp): applications' printing is not shown"
fi

echo "== print spooler with the product queue \"$printer\""
"$spoolerd" > "$demo/spoolerd.out" 2>&1 &
pids+=($!)
# The spooler answers once its own monitors are loaded.
wait_for 30 "$spoolctl" monitors >/dev/null 2>&1 || { cat "$demo/spoolerd.out" >&2; exit 1; }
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
wait_for 120 grep -q "Quorvel startup successful" "$demo/quorvelsrv.out" || { cat "$demo/quorvelsrv.out" >&2; exit 1; }
wait_for 60 listening "$client_port"
service_address=$(listen_address "$client_port")
case $service_address in
  0.0.0.0 | ::) where="all addresses of this machine" ;;
  *) where="this address only" ;;
esac
echo "started (pid $service_pid); output in $demo/quorvelsrv.out"
echo "it listens for its print server's commands on $service_address:$client_port ($where);"
echo "it takes commands only from its configured server's address, 127.0.0.1"

echo "== a raw sink plays the printer"
sink_port=$(free_port)
out=$demo/printer-output.bin
: > "$out"
# One process per connection; each appends what it receives.
socat -u -b 1048576 TCP-LISTEN:"$sink_port",bind=127.0.0.1,reuseaddr,fork OPEN:"$out",creat,append &
sink_pid=$!
pids+=($sink_pid)
wait_for 30 listening "$sink_port"
echo "socat on 127.0.0.1:$sink_port; it keeps running and appends what it receives to $out"

echo "== print a file to \"$printer\""
printf 'Hello from Quorvel Client, printed %s\n' "$(date -Is)" > "$demo/document.txt"
before=$(records 2 | wc -l)
job=$("$spoolctl" print "$printer" "$demo/document.txt" --document "Demo page" --pages 1)
echo "spooler job $job"
wait_for 60 sh -c "[ \$(grep -c '^{\"command\":2,' '$demo/requests.jsonl') -gt $before ]"
request=$(records 1 | tail -n 1)
uuid=$(printf '%s\n' "$request" | field replyText)
code=$(printf '%s\n' "$request" | field resultCode)
echo "the server's record of the print request (command 1):"
for name in documentName userName queueName queueModel; do
  printf '  %-13s %s\n' "$name" "$(printf '%s\n' "$request" | field "$name")"
done
printf '  %-13s %s\n' resultCode "$code ($(print_request_meaning "$code"))"
printf '  %-13s %s\n' replyText "$uuid (the job UUID the server gave the job)"
spool=$(records 2 | tail -n 1)
echo "spool done (command 2): job $(printf '%s\n' "$spool" | field jobReference)," \
  "$(printf '%s\n' "$spool" | field totalPages) page(s), $(printf '%s\n' "$spool" | field jobSize) bytes"
echo "held by the service: $(ls "$root/drives/c/spool" | grep "^$uuid" || true) in $root/drives/c/spool"

release_cmd() { quoted "$server" commence --port "$client_port" --job "$1" --printer-host 127.0.0.1 --printer-port "$sink_port" --protocol 1; }
delete_cmd() { quoted "$server" delete-job --port "$client_port" --job "$1"; }

echo "== release: PRINT_COMMENCE to the sink by raw TCP (--protocol 1)"
echo "\$ $(release_cmd "$uuid")"
eval "$(release_cmd "$uuid")"
wait_for 60 sh -c "grep -q '^{\"command\":5,.*$uuid' '$demo/requests.jsonl'"
status=$(records 4 | tail -n 1 | field status)
outcome=$(records 5 | tail -n 1 | field outcome)
echo "status (command 4): $status, $(status_meaning "$status")"
echo "result (command 5): $outcome, $(result_meaning "$outcome")"
size=$(stat -c %s "$demo/document.txt")
wait_for 10 sh -c "[ \$(stat -c %s '$out') -ge $size ]" || true
echo "the printer received $(stat -c %s "$out") bytes:"
cat "$out"
if cmp -s "$out" "$demo/document.txt"; then echo "(the printed bytes, unchanged)"; else echo "(DIFFERENT from the printed file)"; fi

cups_queue=${printer// /_}
echo "== how applications print"
echo "An application's print (a print dialog, lp, lpr) goes to the CUPS queue \"$cups_queue\" that the"
echo "spooler keeps for \"$printer\"; its backend then does what this command does for the user CUPS names:"
echo "  \$ $(quoted "$spoolctl" print "$printer" FILE --user USER --document TITLE)"
# Each way this road can end says so in a line of its own: "announced to the
# server: ..." when it worked, "the CUPS road failed: ..." otherwise.
if [ -n "$cups_failed" ]; then
  echo "the CUPS road failed: $cups_failed"
elif [ -n "$cups_port" ]; then
  if ! wait_for 30 grep -qF "is offered to applications as CUPS queue \"$cups_queue\"" "$demo/spoolerd.out"; then
    why=$(grep -h 'not offered to applications' "$demo/spoolerd.out" | tail -n 1)
    echo "the CUPS road failed: the spooler did not offer \"$printer\" to CUPS within 30 s: ${why:-no reason logged} (see $demo/spoolerd.out)"
  else
    printf 'A page printed through CUPS, %s\n' "$(date -Is)" > "$demo/cups-page.txt"
    before=$(records 2 | wc -l)
    echo "\$ $(quoted "$lp_bin" -h "$cups_dir/run/cups.sock" -d "$cups_queue" -t "CUPS page" "$demo/cups-page.txt")"
    if ! timeout 60 "$lp_bin" -h "$cups_dir/run/cups.sock" -d "$cups_queue" -t "CUPS page" "$demo/cups-page.txt"; then
      echo "the CUPS road failed: lp did not take the page (see $cups_dir/log/error_log)"
    elif wait_for 60 sh -c "[ \$(grep -c '^{\"command\":2,' '$demo/requests.jsonl') -gt $before ]"; then
      request=$(records 1 | tail -n 1)
      echo "announced to the server: \"$(field documentName <<<"$request")\" of $(field userName <<<"$request"), held as job $(field replyText <<<"$request")"
    else
      echo "the CUPS road failed: the page printed through CUPS was not announced within 60 s (see $cups_dir/log/error_log)"
    fi
  fi
fi

# Shows a held job with the commands that release and delete it.
show_job() {
  local request
  request=$(records 1 | grep -F "\"replyText\":\"$1\"" | tail -n 1)
  echo "held job $1 (\"$(field documentName <<<"$request")\" of $(field userName <<<"$request"), $2)"
  echo "  release: $(release_cmd "$1")"
  echo "  delete:  $(delete_cmd "$1")"
}

cat <<EOF

== running until Ctrl-C
The service listens on $service_address:$client_port, the fake print server on 127.0.0.1:$server_port,
the printer (raw sink) on 127.0.0.1:$sink_port.
Print more:      QUORVEL_ROOT=$(quoted "$root") $(quoted "$spoolctl" print "$printer" "$demo/document.txt")
Server requests: $demo/requests.jsonl
Answers to a release: 7 = the service holds the job and sends it to the printer now (the
  status and result shown below tell whether it printed), 8 = already printed without the
  server, 9 = no such job here, or it is printing or being deleted.
Answers to a delete: 1 = deleted before a whole copy reached a printer, 2 = deleted, but a
  whole copy had gone to a printer (it counts as printed), 0 = no such job here.
In a release, --protocol 1 is raw TCP (2 LPR with --queue NAME, 3 IPP, 4 IPP over TLS).
A job stays held after it printed, until it is deleted; releasing it again prints it again.
EOF
show_job "$uuid" "printed once"

# Follows the server's record: new held jobs, and the status and result of
# each release.
seen=$(wc -l < "$demo/requests.jsonl")
while kill -0 "$service_pid" 2>/dev/null; do
  total=$(wc -l < "$demo/requests.jsonl")
  if [ "$total" -gt "$seen" ]; then
    tail -n +"$((seen + 1))" "$demo/requests.jsonl" | head -n "$((total - seen))" | while IFS= read -r line; do
      case $line in
        '{"command":2,'*)
          show_job "$(field jobReference <<<"$line")" "$(field jobSize <<<"$line") bytes" ;;
        '{"command":4,'*)
          s=$(field status <<<"$line")
          echo "job $(field jobText <<<"$line"): status $s, $(status_meaning "$s")" ;;
        '{"command":5,'*)
          o=$(field outcome <<<"$line")
          sleep 0.5  # the sink's last bytes
          echo "job $(field jobText <<<"$line"): result $o, $(result_meaning "$o");" \
            "the printer has received $(stat -c %s "$out") bytes in all" ;;
      esac
    done
    seen=$total
  fi
  sleep 0.5
done
echo "the service has ended (see $demo/quorvelsrv.out)"
