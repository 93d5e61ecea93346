// Response: what a page handler returns. Responses are shared objects; the connection keeps
// the one it is delivering until it finishes or the connection goes away (cancel()).
// SynchronousResponse carries its whole body; ConcreteResponse is the general-purpose one.
// Delivered on the server thread; a ConcreteResponse is immutable and may be shared freely.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kestrune/ResponseCode.h"
#include "kestrune/ResponseWriter.h"

namespace kestrune {

// Extra response headers: ordered by name (byte-wise, case-sensitive); equal names keep
// their insertion order.
using Headers = std::multimap<std::string, std::string>;

// The base of every answer to a request. Subclass it for answers that write themselves
// (possibly later, from posted work); most applications use the factories below,
// ResponseBuilder or StreamingResponse.
class Response {
public:
    virtual ~Response() = default;

    // Deliver this response; the writer may be kept and used later on the server thread.
    virtual void handle(std::shared_ptr<ResponseWriter> writer) = 0;
    // The connection is going away: stop writing.
    virtual void cancel() = 0;

    // The "not handled" marker: an empty pointer. Handler chains pass requests on with it;
    // as the final answer it makes the connection serve a static file.
    static std::shared_ptr<Response> unhandled();
    // One shared 404 text response.
    static std::shared_ptr<Response> notFound();
    // An error answer with this status; the connection sends its error page, with the
    // message, and closes the connection.
    static std::shared_ptr<Response> error(ResponseCode code, const std::string& message);
    // 200 with a text/plain body; keeps the connection alive.
    static std::shared_ptr<Response> textResponse(const std::string& body);
    // 200 with an application/json body; keeps the connection alive.
    static std::shared_ptr<Response> jsonResponse(const std::string& body);
    // An application/json body with this status; keeps the connection alive. Like any
    // handler's answer, an error status goes out as the error page unless the server sends
    // errors as built (HttpOptions::handlerErrorsAsBuilt, on in standards mode).
    static std::shared_ptr<Response> json(const std::string& text,
                                          ResponseCode code = ResponseCode::Ok);
    // `response` with these headers too, sent right after its status line, whatever kind of
    // response it is; an answer that goes out as the connection's error page has only the
    // page's own headers. An unhandled response stays unhandled.
    static std::shared_ptr<Response> withHeaders(std::shared_ptr<Response> response,
                                                 Headers headers);
    // 200 with a text/html body; keeps the connection alive.
    static std::shared_ptr<Response> htmlResponse(const std::string& body);
};

// A response whose whole body is known up front. Codes of 400 and above are answered with the
// connection's error page; others get the standard headers, the body and finish().
class SynchronousResponse : public Response {
public:
    void handle(std::shared_ptr<ResponseWriter> writer) override;
    void cancel() override {}

    // The status to send.
    virtual ResponseCode responseCode() const = 0;
    // The body, payloadSize() bytes; valid while the response lives.
    virtual const char* payload() const = 0;
    // Size of the body in bytes.
    virtual size_t payloadSize() const = 0;
    // The Content-Type header's value.
    virtual std::string contentType() const = 0;
    // Whether the connection stays open for the next request.
    virtual bool keepConnectionAlive() const = 0;
    // Headers sent besides the standard ones.
    virtual Headers getAdditionalHeaders() const = 0;
};

// Immutable after construction; may be delivered any number of times.
class ConcreteResponse : public SynchronousResponse {
public:
    // Everything the response sends, copied in.
    ConcreteResponse(ResponseCode responseCode, const std::string& payload,
                     const std::string& contentType, const Headers& headers, bool keepAlive);

    ResponseCode responseCode() const override { return _responseCode; }
    const char* payload() const override { return _payload.data(); }
    size_t payloadSize() const override { return _payload.size(); }
    std::string contentType() const override { return _contentType; }
    bool keepConnectionAlive() const override { return _keepAlive; }
    Headers getAdditionalHeaders() const override { return _headers; }

private:
    ResponseCode _responseCode;
    std::string _payload;
    std::string _contentType;
    Headers _headers;
    bool _keepAlive;
};

} // namespace kestrune
