#include "routing/RouterAnswers.h"

#include "kestrune/StringUtil.h"

namespace kestrune::routing {

namespace {

class RouterAnswer : public Response {
public:
    RouterAnswer(ResponseCode code, HeaderItems headers, std::string body)
        : _code(code), _headers(std::move(headers)), _body(std::move(body)) {}

    void handle(std::shared_ptr<ResponseWriter> writer) override {
        writer->begin(_code, TransferEncoding::Raw);
        for (const auto& header : _headers)
            writer->header(header.first, header.second);
        // 204 has no body, and so no length or type either.
        if (_code != ResponseCode::NoContent) {
            writer->header("Content-Type", "text/plain");
            writer->header("Content-Length", toString(_body.size()));
        }
        writer->payload(_body.data(), _body.size(), true);
        writer->finish(true);
    }
    void cancel() override {}

private:
    ResponseCode _code;
    HeaderItems _headers;
    std::string _body;
};

// Passes everything on, adding the headers right after begin().
class HeaderAddingWriter : public ResponseWriter {
public:
    HeaderAddingWriter(std::shared_ptr<ResponseWriter> writer, const HeaderItems& headers)
        : _writer(std::move(writer)), _headers(headers) {}

    void begin(ResponseCode code, TransferEncoding encoding) override {
        _writer->begin(code, encoding);
        for (const auto& header : _headers)
            _writer->header(header.first, header.second);
    }
    void header(const std::string& name, const std::string& value) override {
        _writer->header(name, value);
    }
    void payload(const void* data, size_t size, bool flush) override {
        _writer->payload(data, size, flush);
    }
    void finish(bool keepConnectionAlive) override { _writer->finish(keepConnectionAlive); }
    void error(ResponseCode code, const std::string& message) override {
        _writer->error(code, message);
    }
    bool isActive() const override { return _writer->isActive(); }
    bool sendsErrorsAsBuilt() const override { return _writer->sendsErrorsAsBuilt(); }

private:
    std::shared_ptr<ResponseWriter> _writer;
    HeaderItems _headers;
};

class WithHeaders : public Response {
public:
    WithHeaders(std::shared_ptr<Response> response, HeaderItems headers)
        : _response(std::move(response)), _headers(std::move(headers)) {}

    void handle(std::shared_ptr<ResponseWriter> writer) override {
        _response->handle(std::make_shared<HeaderAddingWriter>(std::move(writer), _headers));
    }
    void cancel() override { _response->cancel(); }

private:
    std::shared_ptr<Response> _response;
    HeaderItems _headers;
};

} // namespace

std::shared_ptr<Response> routerAnswer(ResponseCode code, HeaderItems headers,
                                       const std::string& body) {
    return std::make_shared<RouterAnswer>(code, std::move(headers), body);
}

std::shared_ptr<Response> withHeaders(std::shared_ptr<Response> response, HeaderItems headers) {
    return std::make_shared<WithHeaders>(std::move(response), std::move(headers));
}

} // namespace kestrune::routing
