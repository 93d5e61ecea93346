// RFC 6455 frames after a completed handshake with permessage-deflate negotiated: the frame
// decoder, the message loop, inflation and the echo path.
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(true);
    static const std::string handshake =
        "GET /ws HTTP/1.1\r\nHost: fuzz\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
    kestrune::fuzz::feedConnection(server, handshake, data, size);
    return 0;
}
