// The connection's own input handling, as fuzz_http_request, with the server in standards
// mode: HTTP/1.0, Expect, chunked request bodies, strict parsing, PATCH, handlers' error
// responses, conditional requests and multipart ranges are all in play. Same input layout:
// chunk-size byte, then the byte stream of one connection.
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(true, true);
    // The HTTP options as Server::setStandardsMode(true) sets them.
    static const bool standards = [] {
        kestrune::HttpOptions& http = server.serverSettings.http;
        http.http10 = http.honourConnectionClose = http.expectContinue = true;
        http.chunkedRequests = http.strictParsing = http.payloadTooLarge413 = true;
        http.patch = http.handlerErrorsAsBuilt = true;
        http.allowOrigin.clear();
        http.modernContentTypes = http.conditionalRequests = http.multipartRanges = true;
        return true;
    }();
    (void)standards;
    kestrune::fuzz::feedConnection(server, "", data, size, true);
    return 0;
}
