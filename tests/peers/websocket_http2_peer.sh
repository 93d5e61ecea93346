#!/usr/bin/env bash
# WebSockets over HTTP/2 (RFC 8441) against independent clients: node's http2 client opening
# extended CONNECT streams (echo of text, a fragmented message and a 1 MiB binary; the client's
# close 1000 answered; the server's 1001 at shutdown), python3-h2 carrying frames from
# python3-websockets' encoder, and headless Chromium: an https page over h2 that opens wss://
# and gets its echo, the server's log showing a CONNECT stream on the page's own connection with
# webSocket.overHttp2 on and an HTTP/1.1 upgrade with it off. The statistics document names
# the open WebSocket stream and its end point.
source "$(dirname "$0")/common.sh"
skip_unless openssl
skip_unless node

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2> "$WORK/req.log"

mkdir -p "$WORK/static"
cat > "$WORK/static/ws.html" <<'EOF'
<!doctype html><title>ws over h2</title><body><script>
const socket = new WebSocket(`wss://${location.host}/own`);
socket.onopen = () => socket.send('echo me');
socket.onmessage = event => fetch('/hello?ws=' + encodeURIComponent(event.data));
socket.onerror = () => fetch('/hello?ws=error');
</script>
EOF

start_server "$PEER_SERVER" --standards --http2 --tls "$WORK/cert.pem" "$WORK/key.pem" \
    --static "$WORK/static" --statistics

# node: frames built and read here, masked as a client must.
cat > "$WORK/client.js" <<'EOF'
const http2 = require('http2');
const crypto = require('crypto');
const [port, ca, mode] = process.argv.slice(2);

function frame(opcode, payload, fin = true) {
    const mask = crypto.randomBytes(4);
    const length = payload.length;
    const head = length < 126 ? Buffer.from([0, 0x80 | length])
        : length < 65536 ? Buffer.from([0, 0x80 | 126, length >> 8, length & 255])
        : Buffer.concat([Buffer.from([0, 0x80 | 127]), (() => {
              const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
    head[0] = (fin ? 0x80 : 0) | opcode;
    const body = Buffer.from(payload);
    for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
    return Buffer.concat([head, mask, body]);
}

// Reads the server's frames off the stream: {opcode, payload} as they complete.
function reader(stream) {
    let buffer = Buffer.alloc(0);
    const waiting = [], frames = [];
    stream.on('data', chunk => {
        buffer = Buffer.concat([buffer, chunk]);
        for (;;) {
            if (buffer.length < 2) break;
            if (buffer[1] & 0x80) throw new Error('masked server frame');
            let length = buffer[1] & 0x7f, at = 2;
            if (length === 126) { if (buffer.length < 4) break; length = buffer.readUInt16BE(2); at = 4; }
            else if (length === 127) { if (buffer.length < 10) break; length = Number(buffer.readBigUInt64BE(2)); at = 10; }
            if (buffer.length < at + length) break;
            const got = {opcode: buffer[0] & 0x0f, fin: (buffer[0] & 0x80) !== 0,
                         payload: buffer.subarray(at, at + length)};
            buffer = buffer.subarray(at + length);
            const next = waiting.shift();
            next ? next(got) : frames.push(got);
        }
    });
    return () => new Promise((resolve, reject) => {
        if (frames.length) return resolve(frames.shift());
        const timer = setTimeout(() => reject(new Error('no frame')), 20000);
        waiting.push(f => { clearTimeout(timer); resolve(f); });
    });
}

const session = http2.connect(`https://localhost:${port}`, {ca: require('fs').readFileSync(ca)});
session.on('error', error => { console.error('session: ' + error.message); process.exit(1); });
session.on('remoteSettings', async settings => {
    try {
        if (!settings.enableConnectProtocol) throw new Error('no SETTINGS_ENABLE_CONNECT_PROTOCOL');
        const stream = session.request({':method': 'CONNECT', ':protocol': 'websocket',
                                        ':path': '/echo', ':scheme': 'https',
                                        ':authority': `localhost:${port}`,
                                        'sec-websocket-version': '13'});
        const next = reader(stream);
        const status = await new Promise(resolve => stream.on('response', h => resolve(h[':status'])));
        if (status !== 200) throw new Error('status ' + status);
        if (mode === 'shutdown') {
            console.log('open');   // the script stops the server now
            const f = await next();
            if (f.opcode !== 8 || f.payload.readUInt16BE(0) !== 1001) throw new Error('no 1001');
            stream.write(frame(8, f.payload.subarray(0, 2)));
            console.log('close 1001 ' + f.payload.subarray(2).toString());
            process.exit(0);
        }
        stream.write(frame(1, 'hello over h2'));
        let f = await next();
        if (f.opcode !== 1 || f.payload.toString() !== 'hello over h2') throw new Error('text echo');
        // A message in three fragments, a ping among them.
        stream.write(frame(1, 'frag', false));
        stream.write(frame(0, 'men', false));
        stream.write(frame(9, 'ping!'));
        stream.write(frame(0, 'ted'));
        f = await next();
        if (f.opcode !== 10 || f.payload.toString() !== 'ping!') throw new Error('pong');
        f = await next();
        if (f.payload.toString() !== 'fragmented') throw new Error('fragmented echo');
        // 1 MiB of binary, past every window.
        const big = crypto.randomBytes(1 << 20);
        stream.write(frame(2, big));
        f = await next();
        if (f.opcode !== 2 || !f.payload.equals(big)) throw new Error('1 MiB echo');
        stream.write(frame(8, Buffer.from([0x03, 0xe8])));
        f = await next();
        if (f.opcode !== 8 || f.payload.readUInt16BE(0) !== 1000) throw new Error('close 1000');
        stream.end();
        await new Promise(resolve => stream.on('close', resolve));
        console.log('echo, fragments, 1 MiB, close 1000: ok');
        session.close();
    } catch (error) {
        console.error(error.message);
        process.exit(1);
    }
});
EOF
timeout 60 node "$WORK/client.js" "$PORT" "$WORK/cert.pem" echo || fail "node echo"
grep -q "WebSocket request for /echo' on stream" "$WORK/server.log" || fail "no CONNECT stream logged"

# python3-h2, frames from python3-websockets' encoder.
if /usr/bin/python3 -c 'import h2, websockets.frames' 2> /dev/null; then
    cat > "$WORK/client.py" <<'EOF'
import socket, ssl, struct, sys
import h2.config, h2.connection, h2.events, h2.settings
from websockets.frames import Frame, Opcode, Close

port, ca = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=ca)
context.set_alpn_protocols(["h2"])
sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20),
                           server_hostname="localhost")
assert sock.selected_alpn_protocol() == "h2"
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
sock.sendall(conn.data_to_send())
data, settings_seen, status, ended = b"", False, None, False

def pump():
    global data, settings_seen, status, ended
    for event in conn.receive_data(sock.recv(65536)):
        if isinstance(event, h2.events.RemoteSettingsChanged):
            changed = event.changed_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL)
            settings_seen = settings_seen or (changed is not None and changed.new_value == 1)
        elif isinstance(event, h2.events.ResponseReceived):
            status = dict(event.headers)[b":status"]
        elif isinstance(event, h2.events.DataReceived):
            data += event.data
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            ended = True
    sock.sendall(conn.data_to_send())

while not settings_seen:
    pump()
stream = conn.get_next_available_stream_id()
conn.send_headers(stream, [(":method", "CONNECT"), (":protocol", "websocket"),
                           (":scheme", "https"), (":path", "/echo"),
                           (":authority", "localhost:%d" % port), ("sec-websocket-version", "13"),
                           ("sec-websocket-protocol", "chat")])
sock.sendall(conn.data_to_send())
while status is None:
    pump()
assert status == b"200", status

def send(frame):
    conn.send_data(stream, frame.serialize(mask=True, extensions=[]))
    sock.sendall(conn.data_to_send())

def receive():
    global data
    while True:
        if len(data) >= 2:
            opcode, code, at = data[0] & 0x0F, data[1] & 0x7F, 2
            length = code
            if code == 126 and len(data) >= 4:
                length, at = struct.unpack("!H", data[2:4])[0], 4
            if (code < 126 or at == 4) and len(data) >= at + length:
                payload, data = data[at:at + length], data[at + length:]
                return opcode, payload
        pump()

for text in ["one", "two", "x" * 5000]:
    send(Frame(Opcode.TEXT, text.encode()))
    assert receive() == (Opcode.TEXT.value, text.encode()), text
send(Frame(Opcode.BINARY, bytes(range(256))))
assert receive() == (Opcode.BINARY.value, bytes(range(256)))
send(Frame(Opcode.CLOSE, Close(1000, "done").serialize()))
opcode, payload = receive()
assert opcode == Opcode.CLOSE.value and payload[:2] == b"\x03\xe8", payload
conn.end_stream(stream)
sock.sendall(conn.data_to_send())
while not ended:
    pump()
print("python3-h2 with websockets frames: ok")
EOF
    timeout 60 /usr/bin/python3 "$WORK/client.py" "$PORT" "$WORK/cert.pem" || fail "python3-h2"
fi

# The server's 1001 at shutdown on an open stream.
mkfifo "$WORK/node.out"
timeout 60 node "$WORK/client.js" "$PORT" "$WORK/cert.pem" shutdown > "$WORK/node.out" &
client=$!
exec 3< "$WORK/node.out"
read -r -t 20 line <&3 || true
[ "$line" = open ] || fail "node shutdown client: '$line'"
if command -v curl > /dev/null; then
    stats=$(curl -sS --max-time 10 -k "https://localhost:$PORT/_livestats.js")
    grep -q '"uri":"/echo (stream 1)"' <<< "$stats" &&
        grep -q '"webSockets":\[{"stream":1,"uri":"/echo"}\]' <<< "$stats" ||
        fail "the statistics do not list the WebSocket stream: $stats"
    echo "statistics: the WebSocket stream and its end point listed: ok"
fi
kill -TERM "$SERVER_PID"
read -r -t 20 line <&3 || true
wait "$client" || fail "node shutdown client failed"
[ "$line" = "close 1001 Server shutting down" ] || fail "shutdown: '$line'"
wait "$SERVER_PID" || true
SERVER_PID=""
echo "node http2: 1001 at shutdown: ok"

# Headless Chromium, with the setting on and off: a CONNECT stream on the page's own connection,
# or an HTTP/1.1 upgrade on another.
if [ -x /usr/bin/chromium ]; then
    for setting in on off; do
        rm -f "$WORK/port"
        start_server "$PEER_SERVER" --standards --http2 --tls "$WORK/cert.pem" "$WORK/key.pem" \
            --static "$WORK/static" --ws-over-http2 "$setting"
        report=$(chromium_report 'GET /hello?ws=[^ ]* HTTP/2' "https://localhost:$PORT/ws.html" \
            --ignore-certificate-errors)
        [ "$report" = "GET /hello?ws=echo%20me HTTP/2" ] ||
            { tail -5 "$WORK/chromium.log"; fail "Chromium ($setting): [$report]"; }
        # A browser that started too slowly may have been tried again: each check takes the
        # last attempt's lines, and asks whether the page came on the WebSocket's connection.
        if [ "$setting" = on ]; then
            carrier=$(grep "WebSocket request for /own' on stream" "$WORK/server.log" |
                tail -1 | cut -d' ' -f2)
            [ -n "$carrier" ] && grep -qF "$carrier : Request: GET /ws.html HTTP/2" "$WORK/server.log" ||
                fail "on: the WebSocket came on '$carrier', not on a connection that carried the page"
            echo "Chromium, webSocket.overHttp2 on: wss:// as a CONNECT stream of the page's connection ($carrier): ok"
        else
            grep -q "WebSocket request for /own' on stream" "$WORK/server.log" &&
                fail "off: a CONNECT stream was served"
            carrier=$(grep "Websocket request for /own'" "$WORK/server.log" | tail -1 | cut -d' ' -f2)
            page=$(grep "Request: GET /ws.html HTTP/2" "$WORK/server.log" | tail -1 | cut -d' ' -f2)
            [ -n "$carrier" ] && [ -n "$page" ] && [ "$carrier" != "$page" ] ||
                fail "off: no HTTP/1.1 upgrade apart from the page ('$carrier', '$page')"
            echo "Chromium, webSocket.overHttp2 off: an HTTP/1.1 upgrade on $carrier beside the page's $page: ok"
        fi
        kill "$SERVER_PID"
        wait "$SERVER_PID" || true
        SERVER_PID=""
    done
fi
echo "websocket http2 peer: all passed"
