#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for the given number of seconds (default 30), from the committed seed corpus plus
# the corpus earlier runs grew in <build>/corpus/. Targets run in parallel, at most
# KESTRUNE_FUZZ_JOBS at a time (default: the number of processors, at most 8); the build goes to
# KESTRUNE_FUZZ_BUILD (default build/fuzz), so two sessions can run side by side. Prints one
# line per target, "fuzz: TARGET: N executions in S s, no finding" or "fuzz: TARGET: FINDING",
# keeps the inputs of findings in <build>/findings/, and exits non-zero on any finding.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cpus=$(nproc)
parallel=${KESTRUNE_FUZZ_JOBS:-$((cpus < 8 ? cpus : 8))}
build_jobs=${KESTRUNE_JOBS:-$parallel}
build=${KESTRUNE_FUZZ_BUILD:-build/fuzz}
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUNE_BUILD_FUZZERS=ON -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_PROGRAMS=OFF -DKESTRUNE_BUILD_EXAMPLES=OFF > "$build/configure.log" 2>&1 || {
    cat "$build/configure.log"
    exit 1
}
cmake --build "$build" -j "$build_jobs" > "$build/build.log" 2>&1 || {
    tail -50 "$build/build.log"
    exit 1
}

# Per target: its dictionary and the longest input worth trying. The request target needs
# room beyond the 64 KiB header limit; the small parsers do not.
options_for() {
    case "$1" in
    fuzz_http_request) echo "-dict=fuzz/http.dict -max_len=70000" ;;
    fuzz_http_head) echo "-dict=fuzz/http.dict -max_len=70000" ;;
    fuzz_http_standards) echo "-dict=fuzz/http.dict -max_len=70000" ;;
    fuzz_hixie) echo "-dict=fuzz/hixie.dict -max_len=40000" ;;
    fuzz_websocket) echo "-dict=fuzz/websocket.dict -max_len=70000" ;;
    fuzz_hybi_reader) echo "-dict=fuzz/websocket.dict -max_len=70000" ;;
    fuzz_websocket_standards) echo "-dict=fuzz/websocket.dict -max_len=140000" ;;
    fuzz_inflate) echo "-max_len=65536" ;;
    fuzz_tls) echo "-dict=fuzz/http.dict -max_len=40000" ;;
    fuzz_http2) echo "-dict=fuzz/http2.dict -max_len=70000" ;;
    fuzz_range) echo "-dict=fuzz/range.dict -max_len=4096" ;;
    fuzz_cracked_uri) echo "-dict=fuzz/uri.dict -max_len=4096" ;;
    fuzz_router) echo "-dict=fuzz/uri.dict -max_len=4096" ;;
    fuzz_proxy_header) echo "-dict=fuzz/proxy.dict -max_len=5000" ;;
    *) echo "-max_len=65536" ;;
    esac
}

logs="$build/logs"
findings="$build/findings"
rm -rf "$logs"
mkdir -p "$logs" "$findings"
targets=()
for binary in "$build"/fuzz/fuzz_*; do
    [ -x "$binary" ] || continue
    target=$(basename "$binary")
    targets+=("$target")
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n || true
    done
    work="$build/corpus/$target"
    mkdir -p "$work"
    # New inputs go to the scratch corpus; the committed seeds stay as they are. A run that
    # has not ended a minute after its time is taken as a hang of its own.
    # shellcheck disable=SC2046
    (
        status=0
        timeout --kill-after=10 $((seconds + 60)) "$binary" "$work" "fuzz/corpus/$target" \
            $(options_for "$target") -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$findings/$target-" > "$logs/$target.log" 2>&1 || status=$?
        echo "$status" > "$logs/$target.status"
    ) &
done
wait

failed=0
total=0
for target in "${targets[@]}"; do
    status=$(cat "$logs/$target.status" 2> /dev/null || echo 1)
    runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$logs/$target.log")
    if [ "$status" -eq 0 ] && [ -n "$runs" ]; then
        total=$((total + runs))
        echo "fuzz: $target: $runs executions in $seconds s, no finding"
    else
        failed=$((failed + 1))
        echo "fuzz: $target: FINDING (exit status $status); log: $logs/$target.log"
        grep -E 'ERROR|SUMMARY|invariant violated|Test unit written' "$logs/$target.log" | head -20 || true
    fi
done
echo "fuzz: ${#targets[@]} targets, $total executions, $failed with findings"
[ "$failed" -eq 0 ] && [ "${#targets[@]}" -gt 0 ]
