/*
 * Builds raw HTTP request texts and pairs them with the statuses expected from the server in its
 * default mode and in standards mode. Small helpers assemble the repetitive parts of a request,
 * and requestCases() puts their results next to hand-written strings in one constant table.
 * Nothing here parses or sends a request: a runner picks entries by layer and compares the status
 * it gets with the column for its mode. The helpers neither check nor correct their input, because
 * many cases depend on a malformed request reaching the server byte for byte.
 */
#include "support/RequestCases.h"

namespace kestrune::test {

namespace {

using Layer = RequestCase::Layer;

// Each line in `headers` must bring its own CRLF, since the CRLF added after it is the blank line
// that ends the head. No Content-Length is worked out from `body`, so a case can declare 2 and 4
// over the same "abcd", or a length with no body at all.
std::string post(const std::string& headers, const std::string& body = "") {
    return "POST /case HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
}

// The caller writes the chunk framing itself, size lines and last chunk included:
// "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n" carries "Wikipedia". That is what lets a case get a size,
// a line ending or a trailer wrong.
std::string chunked(const std::string& body) {
    return post("Transfer-Encoding: chunked\r\n", body);
}

// `count` header lines, the first of them Host.
std::string manyHeaders(size_t count) {
    std::string request = "GET /case HTTP/1.1\r\nHost: h\r\n";
    // Counting starts at 1 because Host is already there: a count of 100 adds X-1 to X-99, and 101
    // adds one more, which puts the two cases on either side of the limit.
    for (size_t i = 1; i < count; ++i)
        request += "X-" + std::to_string(i) + ": x\r\n";
    return request + "\r\n";
}

std::string headTooBig() {
    std::string request = "GET /case HTTP/1.1\r\nX-Long: ";
    // The size covers the request line and the header name too, not just the padding: 64 * 1024 +
    // 1 = 65537 bytes in total. No line ending follows, so the head never completes and the status
    // has to come from its size alone.
    request.resize(65537, 'a');
    return request;
}

} // namespace

const std::vector<RequestCase>& requestCases() {
    // Built on the first call and kept until the program ends, so the returned reference and the
    // `name` pointers stay valid. Columns follow RequestCase: name, request, default status,
    // standards status, layer. A NUL is appended as a char because a plain literal would be cut
    // off there when converted to std::string. The body sizes 4096 and 4097 sit at and just over
    // RequestCaseBodyLimit and must move with it; in the chunked case, hexadecimal 1000 is 4096
    // bytes and a one-byte chunk then crosses the limit.
    static const std::vector<RequestCase> cases = {
        {"plain GET", "GET /case HTTP/1.1\r\nHost: h\r\n\r\n", 200, 200, Layer::Head},
        {"HTTP/1.0", "GET /case HTTP/1.0\r\n\r\n", 501, 200, Layer::Head},
        {"PATCH", post("Content-Length: 2\r\n", "{}").replace(0, 4, "PATCH"), 400, 200,
         Layer::Head},
        {"lower-case method", "get /case HTTP/1.1\r\n\r\n", 400, 400, Layer::Head},
        {"HTTP/2 on the request line", "GET /case HTTP/2.0\r\n\r\n", 501, 501, Layer::Head},
        // Framing: RFC 9112 section 6.
        {"Content-Length and Transfer-Encoding",
         post("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 501, 400,
         Layer::Head},
        {"Content-Length twice, differing",
         post("Content-Length: 2\r\nContent-Length: 4\r\n", "abcd"), 400, 400, Layer::Head},
        {"Content-Length twice, agreeing",
         post("Content-Length: 4\r\ncontent-length: 4\r\n", "abcd"), 200, 200, Layer::Head},
        {"Content-Length list", post("Content-Length: 0, 40\r\n"), 400, 400, Layer::Head},
        {"negative Content-Length", post("Content-Length: -5\r\n"), 400, 400, Layer::Head},
        {"signed Content-Length", post("Content-Length: +5\r\n", "abcde"), 400, 400, Layer::Head},
        {"Content-Length with letters", post("Content-Length: 5abc\r\n", "abcde"), 400, 400,
         Layer::Head},
        {"Transfer-Encoding other than chunked", post("Transfer-Encoding: gzip, chunked\r\n"), 501,
         501, Layer::Head},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /case HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, 400,
         Layer::Head},
        {"chunked body", chunked("4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"), 501, 200,
         Layer::ChunkedBody},
        {"chunked with extensions and trailers",
         chunked("4;name=value\r\nWiki\r\n0;last\r\nX-Trailer: t\r\n\r\n"), 501, 200,
         Layer::ChunkedBody},
        {"chunk size not hexadecimal", chunked("zz\r\nWiki\r\n0\r\n\r\n"), 501, 400,
         Layer::ChunkedBody},
        {"chunk size with a sign", chunked("+4\r\nWiki\r\n0\r\n\r\n"), 501, 400,
         Layer::ChunkedBody},
        {"chunk size beyond the limit", chunked("ffffffffffffffffffff\r\nWiki\r\n0\r\n\r\n"), 501,
         413, Layer::ChunkedBody},
        {"chunk data longer than its size", chunked("4\r\nWikipedia\r\n0\r\n\r\n"), 501, 400,
         Layer::ChunkedBody},
        {"bare LF in a chunk size line", chunked("4\nWiki\r\n0\r\n\r\n"), 501, 400,
         Layer::ChunkedBody},
        {"chunked body over the limit",
         chunked("1000\r\n" + std::string(4096, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n"), 501, 413,
         Layer::ChunkedBody},
        // Header syntax: RFC 9112 sections 2.2 and 5.
        {"obsolete line folding", "GET /case HTTP/1.1\r\nX-A: a\r\n folded: b\r\n\r\n", 200, 400,
         Layer::Head},
        {"bare LF inside a value", "GET /case HTTP/1.1\r\nX-A: a\nContent-Length: 5\r\n\r\n", 400,
         400, Layer::Head},
        {"bare CR inside a value", "GET /case HTTP/1.1\r\nX-A: a\rX-B: b\r\n\r\n", 400, 400,
         Layer::Head},
        {"NUL inside a value", std::string("GET /case HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n",
         400, 400, Layer::Head},
        {"control character inside a value", "GET /case HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", 200, 400,
         Layer::Head},
        {"whitespace before the colon", post("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"), 400,
         400, Layer::Head},
        // A NUL ends the name here; a proxy that reads on sees no length.
        {"NUL inside a length's name",
         std::string("POST /case HTTP/1.1\r\nHost: h\r\nContent-Length") + '\0' +
             "x: 5\r\n\r\nabcde",
         400, 400, Layer::Head},
        {"NUL in the target", std::string("GET /ca") + '\0' + "se HTTP/1.1\r\nHost: h\r\n\r\n", 400,
         400, Layer::Head},
        {"trailer line without a colon", chunked("4\r\nWiki\r\n0\r\nNoColon\r\n\r\n"), 501, 400,
         Layer::ChunkedBody},
        {"trailer line with a blank name", chunked("0\r\n: t\r\n\r\n"), 501, 400,
         Layer::ChunkedBody},
        // Host: RFC 9112 section 3.2.
        {"no Host", "GET /case HTTP/1.1\r\n\r\n", 200, 400, Layer::Head},
        {"two Host lines", "GET /case HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 200, 400,
         Layer::Head},
        {"HTTP/1.0 with two Host lines", "GET /case HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 501,
         400, Layer::Head},
        {"absolute-form target without Host", "GET http://h/case HTTP/1.1\r\n\r\n", 200, 200,
         Layer::Head},
        // Upgrades: RFC 6455 section 4.1 asks for HTTP/1.1 and a GET without a body.
        {"WebSocket upgrade in HTTP/1.0",
         "GET /case HTTP/1.0\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 501,
         400, Layer::Connection},
        {"WebSocket upgrade with a chunked body",
         "GET /case HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         501, 400, Layer::Connection},
        {"WebSocket upgrade with a length",
         "GET /case HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Content-Length: 2\r\n\r\nab",
         404, 400, Layer::Connection},
        // Limits.
        {"100 header lines", manyHeaders(100), 200, 200, Layer::Head},
        {"101 header lines", manyHeaders(101), 431, 431, Layer::Head},
        {"head beyond 64 KiB", headTooBig(), 501, 501, Layer::Head},
        {"body at the limit", post("Content-Length: 4096\r\n", std::string(4096, 'b')), 200, 200,
         Layer::Connection},
        {"body over the limit", post("Content-Length: 4097\r\n", std::string(4097, 'b')), 400, 413,
         Layer::Connection},
        // Expectations.
        {"Expect: 100-continue", post("Content-Length: 4\r\nExpect: 100-continue\r\n", "abcd"), 200,
         200, Layer::Connection},
        {"Expect: 100-continue over the limit",
         post("Content-Length: 4097\r\nExpect: 100-continue\r\n"), 400, 413, Layer::Connection},
        {"unknown expectation", post("Content-Length: 4\r\nExpect: teapot\r\n", "abcd"), 200, 417,
         Layer::Connection},
    };
    return cases;
}

} // namespace kestrune::test
