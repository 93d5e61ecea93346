#!/usr/bin/env bash
# A dual-stack server ("[::]:0": one socket for both families) against independent clients:
# curl -6 and -4 over http and https, python3-websockets on ws://[::1]:PORT/, and headless
# Chromium loading a page from http://[::1]:PORT/ that opens a WebSocket to its own origin
# (the same-origin check sees Host: [::1]:PORT). Each client must appear in the log under its
# own address, IPv6 ones in brackets. Skipped with one line where the machine has no ::1.
source "$(dirname "$0")/common.sh"
skip_unless curl
skip_unless openssl

if ! ip -6 addr show dev lo 2> /dev/null | grep -q 'inet6 ::1/128'; then
    echo "skipping: no ::1 on this machine"
    exit 77
fi

mkdir -p "$WORK/static"
cat > "$WORK/static/page.html" <<'EOF'
<!doctype html><title>waiting</title>
<script>
const ws = new WebSocket(`ws://${location.host}/own`);
ws.onopen = () => ws.send("hello over IPv6");
ws.onmessage = event => { fetch(`/hello?echo=${encodeURIComponent(event.data)}`); };
ws.onerror = () => { fetch("/hello?error"); };
</script>
EOF

# ---- plain HTTP, both families on one socket
start_server "$PEER_SERVER" --listen "[::]:0" --static "$WORK/static" --max-seconds 60
grep -q "Listening on http://\[::\]:$PORT/" "$WORK/server.log" || fail "the start line names [::]:$PORT"
[ "$(curl -6 -sS --max-time 10 "http://[::1]:$PORT/hello")" = "hello" ] || fail "curl -6"
[ "$(curl -4 -sS --max-time 10 "http://127.0.0.1:$PORT/hello")" = "hello" ] || fail "curl -4"
grep -Eq '^access: \[::1\]:[0-9]+ : Request: GET /hello' "$WORK/server.log" || fail "an IPv6 client is logged as [::1]:port"
# An IPv4 client on the dual-stack socket is logged as the IPv4 address it is.
grep -Eq '^access: 127\.0\.0\.1:[0-9]+ : Request: GET /hello' "$WORK/server.log" || fail "an IPv4 client is logged as 127.0.0.1:port"
grep -q '::ffff:' "$WORK/server.log" && fail "a mapped address in the log"

/usr/bin/python3 - "$PORT" <<'EOF' || fail "python3-websockets over ws://[::1]"
import asyncio, sys
import websockets

async def main(port):
    async with websockets.connect(f"ws://[::1]:{port}/echo", open_timeout=10) as ws:
        await ws.send("over IPv6")
        answer = await asyncio.wait_for(ws.recv(), 10)
        assert answer == "over IPv6", answer
    # The same-origin end point takes a page of its own origin, named as a browser names it.
    async with websockets.connect(f"ws://[::1]:{port}/own", origin=f"http://[::1]:{port}",
                                  open_timeout=10) as ws:
        await ws.send("same origin")
        assert await asyncio.wait_for(ws.recv(), 10) == "same origin"
    try:
        async with websockets.connect(f"ws://[::1]:{port}/own", origin="http://[::2]:1",
                                      open_timeout=10):
            raise SystemExit("a foreign origin was let in")
    except websockets.exceptions.InvalidStatusCode as refused:
        assert refused.status_code == 403, refused

asyncio.run(main(int(sys.argv[1])))
EOF
echo "ok: curl -6, curl -4 and python3-websockets on one dual-stack socket"

if command -v /usr/bin/chromium > /dev/null 2>&1; then
    report=$(chromium_report 'GET /hello?[a-z]*[^ ]*' "http://[::1]:$PORT/page.html")
    [ "$report" = "GET /hello?echo=hello%20over%20IPv6" ] || fail "Chromium over [::1]: '$report'"
    echo "ok: Chromium loaded http://[::1]:$PORT/page.html and its WebSocket echoed"
else
    echo "skipping Chromium: not installed"
fi
stop_server

# ---- TLS on the same dual-stack socket
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2> "$WORK/req.log"
start_server "$PEER_SERVER" --listen "[::]:0" --tls "$WORK/cert.pem" "$WORK/key.pem" --max-seconds 60
grep -q "Listening on https://\[::\]:$PORT/" "$WORK/server.log" || fail "the TLS start line names [::]:$PORT"
[ "$(curl -6 -sS --max-time 10 --cacert "$WORK/cert.pem" "https://[::1]:$PORT/hello")" = "hello" ] ||
    fail "curl -6 over https"
[ "$(curl -4 -sS --max-time 10 --cacert "$WORK/cert.pem" "https://127.0.0.1:$PORT/hello")" = "hello" ] ||
    fail "curl -4 over https"
stop_server
echo "ok: curl -6 and -4 over https"

# ---- [::1]: IPv6 clients only
start_server "$PEER_SERVER" --listen "[::1]:0" --max-seconds 30
[ "$(curl -6 -sS --max-time 10 "http://[::1]:$PORT/hello")" = "hello" ] || fail "curl -6 on [::1]"
curl -4 -sS --max-time 5 "http://127.0.0.1:$PORT/hello" > /dev/null 2>&1 && fail "[::1] served IPv4"
stop_server
echo "ok: [::1] serves IPv6 only"
