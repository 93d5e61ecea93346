/*
 * Builds small in-memory responses that write a status, the given headers and a plain-text body in
 * one go.
 */
#include "routing/RouterAnswers.h"

#include "kestrune/StringUtil.h"

namespace kestrune::routing {

namespace {

class RouterAnswer : public Response {
public:
    RouterAnswer(ResponseCode code, HeaderItems headers, std::string body)
        : _code(code), _headers(std::move(headers)), _body(std::move(body)) {}

    void handle(std::shared_ptr<ResponseWriter> writer) override {
        // Raw, because the length is stated below from the body itself.
        writer->begin(_code, TransferEncoding::Raw);
        for (const auto& header : _headers)
            writer->header(header.first, header.second);
        // 204 has no body, and so no length or type either.
        if (_code != ResponseCode::NoContent) {
            writer->header("Content-Type", "text/plain");
            writer->header("Content-Length", toString(_body.size()));
        }
        // Called for a 204 as well; the router passes an empty body with that code, so no bytes
        // follow.
        writer->payload(_body.data(), _body.size(), true);
        writer->finish(true);
    }
    // Nothing to stop: handle() writes the whole answer before it returns and keeps no writer.
    void cancel() override {}

private:
    ResponseCode _code;
    HeaderItems _headers;
    std::string _body;
};

} // namespace

std::shared_ptr<Response> routerAnswer(ResponseCode code, HeaderItems headers,
                                       const std::string& body) {
    return std::make_shared<RouterAnswer>(code, std::move(headers), body);
}

} // namespace kestrune::routing
