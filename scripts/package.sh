#!/usr/bin/env bash
# Builds the Debian packages of kestrune: libkestrune-dev (headers, shared and static
# library, CMake package, pkg-config file) and varnel (with its systemd unit).
#   bash scripts/package.sh [BUILD_DIRECTORY]     (default build/package)
# The .deb files are left in the build directory. Needs what the build needs, plus dpkg-dev
# (dpkg-shlibdeps computes the packages' dependencies; build-essential brings it).
# KESTRUNE_JOBS sets the number of parallel build jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

build=${1:-build/package}
jobs=${KESTRUNE_JOBS:-$(nproc)}
kestrune_require_packages "${KESTRUNE_BUILD_PACKAGES[@]}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DKESTRUNE_STATIC_AND_SHARED=ON -DKESTRUNE_BUILD_PROGRAMS=ON \
    -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_EXAMPLES=OFF -DKESTRUNE_BUILD_BENCH=OFF \
    -DKESTRUNE_BUILD_DOCS=OFF -DKESTRUNE_SANITIZE=OFF -DKESTRUNE_TSAN=OFF
cmake --build "$build" -j "$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
ls "$build"/*.deb
