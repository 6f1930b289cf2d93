#!/usr/bin/env bash
# Starts what the system has so far in $QUORVEL_ROOT and shows it working.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build
echo "system root: $QUORVEL_ROOT"
if [ -x "$bin/platform/registry/regctl" ]; then
  "$bin/platform/registry/regctl" set 'HKLM\SOFTWARE\Quorvel' Demo REG_SZ "started $(date -Is)"
  "$bin/platform/registry/regctl" export 'HKLM\SOFTWARE\Quorvel'
fi
