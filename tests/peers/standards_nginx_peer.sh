#!/usr/bin/env bash
# nginx as a reverse proxy in front of a standards-mode server. With nginx's default proxy
# settings the upstream requests are HTTP/1.0 with "Connection: close": a page and a POST
# must come through. With the usual proxy_http_version 1.1 and Upgrade headers, a WebSocket
# (Python's websockets as the client) must come through too.
source "$(dirname "$0")/common.sh"
NGINX=/usr/sbin/nginx
PYTHON=/usr/bin/python3
if [ ! -x "$NGINX" ]; then
    echo "skipping: nginx is not installed"
    exit 77
fi
skip_unless_python_module websockets python3-websockets

trap 'stop_nginx; cleanup' EXIT

fail() {
    echo "FAIL: $*"
    echo "--- nginx error log"; cat "$WORK/nginx-error.log" 2> /dev/null || true
    echo "--- server log"; cat "$WORK/server.log"
    exit 1
}

start_server "$PEER_SERVER" --standards

# nginx takes a fixed port: find a free one, and try another if nginx could not bind it.
for _ in 1 2 3 4 5; do
    PROXY_PORT=$(free_port)
    mkdir -p "$WORK/nginx"
    cat > "$WORK/nginx.conf" << CONF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx-error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    client_max_body_size 8m;
    server {
        listen 127.0.0.1:$PROXY_PORT;
        location / {
            proxy_pass http://127.0.0.1:$PORT;
        }
        location /echo {
            proxy_pass http://127.0.0.1:$PORT;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection "upgrade";
        }
    }
}
CONF
    "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" < /dev/null \
        > "$WORK/nginx.out" 2>&1 &
    NGINX_PID=$!
    wait_port "$PROXY_PORT" "$NGINX_PID" && break
    stop_nginx
done
[ -n "$NGINX_PID" ] || fail "nginx did not start"
PROXY="http://127.0.0.1:$PROXY_PORT"

curl --silent --show-error --max-time 20 -o "$WORK/hello" -w '%{http_code}\n' \
    "$PROXY/hello" > "$WORK/hello-code" || fail "page through nginx"
[ "$(cat "$WORK/hello-code")" = 200 ] || fail "page status $(cat "$WORK/hello-code")"
printf 'hello\n' | cmp -s - "$WORK/hello" || fail "page body: $(cat "$WORK/hello")"

head -c 500000 /dev/urandom > "$WORK/body"
curl --silent --show-error --max-time 20 --data-binary "@$WORK/body" -o "$WORK/posted" \
    "$PROXY/upload" || fail "POST through nginx"
grep -q 'received 500000 bytes' "$WORK/posted" || fail "POST answer: $(cat "$WORK/posted")"

cat > "$WORK/ws.py" << 'PY'
import asyncio, sys
import websockets

async def main():
    uri = f"ws://127.0.0.1:{sys.argv[1]}/echo"
    async with websockets.connect(uri, open_timeout=10, close_timeout=2) as ws:
        for text in ("through the proxy", "x" * 16000):
            await ws.send(text)
            assert await asyncio.wait_for(ws.recv(), 10) == text
        await ws.send(b"\x00\x01binary")
        assert await asyncio.wait_for(ws.recv(), 10) == b"\x00\x01binary"

asyncio.run(main())
PY
timeout 60 "$PYTHON" "$WORK/ws.py" "$PROXY_PORT" || fail "WebSocket through nginx"

# The server's log is complete once it has stopped.
kill "$SERVER_PID"
wait "$SERVER_PID" || fail "server exit status"
SERVER_PID=""
grep -q 'Request: GET /hello HTTP/1.0' "$WORK/server.log" || fail "nginx did not speak HTTP/1.0"
grep -q 'Request: POST /upload HTTP/1.0' "$WORK/server.log" || fail "POST was not HTTP/1.0"
echo "PASS"
