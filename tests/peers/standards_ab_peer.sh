#!/usr/bin/env bash
# ApacheBench (apache2-utils) against a standards-mode server: 10,000 HTTP/1.0 requests
# without keep-alive, each on a connection of its own, none of them failed.
source "$(dirname "$0")/common.sh"
skip_unless ab

start_server "$PEER_SERVER" --standards --quiet
timeout 120 ab -q -n 10000 -c 8 -s 20 "http://127.0.0.1:$PORT/hello" > "$WORK/ab.txt" 2>&1 || {
    echo "FAIL: ab exited with an error"
    cat "$WORK/ab.txt"
    exit 1
}
complete=$(awk '/^Complete requests:/ {print $3}' "$WORK/ab.txt")
failed=$(awk '/^Failed requests:/ {print $3}' "$WORK/ab.txt")
non2xx=$(awk '/^Non-2xx responses:/ {print $3}' "$WORK/ab.txt")
if [ "$complete" != 10000 ] || [ "$failed" != 0 ] || [ -n "$non2xx" ]; then
    echo "FAIL: complete=$complete failed=$failed non-2xx=${non2xx:-0}"
    cat "$WORK/ab.txt"
    exit 1
fi
grep '^Requests per second' "$WORK/ab.txt"
echo "PASS"
