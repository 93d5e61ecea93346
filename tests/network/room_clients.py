#!/usr/bin/python3
"""The clients host of varnel's test network: many WebSocket clients in rooms spread over
several varnel hosts, some of them senders of numbered messages. Every client records what it
receives; at the end one JSON line reports, per room, what was sent and, per client, what was
lost, duplicated or out of order, and the delivery latency (send and receive clocks are the
same machine's).

A client whose connection breaks reconnects to the next host after a pause; what its room said
while it was away is counted apart ("missed while away"), not as lost, and so are the messages a
sender sent in the second before its own connection broke (they went into a dead connection). Run with Debian's
python3 (python3-websockets).
"""
import argparse
import asyncio
import json
import time

import websockets


def percentile(values, fraction):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(fraction * len(values)))]


class Client:
    def __init__(self, index, room, hosts, host_index, sender):
        self.index = index
        self.room = room
        self.hosts = hosts
        self.host_index = host_index
        self.sender = sender
        self.received = []  # (sender id, sequence, receive time)
        self.away = []  # [start, end] of each time without a connection
        self.reconnects = 0
        self.socket = None

    def url(self):
        return "ws://%s:8080/?room%d" % (self.hosts[self.host_index], self.room)


async def run_client(client, stop, ready):
    while not stop.is_set():
        try:
            async with websockets.connect(client.url(), open_timeout=5, ping_interval=None,
                                          max_size=None) as socket:
                client.socket = socket
                if client.away and client.away[-1][1] is None:
                    client.away[-1][1] = time.time()
                ready.set()
                async for text in socket:
                    now = time.time()
                    if text.startswith("probe"):
                        continue
                    sender, sequence, _sent = text.split(":")
                    client.received.append((sender, int(sequence), now))
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            pass
        client.socket = None
        if stop.is_set():
            break
        if not client.away or client.away[-1][1] is not None:
            client.away.append([time.time(), None])
        client.reconnects += 1
        client.host_index = (client.host_index + 1) % len(client.hosts)
        await asyncio.sleep(0.5)


async def run_sender(client, rate, stop, sent):
    """Numbered messages "SENDER:SEQUENCE:TIME" at `rate` a second; sends that cannot go
    (no connection) are not counted as sent."""
    sequence = 0
    name = "c%d" % client.index
    while not stop.is_set():
        await asyncio.sleep(1.0 / rate)
        if client.socket is None:
            continue
        now = time.time()
        try:
            await client.socket.send("%s:%d:%.6f" % (name, sequence, now))
        except websockets.exceptions.WebSocketException:
            continue
        sent.append((client.room, name, sequence, now))
        sequence += 1


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hosts", required=True, help="comma-separated varnel addresses")
    parser.add_argument("--clients-per-host", type=int, default=100)
    parser.add_argument("--rooms", type=int, default=10)
    parser.add_argument("--senders-per-room", type=int, default=3)
    parser.add_argument("--rate", type=float, default=2.0, help="messages a second per sender")
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("--drain", type=float, default=8.0)
    parser.add_argument("--events", help="file with 'NAME UNIXTIME' lines, read at the end")
    parser.add_argument("--started", help="file written once every client is connected")
    args = parser.parse_args()
    hosts = args.hosts.split(",")

    clients = []
    for host_index in range(len(hosts)):
        for i in range(args.clients_per_host):
            index = len(clients)
            room = index % args.rooms
            clients.append(Client(index, room, hosts, host_index, False))
    # Senders spread over the hosts: the first member of the room on each host in turn.
    for room in range(args.rooms):
        by_host = [[c for c in clients if c.room == room and c.host_index == h]
                   for h in range(len(hosts))]
        for n in range(args.senders_per_room):
            members = by_host[n % len(hosts)]
            if n // len(hosts) < len(members):
                members[n // len(hosts)].sender = True

    stop = asyncio.Event()
    tasks = []
    readies = []
    # In groups, so that the handshakes (a few round trips of 20 ms each) overlap.
    for group in range(0, len(clients), 50):
        for client in clients[group:group + 50]:
            ready = asyncio.Event()
            readies.append(ready)
            tasks.append(asyncio.create_task(run_client(client, stop, ready)))
        await asyncio.wait_for(asyncio.gather(*(r.wait() for r in readies)), 30)

    # Until every room carries messages between every pair of hosts, probes.
    deadline = time.time() + 20
    while time.time() < deadline:
        for client in clients:
            if client.sender and client.socket is not None:
                await client.socket.send("probe")
        await asyncio.sleep(0.5)
        if all(c.socket is not None for c in clients):
            break
    await asyncio.sleep(1.0)
    for client in clients:
        client.received.clear()
    start = time.time()
    if args.started:
        with open(args.started, "w") as out:
            out.write("%.6f\n" % start)

    sent = []
    senders = [asyncio.create_task(run_sender(c, args.rate, stop, sent))
               for c in clients if c.sender]
    await asyncio.sleep(args.duration)
    stop.set()
    await asyncio.gather(*senders)
    await asyncio.sleep(args.drain)
    for client in clients:
        if client.socket is not None:
            await client.socket.close()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)

    events = {}
    if args.events:
        try:
            with open(args.events) as lines:
                for line in lines:
                    name, when = line.split()
                    events[name] = float(when)
        except OSError:
            pass
    print(json.dumps(report(clients, sent, events, start)))


def report(clients, sent, events, start):
    by_room = {}
    for room, name, sequence, when in sent:
        by_room.setdefault(room, {})[(name, sequence)] = when
    delivered = lost = duplicated = missed_away = 0
    order_breaks = 0
    latencies = []
    late = []  # send times of messages lost or later than a second
    expected_total = 0
    by_name = {"c%d" % c.index: c for c in clients}
    orders = {}
    lost_where = {}
    for client in clients:
        room_sent = by_room.get(client.room, {})
        seen = {}
        for name, sequence, when in client.received:
            key = (name, sequence)
            if key in seen:
                duplicated += 1
                continue
            seen[key] = when
            if key in room_sent:
                latency = when - room_sent[key]
                latencies.append(latency)
                if latency > 1.0:
                    late.append(room_sent[key])
        # Each sender's numbers in the order received must rise.
        last = {}
        for name, sequence, _ in client.received:
            if sequence < last.get(name, -1):
                order_breaks += 1
            last[name] = max(sequence, last.get(name, -1))
        for key, when in room_sent.items():
            away = any(a <= when + 1.0 and (b is None or when - 0.5 <= b)
                       for a, b in client.away)
            # A send its client made into a connection whose server had just died (before
            # the client heard of it) never reached any varnel: not a loss of the relay's.
            sender = by_name[key[0]]
            away = away or any(when <= a <= when + 1.5 for a, _ in sender.away)
            if key in seen:
                delivered += 1
                expected_total += 1
            elif away:
                missed_away += 1
            else:
                lost += 1
                expected_total += 1
                late.append(when)
                where = "to %s from %s at %.0f s" % (
                    "stayed" if not client.away else "reconnected", key[0], when - start)
                lost_where[where] = lost_where.get(where, 0) + 1
        if not client.away:
            orders.setdefault(client.room, []).append(
                [k for k in (x[:2] for x in client.received)])
    # One order per room: clients that never left compare the order of what all received.
    rooms_in_one_order = 0
    for room, sequences in orders.items():
        common = set.intersection(*[set(s) for s in sequences]) if sequences else set()
        reference = [k for k in sequences[0] if k in common]
        if all([k for k in s if k in common] == reference for s in sequences):
            rooms_in_one_order += 1
    recovery = {}
    for name, when in events.items():
        after = [t for t in late if t >= when - 1.0]
        recovery[name] = round(max(after) - when, 2) if after else 0.0
    return {
        "clients": len(clients),
        "sent": len(sent),
        "expected_deliveries": expected_total,
        "delivered": delivered,
        "lost": lost,
        "duplicated": duplicated,
        "missed_while_away": missed_away,
        "reconnects": sum(c.reconnects for c in clients),
        "order_breaks": order_breaks,
        "rooms": len(by_room),
        "rooms_in_one_order": rooms_in_one_order,
        "rooms_compared": len(orders),
        "p50_ms": round(1000 * percentile(latencies, 0.5), 1) if latencies else None,
        "p99_ms": round(1000 * percentile(latencies, 0.99), 1) if latencies else None,
        "recovery_s": recovery,
        "lost_where": dict(sorted(lost_where.items(), key=lambda kv: -kv[1])[:12]),
    }


if __name__ == "__main__":
    asyncio.run(main())
