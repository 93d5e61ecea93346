#!/usr/bin/env bash
# Starts each example program once and talks to it as its user would, with independent
# clients (python3's websockets and urllib, curl). Each example prints the port it listens on;
# it is started on port 0 and stopped with SIGTERM, which must end it with status 0.
source "$PEERS_DIR/common.sh"

EXAMPLES=$KESTRUNE_BINARY_DIR/examples
if [ ! -x "$EXAMPLES/kestrune-echo" ]; then
    echo "skipping: the examples are not built (KESTRUNE_BUILD_EXAMPLES=OFF)"
    exit 77
fi
PYTHON=/usr/bin/python3
if ! "$PYTHON" -c 'import websockets' 2> /dev/null; then
    echo "skipping: python3-websockets is not installed"
    exit 77
fi

fail() {
    echo "FAILED: $*" >&2
    [ -f "$WORK/example.log" ] && sed 's/^/  log: /' "$WORK/example.log" >&2
    exit 1
}

# start_example PROGRAM ARGUMENTS...: starts it and sets PORT from its announcement.
start_example() {
    "$@" < /dev/null > "$WORK/example.log" 2>&1 &
    SERVER_PID=$!
    PORT=""
    for _ in $(seq 1 100); do
        PORT=$(sed -n 's|.*: listening on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' \
            "$WORK/example.log")
        [ -n "$PORT" ] && return 0
        kill -0 "$SERVER_PID" 2> /dev/null || fail "$* exited before listening"
        sleep 0.05
    done
    fail "$* did not say where it listens"
}

stop_example() {
    kill -TERM "$SERVER_PID"
    local status=0
    wait "$SERVER_PID" || status=$?
    SERVER_PID=""
    [ "$status" -eq 0 ] || fail "the example exited with status $status on SIGTERM"
}

# websocket_exchange URL DEFLATE(yes|no): one text and one binary message must come back.
cat > "$WORK/echo.py" << 'PY'
import asyncio, sys
import websockets

url, deflate = sys.argv[1], sys.argv[2] == "yes"

async def main():
    async with websockets.connect(url, open_timeout=10, close_timeout=2,
                                  origin="http://elsewhere.example") as ws:
        names = [e.name for e in ws.extensions]
        assert names == (["permessage-deflate"] if deflate else []), names
        await ws.send("héllo " * 100)
        assert await asyncio.wait_for(ws.recv(), 10) == "héllo " * 100
        data = bytes(range(256)) * 20
        await ws.send(data)
        assert await asyncio.wait_for(ws.recv(), 10) == data

asyncio.run(main())
PY

echo "--- echo"
start_example "$EXAMPLES/kestrune-echo" 0
timeout 60 "$PYTHON" "$WORK/echo.py" "ws://127.0.0.1:$PORT/" no || fail "echo"
stop_example
echo "--- echo --standards --deflate"
start_example "$EXAMPLES/kestrune-echo" 0 --standards --deflate
timeout 60 "$PYTHON" "$WORK/echo.py" "ws://127.0.0.1:$PORT/" yes || fail "echo with deflate"
stop_example
# Warnings and worse only: a clean exchange leaves the log with the announcement alone.
[ "$(wc -l < "$WORK/example.log")" -eq 1 ] || fail "kestrune-echo logged below Warning"

echo "examples: all checks passed"
