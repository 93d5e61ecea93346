#!/usr/bin/env bash
# CORS from a real browser: a page of one origin (peer_server's static files on one port)
# calls the JSON API example on another port with fetch(), credentials included and a custom
# header, so headless Chromium sends a preflight first. The API allows exactly the page's
# origin: the POST and the GET must go through and be readable by the page. Opened from
# http://localhost instead, another origin, the same page must be refused by the browser.
source "$(dirname "$0")/common.sh"

fail() {
    echo "FAIL: $*"
    echo "--- api log (last lines)"
    tail -20 "$WORK/api.log"
    exit 1
}

[ -x /usr/bin/chromium ] || { echo "skipping: chromium is not installed"; exit 77; }
API_EXAMPLE=$KESTRUNE_BINARY_DIR/examples/kestrune-json-api
[ -x "$API_EXAMPLE" ] || { echo "skipping: kestrune-json-api is not built"; exit 77; }

mkdir -p "$WORK/site"
start_server "$PEER_SERVER" --static "$WORK/site"
PAGE_ORIGIN="http://127.0.0.1:$PORT"

"$API_EXAMPLE" 0 "$PAGE_ORIGIN" < /dev/null > "$WORK/api.log" 2>&1 &
API_PID=$!
trap 'kill "$API_PID" 2> /dev/null || true; wait "$API_PID" 2> /dev/null || true; cleanup' EXIT
API_PORT=""
for _ in $(seq 1 100); do
    API_PORT=$(sed -n 's|^kestrune-json-api: listening on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' \
        "$WORK/api.log")
    [ -n "$API_PORT" ] && break
    sleep 0.05
done
[ -n "$API_PORT" ] || fail "the API did not say where it listens"

# The page reports what it could read with a request to its own server, which logs it; the
# query key names the attempt, so each attempt looks only for its own report.
cat > "$WORK/site/cors.html" << HTML
<!DOCTYPE html>
<html><body><script>
const key = new URLSearchParams(location.search).get("as") || "cors";
const report = (text) => fetch("/hello?" + key + "=" + encodeURIComponent(text));
const api = "http://127.0.0.1:$API_PORT/api/notes";
const headers = {"Content-Type": "application/json", "X-Client": "chromium"};
(async () => {
  try {
    const created = await fetch(api, {method: "POST", credentials: "include", headers,
                                      body: JSON.stringify({text: "from the page"})});
    const note = await created.json();
    const listed = await fetch(api + "?contains=page", {credentials: "include", headers});
    const list = await listed.json();
    report("ok-" + created.status + "-" + note.text + "-" + listed.status + "-" + list.length);
  } catch (error) {
    report("refused-" + error.name);
  }
})();
</script></body></html>
HTML

report=$(chromium_report 'GET /hello?cors=[^ ]*' "$PAGE_ORIGIN/cors.html")
[ "$report" = "GET /hello?cors=ok-201-from%20the%20page-200-1" ] ||
    { tail -5 "$WORK/chromium.log"; fail "Chromium from the allowed origin: [$report]"; }
echo "Chromium: credentialed POST and GET from the allowed origin: ok"

report=$(chromium_report 'GET /hello?denied=[^ ]*' "http://localhost:$PORT/cors.html?as=denied")
[ "$report" = "GET /hello?denied=refused-TypeError" ] ||
    { tail -5 "$WORK/chromium.log"; fail "Chromium from another origin: [$report]"; }
echo "Chromium: refused from another origin: ok"

# The log is written out as the API stops: both attempts began with a preflight.
kill -TERM "$API_PID"
wait "$API_PID" || fail "the API did not stop cleanly"
preflights=$(grep -c "Request: OPTIONS /api/notes " "$WORK/api.log" || true)
[ "$preflights" -ge 2 ] || fail "preflights seen by the API: $preflights"
echo "the API answered $preflights preflights"
echo "router browser peer: all checks passed"
