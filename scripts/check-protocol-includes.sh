#!/usr/bin/env bash
# Keeps the protocol folders socket-free: every unit under library/src/http/,
# library/src/http2/, library/src/proxy/ and library/src/websocket/ may include the standard
# library, zlib, nghttp2, kestrune's public headers other than the server's own, and headers
# of its own folder, nothing else from library/src/ and no socket, descriptor or connection
# header. Checks whichever of the folders exist (or the
# folders given as arguments); prints each offending line and exits non-zero when there is one.
# Before the real folders it checks itself on a planted folder, so a broken pattern cannot
# pass everything.
#   scripts/check-protocol-includes.sh [FOLDER...]
set -euo pipefail
cd "$(dirname "$0")/.."

# System headers that mean sockets, descriptors or an event loop.
forbidden_system='^(sys/socket\.h|sys/epoll\.h|sys/sendfile\.h|sys/uio\.h|sys/un\.h|sys/select\.h|sys/ioctl\.h|sys/eventfd\.h|sys/stat\.h|netinet/.*|arpa/.*|netdb\.h|unistd\.h|fcntl\.h|poll\.h|openssl/.*)$'
# Public headers that belong to the server side.
forbidden_public='^kestrune/(Server|ServerImpl|RaiiFd)\.h$'

# check_folder FOLDER: prints "file:line: include" for each forbidden include; the count of
# offending lines is its exit status (capped at 1).
check_folder() {
    local folder=$1 name status=0
    name=$(basename "$folder")
    while IFS= read -r match; do
        local file=${match%%:*} rest=${match#*:}
        local line=${rest%%:*} text=${rest#*:}
        local target bad=""
        if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
            target=${BASH_REMATCH[1]}
            [[ $target =~ $forbidden_system ]] && bad="socket or descriptor header"
        elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
            target=${BASH_REMATCH[1]}
            if [[ $target == kestrune/* ]]; then
                [[ $target =~ $forbidden_public ]] && bad="server header"
            elif [[ $target != "$name"/* ]]; then
                bad="header from outside $name/"
            fi
            [[ $target =~ (Connection|Transport|ServerImpl) ]] && bad="connection or transport header"
        fi
        if [ -n "$bad" ]; then
            echo "$file:$line: $bad: $text"
            status=1
        fi
    done < <(grep -n -H -E '^[[:space:]]*#[[:space:]]*include' "$folder"/*.h "$folder"/*.cpp 2> /dev/null || true)
    return $status
}

planted=$(mktemp -d)
trap 'rm -rf "$planted"' EXIT
mkdir -p "$planted/websocket"
printf '#include <vector>\n#include "websocket/Own.h"\n#include "kestrune/Logger.h"\n' > "$planted/websocket/Good.cpp"
printf '#include <sys/socket.h>\n#include "Connection.h"\n#include "kestrune/Server.h"\n#include "md5.h"\n' > "$planted/websocket/Bad.h"
planted_report=$(check_folder "$planted/websocket" || true)
if [ "$(grep -c . <<< "$planted_report")" -ne 4 ] || grep -q Good.cpp <<< "$planted_report"; then
    echo "check-protocol-includes: the check itself is broken; on the planted folder it said:" >&2
    echo "$planted_report" >&2
    exit 2
fi

folders=("$@")
if [ ${#folders[@]} -eq 0 ]; then
    for folder in library/src/http library/src/http2 library/src/proxy library/src/websocket; do
        [ -d "$folder" ] && folders+=("$folder")
    done
fi
failed=0
for folder in ${folders[@]+"${folders[@]}"}; do
    check_folder "$folder" || failed=1
done
if [ "$failed" -ne 0 ]; then
    echo "check-protocol-includes: the protocol folders must stay socket-free (see above)" >&2
    exit 1
fi
echo "check-protocol-includes: ${folders[*]:-no protocol folder}: socket-free"
