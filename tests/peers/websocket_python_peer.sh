#!/usr/bin/env bash
# Debian's python3-websockets as an independent RFC 6455 client of peer_server's "/echo":
# text and binary messages across the length forms, against a server with and without
# permessage-deflate, and a long run of compressed traffic that relies on context takeover.
source "$(dirname "$0")/common.sh"

PYTHON=/usr/bin/python3
skip_unless_python_module websockets python3-websockets

cat > "$WORK/client.py" <<'EOF'
import asyncio, random, sys
import websockets

port, expect_deflate = int(sys.argv[1]), sys.argv[2] == "deflate"
rng = random.Random(20240611)

async def main():
    uri = f"ws://127.0.0.1:{port}/echo"
    async with websockets.connect(uri, close_timeout=2, open_timeout=10) as ws:
        names = [e.name for e in ws.extensions]
        assert names == (["permessage-deflate"] if expect_deflate else []), names
        for size in (0, 1, 125, 126, 16000):
            text = "".join(rng.choice("abcdefghij ") for _ in range(size))
            await ws.send(text)
            echoed = await asyncio.wait_for(ws.recv(), 10)
            assert echoed == text, f"text of {size} bytes came back as {len(echoed)}"
            data = rng.randbytes(size)  # incompressible
            await ws.send(data)
            echoed = await asyncio.wait_for(ws.recv(), 10)
            assert echoed == data, f"binary of {size} bytes came back as {len(echoed)}"
        # Many similar messages: with context takeover each one leans on the ones before.
        for i in range(300):
            text = f"message {i % 7}: the quick brown fox jumps over the lazy dog " * (1 + i % 5)
            await ws.send(text)
            assert await asyncio.wait_for(ws.recv(), 10) == text, i
            data = bytes([i % 256]) * (i * 13 % 3000)
            await ws.send(data)
            assert await asyncio.wait_for(ws.recv(), 10) == data, i
    print("ok")

asyncio.run(main())
EOF

check() {
    timeout 120 "$PYTHON" "$WORK/client.py" "$PORT" "$1"
}

start_server "$PEER_SERVER" --deflate
check deflate
stop_server
# Both directions were compressed: the server inflated each of the 610 messages the client
# sent and deflated each echo.
inflated=$(grep -c "Decompression result: " "$WORK/server.log" || true)
deflated=$(grep -c "Compression result: " "$WORK/server.log" || true)
echo "server inflated $inflated and deflated $deflated messages"
if [ "$inflated" -ne 610 ] || [ "$deflated" -ne 610 ]; then
    echo "FAIL: expected 610 compressed messages each way"
    exit 1
fi

start_server "$PEER_SERVER"
check plain
stop_server
if grep -q "ompression result: " "$WORK/server.log"; then
    echo "FAIL: compression used although the server did not enable it"
    exit 1
fi
echo "python peer: all checks passed"
