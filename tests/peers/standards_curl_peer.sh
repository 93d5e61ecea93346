#!/usr/bin/env bash
# curl against a standards-mode server: an HTTP/1.0 request, a 2 MiB POST whose
# "Expect: 100-continue" is answered at once (curl would wait its whole expect timeout for a
# server that never answers it), and an upload of unknown length sent chunked.
source "$(dirname "$0")/common.sh"
skip_unless curl

start_server "$PEER_SERVER" --standards --quiet
BASE="http://127.0.0.1:$PORT"

fail() {
    echo "FAIL: $*"
    echo "--- server log"; cat "$WORK/server.log"
    exit 1
}

# HTTP/1.0: served, and closed after the answer since curl does not ask to keep it.
curl --silent --show-error --max-time 20 --http1.0 -D "$WORK/head10" -o "$WORK/body10" \
    "$BASE/hello" || fail "HTTP/1.0 request"
head -1 "$WORK/head10" | grep -q '^HTTP/1.1 200 OK' || fail "HTTP/1.0 status: $(head -1 "$WORK/head10")"
grep -qi '^Connection: close' "$WORK/head10" || fail "HTTP/1.0 answer does not say close"
printf 'hello\n' | cmp -s - "$WORK/body10" || fail "HTTP/1.0 body"

# 2 MiB with Expect: 100-continue. The expect timeout is raised to 10 s, so a server that
# kept quiet would show in the time taken.
head -c $((2 * 1024 * 1024)) /dev/zero > "$WORK/two-mib"
curl --silent --show-error --max-time 30 --expect100-timeout 10 \
    -H 'Expect: 100-continue' --data-binary "@$WORK/two-mib" \
    -w '%{http_code} %{time_total}\n' -o "$WORK/posted" "$BASE/upload" > "$WORK/post-result" ||
    fail "2 MiB POST"
read -r code seconds < "$WORK/post-result"
[ "$code" = 200 ] || fail "2 MiB POST status $code"
grep -q 'received 2097152 bytes' "$WORK/posted" || fail "2 MiB POST body: $(cat "$WORK/posted")"
awk -v s="$seconds" 'BEGIN { exit !(s < 3) }' || fail "2 MiB POST took $seconds s: no 100 Continue"

# -T from standard input: the length is unknown, so curl sends the body chunked.
head -c 300000 /dev/urandom | curl --silent --show-error --max-time 20 -T - \
    -o "$WORK/chunked" "$BASE/upload" || fail "chunked upload"
grep -q 'received 300000 bytes' "$WORK/chunked" || fail "chunked upload body: $(cat "$WORK/chunked")"
echo "PASS"
