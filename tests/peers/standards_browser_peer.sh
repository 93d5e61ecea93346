#!/usr/bin/env bash
# Headless Chromium against a standards-mode server: a page's script sends a PATCH with fetch()
# and reads the JSON body of the handler's 400 answer, which standards mode sends as built.
source "$(dirname "$0")/common.sh"
CHROMIUM=/usr/bin/chromium
if [ ! -x "$CHROMIUM" ]; then
    echo "skipping: $CHROMIUM is not installed"
    exit 77
fi

start_server "$PEER_SERVER" --standards

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --no-proxy-server
       --user-data-dir="$WORK/profile" --virtual-time-budget=10000 --dump-dom)
if [ "$(id -u)" = 0 ]; then
    flags+=(--no-sandbox)
fi
timeout 90 "$CHROMIUM" "${flags[@]}" "http://127.0.0.1:$PORT/patch.html" \
    < /dev/null > "$WORK/dom.html" 2> "$WORK/chromium.log" || true

if ! grep -q '<p id="result">status 400 error name is read-only</p>' "$WORK/dom.html"; then
    echo "FAIL: the page did not read the JSON error"
    echo "--- page"; cat "$WORK/dom.html"
    echo "--- chromium"; tail -20 "$WORK/chromium.log"
    echo "--- server log"; cat "$WORK/server.log"
    exit 1
fi
# The server's log is complete once it has stopped.
kill "$SERVER_PID"
wait "$SERVER_PID" || { echo "FAIL: server exit status"; exit 1; }
SERVER_PID=""
grep -q 'Request: PATCH /api HTTP/1.1' "$WORK/server.log" || { echo "FAIL: no PATCH seen"; exit 1; }
echo "PASS"
