// A response head as the framing-neutral answers give it, and HTTP/1.1's lines for it.
//
// ResponseHeadSink is where an answer's status and header fields go, in order, before any
// body byte. Implemented by each framing: Http1Head below for HTTP/1.1 (lines composed into
// one block the connection then queues in one go); an HTTP/2 stream implements it with the
// fields of one HEADERS frame. Called by the connection's answers: static files, embedded
// resources, error pages, 304s, handler responses (through the ResponseWriter) and the
// WebSocket handshake. Connection-specific fields (Connection, Upgrade, Transfer-encoding)
// come through field() like the others: a framing that has none drops them. Server thread
// only; a sink lives for one head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrune/ResponseCode.h"
#include "kestrune/ResponseWriter.h"

namespace kestrune::http {

class ResponseHeadSink {
public:
    // The status comes first, once.
    virtual void status(ResponseCode code) = 0;
    // One field, name and value as given (checked for line breaks before they get here).
    virtual void field(std::string_view name, std::string_view value) = 0;

protected:
    ~ResponseHeadSink() = default;
};

// HTTP/1.1: "HTTP/1.1 <code> <reason>", then "Name: value" lines, each with CR LF, appended
// to a block the caller owns; end() adds the empty line. Nothing is counted or sent here.
class Http1Head final : public ResponseHeadSink {
public:
    explicit Http1Head(std::vector<uint8_t>& block) : _block(block) {}

    void status(ResponseCode code) override;
    void field(std::string_view name, std::string_view value) override;
    // `count` fields in order, the block grown once for all of them.
    void fields(const HeaderLine* lines, size_t count);
    // Lines composed already, each with its CR LF (fields every answer carries).
    void lines(std::string_view text);
    // The empty line that ends the head.
    void end();

private:
    std::vector<uint8_t>& _block;
};

} // namespace kestrune::http
