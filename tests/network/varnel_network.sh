#!/usr/bin/env bash
# varnel on a network of hosts built on this machine: one network namespace per host (three
# varnel hosts, a Redis primary, its replica, three Sentinels, a clients host), each joined to
# one virtual switch (vde_switch) through a wirefilter that delays every packet, and nftables
# rules in a host for partitions (this kernel has no netem). All traffic stays inside those
# namespaces; everything is removed on exit, and the whole run is bounded in time.
#
#   tests/network/varnel_network.sh [--modes "streams pubsub"] [--scenarios "..."]
#                                   [--quick | --long]
#
# Scenarios (each checks every client's received sequence against what was sent):
#   steady     3 hosts x 100 clients in 10 rooms: one order per room, nothing lost, latency
#   failover   the primary is killed: Sentinel promotes the replica, varnel follows
#   partition  one varnel host is cut off from Redis for 10 s, then healed
#   stall      Redis is stopped (SIGSTOP) for longer than varnel's reply timeout
#   hostkill   a varnel host is killed; its clients reconnect to the others
# Prints one table row per scenario and mode; exits 1 when a streams-mode run lost or
# duplicated a message it promises, 77 when the machine cannot build namespaces.
# Needs root, iproute2, vde2 (vde_switch, vde_plug2tap, wirefilter), nftables, redis-server,
# redis-sentinel and python3-websockets.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
VARNEL=${VARNEL:-$ROOT/build/release/programs/varnel/varnel}
PYTHON=/usr/bin/python3
MODES="streams pubsub"
SCENARIOS="steady failover partition stall hostkill"
LONG=0
QUICK=0
while [ $# -gt 0 ]; do
    case $1 in
    --quick) QUICK=1 ;;
    --modes) MODES=$2; shift ;;
    --scenarios) SCENARIOS=$2; shift ;;
    --long) LONG=1 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

skip() { echo "skipping the network scenarios: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "they need root (network namespaces)"
for tool in ip vde_switch vde_plug2tap wirefilter nft redis-server redis-sentinel; do
    command -v "$tool" > /dev/null || skip "$tool is not installed"
done
"$PYTHON" -c 'import websockets' 2> /dev/null || skip "python3-websockets is not installed"
[ -x "$VARNEL" ] || { echo "no varnel at $VARNEL" >&2; exit 2; }

# Short names: interface and namespace names are limited, and several runs may share the
# machine.
TAG=kv$$
DIR=$(mktemp -d /tmp/varnel-network.XXXXXX)
declare -A ADDRESS=([clients]=10 [v1]=11 [v2]=12 [v3]=13 [primary]=21 [replica]=22
                    [s1]=31 [s2]=32 [s3]=33)
HOSTS="clients v1 v2 v3 primary replica s1 s2 s3"
NET_PIDS=()
declare -A PIDOF=()
addr() { echo "10.77.0.${ADDRESS[$1]}"; }
ns() { echo "$TAG-$1"; }
inns() { local host=$1; shift; ip netns exec "$(ns "$host")" "$@"; }
# Started in the background without a shell function in between, so that $! is the process
# itself (ip netns exec execs it) and a kill reaches it.

cleanup() {
    set +e
    stop_services
    for pid in "${NET_PIDS[@]}"; do kill "$pid" 2> /dev/null; done
    for pid in "${NET_PIDS[@]}"; do wait "$pid" 2> /dev/null; done
    for host in $HOSTS; do ip netns del "$(ns "$host")" 2> /dev/null; done
    [ -n "${KEEP_DIR:-}" ] || rm -rf "$DIR"
}
trap cleanup EXIT
# The whole run is bounded: 40 minutes for the long variant, 15 otherwise.
LIMIT=$((LONG ? 2400 : 900))
(
    trap 'kill "$nap" 2> /dev/null; exit 0' TERM
    sleep "$LIMIT" &
    nap=$!
    wait "$nap"
    echo "varnel_network: over $LIMIT s, stopping" >&2
    kill -TERM $$
) > /dev/null &
NET_PIDS+=($!)

ip netns add "$TAG-probe" 2> /dev/null || skip "ip netns add does not work here"
ip netns del "$TAG-probe"

# --- The network ------------------------------------------------------------------------
# Every host's link: 10 ms +- 2.5 ms each way, so host to host is 20 ms +- 5 ms one way.
LINK_DELAY=${LINK_DELAY:-10+2.5}
# The switches and wires run as daemons (a vde_switch in the foreground ends with its
# standard input); their pid files say whom to stop.
daemon_pid() { for _ in $(seq 50); do [ -s "$1" ] && { cat "$1"; return; }; sleep 0.05; done; }
build_network() {
    vde_switch -s "$DIR/switch" -m 700 -d -p "$DIR/switch.pid"
    NET_PIDS+=("$(daemon_pid "$DIR/switch.pid")")
    for host in $HOSTS; do
        ip netns add "$(ns "$host")"
        inns "$host" ip link set lo up
        vde_switch -s "$DIR/h-$host" -m 700 -d -p "$DIR/h-$host.pid"
        NET_PIDS+=("$(daemon_pid "$DIR/h-$host.pid")")
        ip netns exec "$(ns "$host")" vde_plug2tap -s "$DIR/h-$host" eth0 \
            > "$DIR/tap-$host.log" 2>&1 &
        NET_PIDS+=($!)
        wirefilter -v "$DIR/h-$host:$DIR/switch" -d "$LINK_DELAY" --daemon \
            --pidfile "$DIR/wire-$host.pid"
        NET_PIDS+=("$(daemon_pid "$DIR/wire-$host.pid")")
    done
    for host in $HOSTS; do
        for _ in $(seq 50); do inns "$host" ip link show eth0 > /dev/null 2>&1 && break; sleep 0.05; done
        inns "$host" ip addr add "$(addr "$host")/24" dev eth0
        inns "$host" ip link set eth0 up
    done
    # Every host answers the clients host: a connection to a closed port is refused (there is
    # no ping here).
    for host in $HOSTS; do
        [ "$host" = clients ] && continue
        local answer=""
        for _ in 1 2 3; do
            answer=$(inns clients timeout 3 bash -c "exec 3<>/dev/tcp/$(addr "$host")/9" 2>&1 || true)
            [[ $answer == *refused* ]] && break
            sleep 0.5
        done
        [[ $answer == *refused* ]] ||
            { echo "the network does not carry packets to $host: $answer" >&2; exit 1; }
    done
}

# --- Redis, the Sentinels and varnel ----------------------------------------------------------
REPLY_TIMEOUT=1
DOWN_AFTER_MS=3000
start_service() {
    local name=$1 host=$2; shift 2
    ip netns exec "$(ns "$host")" "$@" > "$DIR/$name.log" 2>&1 &
    PIDOF[$name]=$!
}
stop_services() {
    for name in "${!PIDOF[@]}"; do
        kill -CONT "${PIDOF[$name]}" 2> /dev/null
        kill "${PIDOF[$name]}" 2> /dev/null
    done
    for name in "${!PIDOF[@]}"; do
        local pid=${PIDOF[$name]}
        for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2> /dev/null
        wait "$pid" 2> /dev/null
    done
    PIDOF=()
    for host in v1 v2 v3; do inns "$host" nft delete table inet partition 2> /dev/null; done
    return 0
}
redis_ready() { inns clients redis-cli -h "$1" -p "$2" ping 2> /dev/null | grep -q PONG; }
start_backend() {
    # --dir: a replica keeps the copy a sync sends it as dump.rdb in its directory.
    start_service primary primary redis-server --bind "$(addr primary)" --port 6379 --save '' \
        --appendonly no --protected-mode no --dir "$DIR"
    for _ in $(seq 100); do redis_ready "$(addr primary)" 6379 && break; sleep 0.05; done
    start_service replica replica redis-server --bind "$(addr replica)" --port 6379 --save '' \
        --appendonly no --protected-mode no --replicaof "$(addr primary)" 6379 --dir "$DIR"
    for _ in $(seq 100); do
        inns clients redis-cli -h "$(addr replica)" info replication 2> /dev/null |
            grep -q 'master_link_status:up' && break
        sleep 0.1
    done
    for s in s1 s2 s3; do
        cat > "$DIR/$s.conf" <<EOF
bind $(addr $s)
port 26379
protected-mode no
dir $DIR
sentinel monitor main $(addr primary) 6379 2
sentinel down-after-milliseconds main $DOWN_AFTER_MS
sentinel failover-timeout main 10000
sentinel parallel-syncs main 1
EOF
        start_service "$s" "$s" redis-sentinel "$DIR/$s.conf"
    done
    # Each Sentinel knows the replica and the two other Sentinels.
    for _ in $(seq 100); do
        local ready=0
        for s in s1 s2 s3; do
            inns clients redis-cli -h "$(addr $s)" -p 26379 sentinel master main 2> /dev/null |
                tr '\n' ' ' | grep -q 'num-other-sentinels 2 .*num-slaves 1\|num-slaves 1 .*num-other-sentinels 2' &&
                ready=$((ready + 1))
        done
        [ "$ready" = 3 ] && break
        sleep 0.2
    done
}
start_varnels() {
    local mode=$1 extra=()
    [ "$mode" = streams ] && extra=(--redis-streams)
    for v in v1 v2 v3; do
        start_service "$v" "$v" "$VARNEL" 8080 --quiet \
            --redis-sentinel "$(addr s1):26379,$(addr s2):26379,$(addr s3):26379" \
            --redis-master main --redis-timeout "$REPLY_TIMEOUT" "${extra[@]}"
    done
    for v in v1 v2 v3; do
        for _ in $(seq 100); do
            inns clients bash -c "exec 3<>/dev/tcp/$(addr $v)/8080" 2> /dev/null && break
            sleep 0.1
        done
    done
}

event() { echo "$1 $(date +%s.%N)" >> "$DIR/events"; }
partition() {
    inns "$1" nft -f - <<EOF
table inet partition {
    chain out { type filter hook output priority 0; ip daddr { $(addr primary), $(addr replica), $(addr s1), $(addr s2), $(addr s3) } drop; }
    chain in { type filter hook input priority 0; ip saddr { $(addr primary), $(addr replica), $(addr s1), $(addr s2), $(addr s3) } drop; }
}
EOF
}
heal() { inns "$1" nft delete table inet partition; }

# The scenario's disturbance, run while the clients talk; $1 is the time the clients started.
disturb() {
    local scenario=$1
    case $scenario in
    steady) ;;
    failover) sleep 3; event failover; kill -KILL "${PIDOF[primary]}" ;;
    partition) sleep 3; event partition; partition v1; sleep 10; event heal; heal v1 ;;
    stall) sleep 3; event stall; kill -STOP "${PIDOF[primary]}"; sleep $((REPLY_TIMEOUT * 2))
           event resume; kill -CONT "${PIDOF[primary]}" ;;
    hostkill) sleep 3; event hostkill; kill -KILL "${PIDOF[v1]}" ;;
    esac
}

run_scenario() {
    local scenario=$1 mode=$2 duration=12 clients=100 drain=8
    case $scenario in
    failover) duration=16 ;;
    partition) duration=18 ;;
    esac
    # --quick (CI): the disturbances as they are, less talk around them.
    if [ "$QUICK" = 1 ]; then
        drain=5
        case $scenario in
        steady) duration=6 ;;
        failover) duration=12 ;;
        partition) duration=15 ;;
        *) duration=8 ;;
        esac
    fi
    [ "$LONG" = 1 ] && duration=$((duration * 3))
    : > "$DIR/events"
    rm -f "$DIR/started"
    start_backend
    start_varnels "$mode"
    ip netns exec "$(ns clients)" "$PYTHON" "$HERE/room_clients.py" \
        --hosts "$(addr v1),$(addr v2),$(addr v3)" --clients-per-host "$clients" --rooms 10 \
        --duration "$duration" --drain "$drain" --events "$DIR/events" --started "$DIR/started" \
        > "$DIR/result.json" 2> "$DIR/clients.log" &
    local clients_pid=$!
    for _ in $(seq 600); do [ -s "$DIR/started" ] || ! kill -0 "$clients_pid" 2> /dev/null && break; sleep 0.1; done
    disturb "$scenario"
    wait "$clients_pid" || { echo "the clients failed:" >&2; tail -20 "$DIR/clients.log" >&2; return 1; }
    local failover_seen=""
    [ "$scenario" = failover ] &&
        failover_seen=$(grep -c "switched the primary\|lost the connection" "$DIR/v2.log" || true)
    "$PYTHON" - "$scenario" "$mode" "$DIR/result.json" "$DIR/counts" <<'EOF'
import json, sys
scenario, mode, path, counts = sys.argv[1:5]
r = json.load(open(path))
with open(counts, "w") as out:
    out.write("%d %d\n" % (r["lost"], r["duplicated"]))
recovery = ", ".join("%s %.1f s" % kv for kv in r["recovery_s"].items()) or "-"
print("| %s | %s | %d | %d | %d | %d | %d | %d | %d/%d | %s / %s | %s |" % (
    scenario, mode, r["sent"], r["expected_deliveries"], r["delivered"], r["lost"],
    r["duplicated"], r["missed_while_away"], r["rooms_in_one_order"], r["rooms_compared"],
    r["p50_ms"], r["p99_ms"], recovery))
EOF
    cp "$DIR/result.json" "$DIR/result-$scenario-$mode.json"
    for v in v1 v2 v3; do grep -h "warning\|ERROR" "$DIR/$v.log" 2> /dev/null | sed "s/^/    $v: /" | head -8 >> "$DIR/notes"; done
    stop_services
}

build_network
echo "| scenario | mode | sent | deliveries due | delivered | lost | duplicated | missed while reconnecting | rooms in one order | latency p50 / p99 ms | recovery |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
status=0
for scenario in $SCENARIOS; do
    for mode in $MODES; do
        : > "$DIR/notes"
        run_scenario "$scenario" "$mode" > "$DIR/row" || { status=1; continue; }
        row=$(cat "$DIR/row")
        echo "$row"
        if [ "$mode" = streams ]; then
            read -r lost dup < "$DIR/counts"
            # Streams mode promises no loss and no duplicate except for a client that was
            # away (hostkill) and, in a failover, entries the replica never got.
            if [ "$dup" != 0 ] || { [ "$lost" != 0 ] && [ "$scenario" != failover ]; }; then
                status=1
                echo "    streams mode lost or duplicated messages in $scenario:" >&2
                cat "$DIR/notes" >&2
            fi
        fi
        [ -n "${VERBOSE:-}" ] && cat "$DIR/notes"
    done
done
exit $status
