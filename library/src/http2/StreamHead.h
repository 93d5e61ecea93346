// StreamHead: a response head for one HTTP/2 stream, as the framing-neutral answers give it
// (static files, embedded resources, error pages, 304s): the status and the fields in their
// order, gathered for the stream's one HEADERS frame. Session::respond() lower-cases the names
// and drops the fields that describe an HTTP/1.1 connection, so a field given here in HTTP/1.1
// spelling goes out as HTTP/2 wants it. Writes into the status and field list it is given,
// which outlive it; server thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/ResponseHead.h"
#include "http2/Session.h"

namespace kestrune::http2 {

class StreamHead final : public http::ResponseHeadSink {
public:
    StreamHead(int& status, std::vector<Field>& fields) : _status(status), _fields(fields) {}

    void status(ResponseCode code) override { _status = static_cast<int>(code); }
    void field(std::string_view name, std::string_view value) override {
        _fields.push_back(Field{std::string(name), std::string(value)});
    }

private:
    int& _status;
    std::vector<Field>& _fields;
};

} // namespace kestrune::http2
