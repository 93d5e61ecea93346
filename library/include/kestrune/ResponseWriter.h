// ResponseWriter: the sink a Response writes itself to. The connection hands one to each
// response it delivers; a response may keep it and finish later from work posted to the
// server thread. Calls must come on the server thread; isActive() turns false once the
// connection has gone or can take no more output (shut down, or only draining its last
// answer), after which every call is ignored or refused.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kestrune/ResponseCode.h"

// How a response body is framed. Raw sends the bytes as they are: give a Content-Length
// header, or end the connection with the response. Chunked frames each payload() as a chunk,
// so the connection can stay open without knowing the length up front.
enum class TransferEncoding { Raw = 0, Chunked = 1 };

namespace kestrune {

// One header line for ResponseWriter::headers(): views that need only last for the call.
struct HeaderLine {
    // The field's name, as it is to be sent.
    std::string_view name;
    // The field's value, as it is to be sent.
    std::string_view value;
};

// Implemented by the library; a Response receives one per delivery in handle().
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // Contract: either error() once, or begin(), header()*, payload()*, finish().
    virtual void begin(ResponseCode responseCode, TransferEncoding encoding) = 0;
    // One header line; a name or value containing CR or LF is refused with an Error line.
    virtual void header(const std::string& name, const std::string& value) = 0;
    // `count` header lines in one call, in order, each taken as header() takes it (a line with
    // CR or LF in its name or value is refused alone). The library's own writers check the
    // call once and compose the lines together, which costs less than a call per line.
    virtual void headers(const HeaderLine* lines, size_t count) {
        for (size_t i = 0; i < count; ++i)
            header(std::string(lines[i].name), std::string(lines[i].value));
    }
    // Body bytes, copied. `flush` sends them now, otherwise they may wait for more. What the
    // client has not read yet is queued up to the Server's client buffer size; beyond it the
    // connection is closed and the rest of the body dropped, with an Error line.
    virtual void payload(const void* data, size_t size, bool flush) = 0;
    // Ends the response; without keep-alive the connection closes once it is sent.
    virtual void finish(bool keepConnectionAlive) = 0;
    // Instead of begin(): the connection's error page for this status, with the message.
    virtual void error(ResponseCode responseCode, const std::string& message) = 0;
    // False once the connection has gone; every call is then ignored.
    virtual bool isActive() const = 0;
    // Bytes of output waiting for the client: written and not yet taken by the socket.
    virtual size_t queuedBytes() const { return 0; }
    // The most output that may wait for the client before the connection is closed (the
    // Server's client buffer size).
    virtual size_t queueBound() const { return static_cast<size_t>(-1); }
    // Asks for `resume` to be called on the server thread once the client has taken most of
    // the waiting output (under 64 KiB, or under a quarter of queueBound(), is left), so that a
    // body is produced a turn at a time as the client reads it instead of queued whole. One resume
    // waits at a time; it is dropped, never called, when the connection goes first. False when this
    // writer cannot wait so: the caller then writes the rest at once.
    virtual bool resumeWhenWritable(std::function<void()> resume) {
        (void)resume;
        return false;
    }
    // Whether a response with an error status may be written as built (begin(), header()*,
    // payload()*, finish()) instead of through error(); false unless the server allows it.
    virtual bool sendsErrorsAsBuilt() const { return false; }
};

} // namespace kestrune
