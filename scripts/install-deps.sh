#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libsqlite3-dev libssl-dev libcrypto++-dev libtomcrypt-dev libtommath-dev
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-regex-dev libboost-date-time-dev
  libkrb5-dev libsnmp-dev libicu-dev libgcab-dev libhivex-dev libunwind-dev
  qt6-base-dev
  # real peers used by the tests on loopback
  cups-ipp-utils lprng socat snmpd snmp krb5-kdc krb5-admin-server krb5-user
  dbus-daemon xvfb fonts-dejavu-core gcab cabextract trayer
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
