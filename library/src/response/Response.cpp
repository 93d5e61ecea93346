#include "kestrune/Response.h"

namespace kestrune {

namespace {

// What Response::error and Response::notFound make: always the connection's error page, with
// the body as its message, even where handlers' own error responses are sent as built.
class ErrorPageResponse : public ConcreteResponse {
public:
    using ConcreteResponse::ConcreteResponse;
    void handle(std::shared_ptr<ResponseWriter> writer) override {
        if (isOk(responseCode())) {
            SynchronousResponse::handle(std::move(writer));
            return;
        }
        writer->error(responseCode(), std::string(payload(), payloadSize()));
    }
};

std::shared_ptr<Response> okResponse(const std::string& body, const std::string& contentType) {
    return std::make_shared<ConcreteResponse>(ResponseCode::Ok, body, contentType, Headers(), true);
}

// The media types of the common answers, made once rather than for every response (and on
// first use, so that a response made by another unit's static initialiser has them too).
const std::string& textPlain() {
    static const std::string type = "text/plain";
    return type;
}

const std::string& applicationJson() {
    static const std::string type = "application/json";
    return type;
}

const std::string& textHtml() {
    static const std::string type = "text/html";
    return type;
}

} // namespace

ConcreteResponse::ConcreteResponse(ResponseCode responseCode, const std::string& payload,
                                   const std::string& contentType, const Headers& headers,
                                   bool keepAlive)
    : _responseCode(responseCode), _payload(payload), _contentType(contentType), _headers(headers),
      _keepAlive(keepAlive) {}

std::shared_ptr<Response> Response::unhandled() {
    return {};
}

std::shared_ptr<Response> Response::notFound() {
    // A function-local static is initialised once even when several threads get here first;
    // the object is immutable, so sharing it between connections is safe.
    static const std::shared_ptr<Response> instance = std::make_shared<ErrorPageResponse>(
        ResponseCode::NotFound, "Not found", "text/plain", Headers(), false);
    return instance;
}

std::shared_ptr<Response> Response::error(ResponseCode code, const std::string& message) {
    return std::make_shared<ErrorPageResponse>(code, message, "text/plain", Headers(), false);
}

std::shared_ptr<Response> Response::textResponse(const std::string& body) {
    return okResponse(body, textPlain());
}

std::shared_ptr<Response> Response::jsonResponse(const std::string& body) {
    return okResponse(body, applicationJson());
}

std::shared_ptr<Response> Response::json(const std::string& text, ResponseCode code) {
    return std::make_shared<ConcreteResponse>(code, text, "application/json", Headers(), true);
}

std::shared_ptr<Response> Response::htmlResponse(const std::string& body) {
    return okResponse(body, textHtml());
}

} // namespace kestrune
