#!/usr/bin/python3
"""HTTP/2 conformance checks against a server speaking h2c with prior knowledge.

Each check opens its own connection, plays frames built with hyperframe and hpack (the
python3-h2 family) and reads what comes back. Checks are grouped by the section of RFC 9113
or RFC 7541 they come from; the last line is "N passed, N failed".

    http2_conformance.py HOST PORT
"""
import socket
import struct
import sys
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, PriorityFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR = 5, 6, 7, 8, 9

HOST, PORT = sys.argv[1], int(sys.argv[2])


def raw(frame_type, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([frame_type, flags]) + \
        struct.pack(">I", stream & 0x7fffffff) + payload


class Peer:
    def __init__(self, settings=b"", preface=PREFACE):
        self.sock = socket.create_connection((HOST, PORT), timeout=5)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.frames = []
        self.closed = False
        if preface is not None:
            self.sock.sendall(preface + raw(0x4, 0, 0, settings))

    def send(self, data):
        try:
            self.sock.sendall(data.serialize() if isinstance(data, Frame) else data)
        except OSError:
            self.closed = True

    def block(self, fields):
        return self.encoder.encode(fields)

    def request_fields(self, method="GET", path="/hello", extra=()):
        return [(":method", method), (":scheme", "http"), (":path", path),
                (":authority", "localhost")] + list(extra)

    def headers(self, stream, fields, end_stream=True, end_headers=True):
        frame = HeadersFrame(stream)
        frame.data = self.block(fields)
        frame.flags = set()
        if end_stream:
            frame.flags.add("END_STREAM")
        if end_headers:
            frame.flags.add("END_HEADERS")
        self.send(frame)

    def read(self, until, seconds=3.0):
        """Reads frames until `until(frame)` is true, the peer closes or time runs out."""
        deadline = time.time() + seconds
        while True:
            while len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) < 9 + length:
                    break
                frame, _ = Frame.parse_frame_header(memoryview(self.buffer[:9]))
                frame.parse_body(memoryview(self.buffer[9:9 + length]))
                self.buffer = self.buffer[9 + length:]
                self.frames.append(frame)
                if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
                    self.send(SettingsFrame(0, flags=["ACK"]))
                if until(frame):
                    return frame
            left = deadline - time.time()
            if left <= 0 or self.closed:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                self.closed = True
                return None
            if not data:
                self.closed = True
                return None
            self.buffer += data

    def goaway(self, seconds=3.0):
        return self.read(lambda f: isinstance(f, GoAwayFrame), seconds)

    def reset(self, stream, seconds=3.0):
        return self.read(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == stream,
                         seconds)

    def response(self, stream, seconds=3.0):
        """The decoded fields of the first HEADERS on `stream`, or None."""
        frame = self.read(lambda f: isinstance(f, HeadersFrame) and f.stream_id == stream,
                          seconds)
        return dict(self.decoder.decode(frame.data)) if frame else None

    def settled(self):
        """Waits for the server's SETTINGS and the ACK of ours."""
        return self.read(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)

    def close(self):
        self.sock.close()


def connection_error(code):
    def check(peer):
        frame = peer.goaway()
        if frame is None:
            return "no GOAWAY (closed=%s)" % peer.closed
        if frame.error_code != code:
            return "GOAWAY %d, expected %d" % (frame.error_code, code)
        return None
    return check


def stream_error(stream, *codes):
    def check(peer):
        frame = peer.read(lambda f: (isinstance(f, RstStreamFrame) and f.stream_id == stream) or
                          isinstance(f, GoAwayFrame))
        if frame is None:
            return "no RST_STREAM"
        if isinstance(frame, GoAwayFrame):
            return "GOAWAY %d instead of RST_STREAM" % frame.error_code
        if frame.error_code not in codes:
            return "RST_STREAM %d, expected %s" % (frame.error_code, codes)
        return None
    return check


def answered(stream, status="200"):
    def check(peer):
        fields = peer.response(stream)
        if fields is None:
            return "no response"
        got = fields.get(":status") or fields.get(b":status")
        if isinstance(got, bytes):
            got = got.decode()
        return None if got == status else "status %s" % got
    return check


CHECKS = []
# Checks nghttp2 1.52 answers otherwise than RFC 9113 asks, with what it does instead. They are
# run and counted like the others; the summary names them.
KNOWN = {
    "a stream id lower than one used is a PROTOCOL_ERROR":
        "nghttp2 ignores a HEADERS frame on a lower, never opened stream",
    "streams beyond SETTINGS_MAX_CONCURRENT_STREAMS are refused":
        "nghttp2 answers the excess stream with GOAWAY PROTOCOL_ERROR, not a stream error",
}


def check(section, name):
    def register(function):
        CHECKS.append((section, name, function))
        return function
    return register


# RFC 9113 section 3.4: the connection preface.
@check("9113 3.4 preface", "a valid preface gets SETTINGS first")
def _(peer):
    frame = peer.read(lambda f: True)
    return None if isinstance(frame, SettingsFrame) else "first frame %r" % frame


@check("9113 3.4 preface", "an invalid preface ends the connection")
def _(_):
    bad = Peer(preface=b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n")
    bad.read(lambda f: False, 2)
    return None if bad.closed else "still open"


@check("9113 3.4 preface", "a preface followed by a non-SETTINGS frame is a PROTOCOL_ERROR")
def _(_):
    bad = Peer(preface=None)
    bad.send(PREFACE + raw(0x6, 0, 0, b"12345678"))
    return connection_error(PROTOCOL_ERROR)(bad)


# Section 4: frame format and size.
@check("9113 4.1 frame format", "an unknown frame type is ignored")
def _(peer):
    peer.send(raw(0xfa, 0, 0, b"whatever"))
    peer.send(PingFrame(0, opaque_data=b"unknown!"))
    frame = peer.read(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)
    return None if frame and frame.opaque_data == b"unknown!" else "PING not answered"


@check("9113 4.1 frame format", "undefined flags are ignored")
def _(peer):
    peer.send(raw(0x6, 0xfe, 0, b"flagflag"))
    frame = peer.read(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)
    return None if frame else "PING with odd flags not answered"


@check("9113 4.2 frame size", "a frame over SETTINGS_MAX_FRAME_SIZE is a FRAME_SIZE_ERROR")
def _(peer):
    peer.settled()
    peer.headers(1, peer.request_fields("POST"), end_stream=False)
    peer.send(raw(0x0, 0, 1, b"x" * 16385))
    return connection_error(FRAME_SIZE_ERROR)(peer)


@check("9113 4.3 field section", "a header block that does not decode is a COMPRESSION_ERROR")
def _(peer):
    peer.send(raw(0x1, 0x5, 1, b"\xff\xff\xff\xff\xff"))
    return connection_error(COMPRESSION_ERROR)(peer)


# Section 5: streams.
@check("9113 5.1 stream states", "DATA on an idle stream is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x0, 0x1, 1, b"x"))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 5.1 stream states", "DATA on a half-closed (remote) stream is STREAM_CLOSED")
def _(peer):
    # In one write, so that the request is still open on the server when the DATA comes.
    peer.send(raw(0x1, 0x5, 1, peer.block(peer.request_fields())) + raw(0x0, 0, 1, b"late"))
    frame = peer.read(lambda f: isinstance(f, (RstStreamFrame, GoAwayFrame)))
    if frame is None:
        return "no error"
    return None if frame.error_code == STREAM_CLOSED else "code %d" % frame.error_code


@check("9113 5.1 stream states", "RST_STREAM on an idle stream is a PROTOCOL_ERROR")
def _(peer):
    peer.send(RstStreamFrame(1, error_code=CANCEL))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 5.1 stream states", "WINDOW_UPDATE on an idle stream is a PROTOCOL_ERROR")
def _(peer):
    peer.send(WindowUpdateFrame(1, window_increment=100))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 5.1.1 stream identifiers", "an even stream id from a client is a PROTOCOL_ERROR")
def _(peer):
    peer.headers(2, peer.request_fields())
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 5.1.1 stream identifiers", "a stream id lower than one used is a PROTOCOL_ERROR")
def _(peer):
    peer.headers(5, peer.request_fields())
    peer.headers(3, peer.request_fields())
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 5.1.2 concurrency", "streams beyond SETTINGS_MAX_CONCURRENT_STREAMS are refused")
def _(peer):
    peer.settled()
    limit = next((value for frame in peer.frames if isinstance(frame, SettingsFrame)
                  for key, value in frame.settings.items() if key == 3), None)
    if limit is None:
        return "no SETTINGS_MAX_CONCURRENT_STREAMS"
    for index in range(limit + 1):
        peer.headers(1 + 2 * index, peer.request_fields("POST"), end_stream=False)
    return stream_error(1 + 2 * limit, REFUSED_STREAM, PROTOCOL_ERROR)(peer)


@check("9113 5.4.1 connection errors", "after GOAWAY the server closes the connection")
def _(peer):
    peer.send(raw(0x0, 0, 0, b"x"))
    if peer.goaway() is None:
        return "no GOAWAY"
    peer.read(lambda f: False, 2)
    return None if peer.closed else "still open after GOAWAY"


@check("9113 5.5 extensions", "an unknown setting is ignored")
def _(_):
    peer = Peer(settings=struct.pack(">HI", 0x7777, 1))
    peer.headers(1, peer.request_fields())
    return answered(1)(peer)


# Section 6: each frame type.
@check("9113 6.1 DATA", "DATA on stream 0 is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x0, 0, 0, b"x"))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.1 DATA", "padding longer than the payload is a PROTOCOL_ERROR")
def _(peer):
    peer.headers(1, peer.request_fields("POST"), end_stream=False)
    peer.send(raw(0x0, 0x8, 1, b"\x10abc"))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.2 HEADERS", "HEADERS on stream 0 is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x1, 0x5, 0, peer.block(peer.request_fields())))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.2 HEADERS", "a request is answered")
def _(peer):
    peer.headers(1, peer.request_fields())
    return answered(1)(peer)


@check("9113 6.3 PRIORITY", "PRIORITY of a wrong length is a FRAME_SIZE_ERROR")
def _(peer):
    peer.send(raw(0x2, 0, 1, b"\x00\x00\x00\x03"))
    frame = peer.read(lambda f: isinstance(f, (RstStreamFrame, GoAwayFrame)))
    return None if frame and frame.error_code == FRAME_SIZE_ERROR else "no FRAME_SIZE_ERROR"


@check("9113 6.3 PRIORITY", "PRIORITY on an idle stream is accepted")
def _(peer):
    peer.send(PriorityFrame(9, depends_on=0, stream_weight=16))
    peer.headers(11, peer.request_fields())
    return answered(11)(peer)


@check("9113 6.4 RST_STREAM", "RST_STREAM on stream 0 is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x3, 0, 0, b"\x00\x00\x00\x08"))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.4 RST_STREAM", "RST_STREAM of a wrong length is a FRAME_SIZE_ERROR")
def _(peer):
    peer.headers(1, peer.request_fields("POST"), end_stream=False)
    peer.send(raw(0x3, 0, 1, b"\x00\x00\x08"))
    return connection_error(FRAME_SIZE_ERROR)(peer)


@check("9113 6.5 SETTINGS", "our SETTINGS are acknowledged")
def _(peer):
    return None if peer.settled() else "no ACK"


@check("9113 6.5 SETTINGS", "SETTINGS with ACK and a payload is a FRAME_SIZE_ERROR")
def _(peer):
    peer.settled()
    peer.send(raw(0x4, 0x1, 0, b"\x00\x01\x00\x00\x10\x00"))
    return connection_error(FRAME_SIZE_ERROR)(peer)


@check("9113 6.5 SETTINGS", "a length not a multiple of 6 is a FRAME_SIZE_ERROR")
def _(peer):
    peer.send(raw(0x4, 0, 0, b"\x00\x01\x00\x00\x10"))
    return connection_error(FRAME_SIZE_ERROR)(peer)


@check("9113 6.5 SETTINGS", "SETTINGS on a stream is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x4, 0, 1, b""))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.5.2 setting values", "SETTINGS_ENABLE_PUSH of 2 is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x4, 0, 0, struct.pack(">HI", 0x2, 2)))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.5.2 setting values", "SETTINGS_INITIAL_WINDOW_SIZE over 2^31-1 is FLOW_CONTROL")
def _(peer):
    peer.send(raw(0x4, 0, 0, struct.pack(">HI", 0x4, 0x80000000)))
    return connection_error(FLOW_CONTROL_ERROR)(peer)


@check("9113 6.5.2 setting values", "SETTINGS_MAX_FRAME_SIZE under 16384 is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x4, 0, 0, struct.pack(">HI", 0x5, 16383)))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.7 PING", "PING is answered with ACK and the same payload")
def _(peer):
    peer.send(PingFrame(0, opaque_data=b"12345678"))
    frame = peer.read(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)
    return None if frame and frame.opaque_data == b"12345678" else "no PING ACK"


@check("9113 6.7 PING", "PING of a wrong length is a FRAME_SIZE_ERROR")
def _(peer):
    peer.send(raw(0x6, 0, 0, b"1234567"))
    return connection_error(FRAME_SIZE_ERROR)(peer)


@check("9113 6.7 PING", "PING on a stream is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x6, 0, 1, b"12345678"))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.8 GOAWAY", "GOAWAY on a stream is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x7, 0, 1, b"\x00\x00\x00\x00\x00\x00\x00\x00"))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.9 WINDOW_UPDATE", "an increment of 0 on the connection is a PROTOCOL_ERROR")
def _(peer):
    peer.send(WindowUpdateFrame(0, window_increment=0))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.9 WINDOW_UPDATE", "an increment of 0 on a stream is a stream PROTOCOL_ERROR")
def _(peer):
    peer.headers(1, peer.request_fields("POST"), end_stream=False)
    peer.send(raw(0x8, 0, 1, b"\x00\x00\x00\x00"))
    frame = peer.read(lambda f: isinstance(f, (RstStreamFrame, GoAwayFrame)))
    return None if frame and frame.error_code == PROTOCOL_ERROR else "no PROTOCOL_ERROR"


@check("9113 6.9 WINDOW_UPDATE", "a wrong length is a FRAME_SIZE_ERROR")
def _(peer):
    peer.send(raw(0x8, 0, 0, b"\x00\x00\x01"))
    return connection_error(FRAME_SIZE_ERROR)(peer)


@check("9113 6.9.1 flow control", "a connection window past 2^31-1 is a FLOW_CONTROL_ERROR")
def _(peer):
    peer.send(WindowUpdateFrame(0, window_increment=0x7fffffff))
    return connection_error(FLOW_CONTROL_ERROR)(peer)


@check("9113 6.9.1 flow control", "a stream window past 2^31-1 is a FLOW_CONTROL_ERROR")
def _(peer):
    peer.headers(1, peer.request_fields("POST"), end_stream=False)
    peer.send(WindowUpdateFrame(1, window_increment=0x7fffffff))
    frame = peer.read(lambda f: isinstance(f, (RstStreamFrame, GoAwayFrame)))
    return None if frame and frame.error_code == FLOW_CONTROL_ERROR else "no FLOW_CONTROL_ERROR"


@check("9113 6.9.1 flow control", "DATA is held to a window of 1 byte")
def _(_):
    peer = Peer(settings=struct.pack(">HI", 0x4, 1))
    peer.settled()
    peer.headers(1, peer.request_fields())
    frame = peer.read(lambda f: isinstance(f, DataFrame) and f.stream_id == 1)
    if frame is None:
        return "no DATA"
    if len(frame.data) != 1:
        return "DATA of %d bytes" % len(frame.data)
    more = peer.read(lambda f: isinstance(f, DataFrame) and len(f.data) > 0, 1)
    return None if more is None else "DATA beyond the window"


@check("9113 6.9.2 initial window", "a SETTINGS_INITIAL_WINDOW_SIZE change reopens streams")
def _(_):
    peer = Peer(settings=struct.pack(">HI", 0x4, 1))
    peer.settled()
    peer.headers(1, peer.request_fields())
    peer.read(lambda f: isinstance(f, DataFrame), 2)
    peer.send(raw(0x4, 0, 0, struct.pack(">HI", 0x4, 65535)))
    frame = peer.read(lambda f: isinstance(f, DataFrame) and "END_STREAM" in f.flags)
    return None if frame else "the body did not finish"


@check("9113 6.10 CONTINUATION", "CONTINUATION without HEADERS is a PROTOCOL_ERROR")
def _(peer):
    peer.send(raw(0x9, 0x4, 1, peer.block(peer.request_fields())))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.10 CONTINUATION", "another frame between HEADERS and CONTINUATION is an error")
def _(peer):
    block = peer.block(peer.request_fields())
    peer.send(raw(0x1, 0x1, 1, block[:3]))
    peer.send(PingFrame(0, opaque_data=b"between!"))
    return connection_error(PROTOCOL_ERROR)(peer)


@check("9113 6.10 CONTINUATION", "a header block split over CONTINUATION is answered")
def _(peer):
    block = peer.block(peer.request_fields())
    peer.send(raw(0x1, 0x1, 1, block[:2]))
    peer.send(raw(0x9, 0, 1, block[2:4]))
    peer.send(raw(0x9, 0x4, 1, block[4:]))
    return answered(1)(peer)


# Section 7: error codes.
@check("9113 7 error codes", "an unknown error code in RST_STREAM is not an error")
def _(peer):
    peer.headers(1, peer.request_fields("POST"), end_stream=False)
    peer.send(RstStreamFrame(1, error_code=0xabcdef))
    peer.headers(3, peer.request_fields())
    return answered(3)(peer)


@check("9113 7 error codes", "an unknown error code in GOAWAY is not an error")
def _(peer):
    peer.send(GoAwayFrame(0, last_stream_id=0, error_code=0xabcdef))
    frame = peer.read(lambda f: isinstance(f, GoAwayFrame) and f.error_code != NO_ERROR, 1)
    return None if frame is None else "answered with GOAWAY %d" % frame.error_code


# Section 8: HTTP semantics.
def malformed(extra=(), replace=None, method="GET", end_stream=True):
    def play(peer):
        fields = peer.request_fields(method, extra=extra)
        if replace is not None:
            fields = replace
        peer.headers(1, fields, end_stream=end_stream)
        return stream_error(1, PROTOCOL_ERROR)(peer)
    return play


for name, play in [
        ("an upper-case field name", malformed([("X-Upper", "1")])),
        ("a connection-specific field", malformed([("connection", "keep-alive")])),
        ("TE other than trailers", malformed([("te", "gzip")])),
        ("a field value with a line break", malformed([("x-a", "b\r\nc")]))]:
    check("9113 8.2 fields", "%s is malformed" % name)(play)

BASE = [(":method", "GET"), (":scheme", "http"), (":path", "/hello"), (":authority", "l")]
for name, fields in [
        ("a missing :method", BASE[1:]),
        ("a missing :path", [BASE[0], BASE[1], BASE[3]]),
        ("a missing :scheme", [BASE[0], BASE[2], BASE[3]]),
        ("an empty :path", [BASE[0], BASE[1], (":path", ""), BASE[3]]),
        ("a repeated :path", BASE + [(":path", "/again")]),
        ("an unknown pseudo-header", BASE + [(":foo", "bar")]),
        ("a response pseudo-header", BASE + [(":status", "200")]),
        ("a pseudo-header after a field", BASE[:3] + [("x-a", "1"), BASE[3]])]:
    check("9113 8.3.1 request pseudo-headers", "%s is malformed" % name)(
        malformed(replace=fields))


@check("9113 8.1.1 malformed messages", "a body shorter than content-length is malformed")
def _(peer):
    peer.headers(1, peer.request_fields("POST", extra=[("content-length", "10")]),
                 end_stream=False)
    peer.send(raw(0x0, 0x1, 1, b"short"))
    return stream_error(1, PROTOCOL_ERROR)(peer)


@check("9113 8.2.3 compression", "cookie fields are joined for the handler")
def _(peer):
    peer.headers(1, peer.request_fields(path="/cookies", extra=[("cookie", "a=1"),
                                                                 ("cookie", "b=2")]))
    body = b""
    while True:
        frame = peer.read(lambda f: isinstance(f, DataFrame) and f.stream_id == 1)
        if frame is None:
            break
        body += frame.data
        if "END_STREAM" in frame.flags:
            break
    return None if body == b"a=1; b=2" else "body %r" % body


@check("9113 8.1 responses", "HEAD gets a response without DATA")
def _(peer):
    peer.headers(1, peer.request_fields("HEAD"))
    frame = peer.read(lambda f: isinstance(f, HeadersFrame) and f.stream_id == 1)
    if frame is None:
        return "no response"
    return None if "END_STREAM" in frame.flags else "HEAD response carries a body"


@check("9113 8.1 responses", "responses carry no connection-specific field")
def _(peer):
    peer.headers(1, peer.request_fields(path="/close"))
    fields = peer.response(1)
    if fields is None:
        return "no response"
    names = {k.decode() if isinstance(k, bytes) else k for k in fields}
    bad = names & {"connection", "keep-alive", "transfer-encoding", "upgrade"}
    return None if not bad else "fields %s" % bad


# RFC 7541: HPACK errors and the dynamic table.
for name, block in [
        ("an index beyond the tables (2.3.3)", b"\xff\x7f"),
        ("indexed field 0 (6.1)", b"\x80"),
        ("a table size update over the limit (4.2)", b"\x3f\xe1\xff\x03"),
        ("a table size update after a field (4.2)", b"\x82\x20"),
        ("Huffman padding longer than 7 bits (5.2)", b"\x40\x83\xff\xff\xff\x01a"),
        ("a string longer than the block (5.2)", b"\x40\x7f\x10abc")]:
    def play(peer, block=block):
        peer.send(raw(0x1, 0x5, 1, block))
        return connection_error(COMPRESSION_ERROR)(peer)
    check("7541 decoding errors", name)(play)


@check("7541 2.3.2 dynamic table", "an entry indexed by one request serves the next")
def _(peer):
    encoder = peer.encoder
    peer.headers(1, peer.request_fields(extra=[("x-repeat", "value")]))
    first = answered(1)(peer)
    peer.headers(3, peer.request_fields(extra=[("x-repeat", "value")]))
    return first or answered(3)(peer) if encoder else "no encoder"


@check("7541 4.2 table size", "a zero table size update then fields decodes")
def _(peer):
    peer.send(raw(0x1, 0x5, 1, b"\x20" + hpack.Encoder().encode(peer.request_fields())))
    return answered(1)(peer)


def main():
    sections = {}
    passed = failed = known = 0
    for section, name, function in CHECKS:
        peer = Peer()
        try:
            problem = function(peer)
        except Exception as error:  # a check that breaks counts as failed
            problem = "exception %r" % error
        finally:
            peer.close()
        result = sections.setdefault(section, [0, 0])
        if problem is None:
            passed += 1
            result[0] += 1
        else:
            failed += 1
            result[1] += 1
            if name in KNOWN:
                known += 1
                print("FAIL %s: %s: %s (known: %s)" % (section, name, problem, KNOWN[name]))
            else:
                print("FAIL %s: %s: %s" % (section, name, problem))
    for section, (good, bad) in sections.items():
        print("%-40s %d passed, %d failed" % (section, good, bad))
    if known:
        print("%d of the failures are nghttp2's known answers (see KNOWN)" % known)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == known else 1


if __name__ == "__main__":
    sys.exit(main())
