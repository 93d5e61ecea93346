// Http2StreamHead: a response head for one HTTP/2 stream, as the framing-neutral answers
// give it (static files, embedded resources, error pages, 304s): the status and the fields in
// their order, gathered for the stream's one HEADERS frame. http2::Session::respond()
// lower-cases the names and drops the fields that describe an HTTP/1.1 connection, so a field
// given here in HTTP/1.1 spelling goes out as HTTP/2 wants it. Writes into the status and
// field list it is given, which outlive it; server thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/ResponseHead.h"
#include "http2/Session.h"

namespace kestrune::connection {

class Http2StreamHead final : public http::ResponseHeadSink {
public:
    Http2StreamHead(int& status, std::vector<http2::Field>& fields)
        : _status(status), _fields(fields) {}

    void status(ResponseCode code) override { _status = static_cast<int>(code); }
    void field(std::string_view name, std::string_view value) override {
        _fields.push_back(http2::Field{std::string(name), std::string(value)});
    }

private:
    int& _status;
    std::vector<http2::Field>& _fields;
};

} // namespace kestrune::connection
