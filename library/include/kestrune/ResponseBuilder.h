// ResponseBuilder: fluent construction of a ConcreteResponse. A short-lived value; copies
// share one body stream. Owned by the code building a response, on one thread at a time.
// Write body text with <<.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "kestrune/Cookies.h"
#include "kestrune/Response.h"

namespace kestrune {

// Builds a response step by step: status, content type, headers, cookies and body text;
// build() makes the immutable response.
class ResponseBuilder {
public:
    // Starts with this status, text/plain, keep-alive, no headers and an empty body.
    explicit ResponseBuilder(ResponseCode code = ResponseCode::Ok);

    // The Content-Type of the body.
    ResponseBuilder& withContentType(const std::string& type);
    // Content-Type text/html.
    ResponseBuilder& asHtml() { return withContentType("text/html"); }
    // Content-Type text/plain.
    ResponseBuilder& asText() { return withContentType("text/plain"); }
    // Content-Type application/json.
    ResponseBuilder& asJson() { return withContentType("application/json"); }
    // The connection stays open for the next request (the default).
    ResponseBuilder& keepsConnectionAlive();
    // The connection closes once the response is sent.
    ResponseBuilder& closesConnection();
    // Replaces every header of exactly this name.
    ResponseBuilder& withHeader(const std::string& name, const std::string& value);
    // Adds, keeping existing headers of the name.
    ResponseBuilder& addHeader(const std::string& name, const std::string& value);
    // The Location header (for redirects and 201 Created).
    ResponseBuilder& withLocation(const std::string& location);
    // Adds a "Set-Cookie: name=value" header; attributes (Path, HttpOnly, ...) go in `value`.
    ResponseBuilder& setsCookie(const std::string& name, const std::string& value);
    // Adds a Set-Cookie header with the cookie's checked text (SetCookie::text(), which throws
    // std::invalid_argument for SameSite=None without Secure).
    ResponseBuilder& setsCookie(const SetCookie& cookie);

    // Body text.
    template <typename T>
    ResponseBuilder& operator<<(const T& value) {
        *_stream << value;
        return *this;
    }

    // A new response from the current state; the builder is left as it was.
    std::shared_ptr<Response> build() const;

private:
    ResponseCode _code;
    std::string _contentType;
    bool _keepAlive;
    Headers _headers;
    std::shared_ptr<std::ostringstream> _stream;
};

} // namespace kestrune
