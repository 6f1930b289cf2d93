#!/usr/bin/env bash
# Installs the Debian packages the build, the demo, the tests, the test peers
# and the package check need, and says which. Idempotent: apt-get runs only
# when something is missing.
# Usage: scripts/install-deps.sh [demo|all]   (default all; demo: only what
# building and running scripts/demo.sh needs)
set -euo pipefail
scope=${1:-all}
case $scope in demo | all) ;; *) echo "usage: $0 [demo|all]" >&2; exit 2 ;; esac

# One group per line: "what it is for (needed by): packages"; "demo" groups
# are needed by the demo too, "all" groups only by the tests and checks.
GROUPS_TEXT="\
demo|compilers and build tools: build-essential cmake ninja-build ccache pkg-config
demo|test and benchmark frameworks (the build looks for them): libgtest-dev libgmock-dev libbenchmark-dev
demo|libraries: libcups2-dev libsqlite3-dev libssl-dev libcrypto++-dev libtomcrypt-dev libtommath-dev libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev libboost-regex-dev libboost-date-time-dev libkrb5-dev libsnmp-dev libicu-dev libgcab-dev libhivex-dev libunwind-dev libxxhash-dev qt6-base-dev qt6-svg-dev qt6-translations-l10n
demo|the demo's printer (a raw sink): socat
all|fuzzing (clang): clang libclang-rt-14-dev
all|test peers on loopback: cups-daemon cups-core-drivers cups-ipp-utils lprng snmpd snmp krb5-kdc krb5-admin-server krb5-user dbus-daemon xvfb fonts-dejavu-core gcab cabextract trayer
all|a wall clock the tests step under one program (LD_PRELOAD): libfaketime
all|a system call refused at a chosen moment (a spooler lost between two requests): strace
all|package build and check (manual pages, unit scores, a container with systemd, the packaged log rotation): dpkg-dev lintian man-db logrotate systemd systemd-container"

# cups-client (lp, lpstat, lpadmin, cancel) conflicts with lprng, which the
# LPR tests need: its programs are unpacked into this folder, not installed
# (they need only libcups2); the .deb stays beside them for the package
# check's container. QUORVEL_CUPS_CLIENT_CACHE moves it.
CUPS_CLIENT_CACHE=${QUORVEL_CUPS_CLIENT_CACHE:-/var/cache/quorvel}

unpack_cups_client() {
  [ "$scope" = all ] || return 0
  [ -x "$CUPS_CLIENT_CACHE/cups-client/usr/bin/lp" ] && return 0
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO mkdir -p "$CUPS_CLIENT_CACHE"
  (cd "$CUPS_CLIENT_CACHE" && $SUDO apt-get download -qq cups-client) || {
    echo "install-deps: cups-client could not be downloaded (the CUPS tests will skip)" >&2
    return 0
  }
  $SUDO dpkg-deb -x "$(ls "$CUPS_CLIENT_CACHE"/cups-client_*.deb | tail -1)" "$CUPS_CLIENT_CACHE/cups-client"
  echo "install-deps: cups-client's programs unpacked into $CUPS_CLIENT_CACHE/cups-client (not installed)"
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }

missing=()
report=()
total=0
while IFS= read -r line; do
  needed_by=${line%%|*}
  line=${line#*|}
  [ "$scope" = all ] || [ "$needed_by" = demo ] || continue
  group=${line%%:*}
  names=()
  for p in ${line#*:}; do
    total=$((total + 1))
    installed "$p" || { missing+=("$p"); names+=("$p"); }
  done
  [ ${#names[@]} -eq 0 ] || report+=("  $group: ${names[*]}")
done <<<"$GROUPS_TEXT"

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: the $total Debian packages needed ($scope) are installed"
  unpack_cups_client
  exit 0
fi

echo "install-deps: installing ${#missing[@]} of the $total Debian packages needed ($scope) with apt-get:"
printf '%s\n' "${report[@]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Installing cups-daemon starts the machine's own scheduler where no systemd
# runs; the tests start their own, so the install runs with a policy-rc.d
# that refuses every start (one already there is put back).
policy=/usr/sbin/policy-rc.d
saved_policy=""
if [ -e "$policy" ]; then saved_policy=$(mktemp) && $SUDO cp -p "$policy" "$saved_policy"; fi
restore_policy() {
  if [ -n "$saved_policy" ]; then $SUDO cp -p "$saved_policy" "$policy" && rm -f "$saved_policy"; else $SUDO rm -f "$policy"; fi
}
trap restore_policy EXIT
printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
$SUDO chmod 755 "$policy"
# apt-get's own lines, without dpkg's progress counters.
$SUDO apt-get install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" 2>&1 |
  grep --line-buffered -vE '^(\(Reading database|Selecting previously|Preparing to unpack|Unpacking )' || true
failed=()
for p in "${missing[@]}"; do installed "$p" || failed+=("$p"); done
if [ ${#failed[@]} -gt 0 ]; then
  echo "install-deps: not installed: ${failed[*]}" >&2
  exit 1
fi
restore_policy
trap - EXIT
unpack_cups_client
echo "install-deps: done"
