#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (unit, peer and e2e
# tests, the demo driven by the commands it prints, the README's queue by
# hand run as written, the Debian package and its checks, one of them under
# systemd), then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (skip with QUORVEL_NO_SANITIZE=1), then the fuzz
# targets for a bounded time (skip with QUORVEL_NO_FUZZ=1).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$here/scripts/build.sh" "$here/build"
# The crash harness's entries wait on the programs they kill most of the time
# (two at a time keep about half of each of two cores busy): they run beside
# the other tests and the stages after them up to the sanitizer's unit tests,
# on a machine of fewer than four cores twice as many as there are cores,
# from their own folder so that the runs keep apart logs, and report after
# the sanitizer's unit tests (also when a stage before fails). The fuzz
# targets, which keep every core busy for a set time, run after them.
# Each test's time limit is its own (its TIMEOUT, cmake/Quorvel.cmake), which
# ctest's --timeout would not change.
crash_jobs=$((jobs < 4 ? jobs * 2 : jobs))
crash_log=$(mktemp)
ctest --test-dir "$here/build/testing/e2e" -R '^crash_point_' -j "$crash_jobs" --output-on-failure \
  >"$crash_log" 2>&1 &
crash=$!
crash_status=
harness_report() {
  [ -z "$crash_status" ] || return "$crash_status"
  crash_status=0
  wait "$crash" || crash_status=$?
  echo "test: the crash harness"
  cat "$crash_log"
  rm -f "$crash_log"
  return "$crash_status"
}
trap 'harness_report || true' EXIT
status=0
ctest --test-dir "$here/build" -E '^crash_point_' -j "$jobs" --output-on-failure || status=$?
if [ "$status" != 0 ]; then
  harness_report || true
  echo "test: failed (other tests: $status, crash harness: $crash_status)" >&2
  exit 1
fi
# The demo, driven by the commands it prints.
bash "$here/scripts/demo-check.sh" "$here/build"
# The README's queue by hand, its commands run as written.
bash "$here/scripts/queue-check.sh" "$here/build"
# The Debian package of that build, checked (files, unit scores, lintian
# --pedantic) and installed where systemd runs: this machine's system booted
# in a container (skip the package with QUORVEL_NO_PACKAGE=1, the container
# alone with QUORVEL_NO_SYSTEMD_CHECK=1).
if [ "${QUORVEL_NO_PACKAGE:-0}" != "1" ]; then
  bash "$here/scripts/package.sh" "$here/build"
fi

if [ "${QUORVEL_NO_SANITIZE:-0}" != "1" ]; then
  bash "$here/scripts/build.sh" "$here/build-asan" -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF -DQUORVEL_GUI=OFF -DQUORVEL_UNIT_TESTS_ONLY=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$here/build-asan" -L unit -j "$jobs" --output-on-failure
fi

if ! harness_report; then
  echo "test: failed (crash harness: $crash_status)" >&2
  exit 1
fi

# Every parser of outside input has a libFuzzer target; each runs for a bounded
# time (skip with QUORVEL_NO_FUZZ=1).
if [ "${QUORVEL_NO_FUZZ:-0}" != "1" ]; then
  bash "$here/scripts/fuzz.sh" "${QUORVEL_FUZZ_SECONDS:-15}"
fi
