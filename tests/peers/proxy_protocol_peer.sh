#!/usr/bin/env bash
# Load balancers that speak the PROXY protocol in front of a server that trusts 127.0.0.1:
# HAProxy with send-proxy (version 1) and send-proxy-v2, and nginx's stream module with
# proxy_protocol on. Through each, curl from 127.0.0.5 and a python3-websockets client from
# [::1] must be served and show up in the statistics document under their own addresses, not
# the balancer's; a client that skips the balancer is refused with one Warning.
source "$(dirname "$0")/common.sh"
PYTHON=/usr/bin/python3
HAPROXY=/usr/sbin/haproxy
NGINX=/usr/sbin/nginx
NGINX_STREAM=/usr/lib/nginx/modules/ngx_stream_module.so
skip_unless curl
if [ ! -x "$HAPROXY" ]; then
    echo "skipping: haproxy is not installed"
    exit 77
fi
skip_unless_python_module websockets python3-websockets
IPV6=yes
WS_FROM="[::1]"
if ! ip -6 addr show dev lo 2> /dev/null | grep -q 'inet6 ::1/128'; then
    IPV6=""
    WS_FROM=127.0.0.6
    echo "no ::1 on this machine: the WebSocket clients connect from 127.0.0.6"
fi

BALANCERS=()
stop_balancers() {
    for pid in "${BALANCERS[@]}"; do
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    BALANCERS=()
}
trap 'stop_balancers; cleanup' EXIT

fail() {
    echo "FAIL: $*"
    for log in haproxy.out nginx-error.log; do
        [ -f "$WORK/$log" ] && { echo "--- $log"; tail -20 "$WORK/$log"; }
    done
    echo "--- server log (last lines)"
    tail -30 "$WORK/server.log"
    exit 1
}

start_server "$PEER_SERVER" --proxy-from 127.0.0.1/32 --max-seconds 90

# The balancers take fixed ports: free ones, tried again if a balancer could not bind them.
v6_bind() { [ -n "$IPV6" ] && echo "bind [::1]:$1"; }
v6_listen() { [ -n "$IPV6" ] && echo "listen [::1]:$1;"; }
for _ in 1 2 3; do
    V1=$(free_port)
    V2=$(free_port)
    cat > "$WORK/haproxy.cfg" << CONF
global
    maxconn 64
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend version1
    bind 127.0.0.1:$V1
    $(v6_bind "$V1")
    default_backend kestrune_v1
frontend version2
    bind 127.0.0.1:$V2
    $(v6_bind "$V2")
    default_backend kestrune_v2
backend kestrune_v1
    server kestrune 127.0.0.1:$PORT send-proxy
backend kestrune_v2
    server kestrune 127.0.0.1:$PORT send-proxy-v2
CONF
    "$HAPROXY" -db -f "$WORK/haproxy.cfg" < /dev/null > "$WORK/haproxy.out" 2>&1 &
    HAPROXY_PID=$!
    if wait_port "$V1" "$HAPROXY_PID" && wait_port "$V2" "$HAPROXY_PID"; then
        BALANCERS+=("$HAPROXY_PID")
        break
    fi
    kill "$HAPROXY_PID" 2> /dev/null || true
    wait "$HAPROXY_PID" 2> /dev/null || true
    HAPROXY_PID=""
done
[ -n "$HAPROXY_PID" ] || fail "haproxy did not start"
FRONTENDS=("haproxy send-proxy:$V1:1" "haproxy send-proxy-v2:$V2:2")

if [ -x "$NGINX" ] && [ -f "$NGINX_STREAM" ]; then
    for _ in 1 2 3; do
        V3=$(free_port)
        mkdir -p "$WORK/nginx"
        cat > "$WORK/nginx.conf" << CONF
load_module $NGINX_STREAM;
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx-error.log warn;
events { worker_connections 64; }
stream {
    server {
        listen 127.0.0.1:$V3;
        $(v6_listen "$V3")
        proxy_pass 127.0.0.1:$PORT;
        proxy_protocol on;
    }
}
CONF
        "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" < /dev/null \
            > "$WORK/nginx.out" 2>&1 &
        NGINX_PID=$!
        if wait_port "$V3" "$NGINX_PID"; then
            BALANCERS+=("$NGINX_PID")
            FRONTENDS+=("nginx stream proxy_protocol:$V3:1")
            break
        fi
        kill "$NGINX_PID" 2> /dev/null || true
        wait "$NGINX_PID" 2> /dev/null || true
    done
    [ ${#FRONTENDS[@]} -eq 3 ] || fail "nginx (stream module) did not start"
else
    echo "skipping nginx: nginx-light with libnginx-mod-stream is not installed"
fi

for frontend in "${FRONTENDS[@]}"; do
    name=${frontend%%:*}
    rest=${frontend#*:}
    port=${rest%%:*}
    version=${rest#*:}
    # HTTP from 127.0.0.5: the statistics document lists the request's own connection.
    [ "$(curl -sS --max-time 10 --interface 127.0.0.5 "http://127.0.0.1:$port/hello")" = "hello" ] ||
        fail "$name: GET /hello"
    document=$(curl -sS --max-time 10 --interface 127.0.0.5 "http://127.0.0.1:$port/_livestats.js")
    grep -q '"addr":"127\.0\.0\.5:[0-9]*"' <<< "$document" ||
        fail "$name: the statistics document does not name 127.0.0.5: $document"
    grep -Eq "127\.0\.0\.5:[0-9]+ : Accepted on descriptor [0-9]+ through 127\.0\.0\.1:[0-9]+ \(PROXY protocol version $version\)" \
        "$WORK/server.log" || fail "$name: the accept line names the client and the balancer"
    # A WebSocket from [::1] (or 127.0.0.6): echoed, and named in the statistics while open.
    "$PYTHON" - "$port" "$IPV6" <<'EOF' || fail "$name: WebSocket"
import asyncio, json, sys, urllib.request
import websockets

async def main(port, ipv6):
    host = "[::1]" if ipv6 else "127.0.0.1"
    extra = {} if ipv6 else {"local_addr": ("127.0.0.6", 0)}
    async with websockets.connect(f"ws://{host}:{port}/echo", open_timeout=10, **extra) as ws:
        await ws.send("through the balancer")
        assert await asyncio.wait_for(ws.recv(), 10) == "through the balancer"
        address, port_here = ws.local_address[:2]
        me = f"[{address}]:{port_here}" if ipv6 else f"{address}:{port_here}"
        document = urllib.request.urlopen(f"http://127.0.0.1:{port}/_livestats.js",
                                          timeout=10).read().decode()
        assert f'"addr":"{me}"' in document, (me, document)

asyncio.run(main(int(sys.argv[1]), sys.argv[2] == "yes"))
EOF
    echo "ok: $name: HTTP from 127.0.0.5 and a WebSocket from $WS_FROM served as themselves"
done

# Skipping the balancer: the server is reached from 127.0.0.5, which is not trusted.
curl -sS --max-time 5 --interface 127.0.0.5 "http://127.0.0.1:$PORT/hello" > "$WORK/direct.out" 2>&1 &&
    fail "a client that skipped the balancer was served: $(cat "$WORK/direct.out")"
for _ in $(seq 1 100); do
    grep -q "127\.0\.0\.5:[0-9]* : Closing connection: not from a network trusted" "$WORK/server.log" && break
    sleep 0.05
done
grep -q "127\.0\.0\.5:[0-9]* : Closing connection: not from a network trusted" "$WORK/server.log" ||
    fail "no Warning for the client that skipped the balancer"
echo "ok: a client that skips the balancer is refused"
# Only the refusal above is a warning: nothing the balancers sent was.
[ "$(grep -c '^warning:' "$WORK/server.log")" -eq 1 ] || fail "warnings: $(grep '^warning:' "$WORK/server.log")"
