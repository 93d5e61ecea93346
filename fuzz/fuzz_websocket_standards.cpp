// RFC 6455 frames after a completed handshake, as fuzz_websocket, with the server's WebSocket
// settings as standards mode sets them: full framing (fragments, large frames, the frame
// rules), UTF-8 validation, the close handshake and RFC 7692 negotiation. The maximum message
// size is kept small, so messages beyond it are reached. Same input layout as fuzz_websocket.
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(true);
    static const bool standards = [] {
        kestrune::ServerSettings& settings = server.serverSettings;
        settings.webSocketFullFraming = true;
        settings.webSocketUtf8Validation = true;
        settings.webSocketCloseHandshake = true;
        settings.perMessageDeflateNegotiation = true;
        settings.webSocketMaxMessageSize = 65536;
        return true;
    }();
    (void)standards;
    static const std::string plain =
        "GET /ws HTTP/1.1\r\nHost: fuzz\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    static const std::string compressed =
        "GET /ws HTTP/1.1\r\nHost: fuzz\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits; "
        "server_no_context_takeover\r\n\r\n";
    if (size == 0)
        return 0;
    const bool deflate = (data[0] & 1) != 0;
    kestrune::fuzz::feedConnection(server, deflate ? compressed : plain, data + 1, size - 1);
    return 0;
}
