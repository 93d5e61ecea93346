#!/usr/bin/env bash
# node's ws package as an independent RFC 6455 client of peer_server's "/echo": text and
# binary messages across the length forms, against a server with and without
# permessage-deflate, and a long run of compressed traffic that relies on context takeover.
# The package comes from `npm install --prefix tests/peers`.
source "$(dirname "$0")/common.sh"
skip_unless node
if [ ! -f "$PEERS_DIR/node_modules/ws/package.json" ]; then
    echo "skipping: ws is not installed (npm install --prefix tests/peers)"
    exit 77
fi

cat > "$WORK/client.js" <<'EOF'
const WebSocket = require('ws');
const [port, mode] = process.argv.slice(2);
const expectDeflate = mode === 'deflate';

// Compress every message, however short, so that the small cases are compressed too.
const ws = new WebSocket(`ws://127.0.0.1:${port}/echo`, {perMessageDeflate: {threshold: 0}});
const waiting = [];
ws.on('message', (data, isBinary) => {
    const next = waiting.shift();
    if (next)
        next({data, isBinary});
});
const roundTrip = (payload, binary) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no echo')), 10000);
    waiting.push(reply => { clearTimeout(timer); resolve(reply); });
    ws.send(payload, {binary});
});

let seed = 20240611;
const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;

async function exchange(payload, binary) {
    const reply = await roundTrip(payload, binary);
    if (reply.isBinary !== binary)
        throw new Error(`kind changed for ${payload.length} bytes`);
    const expected = binary ? payload : Buffer.from(payload);
    if (!Buffer.from(reply.data).equals(expected))
        throw new Error(`${binary ? 'binary' : 'text'} of ${payload.length} bytes changed`);
}

ws.on('open', async () => {
    try {
        const extensions = ws.extensions;
        if ((extensions === 'permessage-deflate') !== expectDeflate)
            throw new Error(`negotiated extensions: '${extensions}'`);
        for (const size of [0, 1, 125, 126, 16000]) {
            let text = '';
            for (let i = 0; i < size; ++i)
                text += 'abcdefghij '[Math.floor(random() * 11)];
            await exchange(text, false);
            const data = Buffer.alloc(size);
            for (let i = 0; i < size; ++i)
                data[i] = Math.floor(random() * 256);  // incompressible
            await exchange(data, true);
        }
        for (let i = 0; i < 300; ++i) {
            await exchange(`message ${i % 7}: the quick brown fox jumps over the lazy dog `
                               .repeat(1 + i % 5), false);
            await exchange(Buffer.alloc(i * 13 % 3000, i % 256), true);
        }
        console.log('ok');
        ws.terminate();
        process.exit(0);
    } catch (error) {
        console.error(error.message);
        process.exit(1);
    }
});
ws.on('error', error => { console.error(error.message); process.exit(1); });
EOF

check() {
    NODE_PATH="$PEERS_DIR/node_modules" timeout 120 node "$WORK/client.js" "$PORT" "$1"
}

start_server "$PEER_SERVER" --deflate
check deflate
stop_server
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
echo "node peer: all checks passed"
