#!/usr/bin/env bash
# HTTP/2 against independent clients: curl --http2 over TLS (GET, POST, a 10 MiB static file
# byte for byte, a range; %{http_version} is 2) and --http2-prior-knowledge on plaintext, with
# the negotiation table (what curl and nghttp agree on with h2 on and off); nghttp (the SETTINGS
# we advertise, tiny windows with -w 1 -W 1, 100 streams at once with -m 100,
# --expect-continue); node's http2 client; the python3-h2 conformance suite (RFC 9113 and 7541,
# one "N passed, N failed" line); headless Chromium loading an https page with many
# subresources over one h2 connection; and compression, the access log and the metrics page
# over h2 (curl --compressed and nghttp decoding a script coded on the fly and its
# precompressed sibling, one access-log line per stream, counters on the scraped page).
source "$(dirname "$0")/common.sh"
skip_unless curl
skip_unless openssl
skip_unless nghttp
if ! curl -V | grep -q HTTP2; then
    echo "skipping: this curl has no HTTP/2"
    exit 77
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2> "$WORK/req.log"

mkdir -p "$WORK/static/assets"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$WORK/static/big.bin"
head -c 65536 /dev/urandom > "$WORK/static/small.bin"
for i in $(seq 1 2000); do echo "function f$i(a) { return a * $i; }"; done > "$WORK/static/app.js"
cp "$WORK/static/app.js" "$WORK/static/pre.js"
gzip -9 -k "$WORK/static/pre.js"
{
    echo '<!doctype html><title>many</title><body>'
    for i in $(seq 1 40); do
        echo "body { --v$i: $i }" > "$WORK/static/assets/style$i.css"
        echo "<link rel=stylesheet href=/assets/style$i.css>"
    done
    echo '<script>window.onload = () => fetch("/hello?loaded=" + document.styleSheets.length);</script>'
} > "$WORK/static/many.html"

CURL=(curl -sS --max-time 60 --cacert "$WORK/cert.pem")

# The negotiation table: for each server setting, what curl and nghttp end up speaking.
negotiation() {
    local setting=$1 base="https://127.0.0.1:$PORT" plain="http://127.0.0.1:$PLAIN_PORT"
    local tls_h2 tls_h1 prior nghttp_tls nghttp_plain
    tls_h2=$("${CURL[@]}" --http2 -o /dev/null -w '%{http_version}' "$base/hello") || tls_h2=fail
    tls_h1=$("${CURL[@]}" --http1.1 -o /dev/null -w '%{http_version}' "$base/hello") || tls_h1=fail
    prior=$(curl -sS --max-time 10 --http2-prior-knowledge -o /dev/null -w '%{http_version}' \
        "$plain/hello" 2> /dev/null) || prior=refused
    # nghttp speaks HTTP/2 only: an answer on stream 1 is the sign it got one.
    nghttp_tls=refused nghttp_plain=refused
    timeout 20 nghttp -nv "$base/hello" 2> /dev/null | grep -q ':status: 200' && nghttp_tls=2
    timeout 20 nghttp -nv "$plain/hello" 2> /dev/null | grep -q ':status: 200' && nghttp_plain=2
    printf '%-10s curl --http2 (TLS): %-4s curl --http1.1 (TLS): %-4s ' "$setting" "$tls_h2" "$tls_h1"
    printf 'curl --http2-prior-knowledge: %-8s nghttp TLS: %-8s nghttp h2c: %s\n' "$prior" \
        "$nghttp_tls" "$nghttp_plain"
    echo "$tls_h2 $tls_h1 $prior $nghttp_tls $nghttp_plain"
}

# A second, plaintext server beside the TLS one, for h2c.
start_plain() {
    local saved_pid=$SERVER_PID saved_port=$PORT
    "$PEER_SERVER" --port-file "$WORK/plain-port" "$@" < /dev/null > "$WORK/plain.log" 2>&1 &
    PLAIN_PID=$!
    for _ in $(seq 1 100); do
        [ -s "$WORK/plain-port" ] && break
        sleep 0.05
    done
    PLAIN_PORT=$(cat "$WORK/plain-port")
    SERVER_PID=$saved_pid
    PORT=$saved_port
}
stop_plain() {
    kill "$PLAIN_PID"
    wait "$PLAIN_PID" 2> /dev/null || true
    rm -f "$WORK/plain-port"
}
trap 'stop_plain 2> /dev/null || true; cleanup' EXIT

# HTTP/2 off: the bytes of the default mode, h2 nowhere.
start_server "$PEER_SERVER" --tls "$WORK/cert.pem" "$WORK/key.pem" --static "$WORK/static"
start_plain --static "$WORK/static"
off=$(negotiation off | tee /dev/stderr | tail -1)
[ "$off" = "1.1 1.1 refused refused refused" ] || fail "with HTTP/2 off: $off"
stop_plain
stop_server

start_server "$PEER_SERVER" --tls "$WORK/cert.pem" "$WORK/key.pem" --static "$WORK/static" \
    --http2 --compress --metrics --access-log "$WORK/access.log"
start_plain --static "$WORK/static" --http2
on=$(negotiation on | tee /dev/stderr | tail -1)
[ "$on" = "2 1.1 2 2 2" ] || fail "with HTTP/2 on: $on"

base="https://127.0.0.1:$PORT"
# curl over h2: GET, POST, the big file byte for byte, a range.
[ "$("${CURL[@]}" --http2 "$base/hello")" = "hello" ] || fail "GET over h2"
[ "$("${CURL[@]}" --http2 --data-binary "some body" "$base/upload")" = "received 9 bytes" ] ||
    fail "POST over h2"
[ "$("${CURL[@]}" --http2 -o "$WORK/big.out" -w '%{http_version}' "$base/big.bin")" = 2 ] ||
    fail "big file over h2"
cmp "$WORK/static/big.bin" "$WORK/big.out" || fail "big file differs"
"${CURL[@]}" --http2 -r 1000000-1000999 -o "$WORK/range.out" "$base/big.bin" || fail "range"
cmp <(tail -c +1000001 "$WORK/static/big.bin" | head -c 1000) "$WORK/range.out" ||
    fail "range differs"
curl -sS --max-time 60 --http2-prior-knowledge -o "$WORK/plain-big.out" \
    "http://127.0.0.1:$PLAIN_PORT/big.bin" || fail "big file over h2c"
cmp "$WORK/static/big.bin" "$WORK/plain-big.out" || fail "big file over h2c differs"
echo "curl: GET, POST, 10 MiB file, range over h2 and h2c: ok"

# nghttp: the SETTINGS as advertised, then 1-byte windows, 100 streams at once, 100-continue.
timeout 20 nghttp -nv "$base/hello" > "$WORK/nghttp.out" 2>&1 || fail "nghttp -v"
grep -q "SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100" "$WORK/nghttp.out" || fail "max streams"
grep -q "SETTINGS_INITIAL_WINDOW_SIZE(0x04):65536" "$WORK/nghttp.out" || fail "window setting"
grep -q "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536" "$WORK/nghttp.out" || fail "header list"
# Windows of one byte make a frame per byte: a 64 KiB file (the 10 MiB one would take minutes).
timeout 120 nghttp -w 1 -W 1 "$base/small.bin" > "$WORK/tiny.out" 2> /dev/null ||
    fail "nghttp -w 1 -W 1"
cmp "$WORK/static/small.bin" "$WORK/tiny.out" || fail "nghttp -w 1 -W 1 body differs"
timeout 60 nghttp "$base/big.bin" > "$WORK/nghttp-big.out" 2> /dev/null || fail "nghttp big file"
cmp "$WORK/static/big.bin" "$WORK/nghttp-big.out" || fail "nghttp big file differs"
timeout 60 nghttp -n -m 100 -s "$base/hello" > "$WORK/m100.out" 2>&1 || fail "nghttp -m 100"
[ "$(grep -c ' 200 ' "$WORK/m100.out" || true)" = 100 ] || fail "nghttp -m 100: not 100 answers"
head -c 100000 /dev/urandom > "$WORK/body.bin"
timeout 20 nghttp -nv --expect-continue -d "$WORK/body.bin" "$base/upload" > "$WORK/expect.out" 2>&1 ||
    fail "nghttp --expect-continue"
grep -q ':status: 100' "$WORK/expect.out" || fail "no 100 Continue"
echo "nghttp: SETTINGS, -w 1 -W 1 (64 KiB), the 10 MiB file, -m 100, --expect-continue: ok"

# Compression over h2: curl --compressed (br, then gzip only) and nghttp with gzip asked for,
# each decoded by the client and compared; the precompressed sibling goes out as it is.
lines_before=$(grep -c ' HTTP/2.0" ' "$WORK/access.log" || true)
# nghttp asks for gzip itself, so the runs above coded some bodies already: counts move from here.
counter() {
    "${CURL[@]}" --http2 "$base/metrics" | awk -v series="$1" '$1 == series { print $2 }'
}
gzip_before=$(counter 'kestrune_http_compressed_responses_total{coding="gzip"}')
br_before=$(counter 'kestrune_http_compressed_responses_total{coding="br"}')
pre_before=$(counter 'kestrune_http_precompressed_responses_total{coding="gzip"}')
"${CURL[@]}" --http2 --compressed -D "$WORK/br.head" -o "$WORK/br.out" "$base/app.js" ||
    fail "curl --compressed"
grep -qi '^content-encoding: br' "$WORK/br.head" || fail "no br over h2: $(cat "$WORK/br.head")"
cmp "$WORK/static/app.js" "$WORK/br.out" || fail "br body differs"
"${CURL[@]}" --http2 -H 'Accept-Encoding: gzip' -D "$WORK/gz.head" -o "$WORK/gz.out" \
    "$base/app.js" || fail "curl gzip"
grep -qi '^vary: Accept-Encoding' "$WORK/gz.head" || fail "no Vary"
gunzip -c < "$WORK/gz.out" | cmp "$WORK/static/app.js" - || fail "gzip body differs"
# nghttp inflates a gzip body itself: -v shows the coding, the output is the file.
timeout 20 nghttp -v -H 'accept-encoding: gzip' "$base/app.js" > "$WORK/nghttp.gz" 2>&1 ||
    fail "nghttp gzip"
grep -q 'content-encoding: gzip' "$WORK/nghttp.gz" || fail "nghttp got no gzip"
timeout 20 nghttp -H 'accept-encoding: gzip' "$base/app.js" > "$WORK/nghttp.out" 2> /dev/null ||
    fail "nghttp gzip"
cmp "$WORK/static/app.js" "$WORK/nghttp.out" || fail "nghttp gzip body differs"
"${CURL[@]}" --http2 -H 'Accept-Encoding: gzip' -o "$WORK/pre.out" "$base/pre.js" ||
    fail "precompressed"
cmp "$WORK/static/pre.js.gz" "$WORK/pre.out" || fail "the precompressed sibling differs"
echo "compression over h2: br and gzip (curl), gzip (nghttp), precompressed sibling: ok"

# The access log has one HTTP/2 line per stream just made; the page counts what was coded.
for _ in $(seq 1 50); do
    [ "$(grep -c ' HTTP/2.0" ' "$WORK/access.log" || true)" -ge $((lines_before + 5)) ] && break
    sleep 0.1
done
[ "$(grep -c '"GET /app.js HTTP/2.0" 200 ' "$WORK/access.log" || true)" = 4 ] ||
    fail "access log: $(tail -5 "$WORK/access.log")"
[ "$(grep -c '"GET /pre.js HTTP/2.0" 200 ' "$WORK/access.log" || true)" = 1 ] ||
    fail "access log: no line for the precompressed file"
moved="$(($(counter 'kestrune_http_compressed_responses_total{coding="gzip"}') - gzip_before))"
moved="$moved $(($(counter 'kestrune_http_compressed_responses_total{coding="br"}') - br_before))"
moved="$moved $(($(counter 'kestrune_http_precompressed_responses_total{coding="gzip"}') - pre_before))"
[ "$moved" = "3 1 1" ] || fail "metrics moved by gzip, br, precompressed: $moved, not 3 1 1"
echo "access log and metrics over h2: ok"

# node's http2 client.
if command -v node > /dev/null; then
    cat > "$WORK/client.js" <<'EOF'
const http2 = require('http2');
const [port, ca] = [process.argv[2], process.argv[3]];
const session = http2.connect(`https://localhost:${port}`, {ca: require('fs').readFileSync(ca)});
session.on('error', error => { console.error(error.message); process.exit(1); });
let left = 20;
for (let i = 0; i < 20; i++) {
    const request = session.request({':path': '/hello'});
    let body = '';
    request.setEncoding('utf8');
    request.on('response', headers => {
        if (headers[':status'] !== 200) { console.error('status ' + headers[':status']); process.exit(1); }
    });
    request.on('data', chunk => { body += chunk; });
    request.on('end', () => {
        if (body !== 'hello\n') { console.error('body ' + body); process.exit(1); }
        if (--left === 0) session.close();
    });
}
EOF
    timeout 60 node "$WORK/client.js" "$PORT" "$WORK/cert.pem" || fail "node http2"
    echo "node http2: 20 streams on one session: ok"
fi

# The conformance suite, on h2c.
if /usr/bin/python3 -c 'import h2, hpack, hyperframe' 2> /dev/null; then
    # Fails on any failure but the ones the suite names as nghttp2's known answers.
    timeout 240 /usr/bin/python3 "$PEERS_DIR/http2_conformance.py" 127.0.0.1 "$PLAIN_PORT" ||
        fail "conformance"
fi

# Headless Chromium: a page with 40 stylesheets, all over one h2 connection.
if [ -x /usr/bin/chromium ]; then
    report=$(chromium_report 'GET /hello?loaded=[0-9]* HTTP/2' "$base/many.html" \
        --ignore-certificate-errors)
    [ "$report" = "GET /hello?loaded=40 HTTP/2" ] ||
        { tail -5 "$WORK/chromium.log"; fail "Chromium over h2: [$report]"; }
    # Each log line starts with the peer's address: one address for all 40 is one connection.
    carriers=$(grep "Request: GET /assets/style[0-9]*.css HTTP/2" "$WORK/server.log" |
        cut -d' ' -f2 | sort -u | wc -l)
    [ "$carriers" = 1 ] || fail "Chromium spread the stylesheets over $carriers connections"
    echo "Chromium: 40 stylesheets over one h2 connection: ok"
fi
echo "http2 peer: all passed"
