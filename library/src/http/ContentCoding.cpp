/*
 * Turns an Accept-Encoding value into weights in thousandths, picks a coding from such weights,
 * and judges whether a response should be coded. parseAcceptEncoding() cuts the value at commas
 * and hands each element's parameters to elementWeight(), which reads q-values through
 * parseQValue(). chooseCoding() compares the resulting weights, while decideCompression() takes a
 * coding already chosen and grants it only if type, status, request and size allow. Names are
 * matched without regard to case, and the text is handled as views into the caller's string, with
 * no state kept between calls.
 */
#include "http/ContentCoding.h"

#include <cctype>

namespace kestrune::http {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool startsWithToken(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sameToken(text.substr(0, prefix.size()), prefix);
}

bool endsWithToken(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           sameToken(text.substr(text.size() - suffix.size()), suffix);
}

// A qvalue: "0", "1", or "0." / "1." with up to three decimals (RFC 9110 section 12.4.2), in
// thousandths; false for anything else.
bool parseQValue(std::string_view text, uint16_t& weight) {
    if (text.empty() || (text[0] != '0' && text[0] != '1'))
        return false;
    unsigned value = static_cast<unsigned>(text[0] - '0') * 1000;
    if (text.size() > 1) {
        if (text[1] != '.' || text.size() > 5)
            return false;
        // Each decimal is worth a tenth of the one before: "0.125" adds 100, 20 and 5 to reach
        // 125.
        unsigned scale = 100;
        for (size_t i = 2; i < text.size(); ++i, scale /= 10) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value += static_cast<unsigned>(text[i] - '0') * scale;
        }
    }
    // Decimals are read the same way after a leading 1, so "1.001" arrives here as 1001 and is
    // refused, while "1.000" passes.
    if (value > 1000)
        return false;
    weight = static_cast<uint16_t>(value);
    return true;
}

// The q-value of one element's parameters ("; q=0.5"); 1000 when there is none.
bool elementWeight(std::string_view parameters, uint16_t& weight) {
    weight = 1000;
    while (!parameters.empty()) {
        const size_t semicolon = parameters.find(';');
        const std::string_view parameter = trim(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
        const size_t equals = parameter.find('=');
        if (equals == std::string_view::npos)
            continue;
        // A bad q-value rejects the whole element, and parameters other than q are ignored. If q
        // is given twice, the last one counts.
        if (sameToken(trim(parameter.substr(0, equals)), "q") &&
            !parseQValue(trim(parameter.substr(equals + 1)), weight))
            return false;
    }
    return true;
}

} // namespace

const char* codingName(ContentCoding coding) {
    switch (coding) {
    case ContentCoding::Brotli:
        return "br";
    case ContentCoding::Gzip:
        return "gzip";
    case ContentCoding::Identity:
        break;
    }
    return "identity";
}

uint16_t AcceptedCodings::weight(ContentCoding coding) const {
    switch (coding) {
    case ContentCoding::Brotli:
        return brotli;
    case ContentCoding::Gzip:
        return gzip;
    case ContentCoding::Identity:
        break;
    }
    return identity;
}

AcceptedCodings parseAcceptEncoding(std::string_view value) {
    AcceptedCodings accepted;
    bool namedBrotli = false, namedGzip = false, namedIdentity = false;
    bool hasStar = false;
    uint16_t star = 0;
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view element = trim(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const size_t semicolon = element.find(';');
        const std::string_view coding = trim(element.substr(0, semicolon));
        uint16_t weight = 1000;
        // An element dropped here does not count as named: in "gzip;q=2, *;q=0.5" the q of 2 is
        // invalid, so gzip takes the star's 500.
        if (coding.empty() || (semicolon != std::string_view::npos &&
                               !elementWeight(element.substr(semicolon + 1), weight)))
            continue;
        // A coding listed twice keeps the later weight, and one not known here is passed over.
        if (sameToken(coding, "br")) {
            accepted.brotli = weight;
            namedBrotli = true;
        } else if (sameToken(coding, "gzip") || sameToken(coding, "x-gzip")) {
            accepted.gzip = weight;
            namedGzip = true;
        } else if (sameToken(coding, "identity")) {
            accepted.identity = weight;
            namedIdentity = true;
        } else if (coding == "*") {
            star = weight;
            hasStar = true;
        }
    }
    // The star is applied only after the whole list is read, since it may stand before codings it
    // must not override: "*;q=0, gzip" leaves gzip at 1000 and sets br and identity to 0.
    if (hasStar) {
        if (!namedBrotli)
            accepted.brotli = star;
        if (!namedGzip)
            accepted.gzip = star;
        if (!namedIdentity)
            accepted.identity = star;
    }
    return accepted;
}

ContentCoding chooseCoding(const AcceptedCodings& accepted, bool brotliAvailable) {
    // When no compressed coding has a weight above 0, Identity is returned whatever its own weight
    // is.
    ContentCoding best = ContentCoding::Identity;
    uint16_t bestWeight = 0;
    if (brotliAvailable && accepted.brotli > bestWeight) {
        best = ContentCoding::Brotli;
        bestWeight = accepted.brotli;
    }
    // The comparison is strict, so gzip at the same weight as br leaves br chosen, and a coding
    // refused with q=0 cannot win.
    if (accepted.gzip > bestWeight) {
        best = ContentCoding::Gzip;
        bestWeight = accepted.gzip;
    }
    // Identity weighted above every compressed coding is the client's preference too.
    if (bestWeight != 0 && accepted.identity > bestWeight)
        return ContentCoding::Identity;
    return best;
}

bool isCompressibleType(std::string_view contentType) {
    // Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html".
    // Without a semicolon, find() gives npos and substr() keeps the whole value.
    std::string_view type = trim(contentType.substr(0, contentType.find(';')));
    if (startsWithToken(type, "text/"))
        return !sameToken(type, "text/event-stream");
    if (endsWithToken(type, "+json") || endsWithToken(type, "+xml"))
        return true;
    static constexpr std::string_view compressible[] = {"application/json",
                                                        "application/javascript",
                                                        "application/x-javascript",
                                                        "application/ecmascript",
                                                        "application/xml",
                                                        "application/wasm",
                                                        "image/svg+xml",
                                                        "image/x-icon",
                                                        "font/ttf",
                                                        "font/otf",
                                                        "application/vnd.ms-fontobject"};
    for (std::string_view known : compressible) {
        if (sameToken(type, known))
            return true;
    }
    return false;
}

CompressionDecision decideCompression(const CompressionCase& response, int64_t minimumSize) {
    CompressionDecision decision;
    // These cases return before vary is set; the refusals further down return after it and so
    // still ask for it.
    if (!isCompressibleType(response.contentType) || response.handlerSetEncoding)
        return decision;
    // Caches must keep the compressed and the identity forms apart, whichever goes out now.
    decision.vary = true;
    const int status = response.status;
    // Statuses below 200, 204 and 304 carry no body, and a 206 body is a byte range whose offsets
    // would not match coded bytes.
    if (status < 200 || status == 204 || status == 206 || status == 304)
        return decision;
    if (response.head || response.rangeRequest)
        return decision;
    // A negative size means the length is unknown and passes this test. With a minimum of 256, a
    // body of 255 bytes is left alone and one of 256 goes on to be coded.
    if (response.bodySize >= 0 && response.bodySize < minimumSize)
        return decision;
    decision.coding = response.accepted;
    return decision;
}

} // namespace kestrune::http
