#include <charconv>
#include <string_view>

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

    // The views of `timestamp` are taken after begin(), which may renew its text.
    writer->begin(code, TransferEncoding::Raw);
    // The length as text without a string made for it.
    char lengthText[24];
    const auto lengthEnd =
        std::to_chars(lengthText, lengthText + sizeof(lengthText), payloadSize()).ptr;
    const std::string_view length(lengthText, static_cast<size_t>(lengthEnd - lengthText));
    const std::string type = contentType();
    HeaderLine lines[7] = {
        {"Content-Length", length},
        {"Content-Type", type},
        {"Connection", keepAlive ? "keep-alive" : "close"},
        {"Last-Modified", timestamp},
        // Pragma stays even when the application chooses its own caching: old caches know
        // only it.
        {"Pragma", "no-cache"},
    };
    size_t count = 5;
    // Exact-name lookups: an application header spelt in another letter case does not count.
    if (additional.empty() || additional.find("Cache-Control") == additional.end())
        lines[count++] = {"Cache-Control", "no-store"};
    if (additional.empty() || additional.find("Expires") == additional.end())
        lines[count++] = {"Expires", timestamp};
    writer->headers(lines, count);
    for (const auto& entry : additional)
        writer->header(entry.first, entry.second);
    writer->payload(payload(), payloadSize(), true);
    writer->finish(keepAlive);
}

} // namespace kestrune
