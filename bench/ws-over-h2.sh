#!/usr/bin/env bash
# WebSocket echo over HTTP/2 extended CONNECT streams (RFC 8441, bench/h2wsload) beside the
# HTTP/1.1 WebSocket echo (bench/wsload), against one kestrune_bench_server serving both
# (--http2 --ws-over-http2), 64-byte messages. Cases, interleaved run by run so that a loaded
# machine weighs on all alike:
#   h1_echo_50x1, h1_echo_50x16        50 HTTP/1.1 connections, 1 and 16 messages in flight each
#   h2_echo_1c50s_x1, h2_echo_1c50s_x16  one h2c connection of 50 streams
#   h2_echo_50c1s_x1, h2_echo_50c1s_x16  50 h2c connections of one stream each
# Prints each run's messages/s and the server's CPU per message, then the medians and each h2
# case's ratio to the HTTP/1.1 case with the same messages in flight.
#   bench/ws-over-h2.sh BUILD_DIR [RUNS] [SECONDS]
set -euo pipefail
build=${1:?usage: bench/ws-over-h2.sh BUILD_DIR [RUNS] [SECONDS]}
runs=${2:-5}
seconds=${3:-3}
bin="$build/bench"
for program in kestrune_bench_server wsload h2wsload; do
    [ -x "$bin/$program" ] || { echo "no $bin/$program (build with -DKESTRUNE_BUILD_BENCH=ON)" >&2; exit 1; }
done
work=$(mktemp -d)
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2> /dev/null && wait "$server" 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT

for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    "$bin/kestrune_bench_server" --port "$port" --http2 --ws-over-http2 --backlog 1024 \
        > "$work/server.log" 2>&1 &
    server=$!
    sleep 0.3
    kill -0 "$server" 2> /dev/null && break
    server=""
done
[ -n "$server" ] || { echo "the bench server did not start" >&2; exit 1; }

common=(--port "$port" --path /echo --size 64 --warmup 1 --duration "$seconds" --server-pid "$server")
measure() {
    case $1 in
    h1_echo_50x1) "$bin/wsload" "${common[@]}" --conns 50 --inflight 1 --threads 2 ;;
    h1_echo_50x16) "$bin/wsload" "${common[@]}" --conns 50 --inflight 16 --threads 2 ;;
    h2_echo_1c50s_x1) "$bin/h2wsload" "${common[@]}" --conns 1 --streams 50 --inflight 1 ;;
    h2_echo_1c50s_x16) "$bin/h2wsload" "${common[@]}" --conns 1 --streams 50 --inflight 16 ;;
    h2_echo_50c1s_x1) "$bin/h2wsload" "${common[@]}" --conns 50 --streams 1 --inflight 1 --threads 2 ;;
    h2_echo_50c1s_x16) "$bin/h2wsload" "${common[@]}" --conns 50 --streams 1 --inflight 16 --threads 2 ;;
    esac
}
cases=(h1_echo_50x1 h2_echo_1c50s_x1 h2_echo_50c1s_x1 h1_echo_50x16 h2_echo_1c50s_x16 h2_echo_50c1s_x16)
for run in $(seq 1 "$runs"); do
    for name in "${cases[@]}"; do
        line=$(measure "$name" 2> "$work/err") || { echo "$name failed: $(tail -1 "$work/err")" >&2; exit 1; }
        rate=$(grep -o 'rate=[0-9.]*' <<< "$line" | cut -d= -f2)
        cpu=$(grep -o 'cpu_us_per_msg=[0-9.-]*' <<< "$line" | cut -d= -f2)
        echo "run $run $name msgs_per_s=$rate server_cpu_us_per_msg=$cpu"
        echo "$name $rate" >> "$work/rates"
        echo "$name $cpu" >> "$work/cpu"
        # Each h2 case against the HTTP/1.1 case of the same run and messages in flight, which
        # ran just before it: the ratio load drift disturbs least.
        case $name in
        h1_*) base_rate=$rate ;;
        *) echo "$name $(awk -v a="$rate" -v b="$base_rate" 'BEGIN { print a / b }')" >> "$work/ratios" ;;
        esac
    done
done
median() { grep "^$1 " "$work/${2:-rates}" | cut -d' ' -f2 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "medians of $runs interleaved runs, ${seconds} s each (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
for name in "${cases[@]}"; do
    value=$(median "$name")
    case $name in
    *x1 | *50x1) base=$(median h1_echo_50x1) ;;
    *) base=$(median h1_echo_50x16) ;;
    esac
    ratio=1
    [[ $name == h2_* ]] && ratio=$(median "$name" ratios)
    printf '%-20s %12.0f msgs/s  %.2fx HTTP/1.1 (medians), %.2fx (median of the runs'"'"' ratios)  %6.3f us server CPU/msg\n' \
        "$name" "$value" "$(awk -v a="$value" -v b="$base" 'BEGIN { print a / b }')" "$ratio" \
        "$(median "$name" cpu)"
done
