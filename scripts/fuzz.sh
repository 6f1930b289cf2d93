#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 20)
# QUORVEL_FUZZ_BUDGET (seconds, default 480) caps the time of all runs
# together: with many targets each gets its share, at least 5 seconds; as
# many targets run at once as there are processors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=$here/build-fuzz
bash "$here/scripts/install-deps.sh"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache} CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF \
  -DQUORVEL_BENCH=OFF -DQUORVEL_GUI=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build "$build" --target fuzz_all -j "$(nproc)"

mapfile -t targets < <(find "$build/fuzz" -type f -perm -u+x -name 'fuzz_*' | sort)
budget=${QUORVEL_FUZZ_BUDGET:-480}
if [ "${#targets[@]}" -gt 0 ]; then
  share=$((budget / ${#targets[@]}))
  [ "$share" -lt 5 ] && share=5
  [ "$share" -lt "$seconds" ] && seconds=$share
fi

# Runs one target; its log goes to build-fuzz/<name>.log.
run_one() {
  local target=$1 seconds=$2 name corpus seeds
  name=$(basename "$target")
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  seeds=$here/fuzz/seeds/$name
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  if "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       "${dirs[@]}" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$build/$name.log"; return 1
  fi
}
export -f run_one
export build here

# As many targets at once as there are processors.
if printf '%s\n' "${targets[@]}" | xargs -r -P "$(nproc)" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"; then
  echo "fuzz: ${#targets[@]} targets passed"
else
  echo "fuzz: some targets failed"
  exit 1
fi
