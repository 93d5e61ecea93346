#!/usr/bin/env bash
# Builds varnel, the WebSocket room relay, and runs it on the given TCP port:
#   bash scripts/run-varnel.sh 8080
# As root on Debian, first installs whatever the build needs; any other user is told what to
# install. The build lives in build/varnel; varnel replaces this script's process, so it stops
# with Ctrl-C or a signal to this process id.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ] || [ "$1" -gt 65535 ]; then
    echo "usage: bash scripts/run-varnel.sh PORT   (PORT: 1 to 65535)" >&2
    exit 2
fi
port=$1
jobs=${KESTRUNE_JOBS:-$(nproc)}

kestrune_require_packages "${KESTRUNE_BUILD_PACKAGES[@]}"

dir=build/varnel
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_PROGRAMS=ON -DKESTRUNE_BUILD_BENCH=OFF -DKESTRUNE_SANITIZE=OFF
cmake --build "$dir" -j "$jobs" --target varnel

echo "starting varnel on port $port (Ctrl-C stops it)"
exec "$dir/programs/varnel/varnel" "$port"
