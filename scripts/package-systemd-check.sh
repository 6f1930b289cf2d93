#!/usr/bin/env bash
# Checks the Debian package where systemd runs: this machine's own system is
# booted in a container (systemd-nspawn) on a throw-away overlay of its root
# file system, with a network of its own (loopback only), so that nothing on
# this machine changes. In it:
# - apt installs the package; both units are enabled, the spooler runs, and
#   their sandboxes score at most 5 (spoolerd) and 6 (the service) in
#   systemd-analyze security; not yet configured, right after the
#   installation and after a start of the service (as at boot) its start
#   condition skips it, its status names what is missing, quorvelsrv -t says
#   "not configured yet", and the system is "running", not "degraded";
# - configured as the README says, the service runs; a job printed by an
#   ordinary user reaches the fake print server, "quorvelsrv --jobs" lists it
#   held whether the service runs or not, and, released by it, a raw
#   sink on 127.0.0.1 with every byte: the chain prints inside its sandbox,
#   and the services log no error;
# - ten restarts of the service in a row by hand succeed; SIGHUP leaves both
#   daemons running;
# - with LogInformational, the journal has one line at priority info for
#   each step of a job's life (captured, announced, held, released,
#   printed), the event log's entries are one line each, and the port
#   migration's routine lines are at debug priority;
# - with the default log settings, a job whose server name does not resolve
#   is a warning in the event log and the journal naming its document, user,
#   queue, server and the cause;
# - a stop during a print cuts it within the stop time-out, the server is
#   told it did not print (command 5, outcome 13) and the journal says so;
# - with a refused setting, quorvelsrv -t names it in the service's words
#   (status 78); under a load of 40, the start fails with exit
#   status 78 and is not restarted, names the setting in one line at error
#   priority, and the journal says the service is down for good and why (at
#   warning priority: the cause is said once among the errors); once mended a
#   restart by hand works; a server port stored as a text is the same: failed
#   with 78, the type named, never quietly not started;
# - a crash loop (every start killed at a crash point), under a load of 40,
#   ends in "failed" once the start limit is hit, however long each run
#   takes, and the journal says so at error priority with the signal;
#   restarts by hand past the start limit are refused and the journal says
#   so without naming an older run's error; reset-failed lets it start;
# - an administrator's "systemctl disable quorvel.service" outlives
#   apt remove and apt install; apt purge leaves no unit link, no state and
#   no system root.
# Needs root, systemd-nspawn (systemd-container) and overlayfs; the
# programs the package depends on are installed here already, so apt needs
# no network.
# Usage: scripts/package-systemd-check.sh PACKAGE.deb BUILD_DIR
set -euo pipefail
deb=$(readlink -f "${1:?usage: package-systemd-check.sh PACKAGE.deb BUILD_DIR}")
build=$(readlink -f "${2:?usage: package-systemd-check.sh PACKAGE.deb BUILD_DIR}")
fakeserver=$build/testing/fakeprintserver/fakeprintserver
say() { echo "package-systemd-check: $*"; }
die() {
  echo "package-systemd-check: $*" >&2
  if [ -n "${leader:-}" ]; then
    in_container systemctl status --no-pager -l quorvel-spoolerd.service quorvel.service >&2 || true
    in_container journalctl --no-pager -n 60 -u quorvel-spoolerd.service -u quorvel.service >&2 || true
  fi
  exit 1
}
[ "$(id -u)" -eq 0 ] || die "needs root (a container boots this machine's system)"
command -v systemd-nspawn >/dev/null || die "needs systemd-nspawn (scripts/install-deps.sh installs systemd-container)"
[ -x "$fakeserver" ] || die "no $fakeserver: build it first"

work=$(mktemp -d /tmp/quorvel-systemd-check.XXXXXX)
nspawn=
leader=
stop_container() {
  [ -n "$nspawn" ] || return 0
  if [ -n "$leader" ] && kill -0 "$nspawn" 2>/dev/null; then
    in_container systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  fi
  kill -TERM "$nspawn" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  nspawn=
}
# Busy loops that load the machine.
busy=()
stop_busy() {
  [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true
  busy=()
}
finish() {
  rc=$?
  stop_busy
  stop_container
  [ $rc -eq 0 ] || { echo "--- container log" >&2; tail -n 40 "$work/nspawn.log" >&2 || true; }
  rm -rf "$work"
}
trap finish EXIT

# A command in the container, with a clean environment.
in_container() {
  nsenter -t "$leader" -m -u -i -p -n -C --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
. "$(dirname "$0")/common.sh"
check() {
  local what=$1
  shift
  "$@" || die "not so: $what"
  say "$what"
}

# --- boot: the overlay's upper layer is a tmpfs in a mount namespace of its
# own, gone with the container. The package and the fake print server are
# put in it: the container's /tmp is its own.
inside=/opt/quorvel-check
cat > "$work/boot.sh" <<EOF
set -e
mount -t tmpfs -o size=2g,mode=0700 quorvel-check "$work/layers"
mkdir "$work/layers/upper" "$work/layers/work" "$work/layers/root"
mkdir -p "$work/layers/upper$inside"
cp "$deb" "$fakeserver" "$work/layers/upper$inside/"
mount -t overlay overlay -o lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work "$work/layers/root"
exec systemd-nspawn -D "$work/layers/root" --private-network --boot --register=no --keep-unit --console=passive \
  --machine=quorvel-check systemd.mask=postgresql.service systemd.mask=snmpd.service \
  systemd.mask=krb5-kdc.service systemd.mask=krb5-admin-server.service
EOF
mkdir "$work/layers"
unshare -m --propagation private sh "$work/boot.sh" > "$work/nspawn.log" 2>&1 &
nspawn=$!
for _ in $(seq 300); do
  for child in $(pgrep -P "$nspawn" || true); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || die "the container did not start"
  sleep 0.1
done
[ -n "$leader" ] || die "the container's systemd did not start"
wait_for 60 in_container test -S /run/systemd/private || die "the container's systemd did not come up"
state=$(timeout 120 nsenter -t "$leader" -m -u -i -p -n -C --root --wd systemctl is-system-running --wait 2>&1 || true)
[ "$state" = running ] || {
  in_container systemctl --failed --no-pager >&2 || true
  die "the container's system is \"$state\", not running"
}
say "this machine's system booted in a container with systemd (pid $leader here)"

# --- install. An image made for containers may forbid the maintainer
# scripts to start services (policy-rc.d): a booted system does not.
in_container rm -f /usr/sbin/policy-rc.d
in_container apt-get install -y --no-install-recommends "$inside/$(basename "$deb")" > "$work/apt-install.log" 2>&1 ||
  { cat "$work/apt-install.log" >&2; die "apt-get install failed"; }
say "apt-get install $(basename "$deb")"
check "both units are enabled" \
  test "$(in_container systemctl is-enabled quorvel-spoolerd.service quorvel.service | tr '\n' ' ')" = "enabled enabled "
check "quorvel-spoolerd.service runs" wait_for 30 in_container systemctl is-active --quiet quorvel-spoolerd.service
# --- not configured: right after the installation, and after a start as at
# boot, the start is skipped, not failed, and the status says what is missing
in_container systemctl status --no-pager -l quorvel.service > "$work/status" 2>&1 || true
check "right after the installation, systemctl status names the missing settings" \
  grep -q 'missing: .*ClientPort.*DefaultServer' "$work/status"
in_container systemctl start quorvel.service || die "systemctl start of the unconfigured service failed"
check "unconfigured, the service is not started and not failed" \
  test "$(in_container systemctl is-active quorvel.service)" = inactive
in_container systemctl status --no-pager -l quorvel.service > "$work/status" 2>&1 || true
check "systemctl status names the missing settings" grep -q 'missing: .*ClientPort.*DefaultServer' "$work/status"
set +e
in_container quorvelsrv -t > "$work/check" 2>&1
status=$?
set -e
[ "$status" = 6 ] && grep -q '^quorvelsrv: not configured yet' "$work/check" ||
  { cat "$work/check" >&2; die "quorvelsrv -t did not say \"not configured yet\" with status 6 (status $status)"; }
say "quorvelsrv -t says \"not configured yet\" (status 6)"
state=$(in_container systemctl is-system-running 2>&1 || true)
[ "$state" = running ] || {
  in_container systemctl --failed --no-pager >&2 || true
  die "installed but not configured, the system is \"$state\", not running"
}
say "installed but not configured, the system is \"running\""
# Nothing a fresh installation's spooler says is a warning: no CUPS scheduler
# to offer its printers to is a notice.
spooler_warnings=$(in_container journalctl --no-pager -q -o cat -p 0..4 -u quorvel-spoolerd.service || true)
[ -z "$spooler_warnings" ] || { echo "$spooler_warnings" >&2; die "a fresh installation's spooler logs warnings"; }
say "a fresh installation's spooler logs nothing at warning priority"
for pair in quorvel-spoolerd.service:5 quorvel.service:6; do
  unit=${pair%:*}
  limit=${pair#*:}
  in_container systemd-analyze security --no-pager --threshold="$((limit * 10))" "$unit" > "$work/security" 2>&1 ||
    { cat "$work/security" >&2; die "$unit scores above $limit"; }
  say "$unit: $(grep 'Overall exposure' "$work/security" | sed 's/.*: //') (at most $limit)"
done

# --- configure as the README says, with the fake print server, a product
# queue as scripts/demo.sh makes one, and a raw sink and lpd as printers
server=$inside/fakeprintserver
server_uuid=5e7a0c1e-0000-4000-8000-00000000a001
queue=6f1c0e52-0000-4000-8000-0000000000c1
printer="Check Queue"
P='HKLM\SOFTWARE\Quorvel'
Q="$P\\Queues\\$queue"
server_port=7100
client_port=7101
sink_port=7102
in_container systemd-run --quiet --unit=check-print-server -p StandardOutput=file:/root/server.out \
  "$server" serve --port "$server_port" --record /root/requests.jsonl
in_container systemd-run --quiet --unit=check-sink \
  socat -u -b 1048576 TCP-LISTEN:"$sink_port",bind=127.0.0.1,reuseaddr,fork OPEN:/root/printed.bin,creat,append
in_container sh -c "
  regctl set '$P\\Servers\\$server_uuid' ip REG_SZ 127.0.0.1 &&
  regctl set '$P\\Servers\\$server_uuid' port REG_DWORD $server_port &&
  regctl set '$P' DefaultServer REG_SZ $server_uuid &&
  regctl set '$P' ClientPort REG_DWORD $client_port &&
  regctl set '$Q' ServerUUID REG_SZ $server_uuid &&
  regctl set '$Q' ip REG_SZ 127.0.0.1 &&
  regctl set '$Q' port REG_DWORD 9100 &&
  regctl set '$Q' model REG_SZ 'Generic / Text Only' &&
  regctl set '$Q' NetworkPrintProtocol REG_DWORD 0 &&
  spoolctl add-port $queue --monitor Quorvel &&
  spoolctl add-printer '$printer' --port $queue &&
  regctl set 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\$printer' QuorvelUUID REG_SZ $queue &&
  regctl set '$Q' currentLocalName REG_SZ '$printer' &&
  systemctl restart quorvel.service" > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; die "configuring failed"; }
service_ready() {
  in_container systemctl is-active --quiet quorvel.service &&
    in_container awk -v p=":$(printf '%04X' "$client_port")" '$4 == "0A" && index($2, p) { found = 1 } END { exit !found }' \
      /proc/net/tcp /proc/net/tcp6
}
check "quorvel.service runs, configured, and listens for its server" wait_for 60 service_ready

# --- a job of an ordinary user, held and released to the raw sink
records() { in_container sh -c "grep -E '^\\{\"command\":$1,' /root/requests.jsonl || true"; }
in_container useradd --create-home checkuser
in_container runuser -u checkuser -- sh -c \
  "printf 'Printed inside the sandbox by %s\\n' \"\$(id -un)\" > ~/doc.txt && spoolctl print '$printer' ~/doc.txt" \
  > "$work/print.log" 2>&1 || { cat "$work/print.log" >&2; die "spoolctl print as an ordinary user failed"; }
announced() { [ -n "$(records 2)" ]; }
check "a job printed by an ordinary user reached the print server" wait_for 60 announced
job=$(records 1 | tail -n 1 | sed -n 's/.*"replyText":"\([^"]*\)".*/\1/p')
[ -n "$job" ] || die "no job UUID in the print request"
# The held job as root lists it, while the service runs and while it is
# stopped.
held_listed() {
  in_container quorvelsrv --jobs > "$work/jobs" 2>&1 &&
    awk -F'\t' -v j="$job" -v q="$queue" -v p="$printer" '$1 == j && $2 ~ /^held/ && $3 > 0 && $5 == "checkuser" &&
      $6 == q && $7 == p && $9 == "doc.txt" { found = 1 } END { exit !found }' "$work/jobs"
}
check "quorvelsrv --jobs lists the held job (document, user, queue, server job, size, age, state)" wait_for 30 held_listed
in_container systemctl stop quorvel.service
held_listed || { cat "$work/jobs" >&2; die "with the service stopped, quorvelsrv --jobs does not list the held job"; }
say "... and lists it with the service stopped"
in_container systemctl start quorvel.service
wait_for 60 service_ready || die "the service did not start again after the listing"
in_container "$server" commence --port "$client_port" --job "$job" --printer-host 127.0.0.1 \
  --printer-port "$sink_port" --protocol 1 > "$work/commence.log" 2>&1 ||
  { cat "$work/commence.log" >&2; die "PRINT_COMMENCE failed"; }
printed() { records 5 | grep -q '"outcome":4'; }
check "released, it was printed (command 5, outcome 4)" wait_for 60 printed
check "the sink has every byte" wait_for 10 in_container cmp -s /root/printed.bin /home/checkuser/doc.txt
# --- the same through the system's CUPS, as applications print: the spooler
# keeps the queue there; lp is cups-client's, unpacked by install-deps.sh
# (it conflicts with LPRng, which this machine has for the tests).
lp=/var/cache/quorvel/cups-client/usr/bin/lp
lpstat=/var/cache/quorvel/cups-client/usr/bin/lpstat
have_cups=
if in_container test -x "$lp" && in_container test -x /usr/sbin/cupsd; then
  have_cups=1
  cups_queue=${printer// /_}
  in_container systemctl start cups.service
  mirrored() { in_container "$lpstat" -v "$cups_queue" 2>/dev/null | grep -qF "quorvel:/${printer// /%20}"; }
  check "the spooler keeps \"$printer\" as the CUPS queue $cups_queue" wait_for 30 mirrored
  spooler_lines() { in_container journalctl --no-pager -q -o cat -u quorvel-spoolerd.service "$@" || true; }
  offered="is offered to applications as CUPS queue \"$cups_queue\""
  spooler_lines -p 6..6 | grep -qF "$offered" && ! spooler_lines -p 0..4 | grep -qF "$offered" ||
    { spooler_lines >&2; die "the spooler's line that it offers $cups_queue is not at info priority"; }
  say "... and says so at info priority, not among the warnings"
  in_container runuser -u checkuser -- sh -c \
    "printf 'Printed through CUPS by %s\\n' \"\$(id -un)\" > ~/cups.txt && $lp -d '$cups_queue' -t 'Quarterly report' ~/cups.txt" \
    > "$work/lp.log" 2>&1 || { cat "$work/lp.log" >&2; die "lp as an ordinary user failed"; }
  spoofed() { in_container runuser -u checkuser -- "$lp" -U root -d "$cups_queue" /home/checkuser/cups.txt > /dev/null 2>&1; }
  check "lp cannot name another user as the job's owner" test "$(spoofed && echo printed)" != printed
  through_cups() { [ "$(records 2 | wc -l)" -ge 2 ]; }
  check "a job lp printed as an ordinary user reached the print server" wait_for 60 through_cups
  request=$(records 1 | tail -n 1)
  grep -qF '"documentName":"Quarterly report"' <<<"$request" && grep -qF '"userName":"checkuser"' <<<"$request" ||
    die "the print request does not name checkuser and \"Quarterly report\": $request"
  job=$(sed -n 's/.*"replyText":"\([^"]*\)".*/\1/p' <<<"$request")
  in_container "$server" commence --port "$client_port" --job "$job" --printer-host 127.0.0.1 \
    --printer-port "$sink_port" --protocol 1 > "$work/commence.log" 2>&1 ||
    { cat "$work/commence.log" >&2; die "PRINT_COMMENCE failed"; }
  printed_twice() { [ "$(records 5 | grep -c '"outcome":4')" -ge 2 ]; }
  check "released, the job from CUPS was printed" wait_for 60 printed_twice
  check "the sink has its bytes" wait_for 10 in_container sh -c "tail -c \$(stat -c %s /home/checkuser/cups.txt) /root/printed.bin | cmp -s - /home/checkuser/cups.txt"
else
  say "no CUPS here (cupsd or the unpacked cups-client missing): printing through CUPS not checked"
fi
errors=$(in_container journalctl --no-pager -q -p err -u quorvel-spoolerd.service -u quorvel.service || true)
[ -z "$errors" ] || { echo "$errors" >&2; die "the services logged errors"; }
say "no errors in the services' journal"

# --- an administrator's ten restarts in a row by hand are not refused,
# SIGHUP ends nothing. The starts of the installation and the configuration
# above came faster than an administrator's: their count is set aside, as
# reset-failed does.
in_container systemctl reset-failed quorvel.service
for i in $(seq 10); do
  in_container systemctl restart quorvel.service || die "restart $i of quorvel.service was refused"
done
check "ten restarts in a row by hand succeeded, and the service runs" wait_for 60 service_ready
main_pids() { in_container systemctl show -p MainPID --value quorvel-spoolerd.service quorvel.service | tr '\n' ' '; }
before=$(main_pids)
in_container systemctl kill --kill-who=main -s HUP quorvel-spoolerd.service quorvel.service
sleep 2
check "SIGHUP left both daemons running (main pids $before)" \
  test "$(in_container systemctl is-active quorvel-spoolerd.service quorvel.service | tr '\n' ' ')$(main_pids)" = \
  "active active $before"
for unit in quorvel-spoolerd quorvel; do
  in_container journalctl --no-pager -q -o cat -p 5..5 -u "$unit.service" | grep -q 'SIGHUP ignored: the settings are read at start' ||
    die "$unit did not say at notice priority that it ignored SIGHUP"
done
say "... and each said at notice priority that it ignored it"

# --- a stop during a print: within the unit's stop time-out the print is cut,
# the server is told it did not print (command 5, outcome 13) and the journal
# says so. The printer takes the first bytes and then nothing more.
slow_port=7103
in_container systemd-run --quiet --unit=check-slow-printer \
  socat -u TCP-LISTEN:"$slow_port",bind=127.0.0.1,reuseaddr SYSTEM:'sleep 600'
before=$(records 2 | wc -l)
in_container runuser -u checkuser -- sh -c \
  "head -c 67108864 /dev/zero | tr '\\0' x > ~/long.txt && spoolctl print '$printer' ~/long.txt" \
  > "$work/print.log" 2>&1 || { cat "$work/print.log" >&2; die "spoolctl print of the long job failed"; }
long_announced() { [ "$(records 2 | wc -l)" -gt "$before" ]; }
wait_for 120 long_announced || die "the long job was not announced"
job=$(records 1 | grep -F '"documentName":"long.txt"' | tail -n 1 | sed -n 's/.*"replyText":"\([^"]*\)".*/\1/p')
[ -n "$job" ] || die "no job UUID in the long job's print request"
since=$(in_container date '+%Y-%m-%d %H:%M:%S')
in_container "$server" commence --port "$client_port" --job "$job" --printer-host 127.0.0.1 \
  --printer-port "$slow_port" --protocol 1 > "$work/commence.log" 2>&1 ||
  { cat "$work/commence.log" >&2; die "PRINT_COMMENCE of the long job failed"; }
printing() { in_container sh -c "ss -Htn state established '( sport = :$slow_port )' | grep -q ."; }
wait_for 30 printing || die "the long job's print did not reach the slow printer"
sleep 2
started=$(date +%s)
in_container systemctl stop quorvel.service || die "systemctl stop during a print failed"
took=$(($(date +%s) - started))
[ "$took" -lt 60 ] || die "the stop during a print took ${took}s, longer than the unit's stop time-out"
aborted() { records 5 | grep -F "\"jobText\":\"$job\"" | grep -q '"outcome":13'; }
check "a stop during a print (${took}s) told the server it did not print: command 5, outcome 13" wait_for 10 aborted
[ -z "$(records 5 | grep -F "\"jobText\":\"$job\"" | grep -v '"outcome":13')" ] ||
  die "the server got another outcome for the cut print: $(records 5 | grep -F "$job")"
in_container journalctl --no-pager -q -o cat -u quorvel.service --since "$since" |
  grep -F "The service's stop cut the print of job $job" | grep -qF 'The server was told it did not print (command 5, outcome 13).' ||
  { in_container journalctl --no-pager -q -u quorvel.service --since "$since" >&2; die "the journal does not say the stop cut the print"; }
say "the journal says the stop cut the print and the server was told"
in_container systemctl stop check-slow-printer.service
# The ten restarts and this start are set aside from the start limit's count.
in_container systemctl reset-failed quorvel.service
in_container systemctl start quorvel.service
wait_for 60 service_ready || die "the service did not start again after the stop during a print"

# --- a job's life in the journal, with LogInformational
print_job() { # DOCUMENT: prints ~/DOCUMENT as checkuser
  in_container runuser -u checkuser -- sh -c \
    "printf 'Printed by %s\\n' \"\$(id -un)\" > ~/$1 && spoolctl print '$printer' ~/$1" \
    > "$work/print.log" 2>&1 || { cat "$work/print.log" >&2; die "spoolctl print $1 failed"; }
}
since=$(in_container date '+%Y-%m-%d %H:%M:%S')
in_container regctl set "$P" LogInformational REG_DWORD 1
in_container systemctl restart quorvel.service
wait_for 60 service_ready || die "the service did not come back with LogInformational"
before=$(records 2 | wc -l)
print_job life.txt
announced_again() { [ "$(records 2 | wc -l)" -gt "$before" ]; }
wait_for 60 announced_again || die "the second job was not announced"
job=$(records 1 | tail -n 1 | sed -n 's/.*"replyText":"\([^"]*\)".*/\1/p')
sleep 1
in_container "$server" commence --port "$client_port" --job "$job" --printer-host 127.0.0.1 \
  --printer-port "$sink_port" --protocol 1 > "$work/commence.log" 2>&1 ||
  { cat "$work/commence.log" >&2; die "PRINT_COMMENCE of the second job failed"; }
journal() { in_container journalctl --no-pager -q -o cat -u quorvel.service --since "$since" "$@" || true; }
life_complete() { journal -p 6..6 | grep -F '"life.txt"' | grep -q '^.*Job printed:'; }
wait_for 60 life_complete || { journal -p 7 >&2; die "no \"Job printed\" line for life.txt at priority info"; }
for step in captured announced held released printed; do
  line=$(journal -p 6..6 | grep -F '"life.txt"' | grep "Job $step:" | head -n 1)
  [ -n "$line" ] || { journal >&2; die "no \"Job $step\" line at priority info for life.txt"; }
  case $line in *"user checkuser"*"queue $queue"*) ;; *) die "the \"Job $step\" line lacks user or queue: $line" ;; esac
done
grep -q "server job $job" <<<"$(journal -p 6..6 | grep 'Job held:')" || die "the \"Job held\" line does not name the server job $job"
say "the journal has the life of one job at priority info: captured, announced, held, released, printed"
[ -z "$(journal | grep -E '^(File|Function|Line):')" ] || die "event-log entries reach the journal as blocks"
[ -z "$(journal -p 0..6 | grep -E 'Migrating from|Nothing to migrate')" ] &&
  journal -p 7..7 | grep -q 'Migrating from' || die "the port migration's routine lines are not at debug priority"
say "event-log entries are one line each; the port migration's routine lines are at debug priority"

# --- a job that cannot be announced leaves a trace, with default settings
since=$(in_container date '+%Y-%m-%d %H:%M:%S')
in_container regctl delete "$P" LogInformational
in_container regctl set "$P\\Servers\\$server_uuid" ip REG_SZ printserver.invalid
in_container systemctl restart quorvel.service
wait_for 60 service_ready || die "the service did not come back with an unresolvable server"
print_job lost.txt
trace() {
  journal -p 4..4 | grep -F 'Job not announced to the print server: document "lost.txt", user checkuser' |
    grep -F "queue $queue" | grep -F 'server printserver.invalid:' | grep -q 'does not resolve'
}
wait_for 60 trace || {
  in_container journalctl --no-pager -q --since "$since" >&2 || true
  in_container tail -n 20 /var/lib/quorvel/log/eventlog.log >&2 || true
  in_container spoolctl jobs >&2 || true
  die "no warning names the job that could not be announced and why"
}
in_container grep -q 'Job not announced to the print server: document \\"lost.txt\\"' /var/lib/quorvel/log/eventlog.log ||
  die "the event log has no entry for the job that could not be announced"
say "with default settings, a job whose server does not resolve is a warning naming document, user, queue, server and cause"
in_container regctl set "$P\\Servers\\$server_uuid" ip REG_SZ 127.0.0.1

# --- a typo in a setting, on a busy machine (a load of 40: systemd cannot
# tell a slow start from a healthy one by time): the start fails at once with
# exit status 78, which the unit is not restarted after, and says why at error
# priority; the unit is "failed" and the journal says it is down for good and
# why. Once the typo is mended a restart by hand works without reset-failed.
# The restarts above are set aside from the start limit's count.
in_container systemctl reset-failed quorvel.service
for _ in $(seq 40); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
runnable() { awk '{ split($4, n, "/"); print n[1] }' /proc/loadavg; }
say "40 busy loops on the machine: $(runnable) tasks runnable"
since=$(in_container date '+%Y-%m-%d %H:%M:%S')
in_container regctl set "$P" ClientPort REG_DWORD 70000
set +e
in_container quorvelsrv -t > "$work/check" 2>&1
status=$?
set -e
[ "$status" = 78 ] &&
  grep -qxF 'error: HKEY_LOCAL_MACHINE\SOFTWARE\Quorvel\ClientPort 70000 is refused: allowed is a TCP port, 1 to 65535.' \
    "$work/check" || { cat "$work/check" >&2; die "quorvelsrv -t did not refuse ClientPort 70000 with status 78 (status $status)"; }
say "before the restart, quorvelsrv -t names the refused ClientPort in the service's words (status 78)"
in_container systemctl restart quorvel.service > /dev/null 2>&1 || true
typo_failed() { [ "$(in_container systemctl is-failed quorvel.service)" = failed ]; }
check "with ClientPort 70000 the service fails" wait_for 120 typo_failed
status="$(in_container systemctl show -p ExecMainStatus --value quorvel.service) $(in_container systemctl show -p NRestarts --value quorvel.service)"
[ "$status" = "78 0" ] || { journal >&2; die "the refused setting did not end the service with 78 and no restart: $status"; }
given_up() { # CAUSE: the down-for-good line at warning priority quotes it
  journal -p 4..4 | grep -F 'quorvel.service is down and will not be started again by itself: its configuration is refused' |
    grep -qF "; its last error: $1"
}
refused_port='HKEY_LOCAL_MACHINE\SOFTWARE\Quorvel\ClientPort 70000 is refused: allowed is a TCP port, 1 to 65535'
check "the journal says at warning priority that it is down for good, quoting the cause" wait_for 60 given_up "$refused_port"
# One line at error priority names the typo (systemd's own "Failed to start"
# names none); the service's end line is a notice.
once_at_error() { # STATUS CAUSE
  local started named
  started=$(journal | grep -c "Main process exited, code=exited, status=$1" || true)
  named=$(journal -p 3..3 | grep -cF "$2" || true)
  [ "$started" = 1 ] && [ "$named" = 1 ] && journal -p 5..5 | grep -F 'Initservice failed, terminating: ' | grep -qF "$2" || {
    journal -p 0..5 -o short-monotonic >&2
    die "the failed start did not end with $1 once and say once at error priority: $2 ($started starts, $named lines)"
  }
}
once_at_error 78/CONFIG "$refused_port"
say "the failed start ended with status 78/CONFIG, was not restarted, and said once at error priority why (the refused ClientPort)"
say "... with $(runnable) tasks runnable (load average $(cut -d' ' -f1 /proc/loadavg))"
stop_busy
in_container regctl set "$P" ClientPort REG_DWORD "$client_port"
in_container systemctl restart quorvel.service || die "after the typo was mended, systemctl restart was refused"
check "after the typo was mended, systemctl restart started the service (no reset-failed)" wait_for 60 service_ready

# --- a server port stored as a text: there with the wrong type, never
# "missing": the start is not skipped as not configured, it fails with 78,
# and the down-for-good line quotes the type as quorvelsrv -t names it.
since=$(in_container date '+%Y-%m-%d %H:%M:%S')
in_container regctl set "$P\\Servers\\$server_uuid" port REG_SZ "$server_port"
set +e
in_container quorvelsrv -t > "$work/check" 2>&1
status=$?
set -e
port_as_text="HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Servers\\$server_uuid\\port is refused: it is stored as REG_SZ \"$server_port\", where a number (REG_DWORD) is allowed"
[ "$status" = 78 ] && grep -qxF "error: $port_as_text." "$work/check" ||
  { cat "$work/check" >&2; die "quorvelsrv -t did not refuse the server port stored as a text with status 78 (status $status)"; }
in_container systemctl restart quorvel.service > /dev/null 2>&1 || true
check "with the server port stored as a text, the service fails (not skipped as not configured)" wait_for 120 typo_failed
status="$(in_container systemctl show -p ExecMainStatus --value quorvel.service) $(in_container systemctl show -p NRestarts --value quorvel.service)"
[ "$status" = "78 0" ] || { journal >&2; die "the server port stored as a text did not end the service with 78 and no restart: $status"; }
once_at_error 78/CONFIG "$port_as_text"
check "the journal says it is down for good, quoting the type as quorvelsrv -t names it" wait_for 60 given_up "$port_as_text"
in_container regctl set "$P\\Servers\\$server_uuid" port REG_DWORD "$server_port"
in_container systemctl restart quorvel.service || die "after the server port was mended, systemctl restart was refused"
check "after the server port was mended, systemctl restart started the service" wait_for 60 service_ready

# --- a crash loop on a busy machine: every start is killed at a crash point
# (the first sync of its start), each run as slow as the load makes it. The
# start limit counts the starts over an interval that holds twelve runs of
# two minutes, so the loop ends in "failed" after the unit's burst, whatever
# each run takes, and the journal says at error priority why, with the
# signal. A start by hand is then refused until reset-failed.
in_container systemctl reset-failed quorvel.service
crash_dropin=/run/systemd/system/quorvel.service.d/check-crash-loop.conf
in_container sh -c "mkdir -p ${crash_dropin%/*} && printf '[Service]\nEnvironment=QUORVEL_CRASH_POINT=quorvelsrv:@sync#1\n' > $crash_dropin"
in_container systemctl daemon-reload
for _ in $(seq 40); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
since=$(in_container date '+%Y-%m-%d %H:%M:%S')
burst=$(in_container systemctl show -p StartLimitBurst --value quorvel.service)
interval=$(in_container systemctl show -p StartLimitIntervalUSec --value quorvel.service)
in_container systemctl restart quorvel.service > /dev/null 2>&1 || true
# Restarting, the unit is "activating"; "failed" once no restart follows.
loop_ended() { [ "$(in_container systemctl is-failed quorvel.service)" = failed ]; }
wait_for 1500 loop_ended || { journal -p 0..5 >&2; die "the crash loop did not end in failed within the start limit's interval"; }
restarts=$(in_container systemctl show -p NRestarts --value quorvel.service)
killed=$(journal | grep -c 'Main process exited, code=killed, status=9/KILL' || true)
limited=$(journal | grep -c 'Start request repeated too quickly' || true)
[ "$killed" = "$burst" ] && [ "$limited" = 1 ] && [ "$restarts" -ge $((burst - 1)) ] || {
  journal >&2
  die "the crash loop did not end at the start limit after $burst killed starts ($killed killed, $restarts automatic restarts, start limit hit $limited times)"
}
say "a crash loop ended in failed after $burst killed starts ($restarts automatic restarts; start limit $burst in $interval) with $(runnable) tasks runnable"
stop_busy
crash_said() {
  journal -p 3..3 | grep -F 'quorvel.service is down and will not be started again by itself: it failed too often in a row' |
    grep -F 'its last run was ended by signal SIGKILL' | grep -qF '"systemctl reset-failed quorvel.service"'
}
check "the journal says at error priority that it failed too often in a row, with the signal and how to start it again" \
  wait_for 60 crash_said
in_container systemctl restart quorvel.service > /dev/null 2>&1 &&
  die "after the crash loop, a start by hand was accepted before reset-failed"
say "... and a start by hand is refused until reset-failed"
in_container rm -f "$crash_dropin"
in_container systemctl daemon-reload

# --- restarts by hand past the start limit: refused, and the journal says it
# was started too often by hand, naming no error of an earlier run. The
# unit's interval holds far more than these restarts take, however slow each
# is: the start after the unit's burst is refused.
in_container systemctl reset-failed quorvel.service
since=$(in_container date '+%Y-%m-%d %H:%M:%S')
refused=0
for i in $(seq $((burst + 2))); do
  in_container systemctl restart quorvel.service > /dev/null 2>&1 || refused=$((refused + 1))
done
[ "$refused" -ge 1 ] || die "$((burst + 2)) restarts in a row by hand were all accepted: the start limit is gone"
by_hand() {
  journal -p 3..3 | grep -F 'quorvel.service is down and will not be started again by itself: it was started too often in a row by hand' |
    grep -F 'nothing failed' | grep -qvF 'its last error'
}
check "after $((burst + 2 - refused)) restarts by hand the next were refused, and the journal says why without an unrelated error" \
  wait_for 30 by_hand
in_container systemctl reset-failed quorvel.service
in_container systemctl restart quorvel.service || die "after reset-failed, systemctl restart was refused"
check "after reset-failed the service starts again" wait_for 60 service_ready

# --- every EXAMPLES line of every installed manual page, as written. The
# pages name the print server printserver.example.org at port 9191: here it
# is the fake one on 127.0.0.1, publishing the queue "Office Printer" (its
# printer the sink) and letting "Lab" be hooked. Each block runs in
# /root/examples (with a report.pdf) as a transient unit, line by line with
# each line's status noted; a block still running after 20 s must be at its
# last line and that line one that runs until it is stopped (journalctl -f,
# quorvelsrv -z, the tray program); stopping the unit ends whatever it
# started. Each line ends with 0, but those the pages give another status.
examples=$work/examples
mkdir "$examples"
# The container's network is loopback alone, where the resolver (asked for
# IPv4 with AI_ADDRCONFIG, as the service asks) finds no name at all: a
# second loopback address counts as an IPv4 address of the machine.
in_container ip addr add 127.0.0.2/8 dev lo
in_container sh -c 'echo "127.0.0.1 printserver.example.org" >> /etc/hosts && mkdir -p /root/examples &&
  printf "%%PDF-1.4\n%%%%EOF\n" > /root/examples/report.pdf'
office_queue=6f1c0e52-0000-4000-8000-0000000000d1
lab_queue=6f1c0e52-0000-4000-8000-0000000000d2
in_container systemd-run --quiet --unit=check-example-server -p StandardOutput=file:/root/example-server.out \
  "$server" serve --port 9191 --record /root/example-requests.jsonl --server-uuid SERVER-UUID \
  --install-queue "$office_queue=Office Printer,127.0.0.1,$sink_port" --hook-queue "$lab_queue"
runs_until_stopped() { case $1 in 'journalctl -u quorvel -f' | 'quorvelsrv --root /tmp/root -z' | 'QuorvelClient -showerrors') return 0 ;; esac; return 1; }
# A line's status other than 0, as its page says.
expected_status() {
  case $1 in 'quorvel /delete -daysold 90 -verbose') echo 1 ;; *) echo 0 ;; esac
}
# Every page of the package; first those whose examples build on each
# other's: the server configured, a queue installed, then printed to.
pages=$(in_container dpkg -L quorvel | sed -n 's|^/usr/share/man/man[0-9]/\(.*\)\.gz$|\1|p')
ordered=
for page in regctl.1 quorvelsrv.8 quorvel-settings.5 quorvel.1 spoolctl.1 spoolerd.8 $pages; do
  case " $ordered " in *" $page "*) ;; *) grep -qxF "$page" <<<"$pages" && ordered="$ordered $page" ;; esac
done
lines_run=0
for page in $ordered; do
  in_container sh -c "zcat /usr/share/man/man*/$page.gz" |
    awk -v out="$examples/$page" '
      /^\.SH / { on = ($0 ~ /^\.SH "?EXAMPLES"?$/); next }
      on && /^\.nf/ { n++; file = out "." n; printf "" > file; next }
      on && /^\.fi/ { close(file); file = ""; next }
      on && file != "" && !/^\./ { print >> file }'
  for block in "$examples/$page".*; do
    [ -e "$block" ] || die "$page has no EXAMPLES block"
    sed -i -e 's/\\e/\\/g' -e 's/\\-/-/g' "$block"
    name=$(basename "$block")
    total=$(wc -l < "$block")
    # Before and after: the spooler's block for machines without systemd
    # runs while the units are stopped.
    alone=
    grep -q '^QUORVEL_ROOT=/var/lib/quorvel setsid spoolerd' "$block" && alone=1
    [ -z "$alone" ] || in_container systemctl stop quorvel.service quorvel-spoolerd.service
    awk -v status="/root/examples/$name.status" '{ print; print "echo $? >> " status }' "$block" |
      in_container sh -c "cat > /root/examples/$name.sh"
    in_container systemd-run --quiet --unit="check-example-$name" -p WorkingDirectory=/root/examples \
      -p RemainAfterExit=yes -p Environment=HOME=/root -p Environment=QT_QPA_PLATFORM=offscreen \
      -p StandardOutput="file:/root/examples/$name.out" -p StandardError="file:/root/examples/$name.out" \
      bash "/root/examples/$name.sh"
    done_lines() { in_container sh -c "cat /root/examples/$name.status 2>/dev/null | wc -l"; }
    ran_all() { [ "$(done_lines)" -ge "$total" ]; }
    wait_for 20 ran_all 2>/dev/null || true
    statuses=($(in_container sh -c "cat /root/examples/$name.status 2>/dev/null" || true))
    n=0
    while IFS= read -r line; do
      n=$((n + 1))
      if [ "$n" -gt "${#statuses[@]}" ]; then
        # Still running: the last line, one that runs until it is stopped.
        [ "$n" = "$total" ] && runs_until_stopped "$line" &&
          in_container systemctl is-active --quiet "check-example-$name.service" || {
          in_container cat "/root/examples/$name.out" >&2 || true
          die "$page: \"$line\" did not end within 20 s"
        }
        case $line in quorvelsrv*-z) in_container grep -q 'startup successful' "/root/examples/$name.out" ||
          { in_container cat "/root/examples/$name.out" >&2; die "$page: \"$line\" did not start"; } ;;
        esac
        break
      fi
      [ "${statuses[$((n - 1))]}" = "$(expected_status "$line")" ] || {
        in_container cat "/root/examples/$name.out" >&2 || true
        in_container sh -c 'echo "--- the fake print server"; cat /root/example-server.out /root/example-requests.jsonl' \
          >&2 || true
        die "$page: \"$line\" ended with ${statuses[$((n - 1))]}, not $(expected_status "$line")"
      }
    done < "$block"
    if [ -n "$alone" ]; then
      in_container spoolctl printers > /dev/null || die "$page: the spooler started by hand does not answer"
    fi
    in_container systemctl stop "check-example-$name.service" 2>/dev/null || true
    if [ -n "$alone" ]; then
      in_container systemctl start quorvel-spoolerd.service quorvel.service
      wait_for 30 in_container systemctl is-active --quiet quorvel-spoolerd.service ||
        die "quorvel-spoolerd.service did not start again after $page's example"
    fi
    lines_run=$((lines_run + total))
  done
done
grep -q 'found no printers that should be deleted' <(in_container cat /root/examples/quorvel.1.1.out) ||
  die "quorvel /delete -daysold 90 -verbose did not say why it ended with 1"
in_container quorvelsrv --jobs | grep -qP '\tOffice Printer\t-\treport\.pdf$' ||
  die "spoolctl(1)'s example did not leave report.pdf held on Office Printer"
say "every EXAMPLES line of the $(wc -w <<<"$ordered") manual pages runs as written ($lines_run lines)"

# --- disable, remove, install, purge
in_container systemctl disable --quiet quorvel.service
in_container apt-get remove -y quorvel > "$work/apt-remove.log" 2>&1 ||
  { cat "$work/apt-remove.log" >&2; die "apt-get remove failed"; }
check "apt-get remove stopped both services" \
  test "$(in_container systemctl is-active quorvel-spoolerd.service quorvel.service | tr '\n' ' ')" = "inactive inactive "
if [ -n "$have_cups" ]; then
  # The queue would point at the removed backend: removal withdraws it.
  ours() { in_container "$lpstat" -v 2>/dev/null | grep -F "quorvel:/" || true; }
  check "apt-get remove withdrew the CUPS queue of \"$printer\"" test -z "$(ours)"
fi
in_container apt-get install -y --no-install-recommends "$inside/$(basename "$deb")" > "$work/apt-install.log" 2>&1 ||
  { cat "$work/apt-install.log" >&2; die "apt-get install again failed"; }
[ -z "$have_cups" ] || check "installed again, the spooler offers \"$printer\" to CUPS again" wait_for 30 mirrored
check "after apt remove and install, the disabled service stays disabled and the spooler enabled" \
  test "$(in_container systemctl is-enabled quorvel-spoolerd.service quorvel.service | tr '\n' ' ')" = "enabled disabled "
check "... and the spooler runs again" wait_for 30 in_container systemctl is-active --quiet quorvel-spoolerd.service
in_container apt-get purge -y quorvel > "$work/apt-purge.log" 2>&1 ||
  { cat "$work/apt-purge.log" >&2; die "apt-get purge failed"; }
left=$(in_container sh -c 'find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked -name "quorvel*" 2>/dev/null; ls -d /var/lib/quorvel 2>/dev/null' || true)
[ -z "$left" ] || die "apt-get purge left: $left"
say "apt-get purge left no unit link, no state and no system root"
stop_container
say "the package works where systemd runs"
