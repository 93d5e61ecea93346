// Content codings of response bodies: what a client accepts (its Accept-Encoding, q-values
// included), which media types are worth compressing, and the rule that decides whether one
// response is compressed. Wire-neutral (no HTTP/1.1 framing); pure functions, safe on any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrune::http {

// The codings the server can produce, in its own order of preference when a client weighs
// several alike.
enum class ContentCoding : uint8_t { Identity, Brotli, Gzip };

// "br", "gzip", or "identity".
const char* codingName(ContentCoding coding);

// What an Accept-Encoding value allows, as q-values in thousandths (0: not acceptable).
// Identity unnamed is acceptable but preferred to nothing the client named (RFC 9110 gives it
// no weight of its own), hence the lowest weight above 0.
struct AcceptedCodings {
    uint16_t brotli = 0;
    uint16_t gzip = 0;
    uint16_t identity = 1;

    uint16_t weight(ContentCoding coding) const;
};

// Reads an Accept-Encoding value (RFC 9110 section 12.5.3): codings named with their q-value
// (1 when none is given), "*" for every coding not named, "x-gzip" as gzip; an element with
// a malformed q-value is ignored. An absent header accepts identity only: nothing is
// compressed for a client that did not ask.
AcceptedCodings parseAcceptEncoding(std::string_view value);

// The best coding among those the server offers: the highest q-value, the server's order on
// a tie; Identity when no compressed coding is acceptable (also when identity itself was
// refused: an uncompressed answer is more useful to such a client than a 406).
ContentCoding chooseCoding(const AcceptedCodings& accepted, bool brotliAvailable);

// Whether a media type (parameters ignored, any letter case) is one compression pays for:
// text (but not event streams, which are read as they arrive), JSON, JavaScript, XML and
// their +json / +xml kinds, SVG, wasm.
bool isCompressibleType(std::string_view contentType);

// What the compression rule needs to know of one response.
struct CompressionCase {
    // The coding chooseCoding() picked for the client.
    ContentCoding accepted = ContentCoding::Identity;
    std::string_view contentType;
    // The body's length; -1 when it is not known in advance (a streamed body).
    int64_t bodySize = -1;
    int status = 200;
    bool head = false;
    // The request asked for a range: it gets the identity body, whole or in part.
    bool rangeRequest = false;
    // The handler set Content-Encoding itself: its body is already coded.
    bool handlerSetEncoding = false;
};

// The verdict: the coding to apply, and whether the answer varies with Accept-Encoding (any
// compressible answer does, compressed or not, so that caches keep both forms apart).
struct CompressionDecision {
    ContentCoding coding = ContentCoding::Identity;
    bool vary = false;
};

// The compression rule: compressible types only, bodies of at least `minimumSize` bytes (a
// streamed body always qualifies), never 1xx, 204, 206 or 304 answers nor HEAD, never a
// range request, never a body the handler coded itself.
CompressionDecision decideCompression(const CompressionCase& response, int64_t minimumSize);

} // namespace kestrune::http
