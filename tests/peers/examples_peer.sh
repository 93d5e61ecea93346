#!/usr/bin/env bash
# Starts each example program once and talks to it as its user would, with independent
# clients (python3's websockets and urllib, curl). Each example prints the port it listens on;
# it is started on port 0 and stopped with SIGTERM, which must end it with status 0.
source "$PEERS_DIR/common.sh"
trap 'stop_nginx; cleanup' EXIT

EXAMPLES=$KESTRUNE_BINARY_DIR/examples
if [ ! -x "$EXAMPLES/kestrune-echo" ]; then
    echo "skipping: the examples are not built (KESTRUNE_BUILD_EXAMPLES=OFF)"
    exit 77
fi
PYTHON=/usr/bin/python3
skip_unless_python_module websockets python3-websockets

fail() {
    echo "FAILED: $*" >&2
    [ -f "$WORK/example.log" ] && sed 's/^/  log: /' "$WORK/example.log" >&2
    exit 1
}

# start_example PROGRAM ARGUMENTS...: starts it and waits for its "listening on" line; sets
# LISTENING to the address it names and PORT to its TCP port, if any.
start_example() {
    # Gone before the start: the shell's redirection below may come after the first look.
    rm -f "$WORK/example.log"
    "$@" < /dev/null > "$WORK/example.log" 2>&1 &
    SERVER_PID=$!
    LISTENING=""
    for _ in $(seq 1 100); do
        LISTENING=$(sed -n "s|^$(basename "$1"): listening on ||p" "$WORK/example.log" 2> /dev/null)
        if [ -n "$LISTENING" ]; then
            PORT=$(sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' <<< "$LISTENING")
            return 0
        fi
        kill -0 "$SERVER_PID" 2> /dev/null || fail "$* exited before listening"
        sleep 0.05
    done
    fail "$* did not say where it listens"
}

stop_example() {
    kill -TERM "$SERVER_PID"
    local status=0
    wait "$SERVER_PID" || status=$?
    SERVER_PID=""
    [ "$status" -eq 0 ] || fail "the example exited with status $status on SIGTERM"
}

# expect NAME EXPECTED ACTUAL
expect() {
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# curl, bounded, failing on nothing (the status is checked by the caller).
get() {
    curl -sS --max-time 10 "$@"
}
status_of() {
    get -o /dev/null -w '%{http_code}' "$@"
}

# The WebSocket clients of the examples, one script: python3 ws.py CASE URL.
cat > "$WORK/ws.py" << 'PY'
import asyncio, sys
import websockets

case, url = sys.argv[1], sys.argv[2]
origin = sys.argv[3] if len(sys.argv) > 3 else None

async def recv(ws):
    return await asyncio.wait_for(ws.recv(), 10)

def connect(**options):
    return websockets.connect(url, open_timeout=10, close_timeout=2, **options)

async def echo(deflate):
    # A page of another origin: the echo end point lets it in.
    async with connect(origin="http://elsewhere.example") as ws:
        names = [e.name for e in ws.extensions]
        assert names == (["permessage-deflate"] if deflate else []), names
        await ws.send("héllo " * 100)
        assert await recv(ws) == "héllo " * 100
        data = bytes(range(256)) * 20
        await ws.send(data)
        assert await recv(ws) == data

async def chat():
    # The nickname comes from the cookie the page's form set; rooms do not hear each other.
    async with connect(origin=origin, extra_headers={"Cookie": "nick=Ann%20B%C3%A9"}) as first:
        joined = await recv(first)
        assert joined == "Ann B\u00e9 joined", joined
        other = url.rsplit("/", 1)[0] + "/elsewhere"
        async with websockets.connect(other, origin=origin, open_timeout=10) as away:
            assert (await recv(away)).endswith(" joined")
            await away.send("not for the lobby")
            assert (await recv(away)).endswith(": not for the lobby")
        async with connect(origin=origin) as second:
            assert (await recv(second)).endswith(" joined")
            assert (await recv(first)).endswith(" joined")
            await second.send("hi all")
            for ws in (first, second):
                said = await recv(ws)
                assert said.endswith(": hi all"), said
        left = await recv(first)
        assert left.endswith(" left"), left

async def push():
    async with connect() as ws:
        first = await recv(ws)
        second = await recv(ws)
        assert first.startswith("update ") and second.startswith("update "), (first, second)
        assert int(second.split()[1]) == int(first.split()[1]) + 1, (first, second)

async def refused():
    try:
        async with connect(origin="http://elsewhere.example"):
            pass
    except websockets.exceptions.InvalidStatusCode as refusal:
        assert refusal.status_code == 403, refusal
        return
    raise AssertionError("a page of another origin joined")

async def plain_echo():
    async with connect(origin=origin) as ws:
        await ws.send("through the proxy")
        assert await recv(ws) == "through the proxy"

cases = {"echo": lambda: echo(False), "echo-deflate": lambda: echo(True), "chat": chat,
         "push": push, "refused": refused, "plain-echo": plain_echo}
asyncio.run(cases[case]())
PY
ws() {
    timeout 60 "$PYTHON" "$WORK/ws.py" "$@" || fail "websocket client: $*"
}

echo "--- echo"
start_example "$EXAMPLES/kestrune-echo" 0
ws echo "ws://127.0.0.1:$PORT/"
stop_example
echo "--- echo --standards --deflate"
start_example "$EXAMPLES/kestrune-echo" 0 --standards --deflate
ws echo-deflate "ws://127.0.0.1:$PORT/"
stop_example
# Warnings and worse only: a clean exchange leaves the log with the announcement alone.
[ "$(wc -l < "$WORK/example.log")" -eq 1 ] || fail "kestrune-echo logged below Warning"

echo "--- hello"
start_example "$EXAMPLES/kestrune-hello" 0
expect "hello" "Hello, world!" "$(get "http://127.0.0.1:$PORT/hello")"
expect "hello with a name" "Hello, Ada Lovelace!" \
    "$(get "http://127.0.0.1:$PORT/hello?name=Ada%20Lovelace")"
expect "another page" 404 "$(status_of "http://127.0.0.1:$PORT/elsewhere")"
# HTTP/2 with prior knowledge, where the library and curl have it.
if ! grep -q "built without libnghttp2" "$WORK/example.log" && curl -V | grep -q HTTP2; then
    expect "hello over h2c" "2" "$(get --http2-prior-knowledge -o /dev/null \
        -w '%{http_version}' "http://127.0.0.1:$PORT/hello")"
fi
stop_example
if command -v openssl > /dev/null 2>&1; then
    echo "--- hello --tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
        -subj "/CN=localhost" -addext "subjectAltName=IP:127.0.0.1" \
        -keyout "$WORK/key.pem" -out "$WORK/chain.pem" > /dev/null 2>&1 ||
        fail "openssl could not make a certificate"
    # Without OpenSSL in the library the example refuses at once; with it, it serves until
    # the timeout stops it.
    timeout 1 "$EXAMPLES/kestrune-hello" 0 --tls "$WORK/chain.pem" "$WORK/key.pem" \
        < /dev/null > "$WORK/tls-probe.log" 2>&1 || true
    if grep -q "built without OpenSSL" "$WORK/tls-probe.log"; then
        echo "the library is built without TLS: skipped"
    else
        start_example "$EXAMPLES/kestrune-hello" 0 --tls "$WORK/chain.pem" "$WORK/key.pem"
        port=$(sed -n 's|^https://127\.0\.0\.1:\([0-9]*\)/$|\1|p' <<< "$LISTENING")
        expect "hello over https" "Hello, TLS!" \
            "$(get --cacert "$WORK/chain.pem" "https://127.0.0.1:$port/hello?name=TLS")"
        if ! grep -q "built without libnghttp2" "$WORK/example.log" && curl -V | grep -q HTTP2
        then
            expect "hello over h2" "2" "$(get --cacert "$WORK/chain.pem" --http2 -o /dev/null \
                -w '%{http_version}' "https://127.0.0.1:$port/hello")"
        fi
        stop_example
    fi
fi

echo "--- static files"
mkdir -p "$WORK/site/docs"
echo "<h1>home</h1>" > "$WORK/site/index.html"
printf 'abcdefghij' > "$WORK/site/docs/letters.txt"
start_example "$EXAMPLES/kestrune-static" 0 "$WORK/site"
expect "index" "<h1>home</h1>" "$(get "http://127.0.0.1:$PORT/")"
expect "a range" "cde" "$(get -r 2-4 "http://127.0.0.1:$PORT/docs/letters.txt")"
expect "a missing file" 404 "$(status_of "http://127.0.0.1:$PORT/docs/none.txt")"
stop_example
echo "--- static files --standards"
printf '\0asm' > "$WORK/site/app.wasm"
echo "secret" > "$WORK/outside.txt"
ln -s "$WORK/outside.txt" "$WORK/site/leak.txt"
start_example "$EXAMPLES/kestrune-static" 0 "$WORK/site" --standards
get -D "$WORK/letters.head" -o /dev/null "http://127.0.0.1:$PORT/docs/letters.txt"
etag=$(sed -n 's/^ETag: \(.*\)\r$/\1/p' "$WORK/letters.head")
[ -n "$etag" ] || fail "no ETag on a static file: $(cat "$WORK/letters.head")"
expect "revalidation" 304 \
    "$(status_of -H "If-None-Match: $etag" "http://127.0.0.1:$PORT/docs/letters.txt")"
expect "a modern type" "application/wasm" \
    "$(get -o /dev/null -w '%{content_type}' "http://127.0.0.1:$PORT/app.wasm")"
expect "a link out of the directory" 404 "$(status_of "http://127.0.0.1:$PORT/leak.txt")"
stop_example

if [ -x "$EXAMPLES/kestrune-json-api" ]; then
echo "--- json api"
start_example "$EXAMPLES/kestrune-json-api" 0 https://app.example
api="http://127.0.0.1:$PORT/api/notes"
json=(-H "Content-Type: application/json")
created=$(get -i "${json[@]}" --data-binary '{"text":"buy \"milk\""}' "$api" | tr -d '\r')
grep -q '^HTTP/1.1 201 ' <<< "$created" || fail "POST: $created"
grep -q '^Location: /api/notes/1$' <<< "$created" || fail "POST Location: $created"
grep -q '^Set-Cookie: visits=1; Path=/api; HttpOnly; SameSite=Lax$' <<< "$created" ||
    fail "POST cookie: $created"
expect "POST body" '{"id":1,"text":"buy \"milk\""}' "$(tail -n 1 <<< "$created")"
get "${json[@]}" --data-binary '{"text":"walk the dog"}' "$api" > /dev/null
expect "list" '[{"id":1,"text":"buy \"milk\""},{"id":2,"text":"walk the dog"}]' "$(get "$api")"
expect "filtered list" '[{"id":2,"text":"walk the dog"}]' "$(get "$api?contains=dog")"
expect "filtered by an encoded word" '[{"id":1,"text":"buy \"milk\""}]' \
    "$(get "$api?contains=%22milk%22")"
expect "one note" '{"id":2,"text":"walk the dog"}' "$(get "$api/2")"
expect "the visits cookie counts" "visits=8;" \
    "$(get -D - -o /dev/null -H 'Cookie: visits=7' "$api/2" | grep -o 'visits=[0-9]*;')"
expect "patch" '{"id":2,"text":"walk the cat"}' \
    "$(get -X PATCH "${json[@]}" --data-binary '{"text":"walk the cat"}' "$api/2")"
expect "an empty patch" 400 \
    "$(status_of -X PATCH "${json[@]}" --data-binary '{"text":""}' "$api/2")"
expect "the note after an empty patch" '{"id":2,"text":"walk the cat"}' "$(get "$api/2")"
expect "delete" 204 "$(status_of -X DELETE "$api/1")"
expect "deleted note" 404 "$(status_of "$api/1")"
# Errors come as the handler built them: JSON.
expect "error body" '{"error":"No such note"}' "$(get "$api/9")"
expect "not JSON" 400 "$(status_of "${json[@]}" --data-binary 'text' "$api")"
expect "not a note id" 404 "$(status_of "$api/x")"
not_allowed=$(get -i -X PUT --data-binary 'x' "$api/2" | tr -d '\r')
grep -q '^HTTP/1.1 405 ' <<< "$not_allowed" || fail "PUT: $not_allowed"
grep -q '^Allow: GET, HEAD, PATCH, DELETE, OPTIONS$' <<< "$not_allowed" ||
    fail "PUT Allow: $not_allowed"
preflight=$(get -i -X OPTIONS -H 'Origin: https://app.example' \
    -H 'Access-Control-Request-Method: PATCH' -H 'Access-Control-Request-Headers: content-type' \
    "$api/2" | tr -d '\r')
grep -q '^HTTP/1.1 204 ' <<< "$preflight" || fail "preflight: $preflight"
grep -q '^Access-Control-Allow-Origin: https://app.example$' <<< "$preflight" ||
    fail "preflight origin: $preflight"
grep -q '^Access-Control-Allow-Credentials: true$' <<< "$preflight" ||
    fail "preflight credentials: $preflight"
stop_example
else
    echo "--- json api: not built (nlohmann-json3-dev is missing)"
fi

echo "--- chat"
start_example "$EXAMPLES/kestrune-chat" 0
expect "the front page sends to the lobby" "303 /rooms/lobby" \
    "$(get -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$PORT/" |
        sed "s|http://127.0.0.1:$PORT||")"
get "http://127.0.0.1:$PORT/rooms/lobby" | grep -q 'new WebSocket(`ws://${location.host}/chat/${room}`)' ||
    fail "the chat page does not open its room"
nick=$(get -i --data 'nick=Ann+B%C3%A9&room=a/b' "http://127.0.0.1:$PORT/nick" | tr -d '\r')
grep -q '^Location: /rooms/a%2Fb$' <<< "$nick" || fail "nick: back to the room: $nick"
grep -q '^Set-Cookie: nick=Ann%20B%C3%A9; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict$' \
    <<< "$nick" || fail "nick: cookie: $nick"
ws chat "ws://127.0.0.1:$PORT/chat/lobby" "http://127.0.0.1:$PORT"
ws refused "ws://127.0.0.1:$PORT/chat/lobby"
stop_example

echo "--- push from another thread"
start_example "$EXAMPLES/kestrune-push" 0 50
ws push "ws://127.0.0.1:$PORT/updates"
stop_example

echo "--- streaming"
start_example "$EXAMPLES/kestrune-streaming" 0
get "http://127.0.0.1:$PORT/count?to=200000" > "$WORK/count.txt"
seq 1 200000 | cmp -s - "$WORK/count.txt" || fail "streamed count differs from seq"
get -D "$WORK/count.head" -o /dev/null "http://127.0.0.1:$PORT/count?to=3"
grep -qi '^Transfer-encoding: chunked' "$WORK/count.head" || fail "the count is not chunked"
expect "too long a count" 400 "$(status_of "http://127.0.0.1:$PORT/count?to=2000000")"
stop_example

echo "--- unix socket"
socket="$WORK/app.sock"
start_example "$EXAMPLES/kestrune-unix" "$socket"
expect "announcement" "unix:$socket" "$LISTENING"
expect "hello over the socket" "Hello through the proxy" \
    "$(get --unix-socket "$socket" http://localhost/hello)"
if [ -x /usr/sbin/nginx ]; then
    echo "--- unix socket behind nginx (the shipped nginx.conf)"
    mkdir -p "$WORK/nginx"
    # The shipped server block, on a loopback port and this socket. A test run as root keeps
    # nginx's workers as root, since nobody else may open the socket in this private directory.
    user_line=""
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    nginx_started=""
    for _ in 1 2 3 4 5; do
        nginx_port=$(free_port)
        sed -e "s|unix:/run/kestrune/app.sock|unix:$socket|" \
            -e "s|listen 80;|listen 127.0.0.1:$nginx_port;|" \
            "$KESTRUNE_SOURCE_DIR/examples/unix-socket/nginx.conf" > "$WORK/nginx/site.conf"
        cat > "$WORK/nginx/nginx.conf" << CONF
$user_line
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    include $WORK/nginx/site.conf;
}
CONF
        /usr/sbin/nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" \
            -g 'daemon off;' > "$WORK/nginx/stdout.log" 2>&1 &
        NGINX_PID=$!
        if wait_port "$nginx_port" "$NGINX_PID"; then
            nginx_started=yes
            break
        fi
        stop_nginx
    done
    [ -n "$nginx_started" ] || { cat "$WORK/nginx/error.log" >&2; fail "nginx did not start"; }
    proxied=$(get "http://127.0.0.1:$nginx_port/hello")
    ws plain-echo "ws://127.0.0.1:$nginx_port/ws" "http://127.0.0.1:$nginx_port"
    stop_nginx
    expect "hello through nginx" "Hello through the proxy" "$proxied"
else
    echo "nginx is not installed: the proxy part is skipped"
fi
stop_example
[ ! -e "$socket" ] || fail "kestrune-unix left its socket file behind"

echo "examples: all checks passed"
