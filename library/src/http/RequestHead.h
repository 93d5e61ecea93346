// The HTTP request head parser: bytes in, one of "a complete head", "need more bytes" or "a
// refusal {status, reason}" out. It works in place on the caller's buffer (the request line
// and each header line are cut with NUL bytes, and the pointers it hands out point into that
// buffer), reports the request line and every header line to a sink as it meets them, and
// never touches a socket or decides what to answer. Stateless: the caller keeps the buffer and
// the length it had at the previous call, so a head arriving in pieces costs linear work.
// Safe on any thread for distinct buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrune/Request.h"
#include "kestrune/ResponseCode.h"

namespace kestrune::http {

// The most bytes held while the end of a request head has not been seen.
constexpr size_t MaxHeadSize = 65536;
// The most header lines one request may carry.
constexpr size_t MaxHeaderLines = 100;

// Which requests beyond the classic HTTP/1.1 subset are taken, and how strictly the head is
// read. The defaults are the classic behaviour.
struct HeadRules {
    // "HTTP/1.0" on the request line is served instead of refused.
    bool acceptHttp10 = false;
    // The PATCH method is recognised (as Request::Verb::Patch).
    bool acceptPatch = false;
    // "Transfer-Encoding: chunked" is accepted as a body framing instead of refused with 501.
    bool acceptChunked = false;
    // Obsolete line folding, control characters in the head, and Content-Length together with
    // Transfer-Encoding are refused. (NUL is refused whatever the rules.)
    bool strictFraming = false;
    // An HTTP/1.1 request without a Host line, and any request with more than one, is refused.
    bool requireHost = false;
    // A target in absolute form ("http://host/path?query") is taken: the request's target is
    // its path and query, and its authority is reported as the Host line, in place of any
    // Host line the request carries.
    bool acceptAbsoluteForm = false;
};

struct HeadRefusal {
    ResponseCode code;
    const char* reason; // static storage
};

// What the parser found besides the header lines it reported.
struct RequestHead {
    Request::Verb verb = Request::Verb::Invalid;
    const char* uri = nullptr; // NUL-terminated, inside the parsed buffer
    // The authority of an absolute-form target (under acceptAbsoluteForm), else null; inside
    // the parsed buffer too.
    const char* authority = nullptr;
    int minorVersion = 1; // 1 for "HTTP/1.1", 0 for an accepted "HTTP/1.0"
    // Bytes of the head, the empty line that ends it included.
    size_t length = 0;
    // Set when a valid Content-Length was sent (all of its lines and list items agreeing).
    bool hasContentLength = false;
    size_t contentLength = 0;
    // Set when the body is framed by chunked transfer coding (only under acceptChunked).
    bool chunked = false;
};

// Receives the lines of a head in order, each already cut in place. A line refused by the
// parser is never reported; the lines before it are. A header's name and value are also
// NUL-terminated where they end, inside the parsed buffer.
class HeadSink {
public:
    virtual void requestLine(const char* line) = 0;
    virtual void header(std::string_view name, std::string_view value) = 0;

protected:
    ~HeadSink() = default;
};

enum class HeadStatus { NeedMore, Complete, Refused };

struct HeadResult {
    HeadStatus status;
    HeadRefusal refusal; // meaningful when Refused
};

// Looks for the end of a head in [data, data + size) and parses the head when it is there.
// `previousSize` is the size the buffer had at the previous call for the same head (0 for the
// first call): the search for the end resumes just before it, as the terminator may have been
// split across reads. A buffer beyond MaxHeadSize without a terminator is refused.
HeadResult parseRequestHead(uint8_t* data, size_t size, size_t previousSize, const HeadRules& rules,
                            HeadSink& sink, RequestHead& head);

} // namespace kestrune::http
