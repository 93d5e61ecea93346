// Response::withHeaders: any response, with headers added after its status line, whatever
// kind of response it is (synchronous, streaming, finished later from posted work).
#include "kestrune/Response.h"

namespace kestrune {

namespace {

// Passes everything on, adding the headers right after begin().
class HeaderAddingWriter : public ResponseWriter {
public:
    HeaderAddingWriter(std::shared_ptr<ResponseWriter> writer, const Headers& headers)
        : _writer(std::move(writer)), _headers(headers) {}

    void begin(ResponseCode code, TransferEncoding encoding) override {
        _writer->begin(code, encoding);
        // The status line has to come first, so these go out after it and ahead of the wrapped
        // response's own headers.
        for (const auto& header : _headers)
            _writer->header(header.first, header.second);
    }
    void header(const std::string& name, const std::string& value) override {
        _writer->header(name, value);
    }
    void headers(const HeaderLine* lines, size_t count) override { _writer->headers(lines, count); }
    void payload(const void* data, size_t size, bool flush) override {
        _writer->payload(data, size, flush);
    }
    void finish(bool keepConnectionAlive) override { _writer->finish(keepConnectionAlive); }
    // An error skips begin() here, so the added headers are not passed along with it.
    void error(ResponseCode code, const std::string& message) override {
        _writer->error(code, message);
    }
    bool isActive() const override { return _writer->isActive(); }
    // SynchronousResponse picks between error() and sending as built by this answer, so it must be
    // the wrapped writer's own.
    bool sendsErrorsAsBuilt() const override { return _writer->sendsErrorsAsBuilt(); }

private:
    std::shared_ptr<ResponseWriter> _writer;
    // Held by value: a streaming response keeps its writer after handle() has returned, perhaps
    // longer than the WithHeaders that made it.
    Headers _headers;
};

class WithHeaders : public Response {
public:
    WithHeaders(std::shared_ptr<Response> response, Headers headers)
        : _response(std::move(response)), _headers(std::move(headers)) {}

    // Each call wraps the writer anew; the wrapped response sees only the wrapper.
    void handle(std::shared_ptr<ResponseWriter> writer) override {
        _response->handle(std::make_shared<HeaderAddingWriter>(std::move(writer), _headers));
    }
    void cancel() override { _response->cancel(); }

private:
    std::shared_ptr<Response> _response;
    Headers _headers;
};

} // namespace

std::shared_ptr<Response> Response::withHeaders(std::shared_ptr<Response> response,
                                                Headers headers) {
    // unhandled() is a null pointer. Wrapped, it would look like an answer to the handler chains,
    // and handle() would then call through null.
    if (response == unhandled() || headers.empty())
        return response;
    return std::make_shared<WithHeaders>(std::move(response), std::move(headers));
}

} // namespace kestrune
