# Shared by the *_peer.sh tests: start a server on a system-chosen loopback port and stop it
# when the script ends. Usage: start_server "$PEER_SERVER" [options...]; then use $PORT;
# stop_server to stop it before then.
set -euo pipefail
WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

start_server() {
    local program=$1
    shift
    "$program" --port-file "$WORK/port" "$@" < /dev/null > "$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 1 100); do
        [ -s "$WORK/port" ] && break
        sleep 0.05
    done
    PORT=$(cat "$WORK/port")
}

# Stops the server start_server started; its log is complete only once it has exited.
stop_server() {
    kill "$SERVER_PID"
    wait "$SERVER_PID" 2> /dev/null || true
    SERVER_PID=""
    rm -f "$WORK/port"
}

# An nginx a test runs beside the server: it sets NGINX_PID and stops it with stop_nginx (from
# its own EXIT trap too).
NGINX_PID=""
stop_nginx() {
    if [ -n "$NGINX_PID" ]; then
        kill "$NGINX_PID" 2> /dev/null || true
        wait "$NGINX_PID" 2> /dev/null || true
        NGINX_PID=""
    fi
}

# A loopback port free at the moment, for a program that takes a fixed port (it may be taken
# before the program binds it: callers try again with another).
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_port PORT PID: true once something accepts on 127.0.0.1:PORT, false if PID ended or five
# seconds passed.
wait_port() {
    for _ in $(seq 1 100); do
        (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
        kill -0 "$2" 2> /dev/null || return 1
        sleep 0.05
    done
    return 1
}

# Ends the test as failed, with the last lines of the server's log. A test with other logs to
# show defines its own.
fail() {
    echo "FAIL: $*"
    echo "--- server log (last lines)"
    tail -20 "$WORK/server.log"
    exit 1
}

skip_unless() {
    if ! command -v "$1" > /dev/null 2>&1; then
        echo "skipping: $1 is not installed"
        exit 77
    fi
}

# skip_unless_python_module MODULE PACKAGE: skips the test when Debian's python3 (the one the
# peers run) cannot import MODULE, naming the Debian PACKAGE that has it.
skip_unless_python_module() {
    if ! /usr/bin/python3 -c "import $1" 2> /dev/null; then
        echo "skipping: $2 is not installed"
        exit 77
    fi
}

# chromium_report PATTERN URL [FLAGS...]: opens URL in headless Chromium until the server's log
# holds a request matching PATTERN (grep -o), which the page sends once it has its result, and
# prints what matched (nothing when no attempt saw it). Real time, not --dump-dom's virtual
# time, which WebSocket traffic does not hold back; a browser that starts too slowly on a
# loaded machine gets another go with a fresh profile: three attempts, 30 s each.
chromium_report() {
    local pattern=$1 url=$2
    shift 2
    local report="" attempt browser
    for attempt in 1 2 3; do
        local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
                     --disable-component-update --disable-sync --no-proxy-server
                     --user-data-dir="$WORK/chromium-$attempt" --remote-debugging-port=0 "$@")
        [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
        # In a process group of its own, so it goes with its helpers.
        setsid /usr/bin/chromium "${flags[@]}" "$url" < /dev/null > "$WORK/chromium.log" 2>&1 &
        browser=$!
        for _ in $(seq 1 600); do
            report=$(grep -o "$pattern" "$WORK/server.log" || true)
            [ -n "$report" ] && break
            sleep 0.05
        done
        kill -- "-$browser" 2> /dev/null || true
        wait "$browser" 2> /dev/null || true
        [ -n "$report" ] && break
    done
    echo "$report"
}
