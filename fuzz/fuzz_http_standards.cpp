// The connection's own input handling, as fuzz_http_request, with the server in standards
// mode: HTTP/1.0, Expect, chunked request bodies, strict parsing, PATCH, handlers' error
// responses, conditional requests and multipart ranges are all in play. Same input layout:
// chunk-size byte, then the byte stream of one connection.
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(true, true);
    // The HTTP options as standards mode sets them, the static root kept.
    static const bool standards = [] {
        kestrune::HttpOptions& http = server.serverSettings.http;
        const std::string root = http.staticPath;
        http = kestrune::ServerOptions::standards().http;
        http.staticPath = root;
        return true;
    }();
    (void)standards;
    kestrune::fuzz::feedConnection(server, "", data, size, true);
    return 0;
}
