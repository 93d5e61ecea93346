# Static files fetched by curl, an independent HTTP client: whole files, single and multiple
# byte ranges (If-Range included), HEAD, content types, and refusals, checked against slices
# cut by dd/head/tail.
source "$PEERS_DIR/common.sh"
skip_unless curl

ROOT="$WORK/root"
mkdir -p "$ROOT/sub"
# 1000 printable bytes with a known pattern, and a file spanning many read blocks.
awk 'BEGIN { for (i = 0; i < 1000; i++) printf "%c", 33 + (i * 7 + int(i / 90)) % 90 }' \
    > "$ROOT/data.bin"
awk 'BEGIN { for (i = 0; i < 300000; i++) printf "%c", 48 + (i * 13 + int(i / 75)) % 75 }' \
    > "$ROOT/large.txt"
printf '<p>home</p>\n' > "$ROOT/index.html"
printf 'not really audio\n' > "$ROOT/track.mp3"
printf 'nested\n' > "$ROOT/sub/page.txt"
printf 'SECRET\n' > "$WORK/secret.txt"
: > "$ROOT/empty.txt"
# Modified long ago, so that its Last-Modified date may vouch for its bytes in If-Range.
touch -d '2001-09-09 01:46:40 UTC' "$ROOT/data.bin"

start_server "$PEER_SERVER" --static "$ROOT" --max-seconds 120
BASE="http://127.0.0.1:$PORT"
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# slice FILE FIRST LAST: the bytes FIRST..LAST (inclusive) of FILE.
slice() {
    dd if="$1" bs=1 skip="$2" count=$(($3 - $2 + 1)) status=none
}

# fetch NAME URL [curl options...]: body to $WORK/NAME.body, headers to $WORK/NAME.head.
fetch() {
    local name=$1 url=$2
    shift 2
    curl -s --max-time 10 --path-as-is -D "$WORK/$name.head" -o "$WORK/$name.body" "$@" "$url" ||
        fail "$name: curl exited with $?"
    tr -d '\r' < "$WORK/$name.head" > "$WORK/$name.h"
}

expect_header() {
    grep -qxF "$2" "$WORK/$1.h" || { fail "$1: no header line '$2'"; cat "$WORK/$1.h"; }
}

expect_body() {
    cmp -s "$WORK/$1.body" "$2" || fail "$1: body differs from $2"
}

fetch whole "$BASE/data.bin"
expect_header whole "HTTP/1.1 200 OK"
expect_header whole "Content-Length: 1000"
expect_header whole "Accept-Ranges: bytes"
expect_header whole "Cache-Control: no-store"
expect_body whole "$ROOT/data.bin"

fetch first "$BASE/data.bin" -r 0-99
expect_header first "HTTP/1.1 206 Partial Content"
expect_header first "Content-Range: bytes 0-99/1000"
expect_header first "Content-Length: 100"
slice "$ROOT/data.bin" 0 99 > "$WORK/expect.first"
expect_body first "$WORK/expect.first"

fetch suffix "$BASE/data.bin" -r -100
expect_header suffix "Content-Range: bytes 900-999/1000"
tail -c 100 "$ROOT/data.bin" > "$WORK/expect.suffix"
expect_body suffix "$WORK/expect.suffix"

fetch open "$BASE/data.bin" -r 990-
expect_header open "Content-Range: bytes 990-999/1000"
tail -c 10 "$ROOT/data.bin" > "$WORK/expect.open"
expect_body open "$WORK/expect.open"

fetch beyond "$BASE/data.bin" -r 5000-
expect_header beyond "Content-Range: bytes 999-999/1000"
tail -c 1 "$ROOT/data.bin" > "$WORK/expect.beyond"
expect_body beyond "$WORK/expect.beyond"

fetch several "$BASE/data.bin" -r 0-1,5-6
expect_header several "Content-Range: bytes 0-1,5-6/1000"
expect_header several "Content-Length: 4"
{ slice "$ROOT/data.bin" 0 1; slice "$ROOT/data.bin" 5 6; } > "$WORK/expect.several"
expect_body several "$WORK/expect.several"

# Resuming a download: the range is served only while the file is the version whose
# Last-Modified the client names; for any other, the whole file.
curl -s --max-time 10 -I -o "$WORK/modified.raw" "$BASE/data.bin" ||
    fail "modified: curl exited with $?"
modified=$(tr -d '\r' < "$WORK/modified.raw" | sed -n 's/^Last-Modified: //p')
[ "$modified" = "Sun, 09 Sep 2001 01:46:40 GMT" ] || fail "modified: Last-Modified is '$modified'"
fetch resumed "$BASE/data.bin" -r 0-9 -H "If-Range: $modified"
expect_header resumed "HTTP/1.1 206 Partial Content"
slice "$ROOT/data.bin" 0 9 > "$WORK/expect.resumed"
expect_body resumed "$WORK/expect.resumed"
fetch otherversion "$BASE/data.bin" -r 0-9 -H "If-Range: Sun, 09 Sep 2001 01:46:41 GMT"
expect_header otherversion "HTTP/1.1 200 OK"
expect_body otherversion "$ROOT/data.bin"

# A range across several 16 KiB read blocks of a larger file.
fetch blocks "$BASE/large.txt" -r 16000-70000
expect_header blocks "Content-Range: bytes 16000-70000/300000"
expect_header blocks "Content-Type: text/plain"
head -c 70001 "$ROOT/large.txt" | tail -c 54001 > "$WORK/expect.blocks"
expect_body blocks "$WORK/expect.blocks"

fetch large "$BASE/large.txt"
expect_body large "$ROOT/large.txt"

# HEAD, then GET on the same connection: a body after the HEAD answer would garble the second.
curl -s --max-time 10 -I -r 0-99 -o "$WORK/head.raw" "$BASE/data.bin" \
    --next -s --max-time 10 -o "$WORK/after.body" -w '%{num_connects}\n' "$BASE/index.html" \
    > "$WORK/head.connects" || fail "head: curl exited with $?"
tr -d '\r' < "$WORK/head.raw" > "$WORK/head.h"
expect_header head "HTTP/1.1 206 Partial Content"
expect_header head "Content-Range: bytes 0-99/1000"
expect_header head "Content-Length: 100"
cmp -s "$WORK/after.body" "$ROOT/index.html" || fail "head: the next answer differs"
[ "$(tail -n 1 "$WORK/head.connects")" = "0" ] || fail "head: the connection was not kept"

fetch index "$BASE/"
expect_header index "Content-Type: text/html"
expect_body index "$ROOT/index.html"

fetch audio "$BASE/track.mp3"
expect_header audio "Content-Type: audio/mpeg"
grep -qi '^Cache-Control:' "$WORK/audio.h" && fail "audio: sent Cache-Control"

fetch nested "$BASE/sub/page.txt?q=1"
expect_body nested "$ROOT/sub/page.txt"

fetch empty "$BASE/empty.txt" -r 0-99
expect_header empty "HTTP/1.1 200 OK"
expect_header empty "Content-Length: 0"

fetch inverted "$BASE/data.bin" -r 500-100
expect_header inverted "HTTP/1.1 400 Bad Request"

fetch escape "$BASE/../secret.txt"
expect_header escape "HTTP/1.1 404 Not Found"
grep -q SECRET "$WORK/escape.body" && fail "escape: served a file outside the root"

fetch directory "$BASE/sub"
expect_header directory "HTTP/1.1 404 Not Found"

# Several files over one kept-alive connection, in order.
curl -s --max-time 10 -o "$WORK/ka1" "$BASE/data.bin" -o "$WORK/ka2" "$BASE/index.html" \
    -w '%{num_connects}\n' > "$WORK/connects" || fail "keep-alive: curl failed"
cmp -s "$WORK/ka1" "$ROOT/data.bin" || fail "keep-alive: first body differs"
cmp -s "$WORK/ka2" "$ROOT/index.html" || fail "keep-alive: second body differs"
[ "$(tail -n 1 "$WORK/connects")" = "0" ] || fail "keep-alive: a second connection was opened"

if [ "$failures" -ne 0 ]; then
    echo "--- server log"
    cat "$WORK/server.log"
    exit 1
fi
echo "all static file checks passed"
