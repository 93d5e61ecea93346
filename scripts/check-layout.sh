#!/usr/bin/env bash
# Checks the shape of the sources, before anything is built:
#   top-level      no file at the top of library/src: every unit lives in its layer's folder
#   transport      library/src/transport/ names no connection or server header (it talks to
#                  its host through an interface of its own)
#   set-state      a connection's _state is assigned in Connection::setState only
#   clock          no ::time( in library/src/connection/, http/, websocket/: deadlines read the
#                  server's clock, which tests replace
#   server-header  kestrune/Server.h forward-declares no type that no public header defines
#   format         clang-format --dry-run -Werror is clean over library/, programs/, examples/,
#                  tests/, fuzz/ and bench/
# (The socket-free include list of the protocol folders is scripts/check-protocol-includes.sh.)
# Each check first runs on a planted tree with one fault and one clean file, so a broken check
# cannot pass everything. A check named in KESTRUNE_PENDING_CHECKS (space-separated) reports
# what it finds without failing: for a rule the tree does not meet yet.
#   scripts/check-layout.sh [--quiet]
set -euo pipefail
cd "$(dirname "$0")/.."

# The rules the tree does not meet yet; they report, they do not fail. (None today.)
pending_default=""
pending=" ${KESTRUNE_PENDING_CHECKS-$pending_default} "

planted=$(mktemp -d)
trap 'rm -rf "$planted"' EXIT

# Each check_NAME ROOT prints one line per finding under ROOT (a tree shaped like the
# repository) and returns non-zero when there is one.

check_top_level() {
    local root=$1 found
    found=$(find "$root/library/src" -maxdepth 1 -type f | sort)
    [ -z "$found" ] && return 0
    sed 's/$/: a file at the top of library\/src (put it in the folder of its layer)/' <<< "$found"
    return 1
}

check_transport() {
    local root=$1 found
    found=$(grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"((connection|server)/[^"]*|kestrune/Server(Impl)?\.h)"' \
        "$root"/library/src/transport/*.h "$root"/library/src/transport/*.cpp 2> /dev/null || true)
    [ -z "$found" ] && return 0
    sed 's/$/  <- transport names a connection or server header/' <<< "$found"
    return 1
}

check_set_state() {
    local root=$1 found
    # Assignments (not comparisons) to _state outside the body of Connection::setState; the
    # member's declaration in the header may give it its first value.
    found=$(awk '
        /Connection::setState\(/ { inside = 1 }
        inside && /^}/ { inside = 0; next }
        !inside && /(^|[^A-Za-z0-9_.>])_state[[:space:]]*=[^=]/ &&
            !/^[[:space:]]*State[[:space:]]+_state/ {
            print FILENAME ":" FNR ": " $0 "  <- _state assigned outside setState"
        }' "$root"/library/src/connection/*.h "$root"/library/src/connection/*.cpp 2> /dev/null)
    [ -z "$found" ] && return 0
    echo "$found"
    return 1
}

check_clock() {
    local root=$1 found="" folder
    for folder in connection http websocket; do
        [ -d "$root/library/src/$folder" ] || continue
        found+=$(grep -rn -H '::time(' "$root/library/src/$folder" 2> /dev/null || true)
    done
    [ -z "$found" ] && return 0
    sed 's/$/  <- reads the system clock instead of the server'"'"'s/' <<< "$found"
    return 1
}

check_server_header() {
    local root=$1 status=0 name
    while read -r name; do
        [ -n "$name" ] || continue
        if ! grep -q -E "^[[:space:]]*(class|struct)[[:space:]]+$name\b[^;]*(\{|:|$)" \
            "$root"/library/include/kestrune/*.h; then
            echo "$root/library/include/kestrune/Server.h: forward-declares $name, which no public header defines"
            status=1
        fi
    done < <(sed -n -E 's/^(class|struct)[[:space:]]+([A-Za-z_][A-Za-z0-9_]*);.*/\2/p' \
        "$root/library/include/kestrune/Server.h")
    return $status
}

# The folders check_format covers (the planted run narrows them to its own test file).
format_folders=(library programs examples tests fuzz bench)
check_format() {
    local root=$1 files
    files=$(cd "$root" && find "${format_folders[@]}" -type f \
        \( -name '*.cpp' -o -name '*.h' \) -not -path '*/node_modules/*' 2> /dev/null | sort)
    [ -z "$files" ] && return 0
    local output
    if output=$(cd "$root" && clang-format --style=file --dry-run -Werror $files 2>&1); then
        return 0
    fi
    grep -E '^[^ ]+:[0-9]+:[0-9]+: error' <<< "$output" | cut -d: -f1 | sort -u |
        sed 's/$/: not clang-format clean (clang-format -i it)/'
    return 1
}

# The planted tree: for each check one file that breaks its rule (named Bad*) and one that
# keeps it (named Good*).
plant() {
    local root=$planted
    mkdir -p "$root"/library/src/{transport,connection,http,websocket,core} \
        "$root"/library/include/kestrune "$root"/tests
    cp .clang-format "$root/.clang-format"
    printf 'int bad;\n' > "$root/library/src/BadTopLevel.cpp"
    printf '#include "transport/Socket.h"\n#include "kestrune/Logger.h"\n' \
        > "$root/library/src/transport/GoodTransport.cpp"
    printf '#include "connection/Connection.h"\n' > "$root/library/src/transport/BadTransport.cpp"
    printf 'void Connection::setState(State next) {\n    _state = next;\n}\n\nbool Connection::open() const {\n    return _state == State::READING_HEADERS;\n}\n' \
        > "$root/library/src/connection/GoodState.cpp"
    printf 'void Connection::closeInternal() {\n    _state = State::CLOSED;\n}\n' \
        > "$root/library/src/connection/BadState.cpp"
    printf 'class Connection {\n    State _state = State::INVALID;\n};\n' \
        > "$root/library/src/connection/GoodState.h"
    printf 'time_t now(Clock& clock) {\n    return clock.now();\n}\n' > "$root/library/src/http/GoodClock.cpp"
    printf 'time_t now() {\n    return ::time(nullptr);\n}\n' > "$root/library/src/websocket/BadClock.cpp"
    printf 'class Logger {\n};\n' > "$root/library/include/kestrune/Logger.h"
    printf 'class Logger;\nclass ConnectionTable;\n\nclass Server {\n};\n' \
        > "$root/library/include/kestrune/Server.h"
    printf 'int good() {\n    return 1;\n}\n' > "$root/tests/GoodFormat.cpp"
    printf 'int  bad( ) { return 1; }\n' > "$root/tests/BadFormat.cpp"
}

quiet=false
[ "${1:-}" = "--quiet" ] && quiet=true
plant
checks=(top-level transport set-state clock server-header format)
failed=0
for check in "${checks[@]}"; do
    function=check_${check//-/_}
    # On the planted tree: every finding names a Bad file, and there is one.
    planted_report=$(format_folders=(tests) && $function "$planted" || true)
    if [ -z "$planted_report" ] || grep -q Good <<< "$planted_report" ||
        ! grep -q -E 'Bad|ConnectionTable' <<< "$planted_report"; then
        echo "check-layout: the $check check itself is broken; on the planted tree it said:" >&2
        echo "${planted_report:-(nothing)}" >&2
        exit 2
    fi
    if report=$($function "$PWD"); then
        $quiet || echo "check-layout: $check: clean"
    elif [[ $pending == *" $check "* ]]; then
        echo "check-layout: $check: not enforced yet; it finds:"
        sed 's/^/    /' <<< "$report"
    else
        echo "check-layout: $check: FAILED"
        sed 's/^/    /' <<< "$report"
        failed=1
    fi
done
exit $failed
