// RFC 6455 frames after a completed handshake: the frame decoder, the message loop, the
// echo path and, when negotiated, inflation of compressed frames and deflation of the
// answers. The first input byte picks whether compression is offered (bit 0); the rest is
// the stream that follows the handshake (its own first byte picks the chunk size).
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(true);
    static const std::string plain =
        "GET /ws HTTP/1.1\r\nHost: fuzz\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    static const std::string compressed =
        "GET /ws HTTP/1.1\r\nHost: fuzz\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
    if (size == 0)
        return 0;
    const bool deflate = (data[0] & 1) != 0;
    kestrune::fuzz::feedConnection(server, deflate ? compressed : plain, data + 1, size - 1);
    return 0;
}
