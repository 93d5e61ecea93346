# Debian packages kestrune needs, and the code that makes sure they are there. Sourced by
# test.sh and run-varnel.sh (not run on its own): call kestrune_require_packages with one of
# the lists below.
#
# As root, whatever is missing is installed with apt-get (the package lists are refreshed only
# when something is missing). Any other user is told what is missing and how to install it.

# Enough to build the library and varnel. libjs-jquery supplies the script the statistics
# page uses, which the build embeds into the library; libhiredis-dev gives varnel its Redis
# backplane (without it varnel is built without --redis); libssl-dev gives the library TLS
# (without it TLS is left out); libbrotli-dev gives br response compression (without it
# only gzip); libnghttp2-dev gives HTTP/2 (without it HTTP/2 is left out).
KESTRUNE_BUILD_PACKAGES=(build-essential cmake pkg-config zlib1g-dev libjs-jquery libhiredis-dev
    libssl-dev libbrotli-dev libnghttp2-dev)

# The oldest Debian revision of these packages that is good enough: libnghttp2 1.52.0-1+deb12u3
# carries the fixes for the Rapid Reset (CVE-2023-44487) and CONTINUATION (CVE-2024-28182)
# floods, and CVE-2026-27135.
declare -A KESTRUNE_MINIMUM_VERSIONS=([libnghttp2-dev]=1.52.0-1+deb12u3)

# Everything the tests, their independent peers, the fuzzers, the benchmarks, the API
# reference (doxygen) and the package checks (lintian) use.
KESTRUNE_TEST_PACKAGES=(
    "${KESTRUNE_BUILD_PACKAGES[@]}"
    libgtest-dev libgmock-dev
    # the JSON API example reads JSON with it (without it the example is left out)
    nlohmann-json3-dev
    curl openssl chromium python3 python3-websockets python3-h2 nodejs npm nghttp2-client
    clang libclang-rt-14-dev
    libbenchmark-dev libboost-dev libwebsocketpp-dev libwebsockets-dev wrk nginx-light
    libnginx-mod-stream haproxy
    apache2-utils redis-server prometheus
    # the Autobahn|Testsuite's Python 3 port (scripts/autobahn.sh)
    python3-twisted python3-txaio python3-six python3-zope.interface python3-jinja2
    doxygen lintian
)

# Prints the given packages that are not installed, one per line. A package counts as
# installed when dpkg has it, or when an installed package provides it (the Node.js
# packages of some distributions bring npm along and conflict with the separate package).
kestrune_missing_packages() {
    local have
    have=$(dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Provides}\n' 2> /dev/null |
        awk -F'\t' 'substr($1, 2, 1) == "i" && substr($1, 3, 1) == " " {
            print $2
            n = split($3, provided, ",")
            for (i = 1; i <= n; i++) {
                name = provided[i]
                sub(/\(.*\)/, "", name)
                gsub(/[ \t]/, "", name)
                if (name != "") print name
            }
        }')
    local package
    for package in "$@"; do
        if ! grep -qxF -- "$package" <<< "$have"; then
            printf '%s\n' "$package"
        elif [ -n "${KESTRUNE_MINIMUM_VERSIONS[$package]:-}" ] && ! kestrune_recent_enough "$package"; then
            # Installed, but a revision without the fixes: apt-get upgrades it.
            printf '%s\n' "$package"
        fi
    done
}

# Whether the installed revision of a package is at least its KESTRUNE_MINIMUM_VERSIONS entry.
kestrune_recent_enough() {
    local installed
    installed=$(dpkg-query -W -f='${Version}' "$1" 2> /dev/null) || return 1
    dpkg --compare-versions "$installed" ge "${KESTRUNE_MINIMUM_VERSIONS[$1]}"
}

kestrune_apt_get() {
    # Waits for a dpkg lock held by another apt run (a fresh machine may be updating itself)
    # instead of failing at once; retries, since a mirror can drop a connection.
    local attempt
    for attempt in 1 2 3; do
        if DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q "$@" \
            < /dev/null; then
            return 0
        fi
        echo "apt-get $* failed (attempt $attempt of 3)" >&2
        sleep $((attempt * 5))
    done
    return 1
}

# Makes sure every given package is installed, or exits with a message saying what to do.
kestrune_require_packages() {
    if ! command -v dpkg-query > /dev/null 2>&1; then
        echo "note: this is not a Debian system; assuming these are installed: $*" >&2
        return 0
    fi
    local missing
    mapfile -t missing < <(kestrune_missing_packages "$@")
    if [ ${#missing[@]} -eq 0 ]; then
        echo "dependencies: all $# packages are installed"
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        cat >&2 << EOF
error: these Debian packages are missing: ${missing[*]}
Install them as root (or with sudo), then run this command again:
    sudo apt-get update
    sudo apt-get install -y --no-install-recommends ${missing[*]}
EOF
        exit 1
    fi
    echo "dependencies: installing ${missing[*]}"
    if ! kestrune_apt_get update || ! kestrune_apt_get install -y --no-install-recommends \
        "${missing[@]}"; then
        echo "error: apt-get could not install: ${missing[*]}" >&2
        exit 1
    fi
    mapfile -t missing < <(kestrune_missing_packages "$@")
    if [ ${#missing[@]} -ne 0 ]; then
        echo "error: still missing after apt-get install: ${missing[*]}" >&2
        exit 1
    fi
}

# Installs the node modules the peer tests use (node's ws) into tests/peers/node_modules,
# from the lock file when there is one. Skipped when they are already newer than the lock.
kestrune_install_peer_modules() {
    local dir=tests/peers
    [ -f "$dir/package.json" ] || return 0
    local installed="$dir/node_modules/.package-lock.json"
    if [ -f "$dir/package-lock.json" ]; then
        if [ -f "$installed" ] && [ "$installed" -nt "$dir/package-lock.json" ] &&
            [ "$installed" -nt "$dir/package.json" ]; then
            echo "node modules: up to date"
            return 0
        fi
        npm ci --prefix "$dir" --no-audit --no-fund < /dev/null
    else
        npm install --prefix "$dir" --no-audit --no-fund < /dev/null
    fi
}
