#!/usr/bin/env bash
# Independent RFC 6455 clients against peer_server in standards mode (with permessage-deflate
# offered): Debian's python3-websockets and node's ws send fragmented messages and ones of up to
# 1 MiB (the most a compressed message may inflate to in standards mode; python sees 1009 for a
# message that would inflate past it), see close code 1000 when they close, 1000 when the
# server closes, and 1001 when the server shuts down under them. Headless Chromium gets a clean close (wasClean, code 1000) when the
# server closes.
source "$(dirname "$0")/common.sh"

PYTHON=/usr/bin/python3
skip_unless_python_module websockets python3-websockets
skip_unless node
if [ ! -f "$PEERS_DIR/node_modules/ws/package.json" ]; then
    echo "skipping: ws is not installed (npm install --prefix tests/peers)"
    exit 77
fi

cat > "$WORK/client.py" <<'PY'
import asyncio, random, sys
import websockets

port, mode = int(sys.argv[1]), sys.argv[2]
uri = f"ws://127.0.0.1:{port}/echo"
rng = random.Random(6455)

async def exchange():
    async with websockets.connect(uri, max_size=2 ** 21, close_timeout=5) as ws:
        # Fragmented: websockets sends an iterable as one message, one frame per piece.
        pieces = ["frag", "mented ", "\u20ac", " text"]
        await ws.send(iter(pieces))
        assert await asyncio.wait_for(ws.recv(), 10) == "".join(pieces)
        await ws.send(iter([b"\x00\x01", b"\x02" * 70000]))
        assert await asyncio.wait_for(ws.recv(), 10) == b"\x00\x01" + b"\x02" * 70000
        # About 990,000 bytes of UTF-8: within the 1 MiB a compressed message may inflate to.
        big_text = "".join(rng.choice("kestrune \u00e9") for _ in range(900000))
        await ws.send(big_text)
        assert await asyncio.wait_for(ws.recv(), 20) == big_text
        big_binary = rng.randbytes(1 << 20)
        await ws.send(big_binary)
        assert await asyncio.wait_for(ws.recv(), 20) == big_binary
        await ws.close()
        assert ws.close_code == 1000, ws.close_code
    async with websockets.connect(uri, close_timeout=5) as ws:
        # 2 MiB that deflate to a few KiB: past the inflation bound, under the message size.
        await ws.send("a" * (2 << 20))
        try:
            await asyncio.wait_for(ws.recv(), 10)
            raise AssertionError("a message inflating past the bound was echoed")
        except websockets.ConnectionClosed as closed:
            assert closed.code == 1009, closed.code
    async with websockets.connect(uri) as ws:
        await ws.send("!close")
        try:
            await asyncio.wait_for(ws.recv(), 10)
            raise AssertionError("message after the server's close")
        except websockets.ConnectionClosed as closed:
            assert closed.code == 1000, closed.code
    print("python: exchanges and closes ok")

async def shutdown():
    async with websockets.connect(uri) as ws:
        await ws.send("ready")
        assert await asyncio.wait_for(ws.recv(), 10) == "ready"
        print("ready", flush=True)
        try:
            await asyncio.wait_for(ws.recv(), 30)
        except websockets.ConnectionClosed as closed:
            print(f"closed {closed.code}", flush=True)

asyncio.run(exchange() if mode == "exchange" else shutdown())
PY

cat > "$WORK/client.js" <<'JS'
const WebSocket = require('ws');
const [port, mode] = process.argv.slice(2);
const url = `ws://127.0.0.1:${port}/echo`;
const fail = (why) => { console.error(`node: ${why}`); process.exit(1); };
setTimeout(() => fail('timed out'), 60000).unref();

function open() {
    return new Promise((resolve, reject) => {
        const ws = new WebSocket(url, {perMessageDeflate: true, maxPayload: 1 << 21});
        ws.once('open', () => resolve(ws));
        ws.once('error', reject);
    });
}
const nextMessage = (ws) => new Promise((resolve) => ws.once('message', (data, isBinary) =>
    resolve({data: Buffer.from(data), isBinary})));
const closed = (ws) => new Promise((resolve) => ws.once('close', (code) => resolve(code)));

async function exchange() {
    let ws = await open();
    // Fragmented: fin false on every piece but the last.
    let reply = nextMessage(ws);
    ws.send('node ', {fin: false});
    ws.send('in ', {fin: false});
    ws.send('pieces', {fin: true});
    let got = await reply;
    if (got.isBinary || got.data.toString() !== 'node in pieces') fail('fragmented text');
    const big = Buffer.alloc(1 << 20);
    for (let i = 0; i < big.length; ++i) big[i] = (i * 7919) & 0xff;
    reply = nextMessage(ws);
    ws.send(big, {binary: true});
    got = await reply;
    if (!got.isBinary || !got.data.equals(big)) fail('1 MiB binary');
    const text = 'x'.repeat(1 << 20);
    reply = nextMessage(ws);
    ws.send(text);
    got = await reply;
    if (got.data.toString() !== text) fail('1 MiB text');
    let code = closed(ws);
    ws.close(1000);
    if (await code !== 1000) fail(`own close gave ${await code}`);
    ws = await open();
    code = closed(ws);
    ws.send('!close');
    if (await code !== 1000) fail(`server close gave ${await code}`);
    console.log('node: exchanges and closes ok');
}

async function shutdown() {
    const ws = await open();
    const reply = nextMessage(ws);
    ws.send('ready');
    await reply;
    console.log('ready');
    console.log(`closed ${await closed(ws)}`);
}

(mode === 'exchange' ? exchange() : shutdown()).catch((e) => fail(e.message));
JS

# The page asks the server to close and reports how the browser saw the close with a request
# the server logs.
mkdir -p "$WORK/www"
cat > "$WORK/www/close.html" <<'HTML'
<!DOCTYPE html><html><body><pre id="out">pending</pre><script>
const ws = new WebSocket(`ws://${location.host}/echo`);
ws.onopen = () => ws.send('!close');
ws.onclose = (e) => {
    const result = `closed code=${e.code} clean=${e.wasClean}`;
    document.getElementById('out').textContent = result;
    fetch(`/hello?${encodeURIComponent(result)}`);
};
</script></body></html>
HTML

start_server "$PEER_SERVER" --standards --deflate --quiet
timeout 120 "$PYTHON" "$WORK/client.py" "$PORT" exchange
NODE_PATH="$PEERS_DIR/node_modules" timeout 120 node "$WORK/client.js" "$PORT" exchange

# Both clients wait on open connections while the server shuts down.
"$PYTHON" "$WORK/client.py" "$PORT" shutdown > "$WORK/python.out" 2>&1 &
python_pid=$!
NODE_PATH="$PEERS_DIR/node_modules" node "$WORK/client.js" "$PORT" shutdown > "$WORK/node.out" 2>&1 &
node_pid=$!
for _ in $(seq 1 200); do
    grep -q ready "$WORK/python.out" && grep -q ready "$WORK/node.out" && break
    sleep 0.05
done
kill "$SERVER_PID"
wait "$SERVER_PID" 2> /dev/null || true
SERVER_PID=""
# The next server writes its own port file; the old one must not be read for it.
rm -f "$WORK/port"
wait "$python_pid" || true
wait "$node_pid" || true
for client in python node; do
    if ! grep -qx "closed 1001" "$WORK/$client.out"; then
        echo "FAIL: $client did not see 1001 at shutdown:"
        cat "$WORK/$client.out"
        exit 1
    fi
    echo "$client: 1001 at shutdown"
done
CHROMIUM=/usr/bin/chromium
if [ -x "$CHROMIUM" ]; then
    start_server "$PEER_SERVER" --standards --static "$WORK/www"
    report=$(chromium_report 'GET /hello?closed[^ ]*' "http://127.0.0.1:$PORT/close.html")
    if [ "$report" != "GET /hello?closed%20code%3D1000%20clean%3Dtrue" ]; then
        echo "FAIL: Chromium did not see a clean close with 1000: [$report]"
        grep -v "Key: " "$WORK/server.log" | tail -15
        tail -5 "$WORK/chromium.log"
        exit 1
    fi
    echo "chromium: clean close with 1000"
else
    echo "chromium: not installed, its check skipped"
fi
echo "standards peers: all checks passed"
