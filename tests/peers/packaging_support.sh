# Shared by the packaging tests (packaging_peer.sh, debian_packages_peer.sh), sourced after
# common.sh: the build under test's compiler and flags, and consume(), which builds and runs
# tests/packaging against an installed kestrune the ways an application would.
src=$KESTRUNE_SOURCE_DIR
bin=$KESTRUNE_BINARY_DIR
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

cache() {
    sed -n "s/^$1:[A-Z]*=//p" "$bin/CMakeCache.txt"
}
is_on() {
    case "${1^^}" in
        ON | 1 | YES | TRUE | Y) return 0 ;;
        *) return 1 ;;
    esac
}

cxx=$(cache CMAKE_CXX_COMPILER)
libdir_name=$(cache CMAKE_INSTALL_LIBDIR)
shared=$(cache BUILD_SHARED_LIBS)
sanitize=$(cache KESTRUNE_SANITIZE)
tsan=$(cache KESTRUNE_TSAN)
# A sanitized library needs the sanitizer runtime in whatever links it.
flags=""
if is_on "$sanitize"; then
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
elif is_on "$tsan"; then
    flags="-fsanitize=thread"
fi

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Runs a command with its output in a log, shown only when it fails.
quietly() {
    local log=$1
    shift
    if ! "$@" > "$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

# The README's first C++ block is its example application.
example="$WORK/readme_example.cpp"
awk '/^```cpp$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' \
    "$src/README.md" > "$example"
[ -s "$example" ] || fail "README.md has no C++ example"

# Every installed header compiles by itself, without warnings.
check_headers() {
    local include=$1/include
    echo "--- every public header compiles on its own"
    # shellcheck disable=SC2016 # expanded by the inner shell
    printf '%s\n' "$include"/kestrune/*.h | xargs -P "$jobs" -n 1 sh -c '
        printf "#include <kestrune/%s>\n" "$(basename "$2")" |
            "$0" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I "$1" -x c++ - ||
            { echo "FAILED: $(basename "$2") does not compile by itself" >&2; exit 1; }' \
        "$cxx" "$include" || fail "a public header does not compile by itself"
}

# consume PREFIX LABEL SHARED: builds and runs the consumer against an installed prefix.
consume() {
    local prefix=$1 label=$2 is_shared=$3
    local libdir="$prefix/$libdir_name"
    echo "--- $label: installed files"
    local file
    for file in include/kestrune/kestrune.h include/kestrune/Server.h \
        "$libdir_name/cmake/kestrune/kestruneConfig.cmake" \
        "$libdir_name/cmake/kestrune/kestruneConfigVersion.cmake" \
        "$libdir_name/cmake/kestrune/kestruneTargets.cmake" \
        "$libdir_name/pkgconfig/kestrune.pc"; do
        [ -f "$prefix/$file" ] || fail "$label: $file was not installed"
    done
    if is_on "$is_shared"; then
        ls "$libdir"/libkestrune.so.* > /dev/null 2>&1 || fail "$label: no libkestrune.so.*"
    else
        [ -f "$libdir/libkestrune.a" ] || fail "$label: no libkestrune.a"
    fi

    echo "--- $label: find_package(kestrune)"
    local build="$WORK/$label-cmake"
    quietly "$WORK/$label-configure.log" cmake -S "$src/tests/packaging" -B "$build" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
        -DREADME_EXAMPLE="$example"
    local found
    found=$(sed -n 's/^kestrune_DIR:PATH=//p' "$build/CMakeCache.txt")
    [ "$(realpath "$found")" = "$(realpath "$libdir/cmake/kestrune")" ] ||
        fail "$label: find_package used $found instead of the installed package"
    quietly "$WORK/$label-build.log" cmake --build "$build" -j "$jobs"
    if is_on "$is_shared"; then
        ldd "$build/consumer" > "$WORK/$label-ldd.txt"
        grep -q "libkestrune\.so" "$WORK/$label-ldd.txt" ||
            fail "$label: the consumer is not linked with the shared library"
    fi
    timeout 60 "$build/consumer" || fail "$label: the find_package consumer failed"

    echo "--- $label: pkg-config --cflags --libs kestrune"
    local pc_flags
    pc_flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kestrune) ||
        fail "$label: pkg-config does not know kestrune"
    echo "pkg-config: $pc_flags"
    local pc_prefix
    pc_prefix=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=prefix kestrune)
    [ "$(realpath "$pc_prefix")" = "$(realpath "$prefix")" ] ||
        fail "$label: kestrune.pc names the prefix $pc_prefix instead of $prefix"
    # shellcheck disable=SC2086 # both are lists of options
    "$cxx" -std=c++17 -Wall -Wextra -Werror $flags -o "$WORK/$label-consumer-pc" \
        "$src/tests/packaging/consumer.cpp" $pc_flags ||
        fail "$label: the consumer does not build with the pkg-config flags"
    LD_LIBRARY_PATH="$libdir" timeout 60 "$WORK/$label-consumer-pc" ||
        fail "$label: the pkg-config consumer failed"
}

