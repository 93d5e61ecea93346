#!/usr/bin/env bash
# Headless Chromium joins a varnel room from a page of varnel's own origin and receives what
# another client says there; a page of another origin is turned away. Twice: over plain
# HTTP/1.1 (ws://), and with --tls-certificate, --tls-key and --http2, where the page comes over
# h2 and its wss:// join must be an extended CONNECT stream of that same connection (RFC 8441).
#
# varnel serves no pages of its own, and it accepts a browser only when the page's Origin is
# "http://" + Host. So the browser opens varnel's own answer for "/" (its 404 page): that
# document's origin is http://127.0.0.1:PORT, exactly what a page of a site that embeds varnel
# would have. The test script is then run inside that document through the DevTools protocol,
# spoken by python3-websockets. A page from anywhere else (file:// and data: pages carry the
# origin "null", a second local server another port) must be refused: that is checked with a
# page served by a small HTTP server on another loopback port.
source "$(dirname "$0")/common.sh"

CHROMIUM=/usr/bin/chromium
PYTHON=/usr/bin/python3
if [ ! -x "$CHROMIUM" ]; then
    echo "skipping: $CHROMIUM is not installed"
    exit 77
fi
skip_unless_python_module websockets python3-websockets

BROWSER_PID=""
stop_browser() {
    if [ -n "$BROWSER_PID" ]; then
        # The browser runs in a process group of its own, with its helper processes.
        kill -- "-$BROWSER_PID" 2> /dev/null || true
        wait "$BROWSER_PID" 2> /dev/null || true
        BROWSER_PID=""
    fi
}
trap 'stop_browser; cleanup' EXIT

# The h2 run's certificate (that run is left out without openssl).
if command -v openssl > /dev/null; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
        -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2> "$WORK/req.log"
fi

run_mode() {
local mode=$1
local tls=()
[ "$mode" = h2 ] && tls=(--tls-certificate "$WORK/cert.pem" --tls-key "$WORK/key.pem" --http2)
# varnel takes a port number; a port found free can be taken by someone else before varnel
# binds it, so try again with another one if varnel could not listen.
for _ in 1 2 3 4 5; do
    PORT=$(free_port)
    "$VARNEL" "$PORT" "${tls[@]}" < /dev/null > "$WORK/varnel.log" 2>&1 &
    SERVER_PID=$!
    wait_port "$PORT" "$SERVER_PID" && break
    kill "$SERVER_PID" 2> /dev/null || true
    wait "$SERVER_PID" 2> /dev/null || true
    SERVER_PID=""
done
if [ -z "$SERVER_PID" ]; then
    echo "FAIL: varnel did not start"
    exit 1
fi

rm -rf "$WORK/profile"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --no-proxy-server --ignore-certificate-errors
       --user-data-dir="$WORK/profile" --remote-debugging-port=0)
if [ "$(id -u)" = 0 ]; then
    flags+=(--no-sandbox)
fi
setsid "$CHROMIUM" "${flags[@]}" about:blank < /dev/null > "$WORK/chromium.log" 2>&1 &
BROWSER_PID=$!
for _ in $(seq 1 300); do
    [ -s "$WORK/profile/DevToolsActivePort" ] && break
    sleep 0.1
done
if [ ! -s "$WORK/profile/DevToolsActivePort" ]; then
    echo "FAIL: chromium did not open its DevTools port"
    cat "$WORK/chromium.log"
    exit 1
fi

cat > "$WORK/drive.py" <<'EOF'
import asyncio, http.server, itertools, json, ssl, sys, threading
import websockets

varnel_port, devtools_file, scheme = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ws_scheme = "wss" if scheme == "https" else "ws"
# The test's own clients take varnel's certificate as it is.
client_tls = None
if scheme == "https":
    client_tls = ssl.create_default_context()
    client_tls.check_hostname = False
    client_tls.verify_mode = ssl.CERT_NONE
devtools_port, browser_path = open(devtools_file).read().split()[:2]
ids = itertools.count(1)

async def call(cdp, method, params=None, session=None):
    message = {"id": next(ids), "method": method, "params": params or {}}
    if session:
        message["sessionId"] = session
    await cdp.send(json.dumps(message))
    while True:
        reply = json.loads(await asyncio.wait_for(cdp.recv(), 20))
        if reply.get("id") == message["id"]:
            if "error" in reply:
                raise RuntimeError(f"{method}: {reply['error']}")
            return reply["result"]

async def evaluate(cdp, session, expression):
    result = await call(cdp, "Runtime.evaluate", {"expression": expression,
                        "awaitPromise": True, "returnByValue": True}, session)
    return result["result"].get("value")

async def open_page(cdp, url):
    target = (await call(cdp, "Target.createTarget", {"url": url}))["targetId"]
    session = (await call(cdp, "Target.attachToTarget",
                          {"targetId": target, "flatten": True}))["sessionId"]
    # A new target shows about:blank, already complete, until the navigation commits.
    for _ in range(100):
        if await evaluate(cdp, session,
                          "location.href != 'about:blank' && document.readyState") == "complete":
            break
        await asyncio.sleep(0.1)
    return session

def join(room):
    return f"""new Promise(resolve => {{
        const ws = new WebSocket("{ws_scheme}://127.0.0.1:{varnel_port}/?{room}");
        window.received = [];
        ws.onmessage = event => window.received.push(event.data);
        ws.onopen = () => {{ window.ws = ws; resolve("open"); }};
        ws.onclose = () => resolve("closed");
        setTimeout(() => resolve("timeout"), 10000);
    }})"""

WAIT_FOR_MESSAGE = """new Promise(resolve => {
    const started = Date.now();
    const poll = () => window.received.length || Date.now() - started > 10000
        ? resolve(window.received) : setTimeout(poll, 20);
    poll();
})"""

async def main():
    async with websockets.connect(f"ws://127.0.0.1:{devtools_port}{browser_path}",
                                  max_size=None, close_timeout=2) as cdp:
        page = await open_page(cdp, f"{scheme}://127.0.0.1:{varnel_port}/")
        origin = await evaluate(cdp, page, "location.origin")
        assert origin == f"{scheme}://127.0.0.1:{varnel_port}", origin
        assert await evaluate(cdp, page, join("lobby")) == "open"

        room = f"{ws_scheme}://127.0.0.1:{varnel_port}/?lobby"
        other = f"{ws_scheme}://127.0.0.1:{varnel_port}/?elsewhere"
        async with websockets.connect(room, close_timeout=2, ssl=client_tls) as peer, \
                   websockets.connect(other, close_timeout=2, ssl=client_tls) as outsider:
            await peer.send("hello browser")
            assert await evaluate(cdp, page, WAIT_FOR_MESSAGE) == ["hello browser"]
            assert await asyncio.wait_for(peer.recv(), 10) == "hello browser"
            await evaluate(cdp, page, "window.ws.send('hello from the page')")
            assert await asyncio.wait_for(peer.recv(), 10) == "hello from the page"
            try:
                heard = await asyncio.wait_for(outsider.recv(), 0.5)
                raise AssertionError(f"another room heard {heard!r}")
            except asyncio.TimeoutError:
                pass

        # A page of another origin: same host, another port.
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>elsewhere</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            def log_message(self, *args):
                pass
        # Threads, so that a connection the browser opens ahead and leaves idle cannot hold
        # up the server's shutdown.
        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        site.daemon_threads = True
        threading.Thread(target=site.serve_forever, daemon=True).start()
        foreign = await open_page(cdp, f"http://127.0.0.1:{site.server_port}/")
        assert await evaluate(cdp, foreign, join("lobby")) == "closed"
        site.shutdown()
        site.server_close()
        print(f"foreign origin: http://127.0.0.1:{site.server_port}")
    print("ok")

asyncio.run(main())
EOF

scheme=http
[ "$mode" = h2 ] && scheme=https
timeout 120 "$PYTHON" "$WORK/drive.py" "$PORT" "$WORK/profile/DevToolsActivePort" "$scheme" |
    tee "$WORK/drive.out"
stop_browser
kill "$SERVER_PID"
wait "$SERVER_PID" 2> /dev/null || true
SERVER_PID=""
foreign=$(sed -n 's/^foreign origin: //p' "$WORK/drive.out")
if [ -z "$foreign" ] ||
    ! grep -q "Refusing WebSocket upgrade from foreign origin '$foreign'" "$WORK/varnel.log"; then
    echo "FAIL: varnel did not refuse the page of another origin"
    exit 1
fi
if [ "$mode" = plain ]; then
    if ! grep -q "Origin || http://127.0.0.1:$PORT" "$WORK/varnel.log"; then
        echo "FAIL: the browser's own upgrade did not carry its origin"
        exit 1
    fi
else
    # The page's connection (each log line starts with the peer's address) carried the join.
    carrier=$(grep "WebSocket request for /?lobby' on stream" "$WORK/varnel.log" | head -1 |
        cut -d' ' -f2)
    if [ -z "$carrier" ] ||
        ! grep -qF "$carrier : Request: GET / HTTP/2" "$WORK/varnel.log"; then
        echo "FAIL: the join came on '$carrier', not as a CONNECT stream of the page's connection"
        exit 1
    fi
    echo "h2: the page and its wss:// join on one connection ($carrier)"
fi
echo "browser peer ($mode): all checks passed"
}

run_mode plain
if [ -s "$WORK/cert.pem" ]; then
    run_mode h2
else
    echo "browser peer (h2): skipped, no openssl for its certificate"
fi
