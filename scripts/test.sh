#!/usr/bin/env bash
# Sets up and tests kestrune on Debian 12. Installs whatever the build and the tests need
# (as root; any other user is told what to install), then builds three times and runs the
# tests in each build, then fuzzes (first of all it checks that the protocol folders include
# no socket, connection or server header, and the layout and format of the sources:
# scripts/check-protocol-includes.sh, scripts/check-layout.sh):
#   build/release  optimised, assertions kept, warnings are errors; benchmarks built, not run;
#                  then the Autobahn|Testsuite against its echo example (scripts/autobahn.sh)
#   build/asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan     ThreadSanitizer; every unit test (the scripted peer tests are left to the
#                  two builds above: their peers are not instrumented)
#   build/release/docs  the API reference (Doxygen over the public headers); any warning,
#                  an undocumented public declaration included, fails it
#   build/fuzz     every libFuzzer target for KESTRUNE_FUZZ_SECONDS (default 25) seconds,
#                  in parallel (scripts/fuzz.sh); each target without a finding is a pass
# Ends with one summary line and a non-zero status when anything failed.
# KESTRUNE_JOBS overrides the number of parallel build and test jobs (default: nproc).
#
#   scripts/test.sh --quick   the tier for changing the code: the layout, include and format
#                  checks, then build/release alone and its in-memory and loopback suites
#                  (no peer tests, no Autobahn, no sanitizers, no API reference, no fuzzing);
#                  installs nothing. CI runs the full script.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

quick=false
case "${1:-}" in
--quick) quick=true ;;
"") ;;
*) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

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

step="checking that the protocol folders stay socket-free"
bash scripts/check-protocol-includes.sh
step="checking the layout of the sources and their format"
bash scripts/check-layout.sh

if ! $quick; then
    step="checking the build and test dependencies"
    kestrune_require_packages "${KESTRUNE_TEST_PACKAGES[@]}"
    step="installing the node modules of the peer tests"
    kestrune_install_peer_modules
fi

summaries=()
total_passed=0
total_failed=0
total_skipped=0

# build_and_test NAME DIRECTORY CMAKE_ARGUMENTS...
# A configure or build failure stops the script; failing tests are counted, so the other
# build still runs and the summary shows both. ctest_selection (an array) narrows the tests.
ctest_selection=()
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
        --output-junit "$results" ${ctest_selection[@]+"${ctest_selection[@]}"} || status=$?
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

# summary: prints the summary lines and the total, and fails when any test failed.
summary() {
    step=""
    echo
    echo "=== summary ($(($(date +%s) - started)) s, $jobs jobs)"
    for line in "${summaries[@]}"; do
        echo "  $line"
    done
    echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
    [ "$total_failed" -eq 0 ]
}

$quick && ctest_selection=(-E '_peer$')
build_and_test "release (optimised, assertions, -Werror)" build/release \
    -DCMAKE_BUILD_TYPE=Release \
    -DKESTRUNE_WERROR=ON \
    -DKESTRUNE_KEEP_ASSERTS=ON \
    -DKESTRUNE_SANITIZE=OFF \
    -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_PROGRAMS=ON \
    -DKESTRUNE_BUILD_BENCH=ON
ctest_selection=()
if $quick; then
    summaries+=("quick tier: no peer tests, Autobahn, sanitizers, API reference or fuzzing (scripts/test.sh runs them)")
    summary
    exit
fi

# The WebSocket conformance suite against the optimised echo example: groups 1-10 in standards
# mode and a permessage-deflate subset of 12-13 (scripts/autobahn.sh says which).
step="running the Autobahn|Testsuite"
autobahn_status=0
bash scripts/autobahn.sh build/release ci || autobahn_status=$?
case $autobahn_status in
0) summaries+=("autobahn (standards mode, groups 1-10 and a deflate subset): passed")
   total_passed=$((total_passed + 1)) ;;
77) summaries+=("autobahn: skipped (see above)")
    total_skipped=$((total_skipped + 1)) ;;
*) summaries+=("autobahn: FAILED")
   total_failed=$((total_failed + 1)) ;;
esac
# The API reference: a public declaration without its contract fails the check.
step="building the API reference"
echo "=== api reference: doxygen over the public headers, warnings are errors"
if cmake --build build/release --target kestrune-docs; then
    summaries+=("api reference (doxygen): 1 passed, 0 failed, 0 skipped")
    total_passed=$((total_passed + 1))
else
    summaries+=("api reference (doxygen): 0 passed, 1 failed, 0 skipped")
    total_failed=$((total_failed + 1))
fi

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

# Data races and misuse of the thread check show up here; halt at the first report so the
# test that caused it fails.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest_selection=(-E '_peer$')
build_and_test "tsan (unit tests)" build/tsan \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUNE_WERROR=ON \
    -DKESTRUNE_KEEP_ASSERTS=ON \
    -DKESTRUNE_SANITIZE=OFF \
    -DKESTRUNE_TSAN=ON \
    -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_BUILD_PROGRAMS=ON \
    -DKESTRUNE_BUILD_BENCH=OFF
ctest_selection=()

# Fuzzing: every target for a short, bounded time; a target that found nothing counts as a
# pass, one with a finding (its input is kept in build/fuzz/findings/) as a failure.
fuzz_seconds=${KESTRUNE_FUZZ_SECONDS:-25}
step="fuzzing"
echo "=== fuzz: every target for $fuzz_seconds s"
fuzz_log="build/fuzz-results.txt"
mkdir -p build
fuzz_status=0
KESTRUNE_JOBS=$jobs KESTRUNE_FUZZ_JOBS=$((jobs < 8 ? jobs : 8)) \
    bash scripts/fuzz.sh "$fuzz_seconds" | tee "$fuzz_log" || fuzz_status=$?
fuzz_passed=$(grep -c ', no finding$' "$fuzz_log" || true)
fuzz_failed=$(grep -c ': FINDING' "$fuzz_log" || true)
if [ "$fuzz_status" -ne 0 ] && [ "$fuzz_failed" -eq 0 ]; then
    # The fuzz build or run failed without naming a target: count it as one failure.
    fuzz_failed=1
fi
fuzz_executions=$(awk '/^fuzz: [0-9]+ targets,/ {print $4}' "$fuzz_log")
summaries+=("fuzz ($fuzz_seconds s per target, ${fuzz_executions:-0} executions): $fuzz_passed passed, $fuzz_failed failed, 0 skipped")
total_passed=$((total_passed + fuzz_passed))
total_failed=$((total_failed + fuzz_failed))

summary
