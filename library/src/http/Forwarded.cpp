// The scheme a reverse proxy forwards.
#include "http/Forwarded.h"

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

// The proto of one Forwarded element ("for=...;proto=https;by=..."), or empty.
std::string protoOf(const std::string& element) {
    for (const std::string& pair : split(element, ';')) {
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
    // Elements are cut at every comma: a quoted value holding one would cut its element short,
    // but proxies write none, and a proto never holds one.
    const std::string proto = protoOf(lastItem(forwarded, ','));
    if (!proto.empty())
        return schemeNamed(proto);
    return schemeNamed(trimWhitespace(lastItem(xForwardedProto, ',')));
}

} // namespace kestrune::http
