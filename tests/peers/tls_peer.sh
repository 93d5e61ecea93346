#!/usr/bin/env bash
# TLS against independent clients, with a certificate made here by `openssl req`: curl over
# https (GET, POST, keep-alive, a 10 MiB static file byte for byte, a range), openssl s_client
# (protocol, cipher and ALPN shown; TLS 1.0 and 1.1 refused), python3-websockets and node's ws
# over wss:// with and without permessage-deflate, and headless Chromium loading an https page
# that opens a wss:// WebSocket to the same server and exchanges a message.
source "$(dirname "$0")/common.sh"
skip_unless curl
skip_unless openssl

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2> "$WORK/req.log"

mkdir -p "$WORK/static"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$WORK/static/big.bin"
cat > "$WORK/static/page.html" <<'EOF'
<!doctype html><title>waiting</title>
<script>
const ws = new WebSocket(`wss://${location.host}/own`);
ws.onopen = () => ws.send("hello from the page");
ws.onmessage = event => { fetch(`/hello?echo=${encodeURIComponent(event.data)}`); };
ws.onerror = () => { fetch("/hello?error"); };
</script>
EOF

CURL=(curl -sS --max-time 30 --cacert "$WORK/cert.pem")

run_checks() {
    local deflate=$1
    local base="https://127.0.0.1:$PORT"
    # GET, and two requests on one kept-alive connection.
    [ "$("${CURL[@]}" "$base/hello")" = "hello" ] || fail "GET over https"
    "${CURL[@]}" -v "$base/hello" "$base/hello" > "$WORK/two.out" 2> "$WORK/two.err"
    [ "$(cat "$WORK/two.out")" = "$(printf 'hello\nhello')" ] || fail "two GETs"
    grep -q "Re-using existing connection" "$WORK/two.err" || fail "keep-alive over https"
    grep -q "ALPN: server accepted http/1.1" "$WORK/two.err" || fail "ALPN in curl"
    # The statistics document says which connections are TLS: this one is.
    "${CURL[@]}" "$base/_livestats.js" | grep -q '"tls":true' || fail "statistics tls key"
    # POST with a body.
    [ "$("${CURL[@]}" --data-binary "some body" "$base/hello")" = "hello" ] || fail "POST"
    # A 10 MiB static file, byte for byte, and a range of it.
    "${CURL[@]}" -o "$WORK/big.out" "$base/big.bin" || fail "static download"
    cmp "$WORK/static/big.bin" "$WORK/big.out" || fail "static file differs"
    "${CURL[@]}" -r 1000000-1000999 -o "$WORK/range.out" "$base/big.bin" || fail "range"
    cmp <(tail -c +1000001 "$WORK/static/big.bin" | head -c 1000) "$WORK/range.out" ||
        fail "range differs"

    # openssl s_client: what was negotiated, and the old protocols refused.
    echo | timeout 20 openssl s_client -connect "127.0.0.1:$PORT" -alpn h2,http/1.1 \
        -CAfile "$WORK/cert.pem" -brief > "$WORK/s_client.out" 2>&1 || true
    grep -q "Protocol version: TLSv1.3" "$WORK/s_client.out" || fail "s_client protocol"
    grep -q "Ciphersuite: TLS_" "$WORK/s_client.out" || fail "s_client cipher"
    echo | timeout 20 openssl s_client -connect "127.0.0.1:$PORT" -alpn h2,http/1.1 \
        -CAfile "$WORK/cert.pem" > "$WORK/s_client_full.out" 2>&1 || true
    grep -q "ALPN protocol: http/1.1" "$WORK/s_client_full.out" || fail "s_client ALPN"
    echo "curl and s_client ($deflate): $(grep "Protocol version\|Ciphersuite" "$WORK/s_client.out" |
        tr '\n' ' ')"
    for old in -tls1 -tls1_1; do
        if echo | timeout 20 openssl s_client -connect "127.0.0.1:$PORT" "$old" \
            -cipher 'DEFAULT@SECLEVEL=0' > "$WORK/old.out" 2>&1; then
            grep -q "Cipher is (NONE)\|handshake failure\|alert protocol version" \
                "$WORK/old.out" || fail "s_client $old was not refused"
        fi
    done

    # Python and node over wss://.
    if /usr/bin/python3 -c 'import websockets' 2> /dev/null; then
        timeout 60 /usr/bin/python3 - "$PORT" "$deflate" "$WORK/cert.pem" <<'EOF' || fail "python wss"
import asyncio, ssl, sys
import websockets
port, deflate, ca = int(sys.argv[1]), sys.argv[2] == "deflate", sys.argv[3]
context = ssl.create_default_context(cafile=ca)
async def main():
    async with websockets.connect(f"wss://localhost:{port}/echo", ssl=context,
                                  close_timeout=2, open_timeout=10) as ws:
        names = [e.name for e in ws.extensions]
        assert names == (["permessage-deflate"] if deflate else []), names
        for size in (1, 125, 126, 16000):
            text = "x" * size
            await ws.send(text)
            assert await asyncio.wait_for(ws.recv(), 10) == text, size
            data = bytes(range(256)) * (size // 256) + bytes(size % 256)
            await ws.send(data)
            assert await asyncio.wait_for(ws.recv(), 10) == data, size
asyncio.run(main())
EOF
        echo "python3-websockets over wss ($deflate): ok"
    fi
    if [ -f "$PEERS_DIR/node_modules/ws/package.json" ] && command -v node > /dev/null; then
        cat > "$WORK/client.js" <<'EOF'
const WebSocket = require('ws');
const [port, deflate, ca] = [process.argv[2], process.argv[3] === 'deflate', process.argv[4]];
const ws = new WebSocket(`wss://localhost:${port}/echo`, {
    ca: require('fs').readFileSync(ca), perMessageDeflate: deflate ? {threshold: 0} : false});
const sent = ['one', 'two', 'x'.repeat(16000)];
let received = 0;
ws.on('open', () => {
    const extension = ws.extensions.includes('permessage-deflate');
    if (extension !== deflate) { console.error('extensions: ' + ws.extensions); process.exit(1); }
    sent.forEach(message => ws.send(message));
});
ws.on('message', data => {
    if (data.toString() !== sent[received++]) { console.error('wrong echo'); process.exit(1); }
    if (received === sent.length) ws.close();
});
ws.on('close', () => process.exit(received === sent.length ? 0 : 1));
ws.on('error', error => { console.error(error.message); process.exit(1); });
EOF
        NODE_PATH="$PEERS_DIR/node_modules" timeout 60 node "$WORK/client.js" "$PORT" "$deflate" \
            "$WORK/cert.pem" || fail "node wss"
        echo "node ws over wss ($deflate): ok"
    fi
}

start_server "$PEER_SERVER" --tls "$WORK/cert.pem" "$WORK/key.pem" --static "$WORK/static" \
    --deflate
run_checks deflate

# Headless Chromium: an https page of this server opens wss:// to an end point for pages of
# its own origin and gets its echo, which the page reports with a fetch the server logs.
if [ -x /usr/bin/chromium ]; then
    report=$(chromium_report 'GET /hello?[a-z]*[^ ]*' "https://127.0.0.1:$PORT/page.html" \
        --ignore-certificate-errors)
    [ "$report" = "GET /hello?echo=hello%20from%20the%20page" ] ||
        { tail -5 "$WORK/chromium.log"; fail "Chromium over https and wss: [$report]"; }
    echo "Chromium: https page and wss echo: ok"
fi
stop_server
grep -q "Listening on https://" "$WORK/server.log" || fail "the listening line names https"
warnings=$(grep -c "TLS handshake read failed" "$WORK/server.log" || true)
[ "$warnings" -ge 2 ] || fail "the refused old protocols were not logged ($warnings)"

start_server "$PEER_SERVER" --tls "$WORK/cert.pem" "$WORK/key.pem" --static "$WORK/static"
run_checks plain
stop_server
echo "tls peer: all checks passed"
