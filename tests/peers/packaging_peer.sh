#!/usr/bin/env bash
# Installs the built project into a temporary prefix and uses it the ways an application
# would: every installed header compiles on its own, tests/packaging builds and runs against
# the install through find_package and through pkg-config, and the README's example compiles
# and links. For the optimised build it also checks the other library kind (shared or
# static) from the source tree, and tests/packaging with kestrune pulled in by
# add_subdirectory.
source "$PEERS_DIR/common.sh"
skip_unless pkg-config
source "$PEERS_DIR/packaging_support.sh"

echo "--- installing $bin into a temporary prefix"
quietly "$WORK/install.log" cmake --install "$bin" --prefix "$WORK/prefix"
check_headers "$WORK/prefix"
consume "$WORK/prefix" installed "$shared"

if [ -n "$flags" ]; then
    echo "sanitized build: the other library kind and add_subdirectory are checked by the" \
        "optimised build"
    echo "packaging: ok"
    exit 0
fi

# The library kind the build under test does not have, from the same sources.
if is_on "$shared"; then
    other=OFF other_label=static
else
    other=ON other_label=shared
fi
echo "--- building the library with BUILD_SHARED_LIBS=$other"
quietly "$WORK/other-configure.log" cmake -S "$src" -B "$WORK/other-build" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_SHARED_LIBS="$other" \
    -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_PROGRAMS=OFF -DKESTRUNE_BUILD_BENCH=OFF \
    -DKESTRUNE_BUILD_EXAMPLES=OFF
quietly "$WORK/other-build.log" cmake --build "$WORK/other-build" -j "$jobs"
quietly "$WORK/other-install.log" cmake --install "$WORK/other-build" \
    --prefix "$WORK/other-prefix"
consume "$WORK/other-prefix" "$other_label" "$other"

echo "--- add_subdirectory(kestrune)"
quietly "$WORK/subdir-configure.log" cmake -S "$src/tests/packaging" -B "$WORK/subdir" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" -DKESTRUNE_SOURCE="$src" \
    -DREADME_EXAMPLE="$example"
quietly "$WORK/subdir-build.log" cmake --build "$WORK/subdir" -j "$jobs"
timeout 60 "$WORK/subdir/consumer" || fail "the add_subdirectory consumer failed"
# A subproject installs nothing of its own unless asked to.
quietly "$WORK/subdir-install.log" cmake --install "$WORK/subdir" --prefix "$WORK/subdir-prefix"
[ ! -e "$WORK/subdir-prefix/include/kestrune" ] ||
    fail "kestrune as a subproject installed its headers"

echo "packaging: ok"
