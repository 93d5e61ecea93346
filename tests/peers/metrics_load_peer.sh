#!/usr/bin/env bash
# The metrics page under a scripted load over loopback TLS: curl requests (new connections,
# one kept connection, bodies, a body over the memory budget, plain HTTP on the TLS port), raw
# TLS clients that let each timeout fire (lame, request head, request body, keep-alive), a
# WebSocket session with python3-websockets (messages of every opcode) and an access log that
# cannot be written (/dev/full); then every counter those move is checked to have moved by
# exactly what was done, and promtool checks the page. A second server with few descriptors
# is flooded with connections until it backs off accepting.
source "$(dirname "$0")/common.sh"
skip_unless curl
skip_unless openssl
skip_unless promtool
skip_unless_python_module websockets python3-websockets

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2> "$WORK/req.log"

start_server "$PEER_SERVER" --tls "$WORK/cert.pem" "$WORK/key.pem" --metrics --timeouts 3 \
    --memory-budget 4000000 --access-log /dev/full --max-seconds 120
BASE="https://127.0.0.1:$PORT"
CURL=(curl -sS --max-time 20 --cacert "$WORK/cert.pem")
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

scrape() { "${CURL[@]}" -o "$WORK/metrics.$1" "$BASE/metrics" || fail "scrape $1"; }
sample() { awk -v series="$1" '$1 == series { print $2 }' "$WORK/metrics.$2"; }
# moved SERIES EXPECTED: the series moved by exactly EXPECTED between the two scrapes.
moved() {
    local before after
    before=$(sample "$1" before)
    after=$(sample "$1" after)
    # A labelled sample that has not been counted yet is not on the page.
    [ -n "$after" ] || { fail "$1 is not on the page"; return; }
    local delta
    delta=$(awk -v a="$after" -v b="${before:-0}" 'BEGIN { printf "%.0f", a - b }')
    if [ "$delta" = "$2" ]; then
        printf '%-70s +%s\n' "$1" "$delta"
    else
        fail "$1 moved by $delta, not $2"
    fi
}

scrape before
# 1. Ten requests, each on a connection of its own.
for _ in $(seq 1 10); do "${CURL[@]}" -o /dev/null "$BASE/hello" || fail "hello"; done
# 2. One kept connection: three found, two missing.
"${CURL[@]}" -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null \
    "$BASE/hello" "$BASE/hello" "$BASE/hello" "$BASE/missing" "$BASE/missing" || fail "kept"
# 3. Two bodies of 100 bytes (the one of 6 MB the 4 MB budget refuses comes with the raw
#    clients below: refused by its length, before its bytes).
head -c 100 /dev/zero > "$WORK/small.body"
for _ in 1 2; do
    "${CURL[@]}" -o /dev/null --data-binary @"$WORK/small.body" "$BASE/upload" || fail "upload"
done
# 4. Plain HTTP on the TLS port: a failed handshake.
curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$PORT/hello" || true
# 5. Raw TLS clients: one announcing a body over the memory budget, and one for each deadline
#    (3 s; the sweep counts whole seconds, so a deadline of 1 s could cut a curl request
#    above short), and a WebSocket session with
#    3 texts, 2 binaries, a ping and the close; the page is read while it is open.
/usr/bin/python3 - "$PORT" "$WORK/cert.pem" "$WORK/metrics.during" << 'PY' || fail "clients"
import asyncio, socket, ssl, sys, threading, time, urllib.request
import websockets

port, cert, during = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=cert)

def tls():
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return context.wrap_socket(raw, server_hostname="localhost")

def drain(conn):
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass

def lame():  # TCP only: no TLS hello within the lame timeout
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    drain(raw)

def head():  # half a request head
    conn = tls()
    conn.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n")
    drain(conn)

def body():  # 3 of the 10 bytes announced
    conn = tls()
    conn.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
    drain(conn)

def refused():  # the head of a body over the memory budget: 503
    conn = tls()
    conn.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 6000000\r\n\r\n")
    answer = b""
    while b"\r\n" not in answer:
        answer += conn.recv(4096)
    assert answer.startswith(b"HTTP/1.1 503 "), answer
    drain(conn)

refused()

def idle():  # one answer, then nothing
    conn = tls()
    conn.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    drain(conn)

threads = [threading.Thread(target=f) for f in (lame, head, body, idle)]
for thread in threads:
    thread.start()

async def session():
    async with websockets.connect("wss://127.0.0.1:%d/echo" % port, ssl=context,
                                  ping_interval=None, compression=None) as ws:
        for text in ("one", "two", "three"):
            await ws.send(text)
            assert await ws.recv() == text
        for data in (b"\x00\x01", b"\x02"):
            await ws.send(data)
            assert await ws.recv() == data
        await (await ws.ping(b"p"))
        page = await asyncio.get_running_loop().run_in_executor(None, lambda: urllib.request.urlopen(
            "https://127.0.0.1:%d/metrics" % port, context=context, timeout=10).read())
        open(during, "wb").write(page)

asyncio.run(session())
for thread in threads:
    thread.join(timeout=20)
PY
sleep 0.5
scrape after

# What the load must have moved. Connections accepted: 10 + 2 for the kept one (the first 404
# closes it: curl opens another for the second) + 2 uploads + 1 refused + 1 plain + 4 raw +
# 1 WebSocket + the page read during the session + the "after" scrape's. Answers: the
# "before" page (counted once complete) and the one read during the session, 10 + 3 + 1
# found pages, 2 missing, 2 + 1 uploads, and the 408s of the head timeout (no method: the
# head never came whole) and of the body timeout. TLS handshakes are counted when their
# connection ends: all but the lame and the plain one, and the "after" scrape's still open,
# the "before" one's in.
moved 'kestrune_connections_accepted_total' 23
moved 'kestrune_connections_closed_total{reason="timeout"}' 4
moved 'kestrune_http_requests_total{method="GET",code="2xx"}' 16
moved 'kestrune_http_requests_total{method="GET",code="4xx"}' 2
moved 'kestrune_http_requests_total{method="other",code="4xx"}' 1
moved 'kestrune_http_requests_total{method="POST",code="2xx"}' 2
moved 'kestrune_http_requests_total{method="POST",code="4xx"}' 1
moved 'kestrune_http_requests_total{method="POST",code="5xx"}' 1
moved 'kestrune_http_request_duration_seconds_count' 23
moved 'kestrune_tls_handshakes_total' 21
moved 'kestrune_tls_handshake_failures_total' 2
moved 'kestrune_timeouts_total{kind="lame"}' 1
moved 'kestrune_timeouts_total{kind="request_head"}' 1
moved 'kestrune_timeouts_total{kind="request_body"}' 1
moved 'kestrune_timeouts_total{kind="keep_alive"}' 1
moved 'kestrune_memory_refusals_total' 1
moved 'kestrune_websocket_messages_received_total{opcode="text"}' 3
moved 'kestrune_websocket_messages_received_total{opcode="binary"}' 2
moved 'kestrune_websocket_messages_received_total{opcode="ping"}' 1
moved 'kestrune_websocket_messages_received_total{opcode="close"}' 1
moved 'kestrune_websocket_messages_sent_total{opcode="text"}' 3
moved 'kestrune_websocket_messages_sent_total{opcode="binary"}' 2
moved 'kestrune_websocket_messages_sent_total{opcode="pong"}' 1
# The default mode ends the connection on the client's close without answering it.
moved 'kestrune_websocket_messages_sent_total{opcode="close"}' 0
# Every access-log line was lost on /dev/full: one per answer and per WebSocket session.
moved 'kestrune_log_lines_dropped_total' 24
# 2 x 100 body bytes at least, and the 6 MB body was never read.
bytes=$(awk -v a="$(sample kestrune_http_request_bytes_total after)" \
    -v b="$(sample kestrune_http_request_bytes_total before)" 'BEGIN { print a - b }')
[ "$bytes" -gt 200 ] && [ "$bytes" -lt 100000 ] || fail "request bytes moved by $bytes"
during=$(awk '$1 == "kestrune_websocket_connections_open" { print $2 }' "$WORK/metrics.during")
[ "$during" = 1 ] || fail "WebSocket connections open during the session: $during"
[ "$(sample kestrune_websocket_connections_open after)" = 0 ] || fail "a WebSocket still open"
promtool check metrics < "$WORK/metrics.after" || fail "promtool refused the page"

# A server with 40 descriptors and 80 clients at once: it backs off accepting, and serves on.
# Not under the sanitizers: their runtime needs descriptors of its own (UBSan's vptr check
# probes memory through a pipe) and reports a false fault once none is left.
if ldd "$PEER_SERVER" | grep -qE 'lib(a|ub|t)san'; then
    echo "skipping the descriptor-limit check: a sanitizer build"
else
"$PEER_SERVER" --port-file "$WORK/small-port" --metrics --quiet --max-seconds 60 \
    < /dev/null > "$WORK/small.log" 2>&1 &
SMALL_PID=$!
for _ in $(seq 1 100); do
    [ -s "$WORK/small-port" ] && break
    sleep 0.05
done
SMALL_PORT=$(cat "$WORK/small-port")
prlimit --pid "$SMALL_PID" --nofile=40:40
/usr/bin/python3 - "$SMALL_PORT" << 'PY' || fail "flood"
import socket, sys, time
port = int(sys.argv[1])
# Until a connection waits in vain: the server has run out of descriptors by then.
clients = []
try:
    for _ in range(80):
        clients.append(socket.create_connection(("127.0.0.1", port), timeout=3))
except OSError:
    pass
time.sleep(1)
for client in clients:
    client.close()
time.sleep(1)
PY
backoffs=$(curl -s --max-time 10 "http://127.0.0.1:$SMALL_PORT/metrics" |
    awk '$1 == "kestrune_accept_backoffs_total" { print $2 }')
kill "$SMALL_PID"
wait "$SMALL_PID" 2> /dev/null || true
[ "${backoffs:-0}" -ge 1 ] || fail "no accept backoff counted (${backoffs:-no page})"
echo "accept backoffs with 40 descriptors and 80 clients: ${backoffs:-0}"
fi

if [ "$failures" -ne 0 ]; then
    echo "--- server log (last lines)"
    tail -20 "$WORK/server.log"
    exit 1
fi
echo "metrics under load: all passed"
