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
demo|libraries: libsqlite3-dev libssl-dev libcrypto++-dev libtomcrypt-dev libtommath-dev libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev libboost-regex-dev libboost-date-time-dev libkrb5-dev libsnmp-dev libicu-dev libgcab-dev libhivex-dev libunwind-dev qt6-base-dev
demo|the demo's printer (a raw sink): socat
all|fuzzing (clang): clang libclang-rt-14-dev
all|test peers on loopback: cups-ipp-utils lprng snmpd snmp krb5-kdc krb5-admin-server krb5-user dbus-daemon xvfb fonts-dejavu-core gcab cabextract trayer
all|package build and check (manual pages, unit scores, a container with systemd): dpkg-dev lintian man-db logrotate systemd systemd-container"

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
  exit 0
fi

echo "install-deps: installing ${#missing[@]} of the $total Debian packages needed ($scope) with apt-get:"
printf '%s\n' "${report[@]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# apt-get's own lines, without dpkg's progress counters.
$SUDO apt-get install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" 2>&1 |
  grep --line-buffered -vE '^(\(Reading database|Selecting previously|Preparing to unpack|Unpacking )' || true
failed=()
for p in "${missing[@]}"; do installed "$p" || failed+=("$p"); done
if [ ${#failed[@]} -gt 0 ]; then
  echo "install-deps: not installed: ${failed[*]}" >&2
  exit 1
fi
echo "install-deps: done"
