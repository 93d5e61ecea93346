// Percent-encoding of URL components (RFC 3986) and of form bodies
// (application/x-www-form-urlencoded). Stateless functions, callable on any thread. Decoders
// give std::nullopt for a truncated or non-hexadecimal escape; bytes are passed through as
// they are (no UTF-8 check).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

class Request;

// One path segment: every byte but the unreserved characters and "!$&'()*,;=:@" is escaped,
// so '/', '?', '#', '%' and '+' never appear as themselves; e.g. "a/b" gives "a%2Fb".
std::string encodePathSegment(std::string_view text);
// One key or value of a query string: only the unreserved characters stay, a space becomes
// "%20"; '&', '=', '+' and '#' are always escaped.
std::string encodeQueryComponent(std::string_view text);
// One key or value of a form body: alphanumerics and "*-._" stay, a space becomes '+',
// everything else is escaped (the WHATWG form encoding).
std::string encodeFormComponent(std::string_view text);

// A path segment with its escapes decoded; '+' stays a plus.
std::optional<std::string> decodePathSegment(std::string_view text);
// A query or form key or value with its escapes decoded and '+' as a space.
std::optional<std::string> decodeQueryComponent(std::string_view text);

// Key and value pairs of a query string or form body, in order, split at '&' and at the first
// '=' of each piece (a piece without '=' has an empty value; empty pieces are skipped), each
// decoded with decodeQueryComponent().
std::optional<std::vector<std::pair<std::string, std::string>>>
parseFormEncoded(std::string_view text);
// The request body, read as application/x-www-form-urlencoded (the Content-Type is not
// checked).
std::optional<std::vector<std::pair<std::string, std::string>>>
parseFormBody(const Request& request);

} // namespace kestrune
