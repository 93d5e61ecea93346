#!/usr/bin/env bash
# Sets up and tests kestrune on Debian 12. Installs whatever the build and the tests need
# (as root; any other user is told what to install), then builds twice and runs every test
# in both builds:
#   build/release  optimised, assertions kept, warnings are errors; benchmarks built, not run
#   build/asan     AddressSanitizer + UndefinedBehaviorSanitizer
# Ends with one summary line and a non-zero status when anything failed.
# KESTRUNE_JOBS overrides the number of parallel build and test jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

jobs=${KESTRUNE_JOBS:-$(nproc)}
started=$(date +%s)
step=""
on_exit() {
    local status=$?
    if [ "$status" -ne 0 ] && [ -n "$step" ]; then
        echo "test.sh: FAILED while $step (exit status $status)" >&2
    fi
}
trap on_exit EXIT

step="checking the build and test dependencies"
kestrune_require_packages "${KESTRUNE_TEST_PACKAGES[@]}"
step="installing the node modules of the peer tests"
kestrune_install_peer_modules

summaries=()
total_passed=0
total_failed=0
total_skipped=0

# build_and_test NAME DIRECTORY CMAKE_ARGUMENTS...
# A configure or build failure stops the script; failing tests are counted, so the other
# build still runs and the summary shows both.
build_and_test() {
    local name=$1 dir=$2
    shift 2
    step="configuring the $name build"
    echo "=== $name: configure ($dir)"
    cmake -S . -B "$dir" "$@"
    step="building the $name build"
    echo "=== $name: build with $jobs jobs"
    cmake --build "$dir" -j "$jobs"
    step="testing the $name build"
    echo "=== $name: test with $jobs jobs"
    local results="$PWD/$dir/ctest-results.xml"
    rm -f "$results"
    local status=0
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error \
        --output-junit "$results" || status=$?
    if [ ! -s "$results" ]; then
        echo "test.sh: ctest wrote no results for the $name build (status $status)" >&2
        exit 1
    fi
    local passed failed skipped
    passed=$(grep -c 'status="run"' "$results" || true)
    failed=$(grep -c 'status="fail"' "$results" || true)
    skipped=$(grep -cE 'status="(notrun|disabled)"' "$results" || true)
    if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
        # ctest failed without naming a failed test: count the run as one failure.
        failed=1
    fi
    summaries+=("$name: $passed passed, $failed failed, $skipped skipped")
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    total_skipped=$((total_skipped + skipped))
}

build_and_test "release (optimised, assertions, -Werror)" build/release \
    -DCMAKE_BUILD_TYPE=Release \
    -DKESTRUNE_WERROR=ON \
    -DKESTRUNE_KEEP_ASSERTS=ON \
    -DKESTRUNE_SANITIZE=OFF \
    -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_PROGRAMS=ON \
    -DKESTRUNE_BUILD_BENCH=ON

# Sanitizer reports fail the test that triggers them; leaks are reported at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
build_and_test "asan+ubsan" build/asan \
    -DCMAKE_BUILD_TYPE=Debug \
    -DKESTRUNE_WERROR=ON \
    -DKESTRUNE_KEEP_ASSERTS=ON \
    -DKESTRUNE_SANITIZE=ON \
    -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_PROGRAMS=ON \
    -DKESTRUNE_BUILD_BENCH=OFF

step=""
echo
echo "=== summary ($(($(date +%s) - started)) s, $jobs jobs)"
for line in "${summaries[@]}"; do
    echo "  $line"
done
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
