// The scheme a reverse proxy forwards.
#include "http/Forwarded.h"

#include <cctype>

namespace kestrune::http {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool sameIgnoringCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lowerCase[i])
            return false;
    }
    return true;
}

ForwardedScheme schemeNamed(std::string_view name) {
    if (sameIgnoringCase(name, "https"))
        return ForwardedScheme::Https;
    if (sameIgnoringCase(name, "http"))
        return ForwardedScheme::Http;
    return ForwardedScheme::Unknown;
}

// The text after the last `separator`, or all of it.
std::string_view lastItem(std::string_view list, char separator) {
    const size_t at = list.rfind(separator);
    return at == std::string_view::npos ? list : list.substr(at + 1);
}

// The proto of one Forwarded element ("for=...;proto=https;by=..."), or empty.
std::string_view protoOf(std::string_view element) {
    while (!element.empty()) {
        const size_t end = element.find(';');
        const std::string_view pair = trim(element.substr(0, end));
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos &&
            sameIgnoringCase(trim(pair.substr(0, equals)), "proto")) {
            std::string_view value = trim(pair.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        if (end == std::string_view::npos)
            break;
        element.remove_prefix(end + 1);
    }
    return {};
}

} // namespace

ForwardedScheme forwardedScheme(std::string_view forwarded, std::string_view xForwardedProto) {
    // Elements are cut at every comma: a quoted value holding one would cut its element short,
    // but proxies write none, and a proto never holds one.
    if (!trim(forwarded).empty()) {
        const std::string_view proto = protoOf(lastItem(forwarded, ','));
        if (!proto.empty())
            return schemeNamed(proto);
    }
    return schemeNamed(trim(lastItem(xForwardedProto, ',')));
}

} // namespace kestrune::http
