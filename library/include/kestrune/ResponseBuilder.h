// ResponseBuilder: fluent construction of a ConcreteResponse. A short-lived value; copies
// share one body stream. Owned by the code building a response, on one thread at a time.
// Write body text with <<.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "kestrune/Response.h"

namespace kestrune {

class ResponseBuilder {
public:
    explicit ResponseBuilder(ResponseCode code = ResponseCode::Ok);

    ResponseBuilder& withContentType(const std::string& type);
    ResponseBuilder& asHtml() { return withContentType("text/html"); }
    ResponseBuilder& asText() { return withContentType("text/plain"); }
    ResponseBuilder& asJson() { return withContentType("application/json"); }
    ResponseBuilder& keepsConnectionAlive();
    ResponseBuilder& closesConnection();
    // Replaces every header of exactly this name.
    ResponseBuilder& withHeader(const std::string& name, const std::string& value);
    // Adds, keeping existing headers of the name.
    ResponseBuilder& addHeader(const std::string& name, const std::string& value);
    ResponseBuilder& withLocation(const std::string& location);
    ResponseBuilder& setsCookie(const std::string& name, const std::string& value);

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

}  // namespace kestrune
