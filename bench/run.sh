#!/usr/bin/env bash
# Builds the bench programs and runs every measurement side by side with its peers, interleaved
# (kestrune, peer, kestrune, peer ...), so that ratios come from the same conditions. Prints a
# table of ratios with the raw figures (medians of --runs runs) and writes it, with the micro-
# benchmarks and the raw figures, to the results file.
#
#   bench/run.sh [--runs N] [--duration S] [--only REGEX] [--no-micro] [--no-build]
#                [--out FILE]
#
# Peers: nginx (one worker, also over HTTP/2), WebSocket servers on Boost.Beast, websocketpp
# and libwebsockets (bench/), the two floor servers (bench/) and varnel as shipped, alone and
# sharing its rooms through a redis-server of its own (one process, and 1, 2 and 4 worker
# processes). Load: wrk for HTTP/1.1, h2load for HTTP/2, bench/wsload for WebSockets.
# CPU per request or message is the server's utime+stime from /proc/PID/stat over the
# measuring window.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
RUNS=3
DURATION=3
ONLY=".*"
MICRO=1
DO_BUILD=1
OUT=$BUILD/results.md
IDLE_CONNS=10000

while [ $# -gt 0 ]; do
    case $1 in
    --runs) RUNS=$2; shift ;;
    --duration) DURATION=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --no-micro) MICRO=0 ;;
    --no-build) DO_BUILD=0 ;;
    --out) OUT=$2; shift ;;
    --idle-conns) IDLE_CONNS=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

# --- Tools and peers -------------------------------------------------------------------------
install_missing() {
    local wanted=(nginx-light wrk libboost-dev libwebsocketpp-dev libbenchmark-dev zlib1g-dev
                  libwebsockets-dev libhiredis-dev redis-server pkg-config cmake g++ make)
    local missing=()
    for package in "${wanted[@]}"; do
        dpkg -s "$package" > /dev/null 2>&1 || missing+=("$package")
    done
    # nginx-light is one of several flavours; any nginx binary will do.
    if [[ " ${missing[*]} " == *" nginx-light "* ]] && command -v nginx > /dev/null; then
        missing=("${missing[@]/nginx-light/}")
    fi
    missing=(${missing[@]+"${missing[@]}"})
    [ ${#missing[@]} -eq 0 ] && return
    log "installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

build() {
    local jobs
    jobs=$(nproc)
    [ "$jobs" -gt 8 ] && jobs=8
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_WERROR=ON \
        -DKESTRUNE_BUILD_BENCH=ON -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_PROGRAMS=ON \
        > "$BUILD.configure.log"
    cmake --build "$BUILD" -j "$jobs" > "$BUILD.build.log" 2>&1 ||
        { tail -30 "$BUILD.build.log" >&2; exit 1; }
}

install_missing
mkdir -p "$BUILD"
[ "$DO_BUILD" = 1 ] && { log "building in $BUILD"; build; }
BIN=$BUILD/bench
VARNEL=$BUILD/programs/varnel/varnel
WSLOAD=$BIN/wsload

# Thousands of sockets per process; root may raise the hard limit too.
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d /tmp/kestrune-bench.XXXXXX)
RAW=$WORK/raw.txt
: > "$RAW"
PIDS=()
cleanup() {
    for pid in ${PIDS[@]+"${PIDS[@]}"}; do
        kill "$pid" 2> /dev/null || true
    done
    for pid in ${PIDS[@]+"${PIDS[@]}"}; do
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# --- Ports and servers -----------------------------------------------------------------------
port_in_use() { ss -ltnH "sport = :$1" | grep -q .; }
BASE=29000
while port_in_use $BASE || port_in_use $((BASE + 9)) || port_in_use $((BASE + 18)) ||
      port_in_use $((BASE + 20)); do
    BASE=$((BASE + 100))
done
declare -A PORT=(
    [kestrune]=$BASE [nginx]=$((BASE + 1)) [floor_http]=$((BASE + 2)) [floor_ws]=$((BASE + 3))
    [beast]=$((BASE + 4)) [wspp]=$((BASE + 5)) [varnel]=$((BASE + 6))
    [kestrune_deflate]=$((BASE + 7)) [kestrune_standards]=$((BASE + 8)) [fresh]=$((BASE + 9))
    [kestrune_s1]=$((BASE + 10)) [kestrune_s2]=$((BASE + 11)) [kestrune_s4]=$((BASE + 12))
    [kestrune_s8]=$((BASE + 13)) [nginx_w1]=$((BASE + 14)) [nginx_w2]=$((BASE + 15))
    [nginx_w4]=$((BASE + 16)) [nginx_w8]=$((BASE + 17)) [beast_deflate]=$((BASE + 18))
    [lws]=$((BASE + 20)) [redis]=$((BASE + 21)) [varnel_redis]=$((BASE + 22))
    [varnel_w1]=$((BASE + 23)) [varnel_w2]=$((BASE + 24)) [varnel_w4]=$((BASE + 25))
    [varnel_quiet]=$((BASE + 26))
    [kestrune_tls]=$((BASE + 27)) [nginx_tls]=$((BASE + 28)) [beast_wss]=$((BASE + 29))
    [floor_http_uring]=$((BASE + 30)) [floor_ws_uring]=$((BASE + 31))
    [kestrune_h2]=$((BASE + 32)) [nginx_h2]=$((BASE + 33)) [kestrune_h2c]=$((BASE + 34))
    [nginx_h2c]=$((BASE + 35)) [kestrune_router]=$((BASE + 36))
    [varnel_sw4]=$((BASE + 37)) [varnel_redis_streams]=$((BASE + 38))
    [kestrune_gzip]=$((BASE + 39)) [nginx_gzip]=$((BASE + 40)) [kestrune_log]=$((BASE + 41))
    [nginx_log]=$((BASE + 42))
)
declare -A PID=()

wait_port() {
    for _ in $(seq 1 100); do
        port_in_use "$1" && return 0
        sleep 0.05
    done
    return 1
}

# Child processes of a process (nginx's worker is the one that serves).
children_of() { cat /proc/"$1"/task/*/children 2> /dev/null | tr ' ' '\n' | grep . || true; }

# One certificate for both TLS servers (an EC P-256 key, as a site would deploy now).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=localhost" -keyout "$WORK/tls-key.pem" -out "$WORK/tls-cert.pem" 2> /dev/null
chmod 644 "$WORK/tls-key.pem" "$WORK/tls-cert.pem"

# write_nginx_conf PORT FILE [WORKERS [TLS]]: with WORKERS, that many workers, each with its own
# listening socket (reuseport), as kestrune's servers have; with TLS, https with the bench's
# certificate; "h2" is https with HTTP/2 on the listen line, "h2c" HTTP/2 on plaintext.
write_nginx_conf() {
    local port=$1 conf=$2 workers=${3:-1} reuse="" tls=""
    [ $# -ge 3 ] && [ -z "${4:-}" ] && reuse=" reuseport"
    [ "${4:-}" = tls ] && tls=" ssl"
    [ "${4:-}" = h2 ] && tls=" ssl http2"
    [ "${4:-}" = h2c ] && tls=" http2"
    # "gzip": compression at kestrune's default level; "log": the access log on.
    local extra=""
    # Without mime.types every file would be text/plain: the script gets its type, as
    # kestrune gives it.
    [ "${4:-}" = gzip ] && extra="gzip on; gzip_comp_level 6; gzip_min_length 1024;
    gzip_types text/javascript application/javascript application/json; gzip_vary on;
    types { text/html html; application/javascript js; application/json json; }"
    [ "${4:-}" = log ] && extra="access_log $WORK/nginx/access-$port.log;"
    mkdir -p "$WORK/nginx"
    cat > "$conf" << EOF
worker_processes $workers;
worker_rlimit_nofile 65536;
daemon off;
pid $WORK/nginx/nginx-$port.pid;
error_log $WORK/nginx/error-$port.log warn;
events { worker_connections 20000; }
http {
    access_log off;
    $extra
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    default_type text/plain;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    ssl_certificate $WORK/tls-cert.pem;
    ssl_certificate_key $WORK/tls-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    server {
        listen $port$tls backlog=1024$reuse;
        root $WORK/www;
        location = /hello { return 200 "Hello, world!\n"; }
        location = /close { keepalive_timeout 0; return 200 "Hello, world!\n"; }
        location = /json64k { default_type application/json; alias $WORK/www/json64k.json; }
    }
}
EOF
}

# start NAME PORT: starts the named server on the port; sets SERVER_PID (the process that
# serves) and appends what to stop to PIDS.
start() {
    local name=$1 port=$2
    SERVER_PID=""
    case $name in
    kestrune) "$BIN/kestrune_bench_server" --port "$port" --static "$WORK/www" \
                  > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_tls) "$BIN/kestrune_bench_server" --port "$port" --static "$WORK/www" \
                  --tls "$WORK/tls-cert.pem" "$WORK/tls-key.pem" > "$WORK/$name-$port.log" 2>&1 & ;;
    beast_wss) "$BIN/beast_wss" --port "$port" --tls "$WORK/tls-cert.pem" "$WORK/tls-key.pem" \
                  > "$WORK/$name-$port.log" 2>&1 & ;;
    nginx_tls) write_nginx_conf "$port" "$WORK/nginx-$port.conf" 1 tls
           nginx -p "$WORK/nginx" -c "$WORK/nginx-$port.conf" > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_h2) "$BIN/kestrune_bench_server" --port "$port" --static "$WORK/www" --http2 \
                  --tls "$WORK/tls-cert.pem" "$WORK/tls-key.pem" > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_h2c) "$BIN/kestrune_bench_server" --port "$port" --static "$WORK/www" --http2 \
                  > "$WORK/$name-$port.log" 2>&1 & ;;
    nginx_h2|nginx_h2c) write_nginx_conf "$port" "$WORK/nginx-$port.conf" 1 "${name#nginx_}"
           nginx -p "$WORK/nginx" -c "$WORK/nginx-$port.conf" > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_deflate) "$BIN/kestrune_bench_server" --port "$port" --deflate \
                  > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_standards) "$BIN/kestrune_bench_server" --port "$port" --standards \
                  > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_gzip) "$BIN/kestrune_bench_server" --port "$port" --static "$WORK/www" --compress \
                  --json "$WORK/www/json64k.json" > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_log) "$BIN/kestrune_bench_server" --port "$port" \
                  --access-log "$WORK/access-kestrune.log" > "$WORK/$name-$port.log" 2>&1 & ;;
    nginx_gzip|nginx_log) write_nginx_conf "$port" "$WORK/nginx-$port.conf" 1 "${name#nginx_}"
           nginx -p "$WORK/nginx" -c "$WORK/nginx-$port.conf" > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_router) "$BIN/kestrune_bench_server" --port "$port" --router \
                  > "$WORK/$name-$port.log" 2>&1 & ;;
    kestrune_s*) "$BIN/kestrune_bench_server" --port "$port" --servers "${name#kestrune_s}" \
                  > "$WORK/$name-$port.log" 2>&1 & ;;
    nginx_w*) write_nginx_conf "$port" "$WORK/nginx-$port.conf" "${name#nginx_w}"
           nginx -p "$WORK/nginx" -c "$WORK/nginx-$port.conf" > "$WORK/$name-$port.log" 2>&1 & ;;
    beast_deflate) "$BIN/beast_ws" --port "$port" --deflate > "$WORK/$name-$port.log" 2>&1 & ;;
    nginx) write_nginx_conf "$port" "$WORK/nginx-$port.conf"
           nginx -p "$WORK/nginx" -c "$WORK/nginx-$port.conf" > "$WORK/$name-$port.log" 2>&1 & ;;
    floor_http) "$BIN/floor_http" --port "$port" > "$WORK/$name-$port.log" 2>&1 & ;;
    floor_ws) "$BIN/floor_ws" --port "$port" > "$WORK/$name-$port.log" 2>&1 & ;;
    floor_http_uring|floor_ws_uring)
           [ -x "$BIN/$name" ] || { log "$name was not built (liburing-dev)"; return 1; }
           "$BIN/$name" --port "$port" > "$WORK/$name-$port.log" 2>&1 & ;;
    beast) "$BIN/beast_ws" --port "$port" > "$WORK/$name-$port.log" 2>&1 & ;;
    wspp) "$BIN/wspp_ws" --port "$port" > "$WORK/$name-$port.log" 2>&1 & ;;
    varnel) "$VARNEL" "$port" > /dev/null 2> "$WORK/$name-$port.log" & ;;
    varnel_quiet) "$VARNEL" "$port" --quiet > /dev/null 2> "$WORK/$name-$port.log" & ;;
    lws) "$BIN/lws_echo" --port "$port" > "$WORK/$name-$port.log" 2>&1 & ;;
    redis) redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
               > "$WORK/$name-$port.log" 2>&1 & ;;
    varnel_redis) "$VARNEL" "$port" --redis "127.0.0.1:${PORT[redis]}" > /dev/null \
                      2> "$WORK/$name-$port.log" & ;;
    varnel_w*) "$VARNEL" "$port" --redis "127.0.0.1:${PORT[redis]}" --workers "${name#varnel_w}" \
                   > /dev/null 2> "$WORK/$name-$port.log" & ;;
    # The durable mode: rooms in Redis streams.
    varnel_redis_streams) "$VARNEL" "$port" --redis "127.0.0.1:${PORT[redis]}" --redis-streams \
                              > /dev/null 2> "$WORK/$name-$port.log" & ;;
    varnel_sw*) "$VARNEL" "$port" --redis "127.0.0.1:${PORT[redis]}" --redis-streams \
                    --workers "${name#varnel_sw}" > /dev/null 2> "$WORK/$name-$port.log" & ;;
    esac
    local pid=$!
    PIDS+=("$pid")
    if ! wait_port "$port"; then
        log "$name did not start listening on $port"
        return 1
    fi
    SERVER_PID=$pid
    if [[ $name == varnel_w* || $name == varnel_sw* ]]; then
        # The workers serve: their CPU is measured together (wsload takes a list of pids).
        local workers=""
        for _ in $(seq 1 100); do
            workers=$(children_of "$pid" | paste -sd, -)
            [ "$(tr ',' '\n' <<< "$workers" | grep -c .)" -ge "${name##*w}" ] && break
            sleep 0.05
        done
        SERVER_PID=$workers
    fi
    if [[ $name == nginx_w* ]]; then
        # Its CPU is that of all its workers (server_ticks); wait until they are all up.
        for _ in $(seq 1 50); do
            [ "$(children_of "$pid" | wc -l)" -ge "${name#nginx_w}" ] && break
            sleep 0.05
        done
    elif [ "$name" = nginx ] || [ "$name" = nginx_tls ] || [[ $name == nginx_h2* ]] ||
        [ "$name" = nginx_gzip ] || [ "$name" = nginx_log ]; then
        for _ in $(seq 1 50); do
            SERVER_PID=$(children_of "$pid" | head -1)
            [ -n "$SERVER_PID" ] && break
            sleep 0.05
        done
    fi
}

stop_pid() {
    kill "$1" 2> /dev/null || true
    wait "$1" 2> /dev/null || true
}

cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
# server_ticks SERVER PID: CPU ticks of the server; for nginx with several workers, of all of
# them (PID is the master's).
server_ticks() {
    if [[ $1 == nginx_w* ]]; then
        local total=0 child
        for child in $(children_of "$2"); do total=$((total + $(cpu_ticks "$child"))); done
        echo "$total"
    else
        cpu_ticks "$2"
    fi
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
TICK=$(getconf CLK_TCK)

# --- Static files ----------------------------------------------------------------------------
mkdir -p "$WORK/www/static"
head -c 4096 < <(yes "kestrune static benchmark file, four kilobytes of text." | tr -d '\n') \
    > "$WORK/www/static/4k.txt"
head -c 1048576 < <(yes "kestrune static benchmark file, one mebibyte of text." | tr -d '\n') \
    > "$WORK/www/static/1m.txt"
head -c 65536 < <(yes "kestrune static benchmark file, sixty-four kilobytes." | tr -d '\n') \
    > "$WORK/www/static/64k.txt"
# The compressed cases: Debian's jquery.js (a real script), and 64 KiB of JSON served as a
# handler's answer by kestrune and as a file by nginx, both coded on the fly.
if [ -f /usr/share/javascript/jquery/jquery.js ]; then
    cp /usr/share/javascript/jquery/jquery.js "$WORK/www/static/app.js"
else
    for i in $(seq 1 6000); do echo "var item$i = { id: $i, name: 'item $i' };"; done \
        > "$WORK/www/static/app.js"
fi
awk 'BEGIN { printf "["; for (i = 0; ; i++) { row = sprintf("%s{\"id\":%d,\"name\":\"item %d\",\"active\":%s}", i ? "," : "", i, (i * 37) % 1000, i % 3 ? "true" : "false"); if (n + length(row) > 65535) break; printf "%s", row; n += length(row) } while (n < 65535) { printf " "; n++ } printf "]" }' \
    > "$WORK/www/json64k.json"
# nginx's worker runs as an unprivileged user: it must be able to read the files.
chmod 755 "$WORK" "$WORK/www" "$WORK/www/static"
chmod 644 "$WORK/www/static/"* "$WORK/www/json64k.json"

# --- Measurements ----------------------------------------------------------------------------
# Every measurement appends one line to $RAW: CASE SERVER RUN key=value ...
record() { echo "$1 $2 $3 $4" >> "$RAW"; }

to_us() {
    awk -v v="$1" 'BEGIN {
        n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
        if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000;
        printf "%.1f", n }'
}

WRK_HEADERS=(-H "User-Agent: Mozilla/5.0 (X11; Linux x86_64) bench"
             -H "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
             -H "Accept-Encoding: gzip, deflate" -H "Accept-Language: en-GB,en;q=0.9")

# http CASE SERVER RUN PATH THREADS CONNS BYTES_PER_RESPONSE
http() {
    local case=$1 server=$2 run=$3 path=$4 threads=$5 conns=$6 size=$7
    local pid=${PID[$server]:-} port=${PORT[$server]}
    [ -n "$pid" ] || { record "$case" "$server" "$run" "failed=1"; return; }
    local before after output
    before=$(server_ticks "$server" "$pid")
    local start_ns end_ns
    start_ns=$(date +%s%N)
    local scheme=http
    [[ $server == *_tls ]] && scheme=https
    # wrk's own CPU time (bash's time keyword), to tell a generator at its limit.
    local TIMEFORMAT="%U %S"
    output=$( { time wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency \
        "${WRK_HEADERS[@]}" "$scheme://127.0.0.1:$port$path" 2>&1; } 2> "$WORK/wrk.time") || true
    end_ns=$(date +%s%N)
    local client_cpu
    client_cpu=$(awk '{ print $1 + $2 }' "$WORK/wrk.time" 2> /dev/null)
    after=$(server_ticks "$server" "$pid")
    local rate requests p99 bad
    rate=$(awk '/^Requests\/sec:/ {print $2}' <<< "$output")
    requests=$(awk '/requests in/ {print $1}' <<< "$output")
    p99=$(awk '$1 == "99%" {print $2}' <<< "$output")
    bad=$(awk '/Non-2xx/ {print $NF}' <<< "$output")
    bad=${bad:-0}
    if [ -z "$rate" ] || [ -z "$requests" ] || [ "$requests" = 0 ]; then
        record "$case" "$server" "$run" "failed=1"
        return
    fi
    awk -v r="$rate" -v n="$requests" -v b="$before" -v a="$after" -v t="$TICK" \
        -v s="$start_ns" -v e="$end_ns" -v p="$(to_us "${p99:-0}")" -v bad="$bad" -v size="$size" \
        -v c="$case" -v sv="$server" -v run="$run" -v cc="${client_cpu:-0}" 'BEGIN {
        cpu = (a - b) / t; wall = (e - s) / 1e9;
        printf "%s %s %s rate=%.1f mib_s=%.2f cpu_us=%.3f util=%.3f p99_us=%.1f errors=%d client_util=%.3f\n",
            c, sv, run, r, r * size / 1048576, cpu * 1e6 / n, cpu / wall, p, bad, cc / wall }' >> "$RAW"
}

# h2 CASE SERVER RUN PATH STREAMS [H2LOAD-OPTIONS...]: h2load with 50 connections, STREAMS
# in flight on each. A figure counts only with "0 failed" and the protocol the case is about.
h2() {
    local case=$1 server=$2 run=$3 path=$4 streams=$5
    shift 5
    local pid=${PID[$server]:-} port=${PORT[$server]}
    [ -n "$pid" ] || { record "$case" "$server" "$run" "failed=1"; return; }
    local scheme=http protocol=h2c
    [[ $server == *_h2 ]] && scheme=https && protocol=h2
    [[ " $* " == *" --h1 "* ]] && protocol=http/1.1
    local before after output start_ns end_ns
    before=$(server_ticks "$server" "$pid")
    start_ns=$(date +%s%N)
    local TIMEFORMAT="%U %S"
    output=$( { time h2load -c 50 -m "$streams" -t 2 -D "$DURATION" "$@" \
        "$scheme://127.0.0.1:$port$path" 2>&1; } 2> "$WORK/h2load.time") || true
    end_ns=$(date +%s%N)
    after=$(server_ticks "$server" "$pid")
    local client_cpu rate done_count failed agreed
    client_cpu=$(awk '{ print $1 + $2 }' "$WORK/h2load.time" 2> /dev/null)
    rate=$(awk '/^finished in/ { gsub(",", "", $4); print $4 }' <<< "$output")
    done_count=$(awk '/^requests:/ { print $8 }' <<< "$output")
    failed=$(awk '/^requests:/ { print $10 }' <<< "$output")
    # h2load may print its warm-up notice into the middle of this line.
    agreed=$(grep '^Application protocol' <<< "$output" | grep -o -- "$protocol" | head -1)
    if [ -z "$rate" ] || [ -z "$done_count" ] || [ "$done_count" = 0 ] ||
        [ "${failed:-1}" != 0 ] || [ "$agreed" != "$protocol" ]; then
        log "h2load against $server ($case): failed=${failed:-?} protocol=${agreed:-none}"
        record "$case" "$server" "$run" "failed=1"
        return
    fi
    awk -v r="$rate" -v n="$done_count" -v b="$before" -v a="$after" -v t="$TICK" \
        -v s="$start_ns" -v e="$end_ns" -v c="$case" -v sv="$server" -v run="$run" \
        -v cc="${client_cpu:-0}" 'BEGIN {
        cpu = (a - b) / t; wall = (e - s) / 1e9;
        printf "%s %s %s rate=%.1f cpu_us=%.3f util=%.3f errors=0 client_util=%.3f\n",
            c, sv, run, r, cpu * 1e6 / n, cpu / wall, cc / wall }' >> "$RAW"
}

# ws CASE SERVER RUN WSLOAD-OPTIONS...
ws() {
    local case=$1 server=$2 run=$3
    shift 3
    local pid=${PID[$server]:-} port=${PORT[$server]}
    [ -n "$pid" ] || { record "$case" "$server" "$run" "failed=1"; return; }
    local batch=64
    # varnel keeps the library's listen backlog of 5: connect a few at a time.
    [[ $server == varnel* ]] && batch=4
    local output
    if output=$("$WSLOAD" --port "$port" --server-pid "$pid" --duration "$DURATION" --warmup 1 \
        --threads 2 --connect-batch "$batch" "$@" 2> "$WORK/wsload.err"); then
        awk -v c="$case" -v sv="$server" -v run="$run" '{
            out = c " " sv " " run;
            for (i = 1; i <= NF; ++i) {
                split($i, kv, "=");
                if (kv[1] == "rate") out = out " rate=" kv[2];
                else if (kv[1] == "cpu_us_per_msg") out = out " cpu_us=" kv[2];
                else if (kv[1] == "server_util") out = out " util=" kv[2];
                else if (kv[1] ~ /^(p50_us|p99_us|wire_out_per_msg|wire_in_per_msg|errors|client_util)$/)
                    out = out " " $i;
            }
            print out }' <<< "$output" >> "$RAW"
    else
        log "wsload failed against $server ($case): $(tail -1 "$WORK/wsload.err")"
        record "$case" "$server" "$run" "failed=1"
    fi
}

# case_NAME RUN: one measurement of every server of the case, in a fixed order.
want() { [[ $1 =~ ^($ONLY)$ ]]; }

run_cases() {
    local run=$1 s
    if want http_hello_t1; then
        for s in kestrune nginx floor_http; do http http_hello_t1 $s "$run" /hello 1 50 14; done
    fi
    # /hello through a Router of 100 routes against the bare page handler.
    if want gzip_static_js; then
        for s in kestrune_gzip nginx_gzip; do
            http gzip_static_js $s "$run" /static/app.js 2 50 "$(stat -c %s "$WORK/www/static/app.js")"
        done
    fi
    if want gzip_json_64k; then
        for s in kestrune_gzip nginx_gzip; do http gzip_json_64k $s "$run" /json64k 2 50 65536; done
    fi
    if want log_hello_t1; then
        for s in kestrune_log nginx_log kestrune; do http log_hello_t1 $s "$run" /hello 1 50 14; done
    fi
    if want router_hello_t1; then
        for s in kestrune kestrune_router; do http router_hello_t1 $s "$run" /hello 1 50 14; done
    fi
    if want http_hello_t2; then
        for s in kestrune nginx floor_http; do http http_hello_t2 $s "$run" /hello 2 100 14; done
    fi
    # The ceiling io_uring could lift: the same floor on io_uring against the epoll one.
    if want uring_http_t2; then
        for s in floor_http floor_http_uring; do
            http uring_http_t2 $s "$run" /hello 2 100 14
        done
    fi
    if want uring_echo_50x16; then
        for s in floor_ws floor_ws_uring; do
            ws uring_echo_50x16 $s "$run" --path /echo --conns 50 --inflight 16
        done
    fi
    if want uring_echo_1000x1; then
        for s in floor_ws floor_ws_uring; do
            ws uring_echo_1000x1 $s "$run" --path /echo --conns 1000 --inflight 1
        done
    fi
    if want static_4k; then
        # Two wrk threads: with one, wrk itself is what limits a file transfer.
        for s in kestrune nginx; do http static_4k $s "$run" /static/4k.txt 2 50 4096; done
    fi
    if want static_1m; then
        for s in kestrune nginx; do http static_1m $s "$run" /static/1m.txt 2 50 1048576; done
    fi
    # TLS: kept-alive requests, a new connection (and full handshake) per request, a file.
    if want https_hello_t1; then
        # One wrk thread decrypting 50 connections is itself the limit (near 1.0 of its thread):
        # shown for reference; the target is on the two-thread case.
        for s in kestrune_tls nginx_tls; do http https_hello_t1 $s "$run" /hello 1 50 14; done
    fi
    if want https_hello_t2; then
        # With one wrk thread the generator itself is at its limit under TLS: two load the server.
        for s in kestrune_tls nginx_tls; do http https_hello_t2 $s "$run" /hello 2 100 14; done
    fi
    if want https_handshakes; then
        for s in kestrune_tls nginx_tls; do http https_handshakes $s "$run" /close 1 50 14; done
    fi
    if want https_static_1m; then
        for s in kestrune_tls nginx_tls; do
            http https_static_1m $s "$run" /static/1m.txt 2 50 1048576
        done
    fi
    # HTTP/2: 50 connections with 10 streams in flight each, and with 1; over TLS (h2), on
    # plaintext (h2c), and HTTP/1.1 from the same generator for a baseline.
    local streams
    for streams in 10 1; do
        if want "h2_hello_m$streams"; then
            for s in kestrune_h2 nginx_h2; do h2 "h2_hello_m$streams" $s "$run" /hello $streams; done
        fi
        if want "h2_64k_m$streams"; then
            for s in kestrune_h2 nginx_h2; do
                h2 "h2_64k_m$streams" $s "$run" /static/64k.txt $streams
            done
        fi
    done
    if want h2c_hello_m10; then
        for s in kestrune_h2c nginx_h2c; do h2 h2c_hello_m10 $s "$run" /hello 10; done
    fi
    if want h1_hello_h2load; then
        for s in kestrune nginx; do h2 h1_hello_h2load $s "$run" /hello 1 --h1; done
    fi
    if want wss_echo_50x1; then
        for s in kestrune_tls beast_wss; do
            ws wss_echo_50x1 $s "$run" --path /echo --conns 50 --inflight 1 --tls
        done
    fi
    if want echo_50x1; then
        for s in kestrune beast wspp floor_ws; do
            ws echo_50x1 $s "$run" --path /echo --conns 50 --inflight 1
        done
    fi
    if want echo_50x16; then
        for s in kestrune beast wspp floor_ws; do
            ws echo_50x16 $s "$run" --path /echo --conns 50 --inflight 16
        done
    fi
    if want echo_1000x1; then
        for s in kestrune beast wspp floor_ws lws; do
            ws echo_1000x1 $s "$run" --path /echo --conns 1000 --inflight 1
        done
    fi
    # The same against libwebsockets with four generator threads that spin instead of sleeping
    # (see rooms_1000x1): the target holds with both patterns.
    if want echo_1000x1_spin; then
        for s in kestrune lws; do
            ws echo_1000x1_spin $s "$run" --path /echo --conns 1000 --inflight 1 --threads 4 --spin
        done
    fi
    # Standards mode (full framing, UTF-8 validation, the close handshake) against the default.
    if want standards_50x1; then
        for s in kestrune kestrune_standards; do
            ws standards_50x1 $s "$run" --path /echo --conns 50 --inflight 1
        done
    fi
    if want standards_50x16; then
        for s in kestrune kestrune_standards; do
            ws standards_50x16 $s "$run" --path /echo --conns 50 --inflight 16
        done
    fi
    # 1 MiB text messages, beyond what the default mode's framing takes.
    if want echo_1m; then
        for s in kestrune_standards beast; do
            ws echo_1m $s "$run" --path /echo --conns 10 --inflight 1 --size 1048576
        done
    fi
    local room
    for clients in 100 1000; do
        want "relay_$clients" || continue
        for s in kestrune varnel beast wspp; do
            room="/room?bench-$run"
            [ $s = varnel ] && room="/?bench-$run"
            ws "relay_$clients" $s "$run" --mode relay --path "$room" --conns $clients \
                --senders 10 --inflight 1
        done
    done
    if want rooms_1000x1; then
        # Echo through 1,000 rooms of one client each: what a message costs in varnel when
        # many other clients are connected. The target compares varnel --quiet with the echo
        # server, which logs nothing either; varnel as shipped logs a line per message. Four generator threads: two cannot keep 1,000 connections busy. They
        # spin instead of sleeping: on loopback each send that wakes a sleeping generator
        # thread bills the wakeup to the server, and how often that happens settles into one
        # of two patterns by chance (seen: the same server at 5.6 or 12 us per message).
        for s in varnel varnel_quiet lws; do
            ws rooms_1000x1 $s "$run" --path "/?solo-$run-" --room-per-conn --conns 1000 \
                --inflight 1 --threads 4 --spin
        done
    fi
    if want backplane_relay_1000; then
        # One room of 1,000 over 1, 2 and 4 worker processes sharing it through Redis; enough
        # senders and generator threads to keep four workers busy.
        for s in varnel_w1 varnel_w2 varnel_w4 varnel_sw4; do
            ws backplane_relay_1000 $s "$run" --mode relay --path "/?bp-$run" --conns 1000 \
                --senders 40 --inflight 2 --threads 6
        done
    fi
    if want backplane_latency; then
        # A room of 10, one sender, one message in flight: the time a message takes back to
        # its sender, delivered at once (varnel) or through Redis (varnel_redis).
        for s in varnel varnel_redis varnel_redis_streams; do
            ws backplane_latency $s "$run" --mode relay --path "/?lat-$run" --conns 10 \
                --senders 1 --inflight 1
        done
    fi
    # Every core: N servers on one port against nginx with N workers, N wrk threads.
    local n
    for n in 1 2 4 8; do
        want "cores_http_$n" || continue
        for s in kestrune_s$n nginx_w$n; do
            http "cores_http_$n" $s "$run" /hello $n $((50 * n)) 14
        done
    done
    if want cores_ws; then
        for s in kestrune_s1 kestrune_s4; do
            ws cores_ws $s "$run" --path /echo --conns 200 --inflight 16 --threads 4
        done
    fi
    # varnel as shipped, logging every message, against the quiet bench server's echo: each
    # varnel client alone in its room, so varnel is an echo too, with its relay's work and its
    # log lines on top.
    if want varnel_50x16; then
        ws varnel_50x16 kestrune "$run" --path /echo --conns 50 --inflight 16
        ws varnel_50x16 varnel "$run" --path "/?v$run" --conns 50 --inflight 16 --room-per-conn
    fi
    if want generator; then
        generator_check echo_50x16 floor_ws "$run" 50 16 echo /echo?g 0
        generator_check relay_1000 kestrune "$run" 1000 1 relay /room?check 10
    fi
    if want deflate_1k; then
        # Four generator threads: compressing costs the client as much as the server.
        ws deflate_1k kestrune_deflate "$run" --path /echo --conns 50 --inflight 4 --size 1024 \
            --json --deflate --threads 4
        ws deflate_1k kestrune "$run" --path /echo --conns 50 --inflight 4 --size 1024 --json \
            --threads 4
        ws deflate_1k beast_deflate "$run" --path /echo --conns 50 --inflight 4 --size 1024 \
            --json --deflate --threads 4
    fi
}

# Memory: RSS growth of a fresh server process per idle connection.
idle_memory() {
    local case=$1 server=$2 run=$3
    shift 3
    local port=${PORT[fresh]}
    if ! start "$server" "$port"; then
        record "$case" "$server" "$run" "failed=1"
        return
    fi
    local pid=$SERVER_PID server_pid=${PIDS[-1]}
    sleep 0.3
    local before after
    before=$(rss_kib "$pid")
    "$WSLOAD" --port "$port" --mode idle --conns "$IDLE_CONNS" --duration 120 --threads 2 \
        --source-addresses 4 --connect-batch 64 --connect-timeout 90 "$@" \
        > "$WORK/idle.out" 2> "$WORK/idle.err" &
    local load=$!
    local ready=0
    for _ in $(seq 1 1000); do
        grep -q '^ready' "$WORK/idle.out" && { ready=1; break; }
        kill -0 "$load" 2> /dev/null || break
        sleep 0.1
    done
    if [ $ready = 1 ]; then
        sleep 1
        after=$(rss_kib "$pid")
        awk -v c="$case" -v s="$server" -v r="$run" -v b="$before" -v a="$after" -v n="$IDLE_CONNS" \
            'BEGIN { printf "%s %s %s bytes_per_conn=%.0f rss_before_kib=%d rss_after_kib=%d\n",
                     c, s, r, (a - b) * 1024 / n, b, a }' >> "$RAW"
    else
        log "idle connections to $server failed: $(tail -1 "$WORK/idle.err")"
        record "$case" "$server" "$run" "failed=1"
    fi
    stop_pid "$load"
    stop_pid "$server_pid"
    # Give the kernel a moment to tear the sockets down before the next server.
    sleep 1
}

# Generator check: the same load from two generator processes (half the connections and
# senders each, started together) must not give a higher figure than from one. Runs with the
# other cases, so both figures are medians of interleaved runs.
generator_check() {
    local case=$1 server=$2 run=$3 conns=$4 inflight=$5 mode=$6 path=$7 senders=$8
    local pid=${PID[$server]:-} port=${PORT[$server]}
    [ -n "$pid" ] || return 0
    local common=(--port "$port" --duration "$DURATION" --warmup 1 --threads 2
                  --inflight "$inflight" --mode "$mode" --connect-batch 64)
    local single start p1 p2 a b
    single=$("$WSLOAD" "${common[@]}" --path "$path-1-$run" --conns "$conns" \
        --senders "$senders" 2> /dev/null | sed -n 's/.* rate=\([0-9.]*\).*/\1/p')
    start=$(( $(date +%s%3N) + 1500 ))
    "$WSLOAD" "${common[@]}" --path "$path-2-$run" --conns $((conns / 2)) \
        --senders $((senders / 2)) --start-at "$start" > "$WORK/gen1" 2> /dev/null &
    p1=$!
    "$WSLOAD" "${common[@]}" --path "$path-2-$run" --conns $((conns / 2)) \
        --senders $((senders / 2)) --id-base 1000000 --start-at "$start" > "$WORK/gen2" \
        2> /dev/null &
    p2=$!
    wait "$p1" || true
    wait "$p2" || true
    a=$(sed -n 's/.* rate=\([0-9.]*\).*/\1/p' "$WORK/gen1")
    b=$(sed -n 's/.* rate=\([0-9.]*\).*/\1/p' "$WORK/gen2")
    echo "gen_$case $server $run one=${single:-0} two=$(awk -v a="${a:-0}" -v b="${b:-0}" \
        'BEGIN { print a + b }')" >> "$RAW"
}

# --- Run -------------------------------------------------------------------------------------
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
T0=$(date +%s)
for server in kestrune nginx floor_http floor_ws beast wspp varnel kestrune_deflate \
              beast_deflate kestrune_s1 kestrune_s2 kestrune_s4 kestrune_s8 \
              nginx_w1 nginx_w2 nginx_w4 nginx_w8 kestrune_standards lws redis varnel_redis \
              varnel_w1 varnel_w2 varnel_w4 varnel_quiet kestrune_tls nginx_tls beast_wss \
              floor_http_uring floor_ws_uring kestrune_h2 nginx_h2 kestrune_h2c nginx_h2c \
              kestrune_router varnel_sw4 varnel_redis_streams kestrune_gzip nginx_gzip \
              kestrune_log nginx_log; do
    if start "$server" "${PORT[$server]}"; then
        PID[$server]=$SERVER_PID
    else
        log "skipping $server"
    fi
done

for run in $(seq 1 "$RUNS"); do
    log "run $run of $RUNS"
    run_cases "$run"
done

if want memory; then
    log "idle connections ($IDLE_CONNS per server)"
    # One run: the figure hardly moves, and the time is better spent on throughput.
    for s in kestrune beast wspp; do idle_memory memory_ws $s 1 --path /echo; done
    for s in kestrune nginx; do idle_memory memory_http $s 1 --http --path /hello; done
fi


MICRO_OUT=""
if [ "$MICRO" = 1 ] && [ -x "$BIN/kestrune_micro" ]; then
    log "micro-benchmarks"
    MICRO_OUT=$("$BIN/kestrune_micro" --benchmark_min_time=0.3 --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true 2>&1 | grep -v '_mean \|_stddev \|_cv ' || true)
fi
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
ELAPSED=$(( $(date +%s) - T0 ))

# --- Table -----------------------------------------------------------------------------------
# Medians per case, server and key; then one row per comparison. Row specs:
#   case | peer | unit | kind | min ratio | note | subject (what is compared; kestrune)
# kind: "thr" compares rate (throughput) and CPU; "mib" compares MiB/s; "mem" compares bytes
# per connection (lower is better); "best" compares against the better of beast and wspp.
summarise() {
    awk -v specs="$1" '
    function median(key,    n, i, j, t, v) {
        n = split(values[key], v, " ");
        if (n == 0 || values[key] == "") return "";
        for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j)
            if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t; }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2;
    }
    function fmt(x) {
        if (x == "") return "n/a";
        if (x >= 100) return sprintf("%.0f", x);
        if (x >= 10) return sprintf("%.1f", x);
        return sprintf("%.2f", x);
    }
    function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "" : a / b; }
    $1 ~ /^gen_/ { next }
    {
        for (i = 4; i <= NF; ++i) {
            split($i, kv, "=");
            if (kv[1] == "failed") { failed[$1 " " $2] = 1; continue; }
            values[$1 " " $2 " " kv[1]] = values[$1 " " $2 " " kv[1]] " " kv[2];
        }
    }
    END {
        n = split(specs, rows, "\n");
        print "| Case | Peer | kestrune | peer | ratio | kestrune CPU/op | peer CPU/op | CPU ratio | kestrune p99 | peer p99 | Target | Met | Round 3 target | Met |";
        print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|";
        for (r = 1; r <= n; ++r) {
            if (rows[r] == "") continue;
            split(rows[r], f, "|");
            c = f[1]; peer = f[2]; unit = f[3]; kind = f[4]; minimum = f[5]; note = f[6];
            k = (f[7] != "") ? f[7] : "kestrune";
            metric = (kind == "mib") ? "mib_s" : (kind == "mem") ? "bytes_per_conn" : "rate";
            if (median(c " " k " " metric) == "" && !((c " " k) in failed)) continue;
            p = peer;
            if (kind == "best") {
                b = median(c " beast rate"); w = median(c " wspp rate");
                p = (b + 0 >= w + 0) ? "beast" : "wspp";
            }
            kval = median(c " " k " " metric); pv = median(c " " p " " metric);
            kc = median(c " " k " cpu_us"); pc = median(c " " p " cpu_us");
            k99 = median(c " " k " p99_us"); p99 = median(c " " p " p99_us");
            rt = ratio(kval, pv); cr = ratio(kc, pc);
            met = "-";
            if (minimum != "" && rt != "") {
                if (kind == "mem") met = (kval + 0 <= minimum + 0) ? "yes" : "NO";
                else met = (rt + 0 >= minimum + 0) ? "yes" : "NO";
                if (note ~ /cpu/ && cr != "" && cr + 0 > 1) met = "NO (CPU)";
                if (note ~ /p99/ && k99 != "" && p99 != "" && k99 + 0 >= p99 + 0) met = met " (p99 NO)";
            }
            if (median(c " " k " errors") + 0 > 0 || median(c " " p " errors") + 0 > 0)
                met = "invalid: errors";
            # The target of this round: a minimum ratio (field 8), a highest CPU ratio (field 9).
            target3 = ""; met3 = "-";
            if (f[8] != "") target3 = (kind == "mem") ? "<= " f[8] " B" : ">= " f[8] "x";
            if (f[9] != "") target3 = target3 (target3 != "" ? ", " : "") "CPU <= " f[9] "x";
            if (target3 != "" && rt != "") {
                met3 = "yes";
                if (f[8] != "" && kind != "mem" && rt + 0 < f[8] + 0) met3 = "NO";
                if (f[8] != "" && kind == "mem" && kval + 0 > f[8] + 0) met3 = "NO";
                if (f[9] != "" && cr != "" && cr + 0 > f[9] + 0) met3 = (met3 == "NO") ? "NO" : "NO (CPU)";
            }
            if (target3 == "") target3 = "-";
            label = (kind == "best") ? "best of Beast/wspp (" p ")" : peer;
            if (k != "kestrune") label = k " vs " label;
            target = (minimum == "") ? "info" : (kind == "mem") ? "<= " minimum " B" : ">= " minimum "x";
            if (note ~ /cpu/) target = target ", CPU <= peer";
            if (note ~ /p99/) target = target ", lower p99";
            if (note ~ /goal/) target = target " (goal)";
            printf "| %s | %s | %s %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                c, label, fmt(kval), unit, fmt(pv), fmt(rt), fmt(kc), fmt(pc), fmt(cr),
                fmt(k99), fmt(p99), target, met, target3, met3;
        }
    }' "$RAW"
}

SPECS="http_hello_t1|nginx|req/s|thr|1.0|cpu||1.10|0.92
http_hello_t1|floor_http|req/s|thr|0.95|goal||0.95|
http_hello_t2|nginx|req/s|thr|1.0|cpu||1.10|0.92
http_hello_t2|floor_http|req/s|thr|0.95|goal||0.95|
static_4k|nginx|req/s|thr|1.0|
static_1m|nginx|MiB/s|mib|0.8|
https_hello_t1|nginx_tls|req/s|thr|||kestrune_tls
https_hello_t2|nginx_tls|req/s|thr|1.0||kestrune_tls|1.15|
https_handshakes|nginx_tls|handshakes/s|thr|0.9||kestrune_tls
https_static_1m|nginx_tls|MiB/s|mib|||kestrune_tls
wss_echo_50x1|beast_wss|msg/s|thr|1.0||kestrune_tls
h2_hello_m10|nginx_h2|req/s|thr|1.0|cpu|kestrune_h2
h2_hello_m1|nginx_h2|req/s|thr|||kestrune_h2
h2_64k_m10|nginx_h2|req/s|thr|1.0|cpu|kestrune_h2
h2_64k_m1|nginx_h2|req/s|thr|||kestrune_h2
h2c_hello_m10|nginx_h2c|req/s|thr|1.0|cpu|kestrune_h2c
h1_hello_h2load|nginx|req/s|thr|||kestrune
echo_50x1|best|msg/s|best|1.0|p99
echo_50x1|beast|msg/s|thr||
echo_50x1|wspp|msg/s|thr||
echo_50x1|floor_ws|msg/s|thr||
echo_50x16|best|msg/s|best|1.0|p99
echo_50x16|wspp|msg/s|thr|1.5|
echo_50x16|beast|msg/s|thr||
echo_50x16|floor_ws|msg/s|thr||
echo_1000x1|best|msg/s|best|1.0|p99
echo_1000x1|beast|msg/s|thr||
echo_1000x1|wspp|msg/s|thr||
echo_1000x1|floor_ws|msg/s|thr||
echo_1000x1|lws|msg/s|thr||||1.0|
echo_1000x1_spin|lws|msg/s|thr||||1.0|
relay_100|wspp|deliveries/s|thr|1.5|
relay_100|beast|deliveries/s|thr||
relay_100|varnel|deliveries/s|thr||
relay_1000|wspp|deliveries/s|thr|1.5|
relay_1000|beast|deliveries/s|thr||
relay_1000|varnel|deliveries/s|thr||
varnel_50x16|kestrune|msg/s|thr|0.8||varnel
rooms_1000x1|lws|msg/s|thr|1.0||varnel_quiet
rooms_1000x1|lws|msg/s|thr|||varnel
backplane_relay_1000|varnel_w1|deliveries/s|thr|3.0||varnel_w4
backplane_relay_1000|varnel_w2|deliveries/s|thr|||varnel_w4
backplane_latency|varnel|deliveries/s|thr|||varnel_redis
backplane_relay_1000|varnel_w4|deliveries/s|thr|0.7||varnel_sw4
backplane_latency|varnel_redis|deliveries/s|thr|||varnel_redis_streams
cores_http_1|nginx_w1|req/s|thr|1.0||kestrune_s1|1.05|
cores_http_2|nginx_w2|req/s|thr|1.0||kestrune_s2|1.05|
cores_http_4|nginx_w4|req/s|thr|1.0||kestrune_s4|1.05|
cores_http_8|nginx_w8|req/s|thr|1.0||kestrune_s8
cores_ws|kestrune_s1|msg/s|thr|3.5||kestrune_s4
router_hello_t1|kestrune|req/s|thr|0.97||kestrune_router
gzip_static_js|nginx_gzip|req/s|thr|||kestrune_gzip
gzip_json_64k|nginx_gzip|req/s|thr|||kestrune_gzip
log_hello_t1|nginx_log|req/s|thr|||kestrune_log
log_hello_t1|kestrune|req/s|thr|0.97||kestrune_log
standards_50x1|kestrune|msg/s|thr|0.95||kestrune_standards
standards_50x16|kestrune|msg/s|thr|0.95||kestrune_standards
echo_1m|beast|msg/s|thr|||kestrune_standards||1.0
deflate_1k|beast_deflate|msg/s|thr|1.0||kestrune_deflate
deflate_1k|kestrune|msg/s|thr|||kestrune_deflate
uring_http_t2|floor_http|req/s|thr|||floor_http_uring
uring_echo_50x16|floor_ws|msg/s|thr|||floor_ws_uring
uring_echo_1000x1|floor_ws|msg/s|thr|||floor_ws_uring
memory_ws|beast|B/conn|mem|1536|||1024|
memory_ws|wspp|B/conn|mem|1536|||1024|
memory_http|nginx|B/conn|mem|1024|||700|"

median_of() {
    awk -v c="$1" -v s="$2" -v k="$3" '$1 == c && $2 == s {
        for (i = 4; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == k) v[n++] = kv[2] } }
        END { if (!n) { print "n/a"; exit }
              for (i = 0; i < n; ++i) for (j = i + 1; j < n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
              print (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2 }' "$RAW"
}

{
    echo "# kestrune benchmarks"
    echo
    echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores of \"$(lscpu | sed -n 's/^Model name: *//p')\"," \
         "Linux $(uname -r); load average $LOAD_START at the start, $LOAD_END at the end" \
         "(the machine is shared). $RUNS interleaved runs of ${DURATION}s per measurement;" \
         "figures are medians; $ELAPSED s in all."
    echo "kestrune $(git -C "$ROOT" describe --always --dirty 2> /dev/null || echo '?'), $(nginx -v 2>&1 | sed 's/.*: //')," \
         "Boost $(dpkg-query -W -f '${Version}' libboost-dev 2> /dev/null), websocketpp $(dpkg-query -W -f '${Version}' libwebsocketpp-dev 2> /dev/null)," \
         "wrk $(dpkg-query -W -f '${Version}' wrk 2> /dev/null)."
    echo
    echo "Ratios are kestrune / peer; CPU/op is the server's user+system CPU time per request," \
         "message or delivery in µs; p99 in µs (wrk's for HTTP, wsload's for WebSockets)."
    echo
    summarise "$SPECS"
    echo
    echo "Server CPU use over the window (1.0 = one full core), medians, and the generator's" \
         "(wrk or wsload, all its threads):"
    echo
    for pair in $(awk '$1 !~ /^gen_/ && /util=/ { print $1 ":" $2 }' "$RAW" | sort -u); do
        line="    ${pair%%:*} ${pair#*:}: $(median_of "${pair%%:*}" "${pair#*:}" util)"
        client=$(median_of "${pair%%:*}" "${pair#*:}" client_util)
        [ "$client" != n/a ] && line="$line (generator $client)"
        echo "$line"
    done
    echo
    echo "permessage-deflate, 1 KiB JSON-like text, 50 connections x 4 in flight: wire bytes per message" \
         "client->server $(median_of deflate_1k kestrune_deflate wire_out_per_msg) compressed vs" \
         "$(median_of deflate_1k kestrune wire_out_per_msg) plain; server->client" \
         "$(median_of deflate_1k kestrune_deflate wire_in_per_msg) vs $(median_of deflate_1k kestrune wire_in_per_msg)."
    echo
    if grep -q '^backplane_latency ' "$RAW"; then
        echo "Latency of a backplane hop (room of 10, one sender, one message in flight, back" \
             "to the sender): p50 $(median_of backplane_latency varnel p50_us) µs delivered at" \
             "once, $(median_of backplane_latency varnel_redis p50_us) µs through Redis; p99" \
             "$(median_of backplane_latency varnel p99_us) µs and" \
             "$(median_of backplane_latency varnel_redis p99_us) µs; through Redis streams" \
             "(--redis-streams) p50 $(median_of backplane_latency varnel_redis_streams p50_us) µs," \
             "p99 $(median_of backplane_latency varnel_redis_streams p99_us) µs."
        echo
    fi
    echo "Idle connections ($IDLE_CONNS per server), RSS growth per connection in bytes:" \
         "WebSocket: kestrune $(median_of memory_ws kestrune bytes_per_conn), Beast" \
         "$(median_of memory_ws beast bytes_per_conn), websocketpp $(median_of memory_ws wspp bytes_per_conn);" \
         "HTTP keep-alive: kestrune $(median_of memory_http kestrune bytes_per_conn)," \
         "nginx $(median_of memory_http nginx bytes_per_conn)."
    echo
    if grep -q '^gen_' "$RAW"; then
        echo "Generator check: the same load from one wsload process, then from two started" \
             "together (medians; a higher figure from two would mean the generator limits):"
        echo
        for check in $(awk '/^gen_/ { print $1 ":" $2 }' "$RAW" | sort -u); do
            c=${check%%:*} s=${check#*:}
            one=$(median_of "$c" "$s" one) two=$(median_of "$c" "$s" two)
            awk -v c="${c#gen_}" -v s="$s" -v a="$one" -v b="$two" 'BEGIN {
                printf "    %s on %s: one %.0f/s, two %.0f/s (%.2fx)\n", c, s, a, b, a ? b / a : 0 }'
        done
        echo
    fi
    if [ -n "$MICRO_OUT" ]; then
        echo "Micro-benchmarks (Google Benchmark, median of 3):"
        echo
        echo '```'
        echo "$MICRO_OUT"
        echo '```'
        echo
    fi
    echo "Raw figures (case server run key=value ...):"
    echo
    echo '```'
    cat "$RAW"
    echo '```'
} > "$OUT"

summarise "$SPECS"
log "results written to $OUT"
