#include "core/CurrentTime.h"
#include "kestrune/Response.h"
#include "kestrune/StringUtil.h"

namespace kestrune {

void SynchronousResponse::handle(std::shared_ptr<ResponseWriter> writer) {
    const ResponseCode code = responseCode();
    if (!isOk(code) && !writer->sendsErrorsAsBuilt()) {
        // The connection renders error pages itself; the body only supplies the message.
        writer->error(code, std::string(payload(), payloadSize()));
        return;
    }

    const bool keepAlive = keepConnectionAlive();
    // One timestamp for both headers: the body was generated just now and must not be cached.
    // A reference to the thread's text, not a copy: should the second turn over in begin()
    // (which reads it for the Date line), both headers show the new one, as the Date does.
    const std::string& timestamp = core::currentWebtime();
    const Headers additional = getAdditionalHeaders();

    writer->begin(code, TransferEncoding::Raw);
    writer->header("Content-Length", toString(payloadSize()));
    writer->header("Content-Type", contentType());
    writer->header("Connection", keepAlive ? "keep-alive" : "close");
    writer->header("Last-Modified", timestamp);
    // Pragma stays even when the application chooses its own caching: old caches know only it.
    writer->header("Pragma", "no-cache");
    // Exact-name lookups: an application header spelt in another letter case does not count.
    if (additional.find("Cache-Control") == additional.end())
        writer->header("Cache-Control", "no-store");
    if (additional.find("Expires") == additional.end())
        writer->header("Expires", timestamp);
    for (const auto& entry : additional)
        writer->header(entry.first, entry.second);
    writer->payload(payload(), payloadSize(), true);
    writer->finish(keepAlive);
}

} // namespace kestrune
