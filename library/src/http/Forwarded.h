// The scheme a reverse proxy says its client used, read from the request's Forwarded
// (RFC 7239) and X-Forwarded-Proto headers. Any client can send these headers: they mean
// something only behind a proxy that sets them itself, and the caller decides whether to
// believe them. Pure functions; safe on any thread.
#pragma once

#include <string>

namespace kestrune::http {

enum class ForwardedScheme { Unknown, Http, Https };

// `forwarded` and `xForwardedProto` are the two headers' values, empty when absent. A proto
// in Forwarded wins over X-Forwarded-Proto. Of several elements or list items the last counts:
// it is the one the proxy nearest to this server added. Anything but "http" or "https" (in any
// case, Forwarded's quoted or not) is Unknown.
ForwardedScheme forwardedScheme(const std::string& forwarded, const std::string& xForwardedProto);

} // namespace kestrune::http
