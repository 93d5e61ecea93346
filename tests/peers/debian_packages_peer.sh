#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh), checks what they hold (dpkg-deb, and
# lintian where it is installed: any error fails), unpacks them into a scratch root with
# dpkg -x and uses that install as an application would: every header compiles on its own,
# tests/packaging builds and runs through find_package (shared and static library) and
# pkg-config, and the packaged varnel relays a message. Run for the optimised build only: the
# packages are built from the sources with their own flags.
source "$PEERS_DIR/common.sh"
skip_unless dpkg-deb
skip_unless cpack
skip_unless pkg-config
source "$PEERS_DIR/packaging_support.sh"
if [ -n "$flags" ]; then
    echo "skipping: sanitized build (the optimised build checks the packages)"
    exit 77
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$bin/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(gcc -print-multiarch)

echo "--- building the packages"
quietly "$WORK/package.log" env KESTRUNE_JOBS="$jobs" bash "$src/scripts/package.sh" \
    "$WORK/build"
runtime="$WORK/build/libkestrune1_${version}_$arch.deb"
dev="$WORK/build/libkestrune-dev_${version}_$arch.deb"
varnel="$WORK/build/varnel_${version}_$arch.deb"
for deb in "$runtime" "$dev" "$varnel"; do
    [ -f "$deb" ] || fail "no $(basename "$deb") (built: $(ls "$WORK/build"/*.deb))"
done

# holds DEB PATH...: each path is in the package.
holds() {
    local deb=$1
    shift
    dpkg-deb -c "$deb" | awk '{ print $6 }' > "$WORK/contents.txt"
    local path
    for path in "$@"; do
        grep -qxF "./$path" "$WORK/contents.txt" || fail "$(basename "$deb") lacks /$path"
    done
}
echo "--- contents"
lib="usr/lib/$multiarch"
holds "$runtime" "$lib/libkestrune.so.$version" usr/share/doc/libkestrune1/copyright
holds "$dev" usr/include/kestrune/kestrune.h usr/include/kestrune/Server.h \
    "$lib/libkestrune.a" "$lib/libkestrune.so" "$lib/pkgconfig/kestrune.pc" \
    "$lib/cmake/kestrune/kestruneConfig.cmake" "$lib/cmake/kestrune/kestruneTargets.cmake" \
    usr/share/doc/libkestrune-dev/copyright usr/share/doc/libkestrune-dev/changelog.gz
holds "$varnel" usr/bin/varnel usr/lib/systemd/system/varnel.service \
    usr/share/man/man1/varnel.1.gz usr/share/doc/varnel/copyright
# The headers and the link name belong to the development package only.
if dpkg-deb -c "$runtime" | grep -q -e '/include/' -e 'libkestrune\.so$'; then
    fail "libkestrune1 holds development files"
fi
depends=$(dpkg-deb -f "$dev" Depends)
grep -qF "libkestrune1 (= $version)" <<< "$depends" ||
    fail "libkestrune-dev does not depend on its library: $depends"
grep -q 'libc6' <<< "$(dpkg-deb -f "$varnel" Depends)" ||
    fail "varnel's dependencies were not computed"
if grep -q libkestrune <<< "$(dpkg-deb -f "$varnel" Depends)"; then
    fail "varnel depends on the library package although it links it statically"
fi
cmp -s <(gzip -dc < <(dpkg-deb --fsys-tarfile "$dev" |
    tar -xO ./usr/share/doc/libkestrune-dev/changelog.gz)) "$src/packaging/changelog" ||
    fail "the packaged changelog differs from packaging/changelog"
dpkg-deb --fsys-tarfile "$dev" | tar -xO ./usr/share/doc/libkestrune-dev/copyright |
    cmp -s - "$src/LICENSE" || fail "the copyright file is not the LICENSE"

if command -v lintian > /dev/null 2>&1; then
    echo "--- lintian"
    lintian --allow-root "$runtime" "$dev" "$varnel" > "$WORK/lintian.txt" 2>&1 || true
    cat "$WORK/lintian.txt"
    if grep -q '^E: ' "$WORK/lintian.txt"; then
        fail "lintian reports errors"
    fi
else
    echo "lintian is not installed: the packages are not linted"
fi

echo "--- unpacking into a scratch root"
root="$WORK/root"
for deb in "$runtime" "$dev" "$varnel"; do
    dpkg -x "$deb" "$root"
done
libdir_name="lib/$multiarch"
check_headers "$root/usr"
consume "$root/usr" deb ON

echo "--- the static library through find_package (kestrune::kestrune_static)"
quietly "$WORK/static-configure.log" cmake -S "$src/tests/packaging" -B "$WORK/static" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_COMPILER="$cxx" \
    -DKESTRUNE_TARGET=kestrune::kestrune_static
quietly "$WORK/static-build.log" cmake --build "$WORK/static" -j "$jobs"
if ldd "$WORK/static/consumer" | grep -q libkestrune; then
    fail "the static consumer loads the shared library"
fi
timeout 60 "$WORK/static/consumer" || fail "the static consumer failed"

echo "--- the packaged varnel and its unit"
grep -qx 'ExecStart=/usr/bin/varnel $VARNEL_PORT $VARNEL_OPTIONS' \
    "$root/usr/lib/systemd/system/varnel.service" || fail "the unit does not start /usr/bin/varnel"
if command -v systemd-analyze > /dev/null 2>&1; then
    # The unit as systemd reads it, pointed at the unpacked binary: any complaint fails.
    mkdir -p "$WORK/unit"
    sed "s|/usr/bin/varnel|$root/usr/bin/varnel|" "$root/usr/lib/systemd/system/varnel.service" \
        > "$WORK/unit/varnel.service"
    systemd-analyze verify --man=no "$WORK/unit/varnel.service" > "$WORK/verify.txt" 2>&1 || true
    if [ -s "$WORK/verify.txt" ]; then
        cat "$WORK/verify.txt" >&2
        fail "systemd-analyze verify finds fault with the unit"
    fi
fi
PYTHON=/usr/bin/python3
if "$PYTHON" -c 'import websockets' 2> /dev/null; then
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        "$root/usr/bin/varnel" "$port" < /dev/null > "$WORK/varnel.log" 2>&1 &
        SERVER_PID=$!
        wait_port "$port" "$SERVER_PID" && break
        kill "$SERVER_PID" 2> /dev/null || true
        wait "$SERVER_PID" 2> /dev/null || true
        SERVER_PID=""
    done
    [ -n "$SERVER_PID" ] || fail "the packaged varnel did not start"
    timeout 30 "$PYTHON" - "$port" << 'PY' || fail "the packaged varnel did not relay"
import asyncio, sys
import websockets

async def main():
    url = f"ws://127.0.0.1:{sys.argv[1]}/?packaged"
    async with websockets.connect(url, open_timeout=10, close_timeout=2) as ws:
        await ws.send("from the package")
        assert await asyncio.wait_for(ws.recv(), 10) == "from the package"

asyncio.run(main())
PY
else
    echo "python3-websockets is not installed: the packaged varnel is not run"
fi

echo "debian packages: ok"
