# Compression, metrics and the access log against independent peers: curl --compressed decodes
# gzip and br answers (whole files, files coded on the fly, a precompressed sibling) to the
# bytes on disk; headless Chromium loads a page whose script arrives compressed; promtool
# checks the scraped metrics page and the counters move by the requests made; the access log
# is parsed line by line against those requests, a target with quotes and control characters
# among them, and moves to a new file on SIGHUP.
source "$PEERS_DIR/common.sh"
skip_unless curl
skip_unless promtool

ROOT="$WORK/root"
mkdir -p "$ROOT"
JQUERY=/usr/share/javascript/jquery/jquery.js
if [ -f "$JQUERY" ]; then
    cp "$JQUERY" "$ROOT/app.js"
else
    for i in $(seq 1 3000); do echo "var item$i = { id: $i, name: 'item $i' };"; done > "$ROOT/app.js"
fi
/usr/bin/python3 - "$ROOT/data.json" << 'PY'
import json, sys
rows = [{"id": i, "name": "item %d" % (i * 37 % 1000), "active": i % 3 != 0} for i in range(3000)]
open(sys.argv[1], "w").write(json.dumps(rows))
PY
cat > "$ROOT/index.html" << 'HTML'
<!DOCTYPE html><html><head><meta charset="utf-8"><title>compressed</title>
<script src="/app.js"></script></head><body><script>
window.addEventListener('load', () => {
  const entry = performance.getEntriesByName(location.origin + '/app.js')[0];
  const coded = entry && entry.encodedBodySize < entry.decodedBodySize ? 'coded' : 'plain';
  const loaded = typeof jQuery === 'function' ? 'jquery-' + jQuery.fn.jquery : 'missing';
  fetch('/hello?page=' + loaded + '-' + coded);
});
</script></body></html>
HTML
# A real HTML page when Debian's python3 documentation is there, else one made here.
POLICY=/usr/share/doc/python3/python-policy.html
if [ -f "$POLICY" ]; then
    cp "$POLICY" "$ROOT/page.html"
else
    for i in $(seq 1 800); do echo "<tr><td>$i</td><td>row $i</td></tr>"; done > "$ROOT/page.html"
fi
gzip -9 -k "$ROOT/data.json"
mv "$ROOT/data.json.gz" "$ROOT/data.json.gz.tmp"
cp "$ROOT/data.json" "$ROOT/sibling.json"
mv "$ROOT/data.json.gz.tmp" "$ROOT/sibling.json.gz"
touch -r "$ROOT/sibling.json" "$ROOT/sibling.json.gz"

start_server "$PEER_SERVER" --static "$ROOT" --compress --metrics --access-log "$WORK/access.log" \
    --max-seconds 120
BASE="http://127.0.0.1:$PORT"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
requests=0

# fetch NAME PATH CODING: the answer decoded by curl to $WORK/NAME, its head to $WORK/NAME.h,
# the bytes on the wire counted in $WORK/NAME.size.
fetch() {
    local name=$1 path=$2 coding=$3
    curl -s --max-time 10 --compressed -H "Accept-Encoding: $coding" -D "$WORK/$name.head" \
        -w '%{size_download}' -o "$WORK/$name" "$BASE$path" > "$WORK/$name.size" ||
        fail "$name: curl exited with $?"
    tr -d '\r' < "$WORK/$name.head" > "$WORK/$name.h"
    requests=$((requests + 1))
}

for coding in gzip br; do
    for file in app.js data.json page.html; do
        fetch "$coding-$file" "/$file" "$coding"
        grep -qix "content-encoding: $coding" "$WORK/$coding-$file.h" ||
            fail "$file: not coded with $coding"
        cmp -s "$WORK/$coding-$file" "$ROOT/$file" || fail "$file: $coding decodes to other bytes"
        echo "$file $(stat -c %s "$ROOT/$file") -> $coding $(cat "$WORK/$coding-$file.size")"
    done
done
fetch plain /app.js identity
cmp -s "$WORK/plain" "$ROOT/app.js" || fail "app.js as it is differs"
grep -qi "^content-encoding" "$WORK/plain.h" && fail "identity asked, coding sent"
grep -qix "vary: accept-encoding" "$WORK/plain.h" || fail "no Vary on a compressible answer"
fetch sibling /sibling.json gzip
grep -qix "content-length: $(stat -c %s "$ROOT/sibling.json.gz")" "$WORK/sibling.h" ||
    fail "the precompressed sibling was not served"
cmp -s "$WORK/sibling" "$ROOT/sibling.json" || fail "the sibling decodes to other bytes"

# Headless Chromium: the page's script must arrive coded and run.
if [ -x /usr/bin/chromium ]; then
    report=$(chromium_report 'GET /hello?page=[^ ]*' "$BASE/index.html")
    case "$report" in
    "GET /hello?page=jquery-"*-coded) echo "Chromium: $report" ;;
    *) tail -5 "$WORK/chromium.log"; fail "Chromium: [$report]" ;;
    esac
else
    echo "no Chromium: browser check skipped"
fi

# The metrics page: valid for promtool, and counting what was asked.
scrape() {
    curl -s --max-time 10 "$BASE/metrics" > "$WORK/metrics.$1" || fail "scrape: curl exited with $?"
}
sample() {
    awk -v series="$1" '$1 == series { print $2 }' "$WORK/metrics.$2"
}
scrape before
promtool check metrics < "$WORK/metrics.before" || fail "promtool refused the page"
for i in $(seq 1 20); do curl -s -o /dev/null "$BASE/hello"; done
for i in $(seq 1 5); do curl -s -o /dev/null "$BASE/missing.txt"; done
scrape after
ok=$(sample 'kestrune_http_requests_total{method="GET",code="2xx"}' after)
ok0=$(sample 'kestrune_http_requests_total{method="GET",code="2xx"}' before)
missing=$(sample 'kestrune_http_requests_total{method="GET",code="4xx"}' after)
missing0=$(sample 'kestrune_http_requests_total{method="GET",code="4xx"}' before)
# The page scraped first is counted once it is done: in the second page.
[ $((ok - ok0)) -eq 21 ] || fail "2xx moved by $((ok - ok0)), not 21"
[ $((${missing:-0} - ${missing0:-0})) -eq 5 ] || fail "4xx moved by $((missing - missing0)), not 5"
gz=$(sample 'kestrune_http_compressed_responses_total{coding="gzip"}' after)
[ "${gz:-0}" -ge 2 ] || fail "gzip answers counted: ${gz:-none}"
grep -q '^kestrune_http_request_duration_seconds_bucket{le="+Inf"}' "$WORK/metrics.after" ||
    fail "no duration histogram"
echo "metrics: promtool ok, 2xx +$((ok - ok0)), 4xx +$((missing - missing0))"

# A target with quotes, a backslash and control characters, sent as raw bytes.
exec 3<> "/dev/tcp/127.0.0.1/$PORT"
printf 'GET /odd"name\\\x01\x1b[31m.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: say "hi"\r\n\r\n' >&3
timeout 5 head -c 12 <&3 > /dev/null || true
exec 3>&-

# The access log: one line per answer, in order, in the Combined form with a duration.
sleep 0.5
/usr/bin/python3 - "$WORK/access.log" "$requests" << 'PY' || fail "the access log does not match"
import re, sys
lines = open(sys.argv[1], "rb").read().decode("ascii").splitlines()
requests = int(sys.argv[2])
combined = re.compile(r'^(\S+) - (\S+) \[([^\]]+)\] "((?:[^"\\]|\\x[0-9A-F]{2})*)" (\d{3}) (\d+) '
                      r'"((?:[^"\\]|\\x[0-9A-F]{2})*)" "((?:[^"\\]|\\x[0-9A-F]{2})*)" (\d+\.\d{3})$')
parsed = []
for line in lines:
    match = combined.match(line)
    if not match:
        sys.exit("unparsed line: %r" % line)
    parsed.append(match.groups())
# The fetches, the Chromium page, script and report (when it ran), two scrapes, 25 requests,
# the odd target.
targets = [p[3] for p in parsed]
assert all(p[0] == "127.0.0.1" for p in parsed), "remote"
assert targets[:6] == ["GET /%s HTTP/1.1" % f for f in ["app.js", "data.json", "page.html"] * 2], targets[:6]
assert targets.count("GET /hello HTTP/1.1") == 20, "hello count"
assert targets.count("GET /missing.txt HTTP/1.1") == 5
assert [p[4] for p in parsed if p[3] == "GET /missing.txt HTTP/1.1"] == ["404"] * 5
last = parsed[-1]
assert last[3] == r'GET /odd\x22name\x5C\x01\x1B[31m.txt HTTP/1.1', last[3]
assert last[7] == r'say \x22hi\x22', last[7]
coded = [p for p in parsed if p[3] == "GET /app.js HTTP/1.1"]
assert int(coded[0][5]) < 289782 // 2, "body bytes are the coded ones"
print("access log: %d lines, all parsed; the odd target escaped" % len(parsed))
PY

# SIGHUP after logrotate moved the file: the next lines go to a new one.
mv "$WORK/access.log" "$WORK/access.log.1"
kill -HUP "$SERVER_PID"
sleep 0.3
curl -s -o /dev/null "$BASE/hello?after-rotation"
sleep 0.5
grep -q 'GET /hello?after-rotation HTTP/1.1' "$WORK/access.log" 2> /dev/null ||
    fail "no new access log after SIGHUP"
grep -q 'after-rotation' "$WORK/access.log.1" && fail "a line went to the rotated file"

[ "$failures" -eq 0 ] || exit 1
echo "observe peer test: ok"
