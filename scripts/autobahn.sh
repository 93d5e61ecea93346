#!/usr/bin/env bash
# Runs the Autobahn|Testsuite fuzzing client against examples' kestrune-echo and fails when a
# case ends FAILED, UNIMPLEMENTED or without a result (OK, NON-STRICT and INFORMATIONAL pass).
#   scripts/autobahn.sh BUILD_DIR ci        groups 1-10 in standards mode, then a deflate
#                                           subset of 12-13, then groups 1-7, 9.1 and 10 over
#                                           HTTP/2 (the runs of scripts/test.sh)
#   scripts/autobahn.sh BUILD_DIR http2     over HTTP/2 in full: groups 1-10 and the deflate
#                                           subset (about two minutes)
#   scripts/autobahn.sh BUILD_DIR full      groups 12-13 whole, standards mode with deflate
#                                           (about 12 minutes; bench/autobahn-full.sh)
#   scripts/autobahn.sh BUILD_DIR default   every group against default mode, with deflate;
#                                           reports only: the classic subset fails many cases
#                                           by design, but the server must neither crash nor
#                                           hang (checked: it still answers afterwards)
# The suite is looked for in KESTRUNE_AUTOBAHN (default: ../shared/autobahn beside the
# repository); without it, or without its Debian packages, the run is skipped with a message
# and exit status 77. Reports go to BUILD_DIR/autobahn/<run>/.
#
# The suite speaks HTTP/1.1 only: the HTTP/2 runs go through tests/peers/h2_websocket_bridge.js
# (node), which turns each of its connections into an extended CONNECT stream (RFC 8441) on
# one h2c connection to kestrune-echo --http2; without node they are skipped with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/autobahn.sh BUILD_DIR ci|full|default|http2}
mode=${2:-ci}
suite=${KESTRUNE_AUTOBAHN:-$(cd .. && pwd)/shared/autobahn}
echo_binary="$build/examples/kestrune-echo"

if [ ! -x "$suite/run.sh" ]; then
    echo "autobahn: SKIPPED: no Autobahn|Testsuite at $suite (set KESTRUNE_AUTOBAHN)"
    exit 77
fi
if ! /usr/bin/python3 -c 'import twisted, txaio, six, zope.interface, jinja2' 2> /dev/null; then
    echo "autobahn: SKIPPED: the suite needs python3-twisted python3-txaio python3-six" \
        "python3-zope.interface python3-jinja2"
    exit 77
fi
[ -x "$echo_binary" ] || { echo "autobahn: no $echo_binary (build the examples)" >&2; exit 1; }

# The deflate subset for CI, about 90 s here: every data set of 12 and every parameter set of
# 13, with messages of 16 bytes to 32 KiB (cases .1-.8) and fragmented into 256-byte frames
# (.11-.12, and 13's .13). The full run adds the messages of 64 and 128 KiB.
deflate_subset=""
for group in 1 2 3 4 5; do
    for size in 1 2 3 4 5 6 7 8 11 12; do
        deflate_subset+="12.$group.$size,"
    done
done
for group in 1 2 3 4 5 6 7; do
    for size in 1 2 3 4 5 6 7 8 11 12 13; do
        deflate_subset+="13.$group.$size,"
    done
done
deflate_subset=${deflate_subset%,}

pid=""
port=""
bridge=""
stop_echo() {
    if [ -n "$bridge" ]; then
        kill "$bridge" 2> /dev/null || true
        wait "$bridge" 2> /dev/null || true
        bridge=""
    fi
    if [ -n "$pid" ]; then
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
        pid=""
    fi
}
trap stop_echo EXIT

# start_echo OPTIONS...: kestrune-echo on a free port, waiting until it listens.
start_echo() {
    for attempt in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 20000))
        "$echo_binary" "$port" "$@" > "$out/echo-$port.log" 2>&1 &
        pid=$!
        for _ in $(seq 50); do
            grep -q "listening" "$out/echo-$port.log" 2> /dev/null && return 0
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.1
        done
        stop_echo
    done
    echo "autobahn: kestrune-echo did not start" >&2
    exit 1
}

# start_bridge: the HTTP/1.1-to-RFC 8441 bridge in front of kestrune-echo --http2; $port
# becomes the bridge's.
start_bridge() {
    rm -f "$out/bridge-port"
    node tests/peers/h2_websocket_bridge.js "$out/bridge-port" "$port" > "$out/bridge.log" 2>&1 &
    bridge=$!
    for _ in $(seq 50); do
        [ -s "$out/bridge-port" ] && break
        sleep 0.1
    done
    [ -s "$out/bridge-port" ] || { echo "autobahn: the bridge did not start" >&2; exit 1; }
    port=$(cat "$out/bridge-port")
}

failures=0
# run NAME CASES ECHO-OPTIONS...: one suite run; counts the cases that did not pass. With
# --http2 among the options the suite talks to the server through the bridge.
run() {
    local name=$1 cases=$2
    shift 2
    out="$build/autobahn/$name"
    rm -rf "$out"
    mkdir -p "$out"
    local over=""
    if [[ " $* " == *" --http2 "* ]]; then
        if ! command -v node > /dev/null; then
            echo "autobahn: $name: SKIPPED: the HTTP/2 bridge needs node"
            return
        fi
        over=" through the HTTP/2 bridge"
    fi
    start_echo "$@"
    [ -n "$over" ] && start_bridge
    local count
    count=$(tr ',' '\n' <<< "$cases" | grep -c .)
    echo "=== autobahn: $name (kestrune-echo $*$over; $count case patterns; the run's reports in $out)"
    "$suite/run.sh" kestrune "ws://127.0.0.1:$port/" "$out" "$cases" | tail -n +2
    if ! kill -0 "$pid" 2> /dev/null; then
        echo "autobahn: $name: kestrune-echo died during the run" >&2
        failures=$((failures + 1))
        pid=""
        return
    fi
    stop_echo
    [ "$mode" = default ] && return
    local bad
    bad=$(awk 'NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i }
               $1 == "all" { n = $column["UNIMPLEMENTED"] + $column["FAILED"];
                             if ("MISSING" in column) n += $column["MISSING"]; print n }' \
        "$out/summary.txt")
    if [ "${bad:-1}" -ne 0 ]; then
        echo "autobahn: $name: $bad cases FAILED, UNIMPLEMENTED or missing:"
        "$suite/summarize.py" --failed "$out" | head -40
        failures=$((failures + 1))
    fi
}

case $mode in
ci)
    run standards-1-10 '1.*,2.*,3.*,4.*,5.*,6.*,7.*,9.*,10.*' --standards
    run standards-deflate-subset "$deflate_subset" --standards --deflate
    run http2-standards-1-10 '1.*,2.*,3.*,4.*,5.*,6.*,7.*,9.1.*,10.*' --standards --http2
    ;;
http2)
    run http2-standards-1-10 '1.*,2.*,3.*,4.*,5.*,6.*,7.*,9.*,10.*' --standards --http2
    run http2-standards-deflate-subset "$deflate_subset" --standards --deflate --http2
    ;;
full)
    run standards-deflate-12-13 '12.*,13.*' --standards --deflate
    ;;
default)
    run default-all '*' --deflate
    ;;
*)
    echo "autobahn: unknown mode $mode (ci, full, default or http2)" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
