# The statistics page in a real browser: headless Chromium loads /_stats.html, which pulls in
# its stylesheet and jQuery, then fetches and runs /_livestats.js once at once and every second.
# After a few seconds of virtual time the table must show the browser's own connection, and
# earlier refreshes must have been cleared away without losing the template row.
CHROMIUM=/usr/bin/chromium
if [ ! -x "$CHROMIUM" ]; then
    echo "skipping: $CHROMIUM is not installed"
    exit 77
fi
source "$PEERS_DIR/common.sh"

start_server "$PEER_SERVER"

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$WORK/profile")
# Chromium refuses to start its sandbox as root.
if [ "$(id -u)" = 0 ]; then
    flags+=(--no-sandbox)
fi

# Five seconds of virtual time: the first refresh plus several from the one-second timer.
timeout 120 "$CHROMIUM" "${flags[@]}" --virtual-time-budget=5000 --dump-dom \
    "http://127.0.0.1:$PORT/_stats.html" > "$WORK/dom.html" 2> "$WORK/chromium.log" || {
    echo "chromium failed:"
    tail -20 "$WORK/chromium.log"
    exit 1
}

fail() {
    echo "FAIL: $1"
    echo "--- page as rendered:"
    cat "$WORK/dom.html"
    echo "--- server log (tail):"
    tail -40 "$WORK/server.log"
    exit 1
}

refreshes=$(grep -c 'Request: GET /_livestats.js ' "$WORK/server.log" || true)
[ "$refreshes" -ge 2 ] || fail "the page fetched /_livestats.js $refreshes times, not every second"

templates=$({ grep -o '<tr class="template">' "$WORK/dom.html" || true; } | wc -l)
[ "$templates" -eq 1 ] || fail "expected the one template row, found $templates"

# Rows added by connection(): the clone keeps an emptied class attribute.
grep -oE '<tr class=""><td class="since">[^<]*</td><td class="fd">[^<]*</td><td class="addr">[^<]*</td><td class="uri">[^<]*</td>' \
    "$WORK/dom.html" > "$WORK/rows" || true
[ -s "$WORK/rows" ] || fail "the table shows no connection"

# The connection that fetched the statistics is listed with its descriptor and address, and
# those are the ones the server logged when it accepted it.
live=$({ grep -E '<td class="fd">[0-9]+</td><td class="addr">127\.0\.0\.1:[0-9]+</td><td class="uri">/_livestats\.js</td>' \
    "$WORK/rows" || true; } | head -1)
[ -n "$live" ] || fail "no row for the live connection requesting /_livestats.js"
fd=$(sed -E 's/.*<td class="fd">([0-9]+)<.*/\1/' <<< "$live")
addr=$(sed -E 's/.*<td class="addr">([^<]+)<.*/\1/' <<< "$live")
grep -qF "$addr : Accepted on descriptor $fd" "$WORK/server.log" ||
    fail "the row says $addr on descriptor $fd, which the server never accepted"
grep -qE '<td class="since">[^<]*[0-9][^<]*</td>' <<< "$live" || fail "the connection time is empty"

# clear() must drop the rows of earlier refreshes: each descriptor is listed at most once.
dups=$(sed -E 's/.*<td class="fd">([^<]*)<.*/\1/' "$WORK/rows" | sort | uniq -d)
[ -z "$dups" ] || fail "descriptor(s) $dups listed more than once: earlier rows were not cleared"

echo "ok: $(wc -l < "$WORK/rows") connection row(s) after $refreshes refreshes; live one: $addr on fd $fd"
