/*
 * Percent-encodes and decodes URL text and splits form data into key and value pairs. The three
 * encoders share encode() and differ in the bytes they keep and in how a space is written; the
 * decoders share decode() and differ in whether '+' means a space. parseFormBody() hands the
 * request's content to parseFormEncoded(), which cuts the text first and decodes the pieces
 * afterwards. A malformed escape gives nullopt, with no partial result.
 */
#include "kestrune/UrlCoding.h"

#include <cstring>

#include "kestrune/Request.h"
#include "kestrune/StringUtil.h"

namespace kestrune {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

template <typename Keep>
std::string encode(std::string_view text, Keep keep, bool spaceAsPlus) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keep(byte)) {
            out += c;
        } else if (spaceAsPlus && byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += Hex[byte >> 4];
            out += Hex[byte & 0xf];
        }
    }
    return out;
}

std::optional<std::string> decode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two digits must follow the percent sign: "%41" passes with i = 0 and size 3, "%4"
            // does not.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (plusAsSpace && c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string encodePathSegment(std::string_view text) {
    return encode(
        text,
        [](unsigned char c) {
            // strchr also finds the terminating zero, so without the `c != 0` test a NUL byte
            // would go out unescaped. '/' is not in the set and becomes %2F, which keeps the text
            // one segment.
            return isUnreserved(c) || (c != 0 && std::strchr("!$&'()*,;=:@", c));
        },
        false);
}

std::string encodeQueryComponent(std::string_view text) {
    return encode(text, isUnreserved, false);
}

std::string encodeFormComponent(std::string_view text) {
    // A space becomes '+', so a real plus sign has to go out as %2B.
    return encode(
        text, [](unsigned char c) { return (isUnreserved(c) && c != '~') || c == '*'; }, true);
}

std::optional<std::string> decodePathSegment(std::string_view text) {
    return decode(text, false);
}

std::optional<std::string> decodeQueryComponent(std::string_view text) {
    return decode(text, true);
}

std::optional<std::vector<std::pair<std::string, std::string>>>
parseFormEncoded(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        // Cutting before decoding keeps an escaped %26 or %3D as data. "a=1&&b" gives (a, 1) and
        // (b, ""), and "a=b=c" gives the value "b=c".
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const size_t equals = piece.find('=');
            auto key = decodeQueryComponent(piece.substr(0, equals));
            auto value = decodeQueryComponent(
                equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
            if (!key || !value)
                return std::nullopt;
            items.emplace_back(std::move(*key), std::move(*value));
        }
        // After the last piece this is size + 1, which ends the loop.
        start = end + 1;
    }
    return items;
}

std::optional<std::vector<std::pair<std::string, std::string>>>
parseFormBody(const Request& request) {
    if (request.contentLength() == 0)
        return std::vector<std::pair<std::string, std::string>>();
    return parseFormEncoded(std::string_view(reinterpret_cast<const char*>(request.content()),
                                             request.contentLength()));
}

} // namespace kestrune
