#!/usr/bin/env bash
# Checks the Debian package: its files with their modes and owners, its
# control data, that its dependencies cover every library its programs load,
# that quorvel.service is the unit "quorvelsrv -is" writes with the recovery
# actions the service sets on its first start, that both units' sandboxes
# score at most 5 (spoolerd) and 6 (the service) in systemd-analyze security,
# that its maintainer scripts work without systemd (run against a temporary
# root, with stand-ins for the systemd tools so that nothing on this machine
# changes), and lintian --pedantic. scripts/package-systemd-check.sh checks
# it where systemd runs.
# Usage: scripts/package-check.sh PACKAGE.deb
set -euo pipefail
deb=$(readlink -f "${1:?usage: package-check.sh PACKAGE.deb}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "package-check: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "package-check: $*"; }

# --- files, modes, owners
cat > "$work/expected" <<'EOF'
-rw-r--r-- root/root ./etc/logrotate.d/quorvel
-rw-r--r-- root/root ./etc/xdg/autostart/quorvel-client.desktop
lrwxrwxrwx root/root ./usr/bin/QuorvelClient -> ../lib/quorvel/QuorvelClient
lrwxrwxrwx root/root ./usr/bin/QuorvelSearch -> ../lib/quorvel/QuorvelSearch
lrwxrwxrwx root/root ./usr/bin/quorvel -> ../lib/quorvel/quorvel
lrwxrwxrwx root/root ./usr/bin/regctl -> ../lib/quorvel/regctl
lrwxrwxrwx root/root ./usr/bin/spoolctl -> ../lib/quorvel/spoolctl
lrwxrwxrwx root/root ./usr/sbin/quorvelsrv -> ../lib/quorvel/quorvelsrv
lrwxrwxrwx root/root ./usr/sbin/spoolerd -> ../lib/quorvel/spoolerd
-rwx------ root/root ./usr/lib/cups/backend/quorvel
-rwxr-xr-x root/root ./usr/lib/quorvel/QuorvelClient
-rwxr-xr-x root/root ./usr/lib/quorvel/QuorvelSearch
-rw-r--r-- root/root ./usr/lib/quorvel/libkerbauth.so
-rw-r--r-- root/root ./usr/lib/quorvel/liblocale.so
-rw-r--r-- root/root ./usr/lib/quorvel/liblocalmon.so
-rw-r--r-- root/root ./usr/lib/quorvel/libquorvelnetmon.so
-rw-r--r-- root/root ./usr/lib/quorvel/libquorvelport.so
-rw-r--r-- root/root ./usr/lib/quorvel/libtcpmon.so
-rwxr-xr-x root/root ./usr/lib/quorvel/quorvel
-rwxr-xr-x root/root ./usr/lib/quorvel/quorvel-configured
-rwxr-xr-x root/root ./usr/lib/quorvel/quorvel-failed
-rwxr-xr-x root/root ./usr/lib/quorvel/quorvel-prepare-root
-rwxr-xr-x root/root ./usr/lib/quorvel/quorvelconfig
-rwxr-xr-x root/root ./usr/lib/quorvel/quorvelsrv
-rwxr-xr-x root/root ./usr/lib/quorvel/regctl
-rwxr-xr-x root/root ./usr/lib/quorvel/rundll32
-rwxr-xr-x root/root ./usr/lib/quorvel/spoolctl
-rwxr-xr-x root/root ./usr/lib/quorvel/spoolerd
-rw-r--r-- root/root ./usr/lib/systemd/system/quorvel-failed@.service
-rw-r--r-- root/root ./usr/lib/systemd/system/quorvel-spoolerd.service
-rw-r--r-- root/root ./usr/lib/systemd/system/quorvel.service
-rw-r--r-- root/root ./usr/lib/systemd/system/quorvel.service.d/quorvel-install.conf
-rw-r--r-- root/root ./usr/share/doc/quorvel/README.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/quorvel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quorvel/copyright
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/about.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/billing.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/billing-picker.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/billing-picker-browse.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/credential-prompt.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/follow-print.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/job-held.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/job-printed.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/message-box.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/pin-code.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/printer-properties.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/printer-properties-settings.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/region.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/search.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/tray-icon.png
-rw-r--r-- root/root ./usr/share/doc/quorvel/pictures/tray-menu.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/quorvel.svg
-rw-r--r-- root/root ./usr/share/lintian/overrides/quorvel
-rw-r--r-- root/root ./usr/share/man/man1/QuorvelClient.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/QuorvelSearch.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/quorvel.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/regctl.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/spoolctl.1.gz
-rw-r--r-- root/root ./usr/share/man/man5/quorvel-settings.5.gz
-rw-r--r-- root/root ./usr/share/man/man8/quorvel-cups.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/quorvelsrv.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/spoolerd.8.gz
EOF
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $3 = $4 = $5 = ""; print }' | sed -E 's/ +/ /g' | sort -k3 > "$work/files"
if diff <(sort -k3 "$work/expected") "$work/files" > "$work/files.diff"; then
  pass "files, modes and owners as expected ($(wc -l < "$work/files") entries)"
else
  fail "files differ from the expected ones (< expected, > package):"
  cat "$work/files.diff" >&2
fi
bad_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$bad_dirs" ] && pass "folders are root's, mode 0755" || fail "folders with other owners or modes: $bad_dirs"

# --- control data
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
done
grep -qx /etc/xdg/autostart/quorvel-client.desktop "$work/control/conffiles" || fail "the autostart entry is not a conffile"
grep -qx /etc/logrotate.d/quorvel "$work/control/conffiles" || fail "the logrotate file is not a conffile"
depends=$(sed -n 's/^Depends: //p' "$work/control/control")
[ -n "$depends" ] || fail "no Depends"
sed -n 's/^Recommends: //p' "$work/control/control" | tr ',' '\n' | awk '{ print $1 }' | grep -qx logrotate ||
  fail "logrotate is not recommended (the logs below the system root need it)"
[ "$(sed -n 's/^Package: //p' "$work/control/control")" = quorvel ] || fail "package name is not quorvel"

# Every library a program or library of the package loads comes from the
# package itself or from a package it depends on.
dpkg-deb -x "$deb" "$work/x"
x=$work/x
programs=$x/usr/lib/quorvel
# The package names of Depends, alternatives included.
depends_names=" $(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }' | tr '\n' ' ') "
needed=$(for elf in "$programs"/*; do
  [ "$(head -c 4 "$elf" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  objdump -p "$elf" | awk '$1 == "NEEDED" { print $2 }'
done | sort -u)
patterns=()
for lib in $needed; do [ -e "$programs/$lib" ] || patterns+=("*/$lib"); done
# "owner, owner: /path/lib" lines for every library outside the package.
dpkg -S "${patterns[@]}" 2>/dev/null | grep -v '^diversion' > "$work/owners" || true
missing=()
for lib in $needed; do
  [ -e "$programs/$lib" ] && continue
  covered=
  owners=$(awk -F': ' -v l="$lib" '{ n = split($2, p, "/"); if (p[n] == l) print $1 }' "$work/owners" | tr ',' ' ')
  for owner in $owners; do
    owner=${owner%%:*}
    [ "$owner" != quorvel ] || continue
    # The package, or a name it provides (shlibs may name that).
    for name in $owner $(dpkg-query -W -f='${Provides}' "$owner" 2>/dev/null | tr ',' '\n' | awk '{ print $1 }'); do
      case $depends_names in *" $name "*) covered=$name ;; esac
    done
  done
  [ -n "$covered" ] || missing+=("$lib (from: ${owners:-no package on this machine})")
done
if [ ${#missing[@]} -eq 0 ]; then
  pass "Depends covers the $(wc -w <<<"$needed") libraries the programs load"
else
  fail "libraries not covered by Depends: ${missing[*]}"
fi

# --- quorvel.service is the unit "quorvelsrv -is" writes for the installed
# paths, with the recovery actions the service sets on its first start
# (restart twice after 500 ms, then not again for a day; systemd counts the
# starts by hand too, so its limit ends a loop of failed runs instead, each
# up to two minutes: at most twelve starts in 1452 seconds, room for ten
# restarts in a row by hand; never after exit status 78, a refused
# setting): under systemd the service cannot
# rewrite the installed unit, so the package ships it so.
first_start='StartLimitIntervalSec=1452
StartLimitBurst=12
Restart=on-failure
RestartSec=500ms
RestartPreventExitStatus=78
X-Quorvel-FailureActions=86400;1/500,1/500,0/0'
restart_lines='^(StartLimitIntervalSec|StartLimitBurst|Restart|RestartSec|RestartPreventExitStatus|X-Quorvel-FailureActions)='
unit=$x/usr/lib/systemd/system/quorvel.service
mkdir -p "$work/is/units"
# For the installed root, in a mount namespace of its own where /var/lib is
# an empty tmpfs (as a user, in a user namespace of its own).
[ "$(id -u)" -eq 0 ] && private=(unshare -m) || private=(unshare -r -m)
if "${private[@]}" sh -c 'mount -t tmpfs quorvel-check /var/lib && exec env QUORVEL_SYSTEMD_UNIT_DIR="$1" "$2" --root /var/lib/quorvel -is' \
  - "$work/is/units" "$programs/quorvelsrv" > "$work/is/out" 2>&1; then
  sed -e "s|$programs|/usr/lib/quorvel|g" "$work/is/units/quorvel.service" > "$work/is/quorvel.service"
  if diff <(grep -Ev "$restart_lines" "$work/is/quorvel.service") <(grep -Ev "$restart_lines" "$unit") > "$work/is/diff" &&
    [ "$(grep -E "$restart_lines" "$unit")" = "$first_start" ]; then
    pass "quorvel.service is the unit quorvelsrv -is writes, with the recovery actions of the first start"
  else
    fail "quorvel.service differs from the unit quorvelsrv -is writes (< -is, > package), or its restart lines are not:"
    echo "$first_start" >&2
    cat "$work/is/diff" >&2
    grep -E "$restart_lines" "$unit" >&2 || true
  fi
else
  fail "quorvelsrv -is failed: $(cat "$work/is/out")"
fi
for pair in quorvel-spoolerd.service:5 quorvel.service:6 quorvel-failed@.service:3; do
  name=${pair%:*}
  limit=${pair#*:}
  if systemd-analyze security --offline=true --no-pager --threshold="$((limit * 10))" "$x/usr/lib/systemd/system/$name" \
    > "$work/security" 2>&1; then
    pass "$name: exposure $(sed -n 's/.*Overall exposure level[^:]*: //p' "$work/security") (at most $limit)"
  else
    fail "$name: exposure above $limit, or systemd-analyze failed:"
    cat "$work/security" >&2
  fi
done
grep -q '^ExecStart="/usr/lib/quorvel/spoolerd" "--root" "/var/lib/quorvel"$' \
  "$x/usr/lib/systemd/system/quorvel-spoolerd.service" || fail "quorvel-spoolerd.service does not start spoolerd"
grep -q '^After=quorvel-spoolerd.service$' "$x/usr/lib/systemd/system/quorvel.service.d/quorvel-install.conf" ||
  fail "quorvel.service is not ordered after the spooler"
grep -q '^ExecCondition="/usr/lib/quorvel/quorvel-configured" "--root" "/var/lib/quorvel"$' \
  "$x/usr/lib/systemd/system/quorvel.service.d/quorvel-install.conf" ||
  fail "quorvel.service has no start condition on its configuration"
for unit in quorvel.service.d/quorvel-install.conf quorvel-spoolerd.service; do
  grep -qx 'OnFailure=quorvel-failed@%n.service' "$x/usr/lib/systemd/system/$unit" ||
    fail "$unit does not say in the journal when it fails for good"
done

# --- manual pages: real pages, each with the sections an administrator looks
# for, without a warning from man.
pages=0
for page in "$x"/usr/share/man/man*/*.gz; do
  name=$(basename "$page" .gz)
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || echo "man failed")
  [ -z "$warnings" ] || fail "$name: man --warnings: $warnings"
  sections=$(zcat "$page" | sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p')
  for section in NAME SYNOPSIS DESCRIPTION FILES "SEE ALSO" EXAMPLES; do
    grep -qx "$section" <<<"$sections" || fail "$name has no $section section"
  done
  case $name in *.5) ;; *) grep -qx "EXIT STATUS" <<<"$sections" || fail "$name has no EXIT STATUS section" ;; esac
  case $name in *.5) ;; *) grep -qx "ENVIRONMENT" <<<"$sections" || fail "$name has no ENVIRONMENT section" ;; esac
  pages=$((pages + 1))
done
[ $failures -ne 0 ] || pass "$pages manual pages with their sections, man --warnings quiet"
grep -q '^Exec=/usr/lib/quorvel/QuorvelClient --root /var/lib/quorvel$' "$x/etc/xdg/autostart/quorvel-client.desktop" ||
  fail "the autostart entry does not start QuorvelClient"
icon=$(sed -n 's/^Icon=//p' "$x/etc/xdg/autostart/quorvel-client.desktop")
[ -s "$x/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
  fail "the autostart entry's icon \"$icon\" is not the package's icon in hicolor/scalable/apps"
grep -qx '/var/lib/quorvel/drives/c/tmp/zuridizezo_dov.udo' "$x/etc/logrotate.d/quorvel" ||
  fail "the logrotate file does not name the service's log in /var/lib/quorvel"

# --- maintainer scripts, without systemd: a temporary root and program
# folder, and stand-ins that record what would be asked of systemd.
fake=$work/fake
mkdir -p "$fake/bin"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$fake" > "$fake/bin/$tool"
  chmod +x "$fake/bin/$tool"
done
for script in postinst prerm postrm; do
  sed -e "s|^programs=.*|programs=$programs|" -e "s|^root=.*|root=$fake/root|" "$work/control/$script" > "$fake/$script"
done
run_script() {
  PATH=$fake/bin:$PATH sh "$fake/$1" "${@:2}" > "$fake/out" 2>&1 || fail "$1 $* failed: $(cat "$fake/out")"
}
run_script postinst configure
modes=$(cd "$fake/root" && stat -c '%n %a %U' . registry registry/users run run/pipe run/user log drives drives/c spool)
if [ "$modes" = "$(printf '%s 755 root\n' . registry registry/users run run/pipe run/user log drives drives/c; echo 'spool 700 root')" ]; then
  pass "postinst made the system root (folders 0755, spool/ 0700, owned by root)"
else
  fail "postinst made the system root with: $modes"
fi
reg() { "$programs/regctl" --root "$fake/root" get "$@" 2>&1 || true; }
monitor='HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Quorvel'
[ "$(reg "$monitor" Driver)" = "$programs/libquorvelport.so" ] ||
  fail "postinst did not register the port monitor: $(reg "$monitor" Driver)"
[ "$(reg "$monitor" SpoolPath)" = UseDefaultSpoolDirectory ] || fail "no spool folder for the monitor: $(reg "$monitor" SpoolPath)"
[ "$(reg 'HKLM\SOFTWARE\Quorvel' jobDataDir)" = 'C:\ProgramData\Quorvel\jobs' ] &&
  [ "$(stat -c '%a %U' "$fake/root/drives/c/ProgramData/Quorvel/jobs")" = "700 root" ] ||
  fail "postinst did not make the job data folder (0700): $(reg 'HKLM\SOFTWARE\Quorvel' jobDataDir)"

# --- the configuration check (quorvelsrv -t) and the start condition that
# runs it: not configured yet (6, the condition skips the start and names
# what is missing), a refused value (78, named in the service's words; the
# condition lets the start fail with it), then usable (0).
check_config() { # STATUS TEXT: quorvelsrv -t exits with STATUS and says TEXT
  local out status=0
  out=$("$programs/quorvelsrv" --root "$fake/root" -t 2>&1) || status=$?
  [ "$status" = "$1" ] && grep -qF -- "$2" <<<"$out" || fail "quorvelsrv -t: status $status, not $1 with \"$2\": $out"
}
condition() { "$programs/quorvel-configured" --root "$fake/root" 2>&1; }
P='HKLM\SOFTWARE\Quorvel'
check_config 6 "missing: HKEY_LOCAL_MACHINE\SOFTWARE\Quorvel\ClientPort (REG_DWORD)"
condition > "$fake/condition" && fail "the start condition passed an unconfigured service"
grep -q '^quorvel: not configured yet, so not started; missing: HKLM\\SOFTWARE\\Quorvel\\ClientPort (REG_DWORD), .*DefaultServer' \
  "$fake/condition" || fail "the start condition did not name the missing settings: $(cat "$fake/condition")"
reg_set() { "$programs/regctl" --root "$fake/root" set "$@" > /dev/null; }
reg_set "$P\\Servers\\SERVER-UUID" ip REG_SZ printserver.example.org
reg_set "$P\\Servers\\SERVER-UUID" port REG_DWORD 9191
reg_set "$P" DefaultServer REG_SZ SERVER-UUID
reg_set "$P" ClientPort REG_DWORD 70000
check_config 78 "error: HKEY_LOCAL_MACHINE\SOFTWARE\Quorvel\ClientPort 70000 is refused: allowed is a TCP port, 1 to 65535."
condition > "$fake/condition" || fail "the start condition held back a refused configuration: $(cat "$fake/condition")"
reg_set "$P" ClientPort REG_DWORD 9192
check_config 0 "quorvelsrv: the configuration is usable: the service starts"
[ $failures -ne 0 ] || pass "quorvelsrv -t says not configured (6), refused (78, in the service's words) and usable (0); the start condition follows it"
[ "$("$programs/quorvelsrv" --root "$fake/root" --jobs 2>&1)" = "$(printf 'JOB\tSTATE\tSIZE\tAGE\tUSER\tQUEUE\tPRINTER\tCUPS JOB\tDOCUMENT')" ] ||
  fail "quorvelsrv --jobs does not list the empty job store: $("$programs/quorvelsrv" --root "$fake/root" --jobs 2>&1)"
grep -q "deb-systemd-helper enable quorvel.service" "$fake/calls" || fail "postinst did not enable quorvel.service"
# Without systemd an upgrade starts again what ran: prerm stops the spooler
# started by hand and notes it, postinst starts it again.
QUORVEL_ROOT=$fake/root setsid "$programs/spoolerd" --root "$fake/root" </dev/null >"$fake/spoolerd.out" 2>&1 &
spooler_up() { "$programs/spoolctl" --root "$fake/root" printers >/dev/null 2>&1; }
for _ in $(seq 100); do spooler_up && break; sleep 0.1; done
if spooler_up; then
  run_script prerm upgrade 0.1
  spooler_up && fail "prerm upgrade left the spooler running"
  run_script postinst configure 0.1
  for _ in $(seq 100); do spooler_up && break; sleep 0.1; done
  if spooler_up; then
    pass "without systemd, an upgrade starts the spooler again"
    # Its standard error is a log as the others: root's and adm's alone.
    out=$(stat -c '%a %U %G' "$fake/root/log/spoolerd.out" 2>&1)
    case $out in
      "640 "*" adm" | "600 "*) pass "log/spoolerd.out is $out" ;;
      *) fail "log/spoolerd.out is $out, not 0640 root:adm (0600 without that group)" ;;
    esac
  else
    fail "without systemd, the spooler that ran before the upgrade was not started again: $(cat "$fake/out")"
  fi
  "$programs/spoolctl" --root "$fake/root" stop >/dev/null 2>&1 || true
else
  fail "spoolerd did not start in the temporary root: $(cat "$fake/spoolerd.out")"
fi
run_script prerm remove
run_script postrm remove
# The enable state outlives a removal (an administrator's disable holds after
# a new installation); purge forgets it.
grep -q "deb-systemd-helper purge" "$fake/calls" && fail "postrm remove forgot the services' enable state"
grep -q "deb-systemd-helper mask quorvel.service" "$fake/calls" || fail "postrm remove did not mask quorvel.service"
[ -d "$fake/root" ] || fail "postrm remove removed the system root"
run_script postrm purge
grep -q "deb-systemd-helper purge quorvel.service" "$fake/calls" || fail "postrm purge did not forget quorvel.service"
[ ! -e "$fake/root" ] || fail "postrm purge left the system root"
[ $failures -ne 0 ] || pass "maintainer scripts work without systemd"

# --- quorvel-failed: only a unit of this product, and standard error where
# no journal can be written (systemd's answers from a stand-in)
for arg in --bogus-option cron.service ""; do
  "$programs/quorvel-failed" "$arg" > /dev/null 2> "$fake/failed.err" && fail "quorvel-failed took \"$arg\" as a unit"
  grep -q '^usage: quorvel-failed UNIT' "$fake/failed.err" || fail "quorvel-failed \"$arg\" did not show its usage"
done
# systemd's answers from FAKE_* (a refused configuration by default), the
# journal's last error from FAKE_CAUSE (none when empty).
cat > "$fake/bin/systemctl" <<'EOF_SYSTEMCTL'
#!/bin/sh
case $3 in
  Result) echo "${FAKE_RESULT:-exit-code}" ;; ExecMainStatus) echo "${FAKE_STATUS:-78}" ;;
  ExecMainCode) echo "${FAKE_CODE:-1}" ;; NRestarts) echo "${FAKE_RESTARTS:-0}" ;; StartLimitBurst) echo 12 ;;
  StartLimitIntervalUSec) echo 24min 12s ;; InvocationID) echo 0123456789abcdef0123456789abcdef ;;
esac
EOF_SYSTEMCTL
cat > "$fake/bin/journalctl" <<'EOF_JOURNALCTL'
#!/bin/sh
[ -n "$FAKE_CAUSE" ] || exit 1
printf '%s\n' "$FAKE_CAUSE"
EOF_JOURNALCTL
chmod +x "$fake/bin/systemctl" "$fake/bin/journalctl"
# What it says, and at which priority: a refused setting its run said at
# error priority is a warning here (the journal has the cause once among its
# errors), quoted without the event log's source and place; a crash loop
# names the signal and how to start it again past the start limit.
refused='HKEY_LOCAL_MACHINE\SOFTWARE\Quorvel\ClientPort 70000 is refused: allowed is a TCP port, 1 to 65535'
failed_cases=(
  "|||||<3>quorvel.service is down and will not be started again by itself: its configuration is refused (exit status 78), so it is not restarted. Once the cause is mended, \"systemctl restart quorvel.service\" starts it."
  "||||QuorvelClientService: $refused. (client::CregistryClient::regReadConfig, ClientRegistry:104)|<4>quorvel.service is down and will not be started again by itself: its configuration is refused (exit status 78), so it is not restarted; its last error: $refused. Once the cause is mended, \"systemctl restart quorvel.service\" starts it."
  "signal|9|2|12||<3>quorvel.service is down and will not be started again by itself: it failed too often in a row (its start limit was hit after 12 automatic restarts; its last run was ended by signal SIGKILL). Once the cause is mended, \"systemctl reset-failed quorvel.service\" and \"systemctl restart quorvel.service\" start it (before its start limit's interval of 24min 12s is over, a start alone is refused)."
)
if [ ! -S /run/systemd/journal/socket ]; then
  for case in "${failed_cases[@]}"; do
    IFS='|' read -r result status code restarts cause said <<<"$case"
    FAKE_RESULT=$result FAKE_STATUS=$status FAKE_CODE=$code FAKE_RESTARTS=$restarts FAKE_CAUSE=$cause \
      PATH=$fake/bin:$PATH "$programs/quorvel-failed" quorvel.service > /dev/null 2> "$fake/failed.err" ||
      fail "quorvel-failed quorvel.service failed: $(cat "$fake/failed.err")"
    [ "$(cat "$fake/failed.err")" = "$said" ] ||
      fail "without a journal quorvel-failed did not write to standard error: $said (it wrote: $(cat "$fake/failed.err"))"
  done
fi
[ $failures -ne 0 ] || pass "quorvel-failed takes only this product's units and writes to standard error where no journal is"

# --- lintian, every tag down to the pedantic ones and the informational
# ones (hardening flags, manual pages, unit documentation); the overrides
# say why each is left.
if command -v lintian > /dev/null; then
  if lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" > "$work/lintian" 2>&1 &&
    ! grep -qE '^[EWIP]: ' "$work/lintian"; then
    pass "lintian --pedantic: no tags"
  else
    fail "lintian:"
    grep -v 'root privileges' "$work/lintian" >&2
  fi
else
  fail "lintian is not installed (scripts/install-deps.sh)"
fi

if [ $failures -ne 0 ]; then
  echo "package-check: $failures check(s) failed for $deb" >&2
  exit 1
fi
echo "package-check: $deb is sound"
