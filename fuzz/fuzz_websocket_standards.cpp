// RFC 6455 frames after a completed handshake, as fuzz_websocket, with the server's WebSocket
// settings as standards mode sets them: full framing (fragments, large frames, the frame
// rules), UTF-8 validation, the close handshake and RFC 7692 negotiation. The maximum message
// size is kept small, so messages beyond it are reached. Same input layout as fuzz_websocket.
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(true);
    static const bool standards = [] {
        kestrune::WebSocketOptions& webSocket = server.serverSettings.webSocket;
        webSocket.fullFraming = true;
        webSocket.utf8Validation = true;
        webSocket.closeHandshake = true;
        webSocket.perMessageDeflateNegotiation = true;
        webSocket.maxMessageSize = 65536;
        return true;
    }();
    (void)standards;
    kestrune::fuzz::feedUpgradedWebSocket(
        server, "client_max_window_bits; server_no_context_takeover", data, size);
    return 0;
}
