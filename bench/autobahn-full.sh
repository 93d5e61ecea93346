#!/usr/bin/env bash
# The whole of Autobahn's permessage-deflate groups 12 and 13 against kestrune-echo in
# standards mode (about 12 minutes, most of it in the Python client), and, with --default,
# every group against default mode for its table. Builds build/release first unless
# --no-build. Reports: build/release/autobahn/<run>/ (index.html, summary.txt).
#   bench/autobahn-full.sh [--default] [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
default=0
build=1
for argument in "$@"; do
    case $argument in
    --default) default=1 ;;
    --no-build) build=0 ;;
    *) echo "usage: bench/autobahn-full.sh [--default] [--no-build]" >&2; exit 2 ;;
    esac
done
if [ "$build" = 1 ]; then
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_PROGRAMS=ON > /dev/null
    cmake --build build/release -j "$(nproc)" --target kestrune-echo > /dev/null
fi
status=0
bash scripts/autobahn.sh build/release full || status=$?
if [ "$default" = 1 ]; then
    bash scripts/autobahn.sh build/release default || status=$?
fi
exit "$status"
