// Standards mode for HTTP: the shared table of request cases in memory (head parser, chunked
// body decoder) and over a socket in both modes, then each standards-mode piece over loopback
// next to the default behaviour it replaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpExchange.h"
#include "http/ChunkedBody.h"
#include "http/RequestHead.h"
#include "kestrune/CrackedUri.h"
#include "kestrune/ResponseBuilder.h"
#include "support/RequestCases.h"
#include "support/TempRoot.h"

namespace kestrune::test {
namespace {

// Discards what the parser reports while reading a head. The in-memory test judges a case by the
// returned result and the filled RequestHead, so the request line and headers have nowhere else to
// go.
class NullSink : public http::HeadSink {
public:
    void requestLine(const char*) override {}
    void header(std::string_view, std::string_view) override {}
};

// Moves all six rules together, so a single bool stands for a mode here just as it does in
// setStandardsMode. The socket test runs the same table against a real server, so a rule set
// differently there shows up as a status mismatch between the two tests.
http::HeadRules rulesFor(bool standards) {
    http::HeadRules rules;
    rules.acceptHttp10 = rules.acceptPatch = rules.acceptChunked = rules.strictFraming = standards;
    rules.requireHost = rules.acceptAbsoluteForm = standards;
    return rules;
}

// The status the parsers give a case: the head's refusal, else the chunked body's outcome,
// else 200.
int statusInMemory(const RequestCase& c, bool standards) {
    std::vector<uint8_t> bytes(c.request.begin(), c.request.end());
    NullSink sink;
    http::RequestHead head;
    const http::HeadResult result =
        http::parseRequestHead(bytes.data(), bytes.size(), 0, rulesFor(standards), sink, head);
    if (result.status == http::HeadStatus::Refused)
        return static_cast<int>(result.refusal.code);
    // A case has to contain its whole head, since there is no second read to supply the rest. The
    // expectation does not stop the function, so an incomplete head is reported as a failure and
    // the code below still runs.
    EXPECT_EQ(result.status, http::HeadStatus::Complete);
    // Without chunked coding there is no body syntax left to judge in memory, so an accepted head
    // counts as 200. A Content-Length body is not looked at here.
    if (!head.chunked)
        return 200;
    http::ChunkedBodyDecoder decoder;
    // The socket test gives the server this same limit as its client buffer size, so a body that
    // is too large for one is meant to be too large for the other.
    decoder.reset(RequestCaseBodyLimit);
    size_t consumed = 0;
    // The body starts at head.length, directly after the head in the same buffer. Passing the
    // buffer from its start would make the decoder read the request line as a chunk size.
    switch (decoder.decode(bytes.data() + head.length, bytes.size() - head.length, consumed)) {
    case http::ChunkedBodyDecoder::Status::Complete:
        return 200;
    case http::ChunkedBodyDecoder::Status::TooLarge:
        return 413;
    case http::ChunkedBodyDecoder::Status::Malformed:
        return 400;
    // A chunked body that stops early has no status of its own. It falls out to 0, which is no
    // HTTP status, so a truncated case fails the comparison instead of passing as a 200.
    case http::ChunkedBodyDecoder::Status::NeedMore:
        break;
    }
    return 0;
}

TEST(HttpStandards, RequestCasesGetTheirStatusFromTheParsersInBothModes) {
    for (const auto& c : requestCases()) {
        // These cases depend on what the connection does around the parsers, so no status can be
        // worked out from the bytes alone. The socket test does not filter by layer and runs them.
        if (c.layer == RequestCase::Layer::Connection)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusInMemory(c, false), c.classicStatus);
        EXPECT_EQ(statusInMemory(c, true), c.standardsStatus);
    }
}

// Reads the three digits after the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 405 ..." gives 405.
// An empty answer, a shorter one or another version gives 0, which lets a missing answer fail as a
// plain mismatch. The three characters must start with a number, or stoi throws.
int statusOf(const std::string& response) {
    if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12)
        return 0;
    return std::stoi(response.substr(9, 3));
}

// The final answer to a request: an interim 100 Continue is read past.
std::string finalResponse(RawClient& client) {
    std::string response = readHttpResponse(client);
    // One interim answer is skipped at most. A second 100 in a row would be returned as the final
    // answer and fail the caller's comparison.
    if (statusOf(response) == 100)
        response = readHttpResponse(client);
    return response;
}

// Echoes the length the server attributes to the body, so a test can tell from the answer that the
// body was counted and not just that the request was accepted.
std::shared_ptr<FunctionHandler> bodySizeHandler() {
    return std::make_shared<FunctionHandler>([](const Request& request) {
        return plainText("body " + std::to_string(request.contentLength()));
    });
}

TEST(HttpStandards, RequestCasesGetTheirStatusOverASocketInBothModes) {
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        ServerThread server([&](Server& s) {
            s.setStandardsMode(standards);
            s.setClientBufferSize(RequestCaseBodyLimit);
            s.addPageHandler(bodySizeHandler());
        });
        for (const auto& c : requestCases()) {
            SCOPED_TRACE(c.name);
            // A new connection for each case keeps the cases independent: a refused request ends
            // its connection, and bytes left over from one case would otherwise be read as the
            // start of the next.
            RawClient client(server.port());
            client.sendAll(c.request);
            const int expected = standards ? c.standardsStatus : c.classicStatus;
            EXPECT_EQ(statusOf(finalResponse(client)), expected);
            // After an error the rest of the input cannot be relied on to start at a request
            // boundary, so the server has to close. Successful answers are not checked for either
            // outcome, because that depends on the case.
            if (expected >= 400) {
                EXPECT_TRUE(client.waitForClose());
            }
        }
    }
}

// Sends a folded header line, which both modes refuse by closing. They differ in the log: one
// warning with the precise reason in standards mode, no warning at all in default mode.
TEST(HttpStandards, AStrictRefusalIsLoggedOnceAtWarning) {
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        ServerThread server([standards](Server& s) { s.setStandardsMode(standards); });
        bool closed = false;
        exchangeUntilClose(server.port(), "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n folded\r\n\r\n",
                           closed);
        EXPECT_TRUE(closed);
        size_t warnings = 0;
        // The comparison adds 0 or 1 per line. Counting every warning, besides looking for the
        // text below, catches a refusal that is logged twice or under a second wording.
        for (const auto& line : server.logger().lines())
            warnings += line.level == Logger::Level::Warning;
        const std::string reason =
            standards ? "Obsolete line folding in header" : "Malformed header";
        EXPECT_EQ(warnings, standards ? 1u : 0u);
        EXPECT_EQ(loggedByConnection(server.logger(), Logger::Level::Warning,
                                     "Refusing request: " + reason),
                  standards);
    }
}

// Feeds the decoder the same bytes in two pieces, cut at each possible position, so that every
// state it can be suspended in gets exercised: inside a size line, an extension, chunk data, a
// line ending or the trailer.
TEST(HttpStandards, ChunkedBodySplitAnywhereDecodesIdentically) {
    // The sizes are hexadecimal: 4, 5 and E (14) make 23 bytes. The last chunk holds line breaks
    // of its own, so data has to be taken by count and not by searching for a line end. "GET
    // /next" stands for a pipelined request behind the body.
    const std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n"
                             "X-Trailer: t\r\n\r\nGET /next";
    // Both ends are included. Offset 0 starts with an empty buffer, which must ask for more, and
    // offset body.size() delivers everything in the first call.
    for (size_t offset = 0; offset <= body.size(); ++offset) {
        SCOPED_TRACE(offset);
        http::ChunkedBodyDecoder decoder;
        decoder.reset(1000);
        std::vector<uint8_t> buffer(body.begin(), body.begin() + static_cast<ptrdiff_t>(offset));
        size_t consumed = 0;
        auto status = decoder.decode(buffer.data(), buffer.size(), consumed);
        // Works like a receive buffer: what the decoder consumed is dropped, what it left stays in
        // front, and the new bytes go behind it. Keeping consumed bytes would decode them twice;
        // dropping unconsumed ones would lose part of a line.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed));
        buffer.insert(buffer.end(), body.begin() + static_cast<ptrdiff_t>(offset), body.end());
        // When the cut lies at or behind the end of the trailer, the first call has already
        // finished and a second one would run into the next request. In the other cases the
        // decoder continues from the state it kept.
        if (status != http::ChunkedBodyDecoder::Status::Complete) {
            EXPECT_EQ(status, http::ChunkedBodyDecoder::Status::NeedMore);
            status = decoder.decode(buffer.data(), buffer.size(), consumed);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed));
        }
        ASSERT_EQ(status, http::ChunkedBodyDecoder::Status::Complete);
        EXPECT_EQ(std::string(decoder.body().begin(), decoder.body().end()),
                  "Wikipedia in\r\n\r\nchunks.");
        // The decoder must stop exactly behind the trailer's blank line. One byte more or less
        // would damage the request that follows on the connection.
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "GET /next");
    }
}

// The value of a header of the response's head (not of a part inside its body).
std::string headerValue(const std::string& response, const std::string& name) {
    // The leading line break ties the name to the start of a line, so "Range" does not match
    // inside "Content-Range". The comparison is case-sensitive, so names must be spelled as the
    // server sends them.
    const std::string marker = "\r\n" + name + ": ";
    // Adding 2 keeps the line break that ends the last header. Without a blank line, find gives
    // npos and the sum wraps to 1, leaving a single character in which nothing is found. The cut
    // starts at 0, so the position also holds for the full response.
    const size_t at = response.substr(0, response.find("\r\n\r\n") + 2).find(marker);
    if (at == std::string::npos)
        return "(none)";
    const size_t start = at + marker.size();
    return response.substr(start, response.find("\r\n", start) - start);
}

// Expects a response with a complete head. The body is returned as it was sent, so a chunked one
// still has its size lines.
std::string bodyOf(const std::string& response) {
    return response.substr(response.find("\r\n\r\n") + 4);
}

// "/stream" answers with a chunked body, everything else with "body <length>".
ServerThread standardsServer(bool standards) {
    return ServerThread([standards](Server& s) {
        s.setStandardsMode(standards);
        s.addPageHandler(std::make_shared<FunctionHandler>(
            [](const Request& request) -> std::shared_ptr<Response> {
                if (request.getRequestUri() == "/stream") {
                    return std::make_shared<ScriptedResponse>([](ResponseWriter& writer) {
                        writer.begin(ResponseCode::Ok, TransferEncoding::Chunked);
                        writer.header("Content-Type", "text/plain");
                        // The lengths 10 and 8 are passed explicitly and reappear as the chunk
                        // sizes "a" and "8" where a test compares the raw stream.
                        writer.payload("part one, ", 10, true);
                        writer.payload("part two", 8, true);
                        writer.finish(true);
                    });
                }
                return plainText("body " + std::to_string(request.contentLength()));
            }));
    });
}

TEST(HttpStandards, Http10IsKeptAliveOnlyWhenItAsksAndGetsNoChunks) {
    ServerThread server = standardsServer(true);
    {
        RawClient client(server.port());
        // Both requests go out in one write, so the second is already on its way when the first is
        // answered. That makes the empty read below mean that the server declined to serve it, not
        // that it never came.
        client.sendAll("GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
        const std::string response = readHttpResponse(client);
        EXPECT_EQ(statusOf(response), 200);
        EXPECT_EQ(headerValue(response, "Connection"), "close");
        // The second request is never answered: the connection ends after the first.
        EXPECT_EQ(client.readAll(), "");
        EXPECT_TRUE(client.waitForClose(std::chrono::milliseconds(0)));
    }
    {
        RawClient client(server.port());
        client.sendAll("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        const std::string first = readHttpResponse(client);
        EXPECT_EQ(headerValue(first, "Connection"), "keep-alive");
        // HTTP/1.0 has no chunked coding, and a streamed answer has no length known in advance.
        // The end of the connection must mark the end of the body, so the answer says close even
        // though the client asked for keep-alive.
        client.sendAll("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        const std::string streamed = client.readAll();
        EXPECT_EQ(statusOf(streamed), 200);
        EXPECT_EQ(headerValue(streamed, "Transfer-encoding"), "(none)");
        EXPECT_EQ(headerValue(streamed, "Connection"), "close");
        EXPECT_EQ(streamed.substr(streamed.find("\r\n\r\n") + 4), "part one, part two");
        EXPECT_TRUE(client.waitForClose(std::chrono::milliseconds(0)));
    }
}

TEST(HttpStandards, ConnectionCloseIsHonouredOnlyInStandardsMode) {
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        ServerThread server = standardsServer(standards);
        for (const std::string uri : {"/a", "/stream", "/favicon.ico"}) {
            SCOPED_TRACE(uri);
            RawClient client(server.port());
            // The request asking for close is followed at once by another. In standards mode the
            // second gets no answer; in default mode the header has no effect and the second is
            // answered with 200.
            client.sendAll("GET " + uri +
                           " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
                           "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
            const std::string response =
                uri == "/stream" ? client.readUntil("0\r\n\r\n") : readHttpResponse(client);
            EXPECT_EQ(statusOf(response), 200);
            if (standards) {
                EXPECT_EQ(headerValue(response, "Connection"), "close");
                EXPECT_EQ(client.readAll(), "");
                EXPECT_TRUE(client.waitForClose(std::chrono::milliseconds(0)));
            } else {
                EXPECT_NE(headerValue(response, "Connection"), "close");
                EXPECT_EQ(statusOf(readHttpResponse(client)), 200);
            }
        }
    }
}

TEST(HttpStandards, ConnectionCloseAnswerLeavesWholeForAHalfClosedClient) {
    ServerThread server = standardsServer(true);
    RawClient client(server.port());
    client.sendAll("GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The server now sees the end of its input while the answer may still be under way. It must
    // treat this as no more requests and not as a lost client, or the stream would be cut short.
    client.shutdownWrite();
    const std::string response = client.readAll();
    EXPECT_EQ(headerValue(response, "Connection"), "close");
    // The raw framing is compared down to the final zero chunk, because that is what tells a
    // complete answer from one broken off: "a" is 10 bytes, "8" is 8.
    EXPECT_EQ(bodyOf(response), "a\r\npart one, \r\n8\r\npart two\r\n0\r\n\r\n");
    EXPECT_TRUE(client.waitForClose(std::chrono::milliseconds(0)));
}

TEST(HttpStandards, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    ServerThread server = standardsServer(true);
    RawClient client(server.port());
    client.sendAll(
        "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The client holds back its four bytes until this arrives. A server that waited for the body
    // first would leave both sides waiting for each other.
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.sendAll("abcd");
    const std::string response = readHttpResponse(client);
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), "body 4");
}

TEST(HttpStandards, HandlerErrorResponsesAreSentAsBuilt) {
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        ServerThread server([standards](Server& s) {
            s.setStandardsMode(standards);
            s.addPageHandler(std::make_shared<FunctionHandler>(
                [](const Request& request) -> std::shared_ptr<Response> {
                    if (request.getRequestUri() == "/json") {
                        return ResponseBuilder(ResponseCode::MethodNotAllowed)
                            .withContentType("application/json")
                            .withHeader("Allow", "GET")
                            .build();
                    }
                    return Response::error(ResponseCode::BadRequest, "plain <page>");
                }));
        });
        const std::string json =
            exchange(server.port(), "GET /json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(json), 405);
        if (standards) {
            EXPECT_EQ(headerValue(json, "Content-Type"), "application/json");
            EXPECT_EQ(headerValue(json, "Allow"), "GET");
        } else {
            // In default mode the status of the built response survives but its Allow header does
            // not reach the client.
            EXPECT_EQ(headerValue(json, "Allow"), "(none)");
        }
        // Response::error keeps the error page in both modes.
        const std::string page = exchange(server.port(), "GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(statusOf(page), 400);
        // The message is text, not markup: "plain <page>" has to arrive with its angle brackets
        // escaped.
        EXPECT_NE(page.find("plain &lt;page&gt;"), std::string::npos);
    }
}

TEST(HttpStandards, AllowOriginHeaderFollowsItsSetting) {
    const struct {
        const char* name;
        std::function<void(Server&)> configure;
        // "(none)" is what headerValue returns for an absent header, so standards mode is expected
        // to leave the header out and not to send it empty. An origin set explicitly is still sent
        // in that mode.
        std::string expected;
    } cases[] = {
        {"default", [](Server&) {}, "*"},
        {"standards mode", [](Server& s) { s.setStandardsMode(true); }, "(none)"},
        {"an origin of the application",
         [](Server& s) {
             s.setStandardsMode(true);
             tune(s, [](ServerOptions& o) { o.http.allowOrigin = "https://app.example"; });
         },
         "https://app.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerThread server([&](Server& s) {
            c.configure(s);
            s.addPageHandler(bodySizeHandler());
        });
        RawClient client(server.port());
        client.sendAll(
            "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /missing<x> HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(headerValue(readHttpResponse(client), "Access-Control-Allow-Origin"), c.expected);
    }
}

// A static directory with one file of each type the tests ask about, removed with the object.
class StaticTree {
public:
    StaticTree() {
        // The names probe the type lookup: b.zzz has an unknown extension and c.WEBP an upper-case
        // one, which must be matched regardless of case in standards mode.
        for (const char* name : {"a.wasm", "b.zzz", "c.WEBP", "d.mjs"})
            write(name, "x");
        write("digits.txt", "0123456789");
    }
    void write(const std::string& name, const std::string& content) const {
        temp.write(name, content);
    }

private:
    test::TempRoot temp{"kestrune-standards"};

public:
    // Must stay declared after temp. Members are initialised in declaration order, and this one
    // reads temp.path.
    const std::string root = temp.path.string();
};

// The server serves from the tree's directory, so the tree must outlive it. Tests declare the tree
// first, which makes it the last to be destroyed.
ServerThread staticServer(const StaticTree& tree, bool standards) {
    return ServerThread([&tree, standards](Server& s) {
        s.setStandardsMode(standards);
        s.setStaticPath(tree.root.c_str());
    });
}

TEST(HttpStandards, StaticFilesAreTypedFromTheModernTable) {
    StaticTree tree;
    const struct {
        const char* uri;
        const char* classic;
        const char* standards;
    } cases[] = {
        {"/a.wasm", "text/html", "application/wasm"},
        {"/b.zzz", "text/html", "application/octet-stream"},
        {"/c.WEBP", "text/html", "image/webp"},
        {"/d.mjs", "text/html", "text/javascript"},
        {"/digits.txt", "text/plain", "text/plain"},
    };
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        ServerThread server = staticServer(tree, standards);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.uri);
            RawClient client(server.port());
            client.sendAll(std::string("GET ") + c.uri + " HTTP/1.1\r\nHost: h\r\n\r\n");
            EXPECT_EQ(headerValue(readHttpResponse(client), "Content-Type"),
                      standards ? c.standards : c.classic);
        }
    }
}

TEST(HttpStandards, StaticFilesAreRevalidatedWithTheirETag) {
    StaticTree tree;
    ServerThread server = staticServer(tree, true);
    RawClient client(server.port());
    client.sendAll("GET /digits.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string first = readHttpResponse(client);
    const std::string tag = headerValue(first, "ETag");
    const std::string modified = headerValue(first, "Last-Modified");
    // "(none)" starts with a parenthesis, so a missing tag ends the test here instead of being
    // built into the conditions below. The check also rules out a weak tag, to which the cases add
    // their own W/ prefix.
    ASSERT_EQ(tag.front(), '"');
    EXPECT_EQ(headerValue(first, "Cache-Control"), "no-cache");
    // If-None-Match compares weakly, so W/ in front of the file's tag still matches, also as the
    // second entry of a list. A date that cannot be parsed is ignored and the file is sent in
    // full.
    const struct {
        std::string conditions;
        int status;
    } cases[] = {
        {"If-None-Match: " + tag, 304},
        {"If-None-Match: \"other\", W/" + tag, 304},
        {"If-None-Match: *", 304},
        {"If-None-Match: \"other\"", 200},
        // If-None-Match wins over If-Modified-Since.
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified, 200},
        {"If-Modified-Since: " + modified, 304},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT", 200},
        {"If-Modified-Since: not a date", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions);
        // All cases share one connection. A 304 that carried body bytes would therefore also put
        // the reading of the next answer out of step.
        client.sendAll("GET /digits.txt HTTP/1.1\r\nHost: h\r\n" + c.conditions + "\r\n\r\n");
        const std::string response = readHttpResponse(client);
        EXPECT_EQ(statusOf(response), c.status);
        EXPECT_EQ(headerValue(response, "ETag"), tag);
        EXPECT_EQ(bodyOf(response), c.status == 304 ? "" : "0123456789");
    }
    // The file changes: its tag does too.
    tree.write("digits.txt", "9876543210!");
    client.sendAll("GET /digits.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + tag + "\r\n\r\n");
    const std::string changed = readHttpResponse(client);
    EXPECT_EQ(statusOf(changed), 200);
    EXPECT_NE(headerValue(changed, "ETag"), tag);
}

TEST(HttpStandards, IfRangeWithTheETagHonoursTheRangeOnlyForThatVersion) {
    StaticTree tree;
    ServerThread server = staticServer(tree, true);
    RawClient client(server.port());
    client.sendAll("GET /digits.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string tag = headerValue(readHttpResponse(client), "ETag");
    ASSERT_EQ(tag.front(), '"');
    const struct {
        std::string ifRange;
        int status;
        const char* body;
    } cases[] = {
        {tag, 206, "2345"},
        {"\"other\"", 200, "0123456789"},
        // A weak tag never vouches for the bytes, even the file's own.
        {"W/" + tag, 200, "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange);
        // Both ends of a range are inclusive, so bytes=2-5 of the digits is "2345". When the tag
        // does not match, the range is dropped and the whole file sent, so that a client never
        // joins pieces of different versions.
        client.sendAll("GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-5\r\nIf-Range: " +
                       c.ifRange + "\r\n\r\n");
        const std::string response = readHttpResponse(client);
        EXPECT_EQ(statusOf(response), c.status);
        EXPECT_EQ(bodyOf(response), c.body);
    }
    // The file changes: the tag the client holds names the old version.
    tree.write("digits.txt", "9876543210!");
    // Honouring the range here would return "7654" from the new file, to be spliced into a copy of
    // the old one. The full 11 bytes replace that copy instead.
    client.sendAll("GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-5\r\nIf-Range: " + tag +
                   "\r\n\r\n");
    const std::string changed = readHttpResponse(client);
    EXPECT_EQ(statusOf(changed), 200);
    EXPECT_EQ(bodyOf(changed), "9876543210!");
}

TEST(HttpStandards, SeveralRangesAreAnsweredAsMultipartByteranges) {
    StaticTree tree;
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        ServerThread server = staticServer(tree, standards);
        RawClient client(server.port());
        client.sendAll("GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1,5-6\r\n\r\n");
        const std::string response = readHttpResponse(client);
        EXPECT_EQ(statusOf(response), 206);
        if (!standards) {
            // The default mode joins the pieces, "01" and "56", without separators and names both
            // ranges in one header.
            EXPECT_EQ(headerValue(response, "Content-Range"), "bytes 0-1,5-6/10");
            EXPECT_EQ(bodyOf(response), "0156");
            continue;
        }
        const std::string type = headerValue(response, "Content-Type");
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
        // The boundary is taken from the header and then required in the body, so the test holds
        // whatever string the server picks.
        const std::string boundary = type.substr(prefix.size());
        // Each part states its own range. headerValue stops at the first blank line, so those
        // lines inside the body are not mistaken for a header of the answer.
        EXPECT_EQ(headerValue(response, "Content-Range"), "(none)");
        EXPECT_EQ(bodyOf(response),
                  "\r\n--" + boundary +
                      "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
                      "\r\n--" +
                      boundary +
                      "\r\nContent-Type: text/plain\r\nContent-Range: bytes 5-6/10\r\n\r\n56"
                      "\r\n--" +
                      boundary + "--\r\n");
        // One range stays a plain 206.
        client.sendAll("GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-3\r\n\r\n");
        const std::string single = readHttpResponse(client);
        EXPECT_EQ(headerValue(single, "Content-Range"), "bytes 2-3/10");
        EXPECT_EQ(bodyOf(single), "23");
    }
}

// RFC 9110 and 9112 answers that standards mode gives and the classic mode does not, each
// request on a connection of its own, against a file of 10 bytes and a handler that takes the
// target apart with CrackedUri. `header` is a line the answer must carry ("Name: value"), or
// must not when it starts with '!'.
TEST(HttpStandards, RfcAnswersInStandardsModeAndTheClassicOnesInDefault) {
    StaticTree tree;
    // What one mode answers: the status, the header rule described above, with an empty string
    // meaning no header is checked, and whether the connection ends afterwards.
    struct Mode {
        int status;
        const char* header;
        bool closes;
    };
    const struct {
        const char* name;
        std::string request;
        Mode classic;
        Mode standards;
    } cases[] = {
        {"range from the end of the file",
         "GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=10-\r\n",
         {206, "Content-Range: bytes 9-9/10", false},
         {416, "Content-Range: bytes */10", true}},
        {"empty suffix range",
         "GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=-0\r\n",
         {206, "Content-Range: bytes 0-9/10", false},
         {416, "Content-Range: bytes */10", true}},
        {"range beyond the file",
         "GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=20-30\r\n",
         {206, "Content-Range: bytes 9-9/10", false},
         {416, "Content-Range: bytes */10", true}},
        {"one satisfiable range of two",
         "GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=20-30,2-3\r\n",
         {206, "Content-Range: bytes 9-9,2-3/10", false},
         {206, "Content-Range: bytes 2-3/10", false}},
        {"range ending before it starts",
         "GET /digits.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=5-2\r\n",
         {400, "!Content-Range", true},
         {200, "!Content-Range", false}},
        {"bad escape", "GET /a%ZZ HTTP/1.1\r\nHost: h\r\n", {500, "", true}, {400, "", true}},
        {"absolute-form target",
         "GET http://h/abs/path HTTP/1.1\r\nHost: other\r\n",
         {500, "", true},
         {200, "X-Path: abs/path", false}},
        {"no Host", "GET /a HTTP/1.1\r\n", {200, "", false}, {400, "", true}},
        {"two Host lines",
         "GET /a HTTP/1.1\r\nHost: h\r\nHost: h\r\n",
         {200, "", false},
         {400, "", true}},
        {"HTTP/1.0 keep-alive, close",
         "GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n",
         {501, "", true},
         {200, "Connection: close", true}},
        {"error page",
         "GET /missing HTTP/1.1\r\nHost: h\r\n",
         {404, "!Content-Type", true},
         {404, "Content-Type: text/html; charset=utf-8", true}},
    };
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        ServerThread server([&tree, standards](Server& s) {
            s.setStandardsMode(standards);
            s.setStaticPath(tree.root.c_str());
            s.addPageHandler(std::make_shared<FunctionHandler>(
                [](const Request& request) -> std::shared_ptr<Response> {
                    // Declined here so that the static directory gets its turn: digits.txt is
                    // found there, and /missing ends as a 404.
                    if (request.getRequestUri() == "/digits.txt" ||
                        request.getRequestUri() == "/missing")
                        return Response::unhandled();
                    const CrackedUri uri(request.getRequestUri());
                    std::string path;
                    // The separator goes between components, not in front of the first. "abs" and
                    // "path" give "abs/path", so the expected X-Path value has no leading slash.
                    for (const auto& component : uri.path())
                        path += (path.empty() ? "" : "/") + component;
                    ResponseBuilder builder(ResponseCode::Ok);
                    builder.withHeader("X-Path", path).asText() << "ok";
                    return builder.build();
                }));
        });
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Mode& mode = standards ? c.standards : c.classic;
            RawClient client(server.port());
            client.sendAll(c.request + "\r\n");
            const std::string response = readHttpResponse(client);
            EXPECT_EQ(statusOf(response), mode.status) << response;
            const std::string header = mode.header;
            if (!header.empty() && header[0] == '!') {
                EXPECT_EQ(headerValue(response, header.substr(1)), "(none)");
            } else if (!header.empty()) {
                // Splits at the first ": ", so "Content-Range: bytes 2-3/10" is cut at 13 and its
                // value starts at 15.
                const size_t colon = header.find(": ");
                EXPECT_EQ(headerValue(response, header.substr(0, colon)), header.substr(colon + 2));
            }
            // A close that is expected may take up to two seconds but normally returns at once.
            // When the connection should stay open, the full wait is spent, so it is kept to 50
            // ms.
            EXPECT_EQ(client.waitForClose(std::chrono::milliseconds(mode.closes ? 2000 : 50)),
                      mode.closes);
        }
        // A page refused for the client's fault is no server error.
        EXPECT_EQ(server.logger().containsFragment("page error"), !standards);
    }
}

TEST(HttpStandards, ErrorPagesOpenWithADoctypeInStandardsModeOnly) {
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        // No page handler and no static directory are set, so the 404 page is the server's own.
        ServerThread server([standards](Server& s) { s.setStandardsMode(standards); });
        RawClient client(server.port());
        client.sendAll("GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
        const std::string body = bodyOf(readHttpResponse(client));
        // rfind limited to position 0 tests whether the page starts with the text, without
        // searching the rest of it. On failure the first 80 characters are shown.
        EXPECT_EQ(body.rfind(standards ? "<!DOCTYPE html>\n<html lang=\"en\">\n<head>"
                                       : "<html DOCTYPE=html>\n<head>",
                             0),
                  0u)
            << body.substr(0, 80);
    }
}

} // namespace
} // namespace kestrune::test
