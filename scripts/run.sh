#!/usr/bin/env bash
# Builds the system and runs it in a system root of its own (default: ./demo-root),
# with the fake print server standing in for the print server. Ctrl-C stops it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh" "$here/build"
export QUORVEL_ROOT=${QUORVEL_ROOT:-$here/demo-root}
mkdir -p "$QUORVEL_ROOT"
exec bash "$here/scripts/demo.sh"
