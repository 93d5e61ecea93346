// One table of request cases with the status each gets in the default mode and in standards
// mode, shared by the in-memory run against the parsers and the run against a server over a
// socket. The cases cover the framing and smuggling vectors of HTTP/1.1 message syntax (both
// Content-Length and Transfer-Encoding, lengths that disagree, bad chunk sizes, line folding,
// bare line feeds) and the header and body limits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrune::test {

// The client buffer size of the server the cases are run against: the body limit.
// (It bounds the queued output too, so it leaves room for an error page.)
constexpr size_t RequestCaseBodyLimit = 4096;

struct RequestCase {
    // Which part of the server decides the status: the head parser, the chunked body decoder
    // (after a complete head), or the connection's policy (run over a socket only).
    enum class Layer { Head, ChunkedBody, Connection };

    const char* name;
    std::string request;
    int classicStatus;   // 200: the handler's answer
    int standardsStatus; // as above, under Server::setStandardsMode(true)
    Layer layer;
};

const std::vector<RequestCase>& requestCases();

} // namespace kestrune::test
