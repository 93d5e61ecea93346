#!/usr/bin/python3
"""The fault probes: each starts probe_server (or varnel) from one build directory, drives it
over loopback and prints one line of what it measured. Measurements, not tests: nothing here
decides pass or fail. Run with Debian's /usr/bin/python3.

  probes.py BUILD_DIR PROBE [options]      (probes.py --help lists the probes)
"""
import argparse
import atexit
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import zlib

MIB = 1024 * 1024
CLK_TCK = os.sysconf("SC_CLK_TCK")

# Every process a probe starts, killed at exit should the probe end early (an exception).
_started = []


@atexit.register
def _kill_leftovers():
    for proc in _started:
        if proc.poll() is None:
            try:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                pass


# ---- the server under test -------------------------------------------------------------

class Server:
    """probe_server from a build directory, on a kernel-chosen loopback port."""

    def __init__(self, build, *args, stdout=None):
        self.log_path = tempfile.mktemp(prefix="probe-log-")
        self.log = open(self.log_path, "w+")
        atexit.register(lambda path=self.log_path: os.path.exists(path) and os.unlink(path))
        binary = os.path.join(build, "probes", "probe_server")
        self.printf = "--printf" in args
        self.proc = subprocess.Popen([binary, *args], stdout=stdout or subprocess.PIPE,
                                     stderr=self.log, stdin=subprocess.DEVNULL)
        _started.append(self.proc)
        self.port = self._read_port()

    def _read_port(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.printf:
                self.log.seek(0)
                m = re.search(r"^PORT (\d+)$", self.log.read(), re.M)
                if m:
                    return int(m.group(1))
                time.sleep(0.02)
                continue
            line = self.proc.stdout.readline().decode()
            if line.startswith("PORT "):
                return int(line.split()[1])
            if not line and self.proc.poll() is not None:
                break
        raise RuntimeError("probe_server did not start: " + self.log_text())

    @property
    def pid(self):
        return self.proc.pid

    def rss_kb(self):
        return status_kb(self.pid, "VmRSS")

    def hwm_kb(self):
        return status_kb(self.pid, "VmHWM")

    def cpu(self):
        return cpu_seconds(self.pid)

    def alive(self):
        return self.proc.poll() is None

    def log_text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        os.unlink(self.log_path)
        return self.proc.returncode


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except FileNotFoundError:
        return 0.0


class PeakRss(threading.Thread):
    """Samples a process's resident size every 50 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True
        self.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, status_kb(self.pid, "VmRSS"))
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.join()
        return self.peak


def mb(kb):
    return f"{kb / 1024:.0f} MB"


# ---- clients ---------------------------------------------------------------------------

def connect(port, source="127.0.0.1", timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def ws_open(port, path, deflate=False, source="127.0.0.1"):
    s = connect(port, source)
    ext = "Sec-WebSocket-Extensions: permessage-deflate\r\n" if deflate else ""
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               f"Sec-WebSocket-Version: 13\r\n{ext}\r\n").encode())
    head, rest = read_head(s)
    if " 101 " not in head.split("\r\n")[0]:
        raise RuntimeError("no upgrade: " + head.split("\r\n")[0])
    return s, rest


def frame(opcode, payload, fin=True, rsv1=False):
    """A client frame, masked with the all-zero key (allowed, and the payload stays as is)."""
    first = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


class FrameReader:
    """Reads server frames from a socket: (fin, opcode, rsv1, payload) or None at the end."""

    def __init__(self, sock, rest=b""):
        self.sock, self.buf = sock, bytearray(rest)

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def next(self):
        if not self._fill(2):
            return None
        b0, b1 = self.buf[0], self.buf[1]
        n, off = b1 & 0x7F, 2
        if n == 126:
            if not self._fill(4):
                return None
            n, off = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            if not self._fill(10):
                return None
            n, off = struct.unpack("!Q", self.buf[2:10])[0], 10
        if not self._fill(off + n):
            return None
        payload = bytes(self.buf[off:off + n])
        del self.buf[:off + n]
        return bool(b0 & 0x80), b0 & 0x0F, bool(b0 & 0x40), payload


def close_code(payload):
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else "none"


def read_until_close(sock, rest, seconds):
    """Waits for the server to close: ('close CODE'|'eof'|'open', seconds waited)."""
    sock.settimeout(seconds)
    reader = FrameReader(sock, rest)
    start = time.time()
    try:
        while True:
            f = reader.next()
            if f is None:
                return "eof", time.time() - start
            if f[1] == 8:
                return f"close {close_code(f[3])}", time.time() - start
    except socket.timeout:
        return "open", time.time() - start
    except OSError as e:
        return f"reset ({e.errno})", time.time() - start


def hello_latency(port, stop, samples):
    """GET /hello over one kept-alive connection until `stop` is set; latencies in seconds."""
    s = connect(port)
    while not stop.is_set():
        t = time.time()
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: h\r\n\r\n")
        head, rest = read_head(s)
        length = int(re.search(r"Content-Length: (\d+)", head, re.I).group(1))
        while len(rest) < length:
            rest += s.recv(65536)
        samples.append(time.time() - t)
        time.sleep(0.01)
    s.close()


def budget_lines(text):
    return len([l for l in text.splitlines() if "budget" in l.lower()])


def summarise(results):
    counts = {}
    for r in results:
        counts[r] = counts.get(r, 0) + 1
    return ", ".join(f"{v}x {k}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))


# ---- probes ----------------------------------------------------------------------------

def probe_fragments(a):
    """Clients each send FRAGMENTS fragments of SIZE bytes of one binary message and never the
    last one: the server's peak resident size, its budget lines, how the clients end."""
    args = ["--standards", "--body-timeout", str(a.body_timeout)]
    if a.budget is not None:
        args += ["--budget", str(a.budget)]
    if a.deflate:
        args += ["--deflate"]
    server = Server(a.build, *args)
    base = server.rss_kb()
    peak = PeakRss(server.pid)
    block = os.urandom(a.size)
    results = [None] * a.clients
    sent = [0] * a.clients

    def client(i):
        try:
            s, rest = ws_open(server.port, "/echo", deflate=a.deflate)
        except Exception as e:
            results[i] = f"refused ({type(e).__name__})"
            return
        s.settimeout(a.send_wait)
        deflater = zlib.compressobj(6, zlib.DEFLATED, -15) if a.deflate else None
        try:
            for k in range(a.fragments):
                payload = block
                if deflater:
                    payload = deflater.compress(block) + deflater.flush(zlib.Z_SYNC_FLUSH)
                s.sendall(frame(2 if k == 0 else 0, payload, fin=False, rsv1=bool(deflater) and k == 0))
                sent[i] += 1
        except socket.timeout:
            pass
        except OSError:
            pass
        results[i] = read_until_close(s, rest, a.body_timeout + 4)
        s.close()

    start = time.time()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(a.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - start
    top = peak.stop()
    log = server.log_text()
    server.stop()
    ends = summarise([r if isinstance(r, str) else
                      (r[0] if r[0] == "open" else f"{r[0]} by {a.body_timeout + 4 if r[1] > a.body_timeout + 3.9 else round(r[1])}s")
                      for r in results])
    print(f"fragments{' deflate' if a.deflate else ''}: {a.clients} clients x {a.fragments} x "
          f"{a.size // MIB} MiB unfinished, budget {a.budget if a.budget is not None else 'standards'}, "
          f"body timeout {a.body_timeout}s: peak RSS {mb(top)} (start {mb(base)}), "
          f"fragments sent {sum(sent)}/{a.clients * a.fragments}, budget lines {budget_lines(log)}, "
          f"clients: {ends}; {elapsed:.1f}s")


def probe_bodies(a):
    """Clients each POST a body of CHUNKS x SIZE bytes, chunked or with a Content-Length
    (one more chunk than sent), and never finish it."""
    args = ["--standards", "--body-timeout", str(a.body_timeout)]
    if a.budget is not None:
        args += ["--budget", str(a.budget)]
    server = Server(a.build, *args)
    base = server.rss_kb()
    peak = PeakRss(server.pid)
    block = b"b" * a.size
    results = [None] * a.clients
    sent = [0] * a.clients

    def client(i):
        s = connect(server.port)
        s.settimeout(a.send_wait)
        if a.chunked:
            s.sendall(b"POST /sink HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n")
        else:
            s.sendall(b"POST /sink HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n"
                      % (a.size * (a.chunks + 1)))
        try:
            for _ in range(a.chunks):
                s.sendall((b"%x\r\n" % a.size + block + b"\r\n") if a.chunked else block)
                sent[i] += 1
        except (socket.timeout, OSError):
            pass
        s.settimeout(a.body_timeout + 4)
        t = time.time()
        try:
            data = s.recv(4096)
            line = data.split(b"\r\n")[0].decode("latin-1") if data else "eof"
            results[i] = (line.replace("HTTP/1.1 ", "") or "eof") + f" by {round(time.time() - t)}s"
        except socket.timeout:
            results[i] = "open"
        except OSError as e:
            results[i] = f"reset ({e.errno})"
        s.close()

    start = time.time()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(a.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    top = peak.stop()
    log = server.log_text()
    server.stop()
    kind = "chunked" if a.chunked else "Content-Length"
    print(f"bodies {kind}: {a.clients} clients x {a.chunks} x {a.size // MIB} MiB unfinished, "
          f"budget {a.budget if a.budget is not None else 'standards'}: peak RSS {mb(top)} "
          f"(start {mb(base)}), chunks sent {sum(sent)}/{a.clients * a.chunks}, budget lines "
          f"{budget_lines(log)}, clients: {summarise(results)}; {time.time() - start:.1f}s")


def bomb(size):
    d = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = d.compress(b"a" * size) + d.flush(zlib.Z_SYNC_FLUSH)
    assert data.endswith(b"\x00\x00\xff\xff")
    return data[:-4]


def drain_messages(sock, rest, seconds, inflate=True):
    """Reads frames until one whole message arrived or the server closed: what happened and
    the message's inflated size."""
    sock.settimeout(seconds)
    reader = FrameReader(sock, rest)
    inflater = zlib.decompressobj(-15)
    size, compressed = 0, False
    try:
        while True:
            f = reader.next()
            if f is None:
                return "eof", size
            fin, opcode, rsv1, payload = f
            if opcode == 8:
                return f"close {close_code(payload)}", size
            if opcode in (1, 2):
                compressed = rsv1
                size = 0
            if opcode in (0, 1, 2):
                if compressed and inflate:
                    data = inflater.decompress(payload + (b"\x00\x00\xff\xff" if fin else b""))
                    size += len(data)
                else:
                    size += len(payload)
                if fin:
                    return "message", size
    except socket.timeout:
        return "nothing", size
    except OSError as e:
        return f"reset ({e.errno})", size


def probe_inflate_room(a):
    """One compressed text frame inflating to BOMB bytes, sent to /room with MEMBERS members
    (the sender among them; the others without permessage-deflate unless --members-deflate):
    the server's growth in resident size and its CPU time."""
    server = Server(a.build, "--standards", "--deflate")
    payload = bomb(a.bomb)
    members = [ws_open(server.port, "/room", deflate=(i == 0 or a.members_deflate))
               for i in range(a.members)]
    time.sleep(0.3)
    base, cpu0 = server.rss_kb(), server.cpu()
    peak = PeakRss(server.pid)
    t0 = time.time()
    members[0][0].sendall(frame(1, payload, rsv1=True))
    results = [None] * a.members
    results[0] = drain_messages(members[0][0], members[0][1], a.wait)
    wait = a.wait if results[0][0] == "message" else 2

    def member(i):
        results[i] = drain_messages(members[i][0], members[i][1], wait)

    threads = [threading.Thread(target=member, args=(i,)) for i in range(1, a.members)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - t0
    top, cpu = peak.stop(), server.cpu() - cpu0
    server.stop()
    got = summarise([f"{r[0]} {r[1]}B" if r[0] == "message" else r[0] for r in results])
    print(f"inflate room: {len(payload)}-byte frame inflating to {a.bomb} B, room of {a.members}: "
          f"RSS +{mb(top - base)} (peak {mb(top)}), server CPU {cpu:.2f}s, members: {got}; "
          f"{elapsed:.1f}s")


def probe_inflate_echo(a):
    """BOMBS clients each send one compressed frame inflating to BOMB bytes to /echo while one
    client asks for /hello every 10 ms: the server's CPU time and the /hello latencies."""
    server = Server(a.build, "--standards", "--deflate")
    payload = bomb(a.bomb)
    clients = [ws_open(server.port, "/echo", deflate=True) for _ in range(a.bombs)]
    stop, samples = threading.Event(), []
    prober = threading.Thread(target=hello_latency, args=(server.port, stop, samples))
    prober.start()
    time.sleep(0.3)
    before = len(samples)
    cpu0, t0 = server.cpu(), time.time()
    results = [None] * a.bombs

    def client(i):
        clients[i][0].sendall(frame(1, payload, rsv1=True))
        results[i] = drain_messages(clients[i][0], clients[i][1], a.wait)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(a.bombs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - t0
    cpu = server.cpu() - cpu0
    time.sleep(0.2)
    stop.set()
    prober.join()
    server.stop()
    during = sorted(samples[before:]) or [0]
    got = summarise([f"{r[0]} {r[1]}B" if r[0] == "message" else r[0] for r in results])
    print(f"inflate echo: {a.bombs} x {len(payload)}-byte frames inflating to {a.bomb} B: server "
          f"CPU {cpu:.2f}s, /hello max {during[-1] * 1000:.0f} ms median "
          f"{during[len(during) // 2] * 1000:.1f} ms over {len(during)}, clients: {got}; "
          f"{elapsed:.1f}s")


def probe_stream(a):
    """GET /stream?SIZE read at RATE bytes a second through a small receive buffer: bytes
    received, how it ended, the server's peak resident size."""
    server = Server(a.build)
    peak = PeakRss(server.pid)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(5)
    s.connect(("127.0.0.1", server.port))
    flush = b"&flush" if a.flush else b""
    s.sendall(b"GET /stream?%d%s HTTP/1.1\r\nHost: h\r\n\r\n" % (a.size, flush))
    head, rest = read_head(s)
    got, start, end = len(rest), time.time(), "timeout"
    deadline = start + a.size / a.rate * 1.5 + 5
    step = 0.01
    while time.time() < deadline:
        want = int(a.rate * (time.time() - start)) - got
        if want <= 0:
            time.sleep(step)
            continue
        try:
            data = s.recv(min(want, 65536))
        except socket.timeout:
            continue
        except OSError as e:
            end = f"reset ({e.errno})"
            break
        if not data:
            end = "closed"
            break
        got += len(data)
        if got >= a.size:
            end = "whole"
            break
    elapsed = time.time() - start
    s.close()
    top = peak.stop()
    log = server.log_text()
    server.stop()
    errors = [l for l in log.splitlines() if l.lower().startswith("error")]
    print(f"stream{' flushing each block' if a.flush else ''}: {a.size} B at {a.rate / 1e6:.0f} MB/s: received {got} B ({end}) in "
          f"{elapsed:.1f}s, status {head.split(chr(13))[0][9:12]}, peak RSS {mb(top)}, "
          f"Error lines {len(errors)}{': ' + errors[0][:90] if errors else ''}")


def probe_send_timeout(a):
    """A reader taking 8 KiB every 5 s of a 512 MiB file (or stream) with the send timeout at
    SEND: when the server gives it up (its Info line; the reader itself sees the end only once
    it has drained its own kernel buffer). Also what the README says of such a reader."""
    tmp = tempfile.mkdtemp(prefix="probe-send-")
    atexit.register(shutil.rmtree, tmp, True)
    os.makedirs(os.path.join(tmp, "f"))
    with open(os.path.join(tmp, "f", "big.bin"), "wb") as f:
        f.truncate(512 * MIB)  # sparse: zeros that cost no disk
    server = Server(a.build, "--send-timeout", str(a.send), "--static", tmp, "--log-level", "info")
    s = socket.socket()
    if a.rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, a.rcvbuf)
    s.settimeout(1)
    s.connect(("127.0.0.1", server.port))
    target = b"/f/big.bin" if a.what == "file" else b"/stream?%d&flush" % (512 * MIB)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % target)
    start, got, cut = time.time(), 0, None
    next_take = start
    while time.time() - start < a.limit and cut is None:
        if time.time() >= next_take:
            next_take += 5
            taken = 0
            try:
                while taken < 8192:
                    data = s.recv(8192 - taken)
                    if not data:
                        break
                    taken += len(data)
            except (socket.timeout, OSError):
                pass
            got += taken
        if "nothing could be sent" in server.log_text():
            cut = time.time() - start
        time.sleep(0.2)
    s.close()
    server.stop()
    shutil.rmtree(tmp)
    readme = os.path.join(a.source, "README.md")
    with open(readme) as f:
        text = f.read()
    words = re.findall(r"(a slow reader that keeps taking bytes is never cut|a reader that takes a "
                       r"few bytes now and then but leaves the kernel's socket buffers full[^|]*?is cut too)", text)
    rcv = f"SO_RCVBUF {a.rcvbuf}" if a.rcvbuf else "default receive buffer"
    end = f"cut by the server at {cut:.0f}s" if cut is not None else f"not cut in {a.limit}s"
    print(f"send timeout {a.send}s, reader of a {a.what} taking 8 KiB per 5 s ({rcv}): {end}, "
          f"{got} B taken; README says: {' / '.join(words) or '(no such words)'}")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Redis:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="probe-redis-")
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir], stdout=subprocess.DEVNULL)
        _started.append(self.proc)
        atexit.register(shutil.rmtree, self.dir, True)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("redis-server did not start")

    def publish(self, channel, payload):
        s = socket.create_connection(("127.0.0.1", self.port), 5)
        parts = [b"PUBLISH", channel, payload]
        s.sendall(b"*3\r\n" + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts))
        reply = s.recv(100)
        s.close()
        return reply

    def stop(self):
        self.proc.send_signal(signal.SIGCONT)
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_exit(proc, seconds):
    t = time.time()
    try:
        proc.wait(seconds)
        return f"exits {proc.returncode} after {time.time() - t:.2f}s"
    except subprocess.TimeoutExpired:
        return f"still running after {seconds:.0f}s"


def probe_varnel_stall(a):
    """varnel against a redis-server stopped with SIGSTOP: alone, then SIGTERM during the
    start, then --workers 3 and SIGTERM."""
    varnel = os.path.join(a.build, "programs", "varnel", "varnel")
    redis = Redis()
    redis.proc.send_signal(signal.SIGSTOP)
    out = []
    try:
        target = f"127.0.0.1:{redis.port}"
        p = subprocess.Popen([varnel, str(free_port()), "--redis", target],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _started.append(p)
        out.append("start: " + wait_exit(p, a.wait))
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            out[-1] += "; SIGTERM then: " + wait_exit(p, 10)
        if p.poll() is None:
            p.kill()
            p.wait()
        p = subprocess.Popen([varnel, str(free_port()), "--redis", target],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _started.append(p)
        time.sleep(1)
        p.send_signal(signal.SIGTERM)
        out.append("SIGTERM 1 s into the start: " + wait_exit(p, 10))
        if p.poll() is None:
            p.kill()
            p.wait()
        p = subprocess.Popen([varnel, str(free_port()), "--redis", target, "--workers", "3"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        _started.append(p)
        time.sleep(2)
        p.send_signal(signal.SIGTERM)
        out.append("--workers 3, SIGTERM 2 s in: " + wait_exit(p, 45))
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        else:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    finally:
        redis.stop()
    print("varnel vs stopped Redis: " + "; ".join(out))


def probe_varnel_payloads(a):
    """Foreign payloads published on a room's channel, with --standards: what two members of
    the room receive."""
    varnel = os.path.join(a.build, "programs", "varnel", "varnel")
    redis = Redis()
    port = free_port()
    log = tempfile.TemporaryFile(mode="w+")
    p = subprocess.Popen([varnel, str(port), "--standards", "--quiet", "--redis",
                          f"127.0.0.1:{redis.port}"], stdout=log, stderr=subprocess.STDOUT)
    _started.append(p)
    out = []
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        cases = [("non-UTF-8", b"\xff\xfe bad"), ("NUL", b"a\x00b"), ("20 MiB", b"c" * (20 * MIB))]
        for name, payload in cases:
            members = [ws_open(port, "/?probe-room") for _ in range(2)]
            time.sleep(0.3)
            redis.publish(b"varnel:/?probe-room", payload)
            seen = []
            for s, rest in members:
                s.settimeout(3)
                reader = FrameReader(s, rest)
                try:
                    f = reader.next()
                    if f is None:
                        seen.append("closed")
                    elif f[1] == 8:
                        seen.append(f"close {close_code(f[3])}")
                    else:
                        kind = "text" if f[1] == 1 else f"opcode {f[1]}"
                        body = f[3] if len(f[3]) < 16 else f[3][:4] + b"..."
                        seen.append(f"{kind} {len(f[3])}B {body!r}")
                except socket.timeout:
                    seen.append("nothing")
                except OSError as e:
                    seen.append(f"reset ({e.errno})")
                s.close()
            out.append(f"{name} {payload[:8]!r}: " + ", ".join(seen))
        time.sleep(0.3)
        log.seek(0)
        dropped = [l for l in log.read().splitlines() if "drop" in l.lower()]
        out.append(f"{len(dropped)} log lines of drops" + (": " + dropped[0][:110] if dropped else ""))
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        redis.stop()
    print("varnel foreign payloads (--standards): " + "; ".join(out))


def make_certificate(directory, encrypted=False):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    if encrypted:
        enc = os.path.join(directory, "key-enc.pem")
        subprocess.run(["openssl", "pkey", "-in", key, "-out", enc, "-aes256", "-passout",
                        "pass:secret"], check=True, capture_output=True)
        return cert, enc
    return cert, key


def tls_context(version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    v = ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
    ctx.minimum_version = ctx.maximum_version = v
    return ctx


def sources(n):
    """Loopback source addresses, 200 connections each, so that no per-address bound is met."""
    return [f"127.0.0.{2 + i // 200}" for i in range(n)]


def probe_tls_idle(a):
    """CONNS TLS connections left idle after a full handshake (and, with --request, one
    request each): the server's resident size per connection; the same for plain TCP."""
    tmp = tempfile.mkdtemp(prefix="probe-tls-")
    atexit.register(shutil.rmtree, tmp, True)
    cert, key = make_certificate(tmp)
    lines = []
    for kind in (["1.3", "1.2", "plain"] if a.version == "all" else [a.version]):
        args = ["--tls", cert, key] if kind != "plain" else []
        if a.standards:
            args.append("--standards")
        server = Server(a.build, *args)
        ctx = tls_context(kind) if kind != "plain" else None
        warm = []
        for i in range(20):  # allocator and OpenSSL's first-use state before the baseline
            s = connect(server.port)
            if ctx:
                s = ctx.wrap_socket(s)
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: h\r\n\r\n")
            read_head(s)
            warm.append(s)
        for s in warm:
            s.close()
        time.sleep(0.5)
        base = server.rss_kb()
        held, versions = [], set()
        for src in sources(a.conns):
            s = connect(server.port, src)
            if ctx and a.stalled:
                # The ClientHello alone: the server answers and waits for the client's
                # Finished, which never comes.
                incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                tls = ctx.wrap_bio(incoming, outgoing)
                try:
                    tls.do_handshake()
                except ssl.SSLWantReadError:
                    pass
                s.sendall(outgoing.read())
                held.append((s, tls))
                continue
            if ctx:
                s = ctx.wrap_socket(s)
                versions.add(s.version())
            if a.websocket:
                s.sendall(b"GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
                read_head(s)
                s.sendall(frame(1, b"hello"))
                FrameReader(s).next()
            elif a.request:
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: h\r\n\r\n")
                read_head(s)
            held.append(s)
        time.sleep(1)
        after = server.rss_kb()
        alive = server.alive()
        for s in held:
            (s[0] if isinstance(s, tuple) else s).close()
        server.stop()
        name = f"TLS {kind}" if kind != "plain" else "plain"
        state = " stalled after the ClientHello" if a.stalled and ctx else ""
        done = " +1 request" if a.request else " WebSocket +1 echo" if a.websocket else ""
        lines.append(f"{name} {a.conns} conns{state}{done}: "
                     f"+{(after - base) * 1024 / a.conns / 1024:.1f} KiB each "
                     f"({mb(base)} -> {mb(after)}){'' if alive else ' SERVER DIED'}"
                     f"{' ' + ','.join(sorted(versions)) if versions else ''}")
    shutil.rmtree(tmp)
    print("idle cost: " + "; ".join(lines))


def still_open(s):
    try:
        poller = select.poll()
        poller.register(s, select.POLLIN)
        if not poller.poll(0):
            return True
        return s.recv(1, socket.MSG_PEEK) != b""
    except OSError:
        return False


def probe_per_address(a):
    """From 127.0.0.1: CONNS kept-alive connections that each got /hello, how many the server
    keeps; then connections to the TLS port opened at RATE a second and never sent a byte, how
    many are open at once at the end."""
    tmp = tempfile.mkdtemp(prefix="probe-addr-")
    atexit.register(shutil.rmtree, tmp, True)
    cert, key = make_certificate(tmp)
    mode = ["--standards"] if a.standards else []
    server = Server(a.build, *mode)
    held, answered = [], 0
    for _ in range(a.conns):
        try:
            s = connect(server.port, timeout=2)
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: h\r\n\r\n")
            head, _ = read_head(s)
            answered += head.startswith("HTTP/1.1 200")
            held.append(s)
        except OSError:
            pass
    time.sleep(0.5)
    open_count = sum(still_open(s) for s in held)
    for s in held:
        s.close()
    server.stop()
    server = Server(a.build, *mode, "--tls", cert, key)
    stalled, peak_open = [], 0
    start = time.time()
    while time.time() - start < a.seconds:
        try:
            stalled.append(connect(server.port, timeout=2))
        except OSError:
            pass
        time.sleep(1 / a.rate)
        if len(stalled) % 50 == 0:
            peak_open = max(peak_open, sum(still_open(s) for s in stalled))
    end_open = sum(still_open(s) for s in stalled)
    peak_open = max(peak_open, end_open)
    for s in stalled:
        s.close()
    server.stop()
    shutil.rmtree(tmp)
    print(f"one address ({'standards' if a.standards else 'default'} mode): {a.conns} "
          f"connections: {answered} answered, {open_count} held open; silent TLS connections at "
          f"{a.rate}/s for {a.seconds}s: {len(stalled)} opened, {end_open} open at the end "
          f"(peak {peak_open})")


def exchange(port, request, wait=1.0, tls=None):
    """Sends a raw request; the answer's status line, some headers, and whether it closed."""
    s = connect(port, timeout=wait)
    if tls:
        s = tls.wrap_socket(s)
    s.sendall(request)
    data, closed = b"", False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            data += chunk
    except socket.timeout:
        pass
    except OSError:
        closed = True
    s.close()
    return data.decode("latin-1"), closed


def describe(data, closed, headers=()):
    if not data:
        return "closed, nothing sent" if closed else "nothing, open"
    head, _, body = data.partition("\r\n\r\n")
    status = head.split("\r\n")[0].replace("HTTP/1.1 ", "").replace("HTTP/1.0 ", "")
    parts = [status]
    for h in headers:
        m = re.search(rf"^{h}: (.*)$", head, re.M | re.I)
        if m:
            parts.append(f"{h}: {m.group(1).strip()}")
    if "DOCTYPE" in body[:40] or "doctype" in body[:40]:
        parts.append(body[:body.find(">") + 1])
    if not closed:
        parts.append("open")
    return ", ".join(parts)


TABLE = [
    # name, request, headers to show
    ("Content-Length\\0x: 5", b"POST /sink HTTP/1.1\r\nHost: h\r\nContent-Length\0x: 5\r\n\r\nhello", ()),
    ("HTTP/1.0 upgrade", b"GET /echo HTTP/1.0\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n", ()),
    ("chunked upgrade", b"GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ()),
    ("no Host", b"GET /a HTTP/1.1\r\n\r\n", ()),
    ("two Host", b"GET /a HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", ()),
    ("1.0 keep-alive, close", b"GET /hello HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", ("Connection",)),
    ("trailer without colon", b"POST /sink HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nhello\r\n0\r\nnocolon\r\n\r\n", ()),
    ("bytes=1000- of 1000", b"GET /f/1000.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=1000-\r\n\r\n", ("Content-Range",)),
    ("bytes=-0", b"GET /f/1000.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=-0\r\n\r\n", ("Content-Range",)),
    ("bytes=2000-3000", b"GET /f/1000.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=2000-3000\r\n\r\n", ("Content-Range",)),
    ("%ZZ", b"GET /a%ZZ HTTP/1.1\r\nHost: h\r\n\r\n", ()),
    ("absolute-form", b"GET http://h/abs/path HTTP/1.1\r\nHost: other\r\n\r\n", ("X-Path",)),
    ("error page", b"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", ("Content-Type",)),
]


def probe_table(a):
    """The smaller HTTP and TLS items, one row each: the answer in default and standards mode."""
    tmp = tempfile.mkdtemp(prefix="probe-table-")
    atexit.register(shutil.rmtree, tmp, True)
    os.makedirs(os.path.join(tmp, "f"))
    with open(os.path.join(tmp, "f", "1000.bin"), "wb") as f:
        f.write(bytes(range(256)) * 3 + bytes(232))
    cert, key = make_certificate(tmp)
    cert_enc, key_enc = make_certificate(tmp, encrypted=True)
    rows = {}
    for mode in ("default", "standards"):
        flags = ["--standards"] if mode == "standards" else []
        server = Server(a.build, *flags, "--static", tmp)
        for name, request, headers in TABLE:
            rows.setdefault(name, {})[mode] = describe(*exchange(server.port, request), headers)
        ss = subprocess.run(["ss", "-ltnH", f"sport = :{server.port}"], capture_output=True,
                            text=True).stdout.split()
        rows.setdefault("listen backlog", {})[mode] = ss[2] if len(ss) > 2 else "?"
        server.stop()
        # TLS: plain HTTP to the TLS port; 8 ordinary closes and what the log says of them.
        server = Server(a.build, *flags, "--tls", cert, key, "--log-level", "debug")
        rows.setdefault("plain HTTP to TLS port", {})[mode] = describe(
            *exchange(server.port, b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"))
        # Closes where the client's reset may beat the server's own shutdown: a request the
        # server answers and closes after (refused, or asking to close), the client resetting
        # as soon as it is sent.
        ctx = tls_context("1.3")
        for request in (b"BAD\r\n\r\n", b"GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"):
            for _ in range(50):
                s = ctx.wrap_socket(connect(server.port))
                s.sendall(request)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
        time.sleep(0.5)
        log = server.log_text()
        server.stop()
        levels = [l.split(":")[0] + " " + (re.findall(r"\((\d+)\)", l) or ["?"])[-1]
                  for l in log.splitlines() if "Unable to shutdown socket" in l]
        rows.setdefault("'Unable to shutdown socket' (errno) in 100 reset TLS closes", {})[mode] = \
            summarise(levels) or "none logged"
        # An encrypted key, started on a terminal: does OpenSSL ask for the pass phrase?
        binary = os.path.join(a.build, "probes", "probe_server")
        cmd = f"{binary} {' '.join(flags)} --tls {cert_enc} {key_enc}"
        r = subprocess.run(["timeout", "3", "script", "-qec", cmd, "/dev/null"],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
        text = r.stdout.replace("\r", "")
        if "pass phrase" in text.lower():
            answer = "prompts for the pass phrase"
        else:
            err = [l for l in text.splitlines() if l.lower().startswith("error")]
            answer = (err[0][:100] if err else text.strip()[:100]) + f" (exit {r.returncode})"
        rows.setdefault("encrypted key", {})[mode] = answer
    shutil.rmtree(tmp)
    for name, modes in rows.items():
        print(f"{name} | {modes.get('default')} | {modes.get('standards')}")


def probe_exceptions(a):
    """A WebSocket handler that throws, and posted work that throws: what the client sees,
    whether /hello is still served, and how the process ends."""
    out = []
    for mode in ("default", "standards"):
        flags = ["--standards"] if mode == "standards" else []
        for what in ("ws", "posted"):
            server = Server(a.build, *flags)
            if what == "ws":
                s, rest = ws_open(server.port, "/throw")
                s.sendall(frame(1, b"boom"))
                seen, _ = read_until_close(s, rest, 3)
                s.close()
            else:
                data, closed = exchange(server.port, b"GET /post-throw HTTP/1.1\r\nHost: h\r\n\r\n", 0.5)
                seen = describe(data, closed)
            time.sleep(0.3)
            try:
                hello = describe(*exchange(server.port, b"GET /hello HTTP/1.1\r\nHost: h\r\n\r\n", 0.5))
            except OSError as e:
                hello = f"refused ({e.errno})"
            try:
                server.proc.wait(2)
            except subprocess.TimeoutExpired:
                pass
            status = server.proc.returncode
            errors = [l for l in server.log_text().splitlines() if "handler error" in l]
            server.stop()
            out.append(f"{mode} {what}: client {seen}; then /hello {hello}; process "
                       f"{'running' if status is None else 'exit ' + str(status)}"
                       f"{'; ' + errors[0][:70] if errors else ''}")
    print("handler exceptions: " + " || ".join(out))


def probe_printf(a):
    """The README sample's logger (PrintfLogger) with standard output redirected to a file:
    lines in the file after three requests and a SIGTERM."""
    path = tempfile.mktemp(prefix="probe-printf-")
    with open(path, "w") as out:
        server = Server(a.build, "--printf", stdout=out)
        for _ in range(3):
            exchange(server.port, b"GET /hello HTTP/1.1\r\nHost: h\r\n\r\n", 0.3)
        time.sleep(0.5)
        with open(path) as f:
            before = len(f.read().splitlines())
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(5)
        server.stop()
    with open(path) as f:
        lines = f.read().splitlines()
    os.unlink(path)
    print(f"PrintfLogger to a file: {before} lines before SIGTERM, {len(lines)} after it "
          f"(3 requests; e.g. {lines[0][:60] if lines else '-'})")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", help="a kestrune build directory with probes/probe_server")
    sub = p.add_subparsers(dest="probe", required=True)

    def add(name, fn, **kw):
        q = sub.add_parser(name, help=fn.__doc__.split("\n")[0])
        q.set_defaults(fn=fn, **kw)
        return q

    q = add("fragments", probe_fragments)
    q.add_argument("--clients", type=int, default=50)
    q.add_argument("--fragments", type=int, default=15)
    q.add_argument("--size", type=int, default=MIB)
    q.add_argument("--budget", type=int, default=256 * MIB, help="-1: standards mode's own")
    q.add_argument("--body-timeout", type=int, default=5)
    q.add_argument("--send-wait", type=float, default=5)
    q.add_argument("--deflate", action="store_true")
    q = add("bodies", probe_bodies)
    q.add_argument("--clients", type=int, default=50)
    q.add_argument("--chunks", type=int, default=15)
    q.add_argument("--size", type=int, default=MIB)
    q.add_argument("--budget", type=int, default=256 * MIB, help="-1: standards mode's own")
    q.add_argument("--body-timeout", type=int, default=5)
    q.add_argument("--send-wait", type=float, default=5)
    q.add_argument("--content-length", dest="chunked", action="store_false")
    q = add("inflate-room", probe_inflate_room)
    q.add_argument("--members", type=int, default=40)
    q.add_argument("--members-deflate", action="store_true")
    q.add_argument("--bomb", type=int, default=16 * MIB - 1024)
    q.add_argument("--wait", type=float, default=30)
    q = add("inflate-echo", probe_inflate_echo)
    q.add_argument("--bombs", type=int, default=20)
    q.add_argument("--bomb", type=int, default=16 * MIB - 1024)
    q.add_argument("--wait", type=float, default=30)
    q = add("stream", probe_stream)
    q.add_argument("--size", type=int, default=24_000_000)
    q.add_argument("--rate", type=int, default=4_000_000)
    q.add_argument("--flush", action="store_true", help="the stream's flushEachBlock() on")
    q = add("send-timeout", probe_send_timeout)
    q.add_argument("--send", type=int, default=10)
    q.add_argument("--limit", type=int, default=45)
    q.add_argument("--what", default="file", choices=["file", "stream"])
    q.add_argument("--rcvbuf", type=int, default=0, help="the reader's SO_RCVBUF (0: the system's)")
    q.add_argument("--source", required=True, help="the source tree whose README is read")
    q = add("varnel-stall", probe_varnel_stall)
    q.add_argument("--wait", type=float, default=20)
    add("varnel-payloads", probe_varnel_payloads)
    q = add("tls-idle", probe_tls_idle)
    q.add_argument("--conns", type=int, default=1000)
    q.add_argument("--version", default="all", choices=["1.3", "1.2", "plain", "all"])
    q.add_argument("--request", action="store_true", help="one request on each connection")
    q.add_argument("--stalled", action="store_true", help="handshakes left after the ClientHello")
    q.add_argument("--websocket", action="store_true", help="each upgraded, one message echoed")
    q.add_argument("--standards", action="store_true")
    q = add("per-address", probe_per_address)
    q.add_argument("--conns", type=int, default=800)
    q.add_argument("--rate", type=int, default=100)
    q.add_argument("--seconds", type=int, default=12)
    q.add_argument("--standards", action="store_true")
    add("table", probe_table)
    add("exceptions", probe_exceptions)
    add("printf", probe_printf)
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    if getattr(a, "budget", None) is not None and a.budget < 0:
        a.budget = None  # standards mode's own budget
    a.fn(a)


if __name__ == "__main__":
    main()
