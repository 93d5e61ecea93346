/*
 * Gathers a response's parts through chained setters and hands them to a new ConcreteResponse in
 * build(). A builder starts as text/plain, kept alive and with an empty body. build() is const and
 * leaves the parts in place, so it can be called again after further changes.
 */
#include "kestrune/ResponseBuilder.h"

namespace kestrune {

ResponseBuilder::ResponseBuilder(ResponseCode code)
    : _code(code), _contentType("text/plain"), _keepAlive(true),
      _stream(std::make_shared<std::ostringstream>()) {}

ResponseBuilder& ResponseBuilder::withContentType(const std::string& type) {
    _contentType = type;
    return *this;
}

ResponseBuilder& ResponseBuilder::keepsConnectionAlive() {
    _keepAlive = true;
    return *this;
}

ResponseBuilder& ResponseBuilder::closesConnection() {
    _keepAlive = false;
    return *this;
}

ResponseBuilder& ResponseBuilder::withHeader(const std::string& name, const std::string& value) {
    // emplace() never overwrites, so whatever stands under this name has to go first.
    _headers.erase(name);
    _headers.emplace(name, value);
    return *this;
}

ResponseBuilder& ResponseBuilder::addHeader(const std::string& name, const std::string& value) {
    _headers.emplace(name, value);
    return *this;
}

ResponseBuilder& ResponseBuilder::withLocation(const std::string& location) {
    return withHeader("Location", location);
}

ResponseBuilder& ResponseBuilder::setsCookie(const std::string& name, const std::string& value) {
    // The pair is joined as given, with no attributes: "id" and "7" become "id=7".
    return addHeader("Set-Cookie", name + "=" + value);
}

ResponseBuilder& ResponseBuilder::setsCookie(const SetCookie& cookie) {
    return addHeader("Set-Cookie", cookie.text());
}

std::shared_ptr<Response> ResponseBuilder::build() const {
    return std::make_shared<ConcreteResponse>(_code, _stream->str(), _contentType, _headers,
                                              _keepAlive);
}

} // namespace kestrune
