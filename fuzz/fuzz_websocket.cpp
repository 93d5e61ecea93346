// RFC 6455 frames after a completed handshake: the frame decoder, the message loop, the
// echo path and, when negotiated, inflation of compressed frames and deflation of the
// answers. The first input byte picks whether compression is offered (bit 0); the rest is
// the stream that follows the handshake (its own first byte picks the chunk size).
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(true);
    kestrune::fuzz::feedUpgradedWebSocket(server, "client_max_window_bits", data, size);
    return 0;
}
