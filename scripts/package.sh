#!/usr/bin/env bash
# Builds the Debian package quorvel_<version>_<arch>.deb into
# BUILD_DIR/package/ (default build/) from the programs of that build (built
# first when missing), and checks it (scripts/package-check.sh), then where
# systemd runs (scripts/package-systemd-check.sh: boots this machine's system
# in a container; needs root; QUORVEL_NO_SYSTEMD_CHECK=1 skips it).
# Usage: scripts/package.sh [BUILD_DIR]
# Install it with: apt install ./BUILD_DIR/package/quorvel_*.deb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$here/build}" && cd "${1:-$here/build}" && pwd)
bash "$here/scripts/build.sh" "$build" --target quorvel_programs --target fakeprintserver
rm -rf "$build/package"
echo "package: making the Debian package"
(cd "$build" && cpack --config CPackConfig.cmake >"$build/cpack.log" 2>&1) || {
  cat "$build/cpack.log" >&2
  exit 1
}
deb=$(ls "$build"/package/quorvel_*.deb)
echo "package: $deb"
bash "$here/scripts/package-check.sh" "$deb"
if [ "${QUORVEL_NO_SYSTEMD_CHECK:-0}" != "1" ]; then
  bash "$here/scripts/package-systemd-check.sh" "$deb" "$build"
fi
