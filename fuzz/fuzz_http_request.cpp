// Request line, headers, bodies and pipelining, through a connection's own input handling.
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(false);
    kestrune::fuzz::feedConnection(server, "", data, size);
    return 0;
}
