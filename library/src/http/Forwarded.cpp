// The scheme a reverse proxy forwards.
#include "http/Forwarded.h"

#include <vector>

#include "kestrune/StringUtil.h"

namespace kestrune::http {

namespace {

ForwardedScheme schemeNamed(const std::string& name) {
    if (caseInsensitiveSame(name, "https"))
        return ForwardedScheme::Https;
    if (caseInsensitiveSame(name, "http"))
        return ForwardedScheme::Http;
    return ForwardedScheme::Unknown;
}

// The text after the last `separator`, or all of it.
std::string lastItem(const std::string& list, char separator) {
    const size_t at = list.rfind(separator);
    return at == std::string::npos ? list : list.substr(at + 1);
}

// The pieces between separators that stand outside quoted strings: a quoted value
// (for="[2001:db8::1]:4711", or one holding a comma or a semicolon) stays whole.
std::vector<std::string> splitOutsideQuotes(const std::string& text, char separator) {
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size()) {
            pieces.back() += c;
            pieces.back() += text[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (c == separator && !quoted)
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

// The proto of one Forwarded element ("for=...;proto=https;by=..."), or empty.
std::string protoOf(const std::string& element) {
    for (const std::string& pair : splitOutsideQuotes(element, ';')) {
        const size_t equals = pair.find('=');
        if (equals == std::string::npos ||
            !caseInsensitiveSame(trimWhitespace(pair.substr(0, equals)), "proto"))
            continue;
        std::string value = trimWhitespace(pair.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::string();
}

} // namespace

ForwardedScheme forwardedScheme(const std::string& forwarded, const std::string& xForwardedProto) {
    const std::string proto = protoOf(splitOutsideQuotes(forwarded, ',').back());
    if (!proto.empty())
        return schemeNamed(proto);
    return schemeNamed(trimWhitespace(lastItem(xForwardedProto, ',')));
}

} // namespace kestrune::http
