// The standards-mode values of the options standards mode governs. A field it leaves alone
// (the static path, the TLS files, the ping interval, ...) keeps what `base` says.
#include "kestrune/ServerOptions.h"

#include <unistd.h>

#include <algorithm>

namespace kestrune {

ServerOptions ServerOptions::standards(ServerOptions base) {
    HttpOptions& http = base.http;
    http.http10 = true;
    http.honourConnectionClose = true;
    http.expectContinue = true;
    http.chunkedRequests = true;
    http.strictParsing = true;
    http.payloadTooLarge413 = true;
    http.patch = true;
    http.handlerErrorsAsBuilt = true;
    http.allowOrigin.clear();
    http.modernContentTypes = true;
    http.conditionalRequests = true;
    http.multipartRanges = true;
    http.requireHost = true;
    http.absoluteForm = true;
    http.rangeNotSatisfiable = true;
    http.modernErrorPages = true;
    http.malformedUriBadRequest = true;
    http.strictUpgrade = true;
    http.statisticsEnabled = false;
    http.confineStaticFiles = true;

    WebSocketOptions& webSocket = base.webSocket;
    webSocket.perMessageDeflateNegotiation = true;
    webSocket.fullFraming = true;
    webSocket.utf8Validation = true;
    webSocket.closeHandshake = true;
    // A deflate stream inflates up to about 1,000 times: 1 MiB keeps what a small frame may
    // cost each recipient at that, and holds far more text than a chat or game sends.
    webSocket.maxInflatedSize = 1024u * 1024u;
    // Dormant until HTTP/2 is turned on; then a browser opens wss:// as a stream of the
    // page's connection instead of a second connection, through the same session.
    webSocket.overHttp2 = true;

    TimeoutOptions& timeouts = base.timeouts;
    timeouts.requestHeaderSeconds = 20;
    timeouts.requestBodySeconds = 60;
    timeouts.keepAliveSeconds = 75;
    timeouts.sendSeconds = 60;

    base.limits.memoryBudget = standardsMemoryBudget();
    // Bursts of new connections (the kernel caps it at net.core.somaxconn).
    base.limits.listenBacklog = 511;
    // One address may be many users behind a NAT, but not thousands of idle sockets; a
    // browser opens six per host, a handshake takes a round trip or two.
    base.limits.connectionsPerAddress = 256;
    base.limits.openingPerAddress = 64;
    base.tls.answerPlainHttp = true;
    base.handlers.catchErrors = true;
    // Static files and their precompressed siblings are coded: a file holds no secret and
    // echoes nothing a client sent, so its coded length tells an eavesdropper nothing. A
    // handler's answer may put both side by side (BREACH): coding those stays the
    // application's decision.
    base.compression.enabled = true;
    base.compression.dynamic = false;
    return base;
}

size_t ServerOptions::standardsMemoryBudget() {
    constexpr size_t OneGibibyte = size_t(1) << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return OneGibibyte;
    return std::min(OneGibibyte, static_cast<size_t>(pages) * static_cast<size_t>(pageSize) / 4);
}

} // namespace kestrune
