#!/bin/bash
# Runs the fault probes against one kestrune build, or against two (before and after) one
# probe at a time, each printing one line of figures. Loopback only, kernel-chosen ports,
# every process and file cleaned up; about five minutes a build (less with --only).
#
#   bench/probes/run.sh BUILD_DIR [--source DIR] [--only REGEX] [--full]
#   bench/probes/run.sh --before OLD_BUILD --before-source OLD_TREE \
#                       --after NEW_BUILD [--after-source NEW_TREE] [--only REGEX] [--full]
#
# A build directory is one configured with -DKESTRUNE_BUILD_BENCH=ON and
# -DKESTRUNE_BUILD_PROGRAMS=ON and built; probe_server is compiled into BUILD_DIR/probes/ the
# first time. The source tree (default: this checkout) is where the send-timeout probe reads
# the README. --full adds the memory probe at the audit's scale of standards mode's own
# budget (100 clients x 15 MiB: about 1.6 GB of server memory before the fix).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
only=.
full=0
builds=()
sources=()
labels=()
while [ $# -gt 0 ]; do
    case "$1" in
    --before) builds+=("$2"); labels+=(before); sources+=(""); shift 2 ;;
    --after) builds+=("$2"); labels+=(after); sources+=(""); shift 2 ;;
    --before-source) sources[0]=$2; shift 2 ;;
    --after-source) sources[1]=$2; shift 2 ;;
    --source) sources[0]=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --full) full=1; shift ;;
    -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
    *) builds+=("$1"); labels+=(build); sources+=(""); shift ;;
    esac
done
[ ${#builds[@]} -gt 0 ] || { sed -n '2,14p' "$0"; exit 2; }
for i in "${!builds[@]}"; do
    builds[i]=$(cd "${builds[i]}" && pwd)
    [ -n "${sources[i]:-}" ] || sources[i]=$(cd "$here/../.." && pwd)
    [ -x "${builds[i]}/probes/probe_server" ] || bash "$here/build.sh" "${builds[i]}" >/dev/null
done

probes=(
    "table|table"
    "exceptions|exceptions"
    "printf|printf"
    "fragments|fragments"
    "fragments-deflate|fragments --deflate"
    "bodies-chunked|bodies"
    "bodies-length|bodies --content-length"
    "inflate-room|inflate-room"
    "inflate-room-deflate|inflate-room --members-deflate"
    "inflate-echo|inflate-echo"
    "stream|stream"
    "stream-flush|stream --flush"
    "varnel-stall|varnel-stall"
    "varnel-payloads|varnel-payloads"
    "tls-idle|tls-idle"
    "tls-idle-request|tls-idle --request"
    "per-address|per-address --standards"
    "send-timeout|send-timeout --send 60 --limit 75 --source SOURCE"
)
[ "$full" = 1 ] && probes+=("fragments-full|fragments --clients 100 --budget -1")

for entry in "${probes[@]}"; do
    name=${entry%%|*}
    [[ $name =~ $only ]] || continue
    for i in "${!builds[@]}"; do
        args=${entry#*|}
        args=${args//SOURCE/${sources[i]}}
        echo "== $name (${labels[i]}: ${builds[i]})"
        # shellcheck disable=SC2086
        timeout 300 "$python" "$here/probes.py" "${builds[i]}" $args || echo "(probe failed: $?)"
    done
done
