#!/usr/bin/env bash
# Configures and builds the project into a build folder (default: build/).
# Usage: scripts/build.sh [BUILD_DIR] [--target NAME]... [extra cmake options...]
# Without --target everything is built (programs, tests, benchmarks);
# --target quorvel_demo builds only what scripts/demo.sh runs, --target
# quorvel_programs what is installed. QUORVEL_DEPS=demo installs only the
# Debian packages the demo needs (scripts/install-deps.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
targets=()
options=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ] && [ $# -gt 1 ]; then
    targets+=("$2")
    shift 2
  else
    options+=("$1")
    shift
  fi
done
bash "$here/scripts/install-deps.sh" "${QUORVEL_DEPS:-all}"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Clones in other folders share cache entries.
export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1
ccache -M 5G >/dev/null 2>&1 || true
started=$SECONDS
echo "build: configuring $build${options[*]:+ (${options[*]})}"
cmake -S "$here" -B "$build" -G Ninja "${options[@]}" >/dev/null
what="everything: the programs, the tests and the benchmarks"
build_args=()
if [ ${#targets[@]} -gt 0 ]; then
  what="${targets[*]}"
  for t in "${targets[@]}"; do build_args+=(--target "$t"); done
fi
case $what in
  quorvel_demo) what="what the demo runs (regctl, spoolerd, spoolctl, their monitors, libquorvelport.so, quorvelsrv, fakeprintserver)" ;;
  quorvel_programs) what="the programs and libraries that are installed" ;;
esac
echo "build: building $what with $(nproc) jobs (compiler cache: $CCACHE_DIR)"
cmake --build "$build" -j "$(nproc)" "${build_args[@]}"
echo "build: done in $((SECONDS - started)) s"
