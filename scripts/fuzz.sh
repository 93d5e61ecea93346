#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds (default 30), all in parallel, from the committed seed
# corpus. Prints how many executions each target ran; exits non-zero on any finding.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUNE_BUILD_FUZZERS=ON -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_PROGRAMS=OFF > "$build.configure.log" 2>&1 || {
    cat "$build.configure.log"
    exit 1
}
cmake --build "$build" -j "$(nproc)" > "$build.build.log" 2>&1 || {
    tail -50 "$build.build.log"
    exit 1
}

dictionary_for() {
    case "$1" in
    fuzz_http_request | fuzz_hixie) echo "-dict=fuzz/http.dict" ;;
    fuzz_websocket) echo "-dict=fuzz/websocket.dict" ;;
    *) echo "" ;;
    esac
}

logs=$(mktemp -d)
pids=()
targets=()
for binary in "$build"/fuzz/fuzz_*; do
    [ -x "$binary" ] || continue
    target=$(basename "$binary")
    targets+=("$target")
    work="$build/corpus/$target"
    mkdir -p "$work"
    # New inputs go to a scratch corpus; the committed seeds stay as they are.
    "$binary" "$work" "fuzz/corpus/$target" $(dictionary_for "$target") \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
        -print_final_stats=1 -artifact_prefix="$logs/$target-" > "$logs/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -E '^stat::number_of_executed_units' "$logs/$target.log" | awk '{print $2}')
        echo "fuzz: $target ran ${runs:-?} executions without a finding"
    else
        failed=1
        echo "fuzz: $target FOUND A PROBLEM:"
        tail -60 "$logs/$target.log"
        ls "$logs"/"$target"-* 2> /dev/null || true
    fi
done
exit $failed
