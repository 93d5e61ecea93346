#!/bin/bash
# Builds probe_server.cpp against a kestrune build directory (one configured with
# -DKESTRUNE_BUILD_BENCH=ON and built), with the flags and libraries CMake chose for that
# build's bench server, so the probe server links exactly what that build links.
# Usage: bench/probes/build.sh BUILD_DIR  -> BUILD_DIR/probes/probe_server
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dir=$build/bench/CMakeFiles/kestrune_bench_server.dir
[ -f "$dir/link.txt" ] || { echo "no bench server in $build (configure with -DKESTRUNE_BUILD_BENCH=ON and build)" >&2; exit 1; }
includes=$(sed -n 's/^CXX_INCLUDES = //p' "$dir/flags.make")
libs=$(sed 's/.*-o kestrune_bench_server//' "$dir/link.txt")
mkdir -p "$build/probes"
cd "$build/bench"
# shellcheck disable=SC2086
c++ -O2 -std=c++17 -Wall -Wextra $includes "$here/probe_server.cpp" -o "$build/probes/probe_server" $libs -lpthread
echo "$build/probes/probe_server"
