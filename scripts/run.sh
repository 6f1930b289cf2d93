#!/usr/bin/env bash
# Builds what the demo runs (not the tests: scripts/test.sh builds those) and
# runs the whole print path in a system root of its own (default:
# ./demo-root), with the fake print server standing in for the print server
# (scripts/demo.sh). Ctrl-C stops it. QUORVEL_BUILD_DIR sets the build folder
# (default: ./build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export QUORVEL_BUILD_DIR=${QUORVEL_BUILD_DIR:-$here/build}
QUORVEL_DEPS=demo bash "$here/scripts/build.sh" "$QUORVEL_BUILD_DIR" --target quorvel_demo
export QUORVEL_ROOT=${QUORVEL_ROOT:-$here/demo-root}
mkdir -p "$QUORVEL_ROOT"
exec bash "$here/scripts/demo.sh"
