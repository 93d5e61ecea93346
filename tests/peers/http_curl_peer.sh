# curl as an independent HTTP client: one connection carries a page handler's answer and an
# embedded resource (both keep it open), then a 404 page, which closes it.
source "$PEERS_DIR/common.sh"
skip_unless curl

start_server "$PEER_SERVER"
BASE="http://127.0.0.1:$PORT"

# One curl run fetches the three URLs in order, reusing its connection while the server keeps
# it; num_connects is 0 for a transfer that went over a connection already open.
curl --silent --show-error --max-time 20 \
    -w '%{http_code} %{num_connects}\n' \
    -o "$WORK/hello" "$BASE/hello" \
    -o "$WORK/favicon" "$BASE/favicon.ico" \
    -o "$WORK/missing" "$BASE/nothing" > "$WORK/results"

fail() {
    echo "FAIL: $*"
    echo "--- curl results"; cat "$WORK/results"
    echo "--- server log"; cat "$WORK/server.log"
    exit 1
}

printf '200 1\n200 0\n404 0\n' | diff - "$WORK/results" || fail "status codes or connection reuse"
printf 'hello\n' | cmp -s - "$WORK/hello" || fail "body of /hello"
cmp -s "$KESTRUNE_SOURCE_DIR/library/embedded/favicon.ico" "$WORK/favicon" || fail "favicon bytes"
grep -q 'Unable to find resource for: /nothing' "$WORK/missing" || fail "404 page text"

# The server saw exactly one connection for all three requests (its log is complete once it
# has stopped).
kill "$SERVER_PID"
wait "$SERVER_PID" || fail "server exit status"
SERVER_PID=""
[ "$(grep -c 'Accepted on descriptor' "$WORK/server.log")" = 1 ] || fail "connection count"
echo "PASS"
