# Shared by the *_peer.sh tests: start a server on a system-chosen loopback port and stop it
# when the script ends. Usage: start_server "$PEER_SERVER" [options...]; then use $PORT.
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

skip_unless() {
    if ! command -v "$1" > /dev/null 2>&1; then
        echo "skipping: $1 is not installed"
        exit 77
    fi
}
