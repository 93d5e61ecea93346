// Request line, headers, bodies and pipelining, through a connection's own input handling:
// page handlers (plain, chunked, failing, finished later), static files with ranges, embedded
// resources, error pages and the handshakes of both WebSocket protocols, with compression
// enabled on the server so the extension offer is parsed too.
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(true, true);
    kestrune::fuzz::feedConnection(server, "", data, size);
    return 0;
}
