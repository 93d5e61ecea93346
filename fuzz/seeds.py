#!/usr/bin/python3
"""Writes the committed seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a valid or nearly valid input that reaches one path of its target; the fuzzer
mutates from there. Layout of the inputs (see the targets):
  fuzz_http_request  chunk-size byte, then the byte stream of one connection
  fuzz_http_standards  as fuzz_http_request, the server in standards mode
  fuzz_http_head     rules byte (bits: HTTP/1.0, PATCH, chunked, strict), chunk-size byte,
                     then a stream of requests
  fuzz_websocket     compression byte (bit 0: offered), chunk-size byte, then frames
  fuzz_hybi_reader   the same layout as fuzz_websocket (bit 0: compression agreed, bit 1: full
                     framing with UTF-8 validation)
  fuzz_websocket_standards  as fuzz_websocket, with standards mode's WebSocket settings
  fuzz_hixie         key 1, newline, key 2, newline, chunk-size byte, the 8 key bytes, frames
  fuzz_inflate       output-limit byte, then two compressed messages back to back
  fuzz_range         a Range header value
  fuzz_cracked_uri   a request target
  fuzz_router        method byte (a Request::Verb value), then a request target
  fuzz_proxy_header  piece-size byte, then a PROXY protocol header and what follows it
  fuzz_http2         chunk-size byte, then the frames that follow the client preface
Run from anywhere: /usr/bin/python3 fuzz/seeds.py
"""

import os
import shutil
import struct
import zlib

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Chunk-size bytes: n % 64 + 1 bytes per read below 192, whole reads from 192 on.
ONE_BYTE = b"\x00"
SEVEN_BYTES = b"\x06"
WHOLE = b"\xc0"


def frame(opcode, payload, fin=True, rsv1=False, rsv2=False, mask=b"\x37\xfa\x21\x3d"):
    first = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | (0x20 if rsv2 else 0) | opcode
    length = len(payload)
    masked = 0x80 if mask else 0
    if length < 126:
        header = bytes([first, masked | length])
    elif length < 0x10000:
        header = bytes([first, masked | 126]) + struct.pack(">H", length)
    else:
        header = bytes([first, masked | 127]) + struct.pack(">Q", length)
    if not mask:
        return header + payload
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return header + mask + body


class Deflater:
    """One compressor kept across messages, as a peer with context takeover has."""

    def __init__(self):
        self.stream = zlib.compressobj(6, zlib.DEFLATED, -15)

    def message(self, data):
        out = self.stream.compress(data) + self.stream.flush(zlib.Z_SYNC_FLUSH)
        assert out.endswith(b"\x00\x00\xff\xff")
        return out[:-4]


def final_block_message(data):
    """A message ending in a final deflate block, as some peers send."""
    stream = zlib.compressobj(6, zlib.DEFLATED, -15)
    return stream.compress(data) + stream.flush(zlib.Z_FINISH)


def request(line, headers=(), body=b""):
    text = line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return text.encode("latin-1") + body


UPGRADE = [
    "Host: fuzz",
    "Connection: keep-alive, Upgrade",
    "Upgrade: websocket",
    "Sec-WebSocket-Version: 13",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
]


def http_seeds():
    d = Deflater()
    yield "get", SEVEN_BYTES + request("GET /text HTTP/1.1", ["Host: a"])
    yield "embedded", ONE_BYTE + request("GET /_livestats.js HTTP/1.1") + request(
        "HEAD /favicon.ico HTTP/1.1")
    yield "errors", SEVEN_BYTES + request("GET /missing HTTP/1.1") + request("GET /throw HTTP/1.1")
    yield "malformed", WHOLE + request("GET / HTTP/1.1 x", ["Bad header"])
    yield "version", WHOLE + request("GET / HTTP/1.0") + request("get / HTTP/1.1")
    yield "post_pipelined", WHOLE + request(
        "POST /text HTTP/1.1", ["Content-Length: 5"], b"hello") + request("GET /x HTTP/1.1")
    yield "lengths", WHOLE + request("POST /text HTTP/1.1", ["Content-Length: 99999999999"])
    yield "nul_in_name", WHOLE + request("POST /text HTTP/1.1", ["Content-Length\x00x: HTTP"])
    yield "negative_length", WHOLE + request("POST /text HTTP/1.1", ["Content-Length: -5"]) + request(
        "PUT /text HTTP/1.1", ["content-length: 3", "Content-Length: 1"], b"abc")
    yield "chunked_request", WHOLE + request("POST /text HTTP/1.1", ["Transfer-Encoding: chunked"])
    yield "static_ranges", SEVEN_BYTES + request(
        "GET /digits.txt HTTP/1.1", ["Range: bytes=0-9, -5,990-"]) + request(
        "GET /digits.txt HTTP/1.1", ["Range: bytes=500-100"])
    yield "static_paths", WHOLE + request("HEAD / HTTP/1.1") + request(
        "GET /sub/big.mp3 HTTP/1.1") + request("GET /empty.txt HTTP/1.1", ["Range: bytes=0-0"]) + request(
        "GET /../outside.txt HTTP/1.1") + request("GET /sub HTTP/1.1") + request(
        "GET /index.html?x=1 HTTP/1.1")
    yield "stream", SEVEN_BYTES + request("GET /stream?abc HTTP/1.1") + request(
        "HEAD /stream HTTP/1.1") + request("GET /stream?close HTTP/1.1")
    yield "later", ONE_BYTE + request("GET /later HTTP/1.1") + request("GET /text HTTP/1.1")
    yield "headers_too_big", WHOLE + b"GET / HTTP/1.1\r\nX: " + b"a" * 66000
    yield "upgrade_deflate", WHOLE + request(
        "GET /ws HTTP/1.1", UPGRADE + ["Sec-WebSocket-Protocol: a, b",
                                       "Sec-WebSocket-Extensions: permessage-deflate"]) + frame(
        1, d.message(b"hello"), rsv1=True) + frame(1, b"plain")
    yield "upgrade_refusals", WHOLE + request(
        "POST /ws HTTP/1.1", UPGRADE) + request("GET /nowhere HTTP/1.1", UPGRADE)
    yield "upgrade_versions", WHOLE + request(
        "GET /ws HTTP/1.1", [h for h in UPGRADE if "Version" not in h]) + request(
        "GET /ws HTTP/1.1", UPGRADE[:3] + ["Sec-WebSocket-Version: 7"])
    yield "upgrade_origin", WHOLE + request("GET /ws HTTP/1.1", UPGRADE + ["Origin: http://evil"])
    yield "hixie", WHOLE + request("GET /ws HTTP/1.1", [
        "Host: fuzz", "Connection: Upgrade", "Upgrade: WebSocket", "Sec-WebSocket-Version: 0",
        "Sec-WebSocket-Key1: 18x 6]8vM;54 *(5:  {   U1]8  z [  8",
        "Sec-WebSocket-Key2: 1_ tx7X d  <  nw  334J702) 7]o}` 0"]) + b"Tm[K T2u" + b"\x00hi\xff"
    # An upgrade with a body: what follows the body must be handled in the same read.
    yield "hixie_with_body", WHOLE + request("GET /ws HTTP/1.1", [
        "Host: fuzz", "Connection: Upgrade", "Upgrade: WebSocket", "Sec-WebSocket-Version: 0",
        "Sec-WebSocket-Key1: 1 2", "Sec-WebSocket-Key2: 3 4", "Content-Length: 5"],
        b"hello") + b"Tm[K T2u" + b"\x00hi\xff"
    yield "upgrade_with_body", WHOLE + request(
        "GET /ws HTTP/1.1", UPGRADE + ["Content-Length: 3"], b"abc") + frame(1, b"first")


def http_standards_seeds():
    yield "http10", SEVEN_BYTES + request("GET /text HTTP/1.0") + request(
        "GET /stream?x HTTP/1.0", ["Connection: keep-alive"])
    yield "close", WHOLE + request("GET /text HTTP/1.1", ["Connection: close"]) + request(
        "GET /text HTTP/1.1")
    yield "expect", ONE_BYTE + request(
        "POST /text HTTP/1.1", ["Content-Length: 4", "Expect: 100-continue"], b"abcd") + request(
        "PUT /text HTTP/1.1", ["Content-Length: 4", "Expect: teapot"], b"abcd")
    yield "chunked", SEVEN_BYTES + request(
        "POST /text HTTP/1.1", ["Transfer-Encoding: chunked"],
        b"4;x=y\r\nWiki\r\n0\r\nT: t\r\n\r\n") + request(
        "PATCH /missing HTTP/1.1", ["Transfer-Encoding: chunked"], b"zz\r\n")
    yield "conditional", WHOLE + request("GET /digits.txt HTTP/1.1", ["If-None-Match: *"]) + request(
        "GET /digits.txt HTTP/1.1", ["If-Modified-Since: Sun, 06 Nov 2094 08:49:37 GMT"])
    yield "multipart", SEVEN_BYTES + request("GET /digits.txt HTTP/1.1", ["Range: bytes=0-1,5-6,-3"]) + request(
        "HEAD /digits.txt HTTP/1.1", ["Range: bytes=1-2,3-4"])
    yield "strict", WHOLE + request("GET /text HTTP/1.1", ["X: a", " folded"]) + request(
        "GET /text HTTP/1.1", ["Content-Length: 1", "Transfer-Encoding: chunked"])


def http_head_seeds():
    classic, standards = b"\x00", b"\x0f"
    yield "pipelined", classic + SEVEN_BYTES + request(
        "POST /a HTTP/1.1", ["Host: h", "Content-Length: 3"], b"abc") + request(
        "GET   /b?x=1   HTTP/1.1 ", ["X-A:   b  ", " Folded: x"])
    yield "refusals", classic + WHOLE + request("GET / HTTP/1.1", ["Host: a", "NoColon"])
    yield "smuggling", classic + ONE_BYTE + request(
        "POST / HTTP/1.1", ["Content-Length: 5", "Content-Length: 0, 40", "Transfer-Encoding : chunked"])
    yield "bare_line_breaks", classic + WHOLE + b"GET / HTTP/1.1\r\nX: a\nY: b\rZ\r\n\r\n"
    yield "many_headers", classic + WHOLE + request(
        "GET / HTTP/1.1", ["X-%d: %d" % (i, i) for i in range(101)])
    yield "standards", standards + SEVEN_BYTES + request("PATCH /p HTTP/1.0") + request(
        "POST /c HTTP/1.1", ["Transfer-Encoding: chunked"]) + request(
        "POST /c HTTP/1.1", ["Transfer-Encoding: chunked", "Content-Length: 4"])
    yield "controls", standards + WHOLE + b"GET / HTTP/1.1\r\nX: a\x00b\r\n\tfold\r\n\r\n"
    yield "chunked_bodies", standards + ONE_BYTE + request(
        "POST /c HTTP/1.1", ["Transfer-Encoding: chunked"],
        b"4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n") + request(
        "PUT /d HTTP/1.1", ["Transfer-Encoding: chunked"], b"ffffffff\r\nzz\r\n")


def websocket_seeds():
    d = Deflater()
    for name, prefix in (("plain", b"\x00"), ("offered", b"\x01")):
        yield name + "_masked_hello", prefix + WHOLE + frame(1, b"Hello")
        yield name + "_control", prefix + SEVEN_BYTES + frame(9, b"Hello") + frame(10, b"Hello") + frame(
            2, b"abc" * 50) + frame(8, b"")
    yield "deflated_twice", b"\x01" + WHOLE + frame(1, d.message(b"Hello"), rsv1=True) + frame(
        1, d.message(b"Hello"), rsv1=True)
    yield "deflated_binary_split", b"\x01" + SEVEN_BYTES + frame(
        2, d.message(bytes(range(256)) * 4), rsv1=True)
    yield "final_block", b"\x01" + WHOLE + frame(1, final_block_message(b"first"), rsv1=True) + frame(
        1, final_block_message(b"second"), rsv1=True)
    yield "bomb", b"\x01" + WHOLE + frame(2, Deflater().message(b"\x00" * (3 << 20)), rsv1=True)
    yield "deflate_not_negotiated", b"\x00" + WHOLE + frame(1, d.message(b"x"), rsv1=True)
    yield "corrupt_deflate", b"\x01" + WHOLE + frame(1, b"\xff\xff\xff\xff", rsv1=True)
    yield "close_from_handler", b"\x01" + WHOLE + frame(1, b"close") + frame(1, b"after")
    yield "lengths", b"\x00" + WHOLE + frame(2, b"x" * 300) + frame(2, b"y" * 70000, mask=b"")
    yield "huge_length", b"\x00" + WHOLE + b"\x82\xff" + b"\x7f" + b"\xff" * 7 + b"abcd"
    yield "pending_too_long", b"\x00" + WHOLE + b"\x82\x7f" + struct.pack(">Q", 1 << 20) + b"z" * 17000
    yield "no_fin", b"\x00" + WHOLE + frame(1, b"part", fin=False) + frame(0, b"rest")
    yield "reserved", b"\x00" + WHOLE + frame(1, b"x", rsv2=True)
    yield "unknown_opcode", b"\x00" + WHOLE + frame(3, b"x")
    yield "embedded_nul", b"\x00" + WHOLE + frame(1, b"cut\x00here")


def hybi_reader_seeds():
    """The connection-level seeds, and the same frames again under full framing (bit 1)."""
    for name, data in websocket_seeds():
        yield name, data
        yield "full_" + name, bytes([data[0] | 2]) + data[1:]
    yield "full_fragments", b"\x03" + SEVEN_BYTES + frame(1, b"frag", fin=False) + frame(
        9, b"ping") + frame(0, b"ment \xe2\x82", fin=False) + frame(0, b"\xac")
    yield "full_close_reason", b"\x02" + WHOLE + frame(8, b"\x03\xe8bye")


def websocket_standards_seeds():
    """The connection-level seeds, and fragments, closes and a large frame for full framing."""
    yield from websocket_seeds()
    yield "fragments", b"\x00" + SEVEN_BYTES + frame(1, b"frag", fin=False) + frame(
        9, b"ping") + frame(0, b"ment \xe2\x82", fin=False) + frame(0, b"\xac")
    yield "close_with_code", b"\x00" + WHOLE + frame(8, b"\x03\xe8bye") + frame(1, b"after")
    yield "close_bad_code", b"\x00" + WHOLE + frame(8, b"\x03\xed")
    yield "large_binary", b"\x00" + WHOLE + frame(2, b"L" * 40000)
    yield "too_large", b"\x00" + WHOLE + frame(2, b"L" * 70000)
    yield "bad_utf8", b"\x00" + WHOLE + frame(1, b"ok", fin=False) + frame(0, b"\xc3\x28")
    d = Deflater()
    yield "deflated_fragments", b"\x01" + SEVEN_BYTES + frame(
        1, d.message(b"compressed in pieces")[:4], fin=False, rsv1=True)


def hixie_seeds():
    key1 = b"18x 6]8vM;54 *(5:  {   U1]8  z [  8"
    key2 = b"1_ tx7X d  <  nw  334J702) 7]o}` 0"
    yield "worked_example", key1 + b"\n" + key2 + b"\n" + WHOLE + b"Tm[K T2u" + b"\x00hello\xff\x00\xff"
    yield "one_byte_reads", b"1 2\n3 4\n" + ONE_BYTE + b"abcdefgh" + b"\x00x\xff\xff\x00"
    yield "no_spaces", b"12345\n67890\n" + WHOLE + b"abcdefgh\x00close\xff\x00after\xff"
    yield "too_long", b"1 \n2 \n" + WHOLE + b"abcdefgh\x00" + b"m" * 17000
    yield "bad_start", b"1 \n2 \n" + SEVEN_BYTES + b"abcdefgh\x01oops\xff"


def inflate_seeds():
    d = Deflater()
    yield "empty", b"\x00"
    yield "hello_twice", b"\x00" + d.message(b"Hello") + d.message(b"Hello")
    yield "final_blocks", b"\x00" + final_block_message(b"abc" * 40) + final_block_message(b"xyz" * 40)
    yield "small_limit", b"\x02" + Deflater().message(b"q" * 4096)
    yield "bomb", b"\x00" + Deflater().message(b"\x00" * (2 << 20))
    yield "stored", b"\x00" + b"\x00\x05\x00\xfa\xffhello"


def range_seeds():
    yield "single", b"bytes=0-99"
    yield "several", b"bytes=-100,990-, 0-1,5-6"
    yield "backwards", b"bytes=500-100"
    yield "prefix", b"items=0-10"
    yield "limits", b"bytes=2147483647-,-2147483648,0-99999999999"
    yield "blanks", b"bytes= 0-1 , -0 ,5--3,--1"


def cracked_uri_seeds():
    yield "typical", b"/a/b%20c+d?x=1&y&z=%41&x=2"
    yield "bad", b"/%2541?a=b=c"
    yield "empties", b"//?&&=&="
    yield "escapes", b"/a%2Fb/c?x=%00&y=+&%zz"
    yield "truncated", b"/%4"


def router_seeds():
    get, post, options = b"\x02", b"\x04", b"\x07"
    yield "param-int", get + b"/a/x%20y/-42?a=1&a=2"
    yield "tail", get + b"/a/b/c/d%2Fe/"
    yield "uuid", get + b"/u/0b6a9c1e-5d2f-4b8a-9e3c-1f2a3b4c5d6e"
    yield "mount", get + b"/m/v1/7"
    yield "not-allowed", post + b"/u/x"
    yield "options", options + b"/a/x/1"
    yield "pattern", get + b"/{a}/{b:int}/{c*}"
    yield "bad", get + b"/%zz/\xc3\x28\xe2\x80\xa8"


def proxy_v2(command, family, body):
    signature = b"\r\n\r\n\x00\r\nQUIT\n"
    return signature + bytes([command, family]) + struct.pack(">H", len(body)) + body


def proxy_header_seeds():
    request = b"GET / HTTP/1.1\r\n\r\n"
    ipv4 = bytes([192, 0, 2, 1, 198, 51, 100, 1]) + struct.pack(">HH", 56324, 443)
    ipv6 = bytes(15) + b"\x01" + bytes(15) + b"\x02" + struct.pack(">HH", 4711, 443)
    unix = b"/run/client".ljust(108, b"\x00") + b"/run/server".ljust(108, b"\x00")
    tlvs = b"\x01\x00\x02h2" + b"\x04\x00\x03\x00\x00\x00"
    yield "v1_tcp4", b"\x00PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n" + request
    yield "v1_tcp6", b"\x05PROXY TCP6 2001:db8::1 ::ffff:192.0.2.1 4711 443\r\n" + request
    yield "v1_unknown", b"\x3fPROXY UNKNOWN ffff::1 ::2 1 2\r\n" + request
    yield "v2_tcp4", b"\x00" + proxy_v2(0x21, 0x11, ipv4 + tlvs) + request
    yield "v2_tcp6", b"\x02" + proxy_v2(0x21, 0x21, ipv6) + request
    yield "v2_unix", b"\x3f" + proxy_v2(0x21, 0x31, unix) + request
    yield "v2_local", b"\x00" + proxy_v2(0x20, 0x00, b"") + request
    yield "v2_bad_tlv", b"\x01" + proxy_v2(0x21, 0x11, ipv4 + b"\x01\x00\x09h2")


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def h2_request(stream, path, method=b"\x82", extra=b"", end_stream=True):
    # Static-table entries: :method, :scheme http, then literal :path and :authority.
    block = method + b"\x86" + b"\x44" + bytes([len(path)]) + path + b"\x41\x04fuzz" + extra
    return h2_frame(0x1, 0x4 | (0x1 if end_stream else 0), stream, block)


def http2_seeds():
    settings = h2_frame(0x4, 0, 0)
    ack = h2_frame(0x4, 0x1, 0)
    yield "get", SEVEN_BYTES + settings + ack + h2_request(1, b"/text")
    yield "static", WHOLE + settings + h2_request(1, b"/digits.txt") + \
        h2_request(3, b"/digits.txt", extra=b"\x40\x05range\x0abytes=1-10") + \
        h2_request(5, b"/sub/big.mp3")
    yield "post", ONE_BYTE + settings + h2_request(1, b"/text", b"\x83", end_stream=False) + \
        h2_frame(0x0, 0x1, 1, b"body")
    yield "later_reset", WHOLE + settings + h2_request(1, b"/later") + \
        h2_request(3, b"/stream") + h2_frame(0x3, 0, 1, b"\x00\x00\x00\x08")
    yield "small_window", WHOLE + \
        h2_frame(0x4, 0, 0, struct.pack(">HI", 4, 10)) + h2_request(1, b"/sub/big.mp3") + \
        h2_frame(0x8, 0, 1, b"\x00\x00\x00\x10") + h2_frame(0x6, 0, 0, b"12345678")
    yield "continuation", SEVEN_BYTES + settings + \
        h2_frame(0x1, 0x1, 1, b"\x82\x86") + h2_frame(0x9, 0x4, 1, b"\x84\x41\x04fuzz")
    # RFC 8441: an extended CONNECT to the WebSocket end point, masked frames in DATA (a text,
    # a ping, a fragmented binary, the close), then END_STREAM; a second stream reset midway.
    connect = b"\x42\x07CONNECT"
    upgrade = b"\x00\x09:protocol\x09websocket" + b"\x00\x15sec-websocket-version\x0213"
    mask = b"\x00\x00\x00\x00"
    yield "websocket", WHOLE + settings + ack + \
        h2_request(1, b"/ws", connect, upgrade, end_stream=False) + \
        h2_frame(0x0, 0, 1, b"\x81\x82" + mask + b"hi" + b"\x89\x80" + mask) + \
        h2_frame(0x0, 0, 1, b"\x02\x81" + mask + b"a" + b"\x80\x81" + mask + b"b") + \
        h2_frame(0x0, 0x1, 1, b"\x88\x82" + mask + b"\x03\xe8") + \
        h2_request(3, b"/ws", connect, upgrade, end_stream=False) + \
        h2_frame(0x0, 0, 3, b"\x81\x83" + mask + b"abc") + h2_frame(0x3, 0, 3, b"\x00\x00\x00\x08")


TARGETS = {
    "fuzz_http_request": http_seeds,
    "fuzz_http_head": http_head_seeds,
    "fuzz_http_standards": http_standards_seeds,
    "fuzz_websocket": websocket_seeds,
    "fuzz_hybi_reader": hybi_reader_seeds,
    "fuzz_websocket_standards": websocket_standards_seeds,
    "fuzz_hixie": hixie_seeds,
    "fuzz_inflate": inflate_seeds,
    "fuzz_range": range_seeds,
    "fuzz_cracked_uri": cracked_uri_seeds,
    "fuzz_router": router_seeds,
    "fuzz_proxy_header": proxy_header_seeds,
    "fuzz_http2": http2_seeds,
}


def main():
    for target, seeds in TARGETS.items():
        directory = os.path.join(CORPUS, target)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        for name, data in seeds():
            with open(os.path.join(directory, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
