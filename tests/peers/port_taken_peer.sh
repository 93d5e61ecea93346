#!/usr/bin/env bash
# A second varnel on a port the first one holds must fail to start, with an Error naming the
# port, instead of sharing it and taking part of the new clients: afterwards 8 clients in one
# room all hear a message one of them sends. With --workers the worker processes do share
# their port (varnel_redis_test covers that).
source "$(dirname "$0")/common.sh"
PYTHON=/usr/bin/python3
skip_unless_python_module websockets python3-websockets

fail() {
    echo "FAIL: $*"
    echo "--- first varnel"; tail -20 "$WORK/first.log"
    echo "--- second varnel"; tail -20 "$WORK/second.log" 2> /dev/null || true
    exit 1
}

# Port 0: the system chooses, and the start line says which port it chose.
"$VARNEL" 0 < /dev/null > "$WORK/first.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 100); do
    PORT=$(sed -n 's|^info: Listening on http://0\.0\.0\.0:\([0-9]*\)/$|\1|p' "$WORK/first.log")
    [ -n "$PORT" ] && break
    sleep 0.05
done
[ -n "$PORT" ] && [ "$PORT" != 0 ] || fail "no start line with the bound port"

status=0
timeout 10 "$VARNEL" "$PORT" < /dev/null > "$WORK/second.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the second varnel ended with $status, not 1"
grep -q "^ERROR: Unable to bind socket to 0\.0\.0\.0:$PORT: (98) Address already in use; another socket holds port $PORT$" \
    "$WORK/second.log" || fail "no Error naming the port"
echo "ok: a second varnel on port $PORT fails: $(grep '^ERROR' "$WORK/second.log")"

"$PYTHON" - "$PORT" <<'EOF' || fail "8 clients of one room"
import asyncio, sys
import websockets

async def main(port):
    clients = [await websockets.connect(f"ws://127.0.0.1:{port}/?room", open_timeout=10)
               for _ in range(8)]
    await clients[0].send("to all eight")
    heard = 0
    for client in clients:
        try:
            heard += await asyncio.wait_for(client.recv(), 5) == "to all eight"
        except asyncio.TimeoutError:
            pass
    print(f"ok: {heard} of 8 clients heard the message")
    assert heard == 8
    for client in clients:
        await client.close()

asyncio.run(main(int(sys.argv[1])))
EOF
