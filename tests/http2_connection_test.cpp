// HTTP/2 on a connection, in memory: negotiation (ALPN and the plaintext preface), the
// application's responses, the built-in pages and static files over streams, flow control,
// resets, shutdown, deadlines and the connection's answer to floods. The peer is libnghttp2's
// client session over a memory pipe (under TLS through the TLS client double).
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "connection/Connection.h"
#include "doubles/FakeServer.h"
#include "doubles/Http2Peer.h"
#include "doubles/MemorySocket.h"
#include "doubles/TlsPeer.h"
#include "http/BodyCompressor.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/ResponseWriter.h"
#include "support/BodyDecoding.h"
#include "support/Bytes.h"
#include "support/CapturingLogger.h"
#include "support/Http2OverMemory.h"
#include "support/TempRoot.h"
#include "transport/TlsSocket.h"

namespace kestrune {
namespace {

using doubles::FakeServer;
using doubles::Http2Peer;
using doubles::MemoryPipe;
using doubles::MemorySocket;
using doubles::TlsClient;
using test::CapturingLogger;

// The 24 bytes every HTTP/2 client sends first. They are shaped like an HTTP/1 request with the
// method PRI, so a server without HTTP/2 can still parse and answer them.
constexpr char Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A response that keeps its writer until the test finishes it, as posted work would.
class HeldResponse : public Response {
public:
    explicit HeldResponse(std::string body) : body(std::move(body)) {}
    // Keeps the writer and returns without answering, so the stream stays open until the test
    // calls complete().
    void handle(std::shared_ptr<ResponseWriter> given) override { writer = std::move(given); }
    // Records the call and keeps the writer, so a test can still look at it, or try to write,
    // after the cancel.
    void cancel() override { cancelled = true; }
    // Needs handle() to have run first, as the writer is null until then. The body goes out in two
    // pieces, to exercise a streamed answer.
    void complete(bool keepAlive = true) {
        writer->begin(ResponseCode::Ok, TransferEncoding::Chunked);
        writer->header("Content-Type", "text/plain");
        // A connection-level field that HTTP/2 does not allow on a stream; handlers written for
        // HTTP/1.1 may still set it.
        writer->header("Connection", "close");
        writer->payload(body.data(), body.size() / 2, true);
        // The second piece is the size less the first half, not another half, so an odd length
        // loses nothing: 11 bytes go as 5 and 6.
        writer->payload(body.data() + body.size() / 2, body.size() - body.size() / 2, false);
        writer->finish(keepAlive);
    }
    std::string body;
    std::shared_ptr<ResponseWriter> writer;
    bool cancelled = false;
};

// Gives each test a server whose handler picks its answer by path. A test adjusts the settings,
// calls open(), queues requests on a peer and lets pump() carry the frames until both sides have
// reacted; answers are then read from the peer by stream id.
class Http2Connection : public test::Http2OverMemory {
protected:
    void SetUp() override {
        // The counters have to exist before counters() is called, which dereferences the pointer
        // unchecked.
        server.services.counters = std::make_unique<server::Metrics>();
        server.serverSettings.http.h2c = true;
        server.serverSettings.http.http2 = true;
        server.pages = [this](const Request& request) -> std::shared_ptr<Response> {
            const std::string& uri = request.getRequestUri();
            if (uri == "/hello") {
                ResponseBuilder builder(ResponseCode::Ok);
                // closesConnection() is asked for on purpose: over HTTP/2 it must end this stream
                // and leave the others alone.
                builder.asText().withHeader("X-Kind", "builder").closesConnection();
                builder << "Hello over h2\n";
                return builder.build();
            }
            if (uri == "/echo")
                return Response::textResponse(std::string(
                    reinterpret_cast<const char*>(request.content()), request.contentLength()));
            // Joins host, cookie and method in one body, so a single comparison shows how all
            // three reached the handler.
            if (uri == "/who")
                return Response::textResponse(request.getHeader("Host") + "|" +
                                              request.getHeader("Cookie") + "|" +
                                              Request::name(request.verb()));
            if (uri == "/missing")
                return Response::notFound();
            if (uri == "/teapot")
                return Response::error(ResponseCode::BadRequest, "No <tea>");
            if (uri == "/throws")
                throw std::runtime_error("handler broke");
            // Matched by prefix, so a test can name its requests freely; the path is repeated in
            // the body and tells the streams apart.
            if (uri.rfind("/held", 0) == 0) {
                held.push_back(std::make_shared<HeldResponse>("held " + uri));
                return held.back();
            }
            // Declining leaves the request to the server itself: static files when a static path
            // is set, otherwise a 404.
            return Response::unhandled();
        };
    }
    server::Metrics& counters() { return *server.services.counters; }

    // In order of arrival, so held[i] answers the i-th held request. The shared pointers keep each
    // response alive for the test after its stream has gone.
    std::vector<std::shared_ptr<HeldResponse>> held;
};

TEST_F(Http2Connection, ThePrefaceStartsHttp2OnlyWhenH2cIsOn) {
    struct Case {
        bool h2c;
        std::string input;
        bool http2;
    };
    // PUT shares its first letter with the preface. The server has to wait after "P", then hand
    // that byte on to HTTP/1.1 once "U" rules the preface out.
    const std::vector<Case> cases = {
        {true, Preface, true},
        {false, Preface, false},
        {true, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {true, "PUT /hello HTTP/1.1\r\nHost: x\r\n\r\n", false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.input.substr(0, 3) + (each.h2c ? " h2c" : " no h2c"));
        server.serverSettings.http.h2c = each.h2c;
        delete connection;
        open();
        // Byte by byte: a prefix of the preface waits for the rest.
        for (char c : each.input) {
            pipe->send(std::string(1, c));
            connection->handleDataReadyForRead();
        }
        const std::string out = pipe->take();
        // Nine bytes are the size of one frame header, and the check also guards the read of
        // out[3] below.
        ASSERT_GE(out.size(), 9u);
        // The two sides must agree: a reply starting with HTTP/1.1 exactly when the case does not
        // expect HTTP/2. A preface sent with h2c off is therefore answered in HTTP/1.1.
        EXPECT_EQ(out.rfind("HTTP/1.1", 0) == 0, !each.http2) << out.substr(0, 40);
        EXPECT_EQ(connection->protocolName(), std::string(each.http2 ? "h2" : "http/1.1"));
        if (each.http2) {
            // A frame header starts with a three-byte length, so the type is byte 3. The first
            // frame a server sends must be SETTINGS.
            EXPECT_EQ(out[3], NGHTTP2_SETTINGS);
        }
    }
}

TEST_F(Http2Connection, UpgradeToH2cOnlyWhenAllowed) {
    // With h2c off, a successful upgrade shows that h2cUpgrade is enough by itself.
    server.serverSettings.http.h2c = false;
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "allowed" : "not allowed");
        server.serverSettings.http.h2cUpgrade = allowed;
        delete connection;
        open();
        Http2Peer peer;
        pipe->send("GET /who HTTP/1.1\r\nHost: example.org\r\nCookie: c=1\r\n"
                   "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: " +
                   peer.upgrade() + "\r\n\r\n");
        connection->handleDataReadyForRead();
        const std::string out = pipe->take();
        // A refused upgrade is not an error: the Upgrade field is ignored and the request gets its
        // ordinary HTTP/1.1 answer.
        if (!allowed) {
            EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
            EXPECT_EQ(connection->protocolName(), std::string("http/1.1"));
            continue;
        }
        ASSERT_EQ(out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << out;
        // Whatever follows the blank line of the 101 is already HTTP/2. The + 4 steps over
        // "\r\n\r\n"; frames that came in the same read would otherwise be lost.
        peer.input(out.substr(out.find("\r\n\r\n") + 4));
        pump(peer);
        // The request that asked for the upgrade becomes stream 1 and is answered there without
        // being sent again.
        EXPECT_EQ(peer.stream(1).status, 200);
        EXPECT_EQ(peer.stream(1).body, "example.org|c=1|Get");
        // A second request shows that the connection carries on in HTTP/2 after the first answer.
        const int32_t next = peer.request("GET", "/hello");
        pump(peer);
        EXPECT_EQ(peer.stream(next).status, 200);
        EXPECT_EQ(connection->protocolName(), std::string("h2"));
    }
}

TEST_F(Http2Connection, HandlersAndBuiltInPagesAnswerOnStreams) {
    open();
    Http2Peer peer;
    // All eight requests are queued before the first pump, so they are open together and one bad
    // answer could disturb the others.
    const int32_t hello = peer.request("GET", "/hello");
    const int32_t echo = peer.request("POST", "/echo", {{"content-type", "text/plain"}}, "posted");
    // An HTTP/2 client may split its cookies over several fields; the handler must see them joined
    // with "; " as one.
    const int32_t who =
        peer.request("GET", "/who", {{"cookie", "a=1"}, {"cookie", "b=2"}}, "", "example.org");
    const int32_t missing = peer.request("GET", "/missing");
    const int32_t unhandled = peer.request("GET", "/nowhere");
    const int32_t error = peer.request("GET", "/teapot");
    const int32_t thrown = peer.request("GET", "/throws");
    const int32_t head = peer.request("HEAD", "/hello");
    pump(peer);
    EXPECT_EQ(peer.stream(hello).status, 200);
    EXPECT_EQ(peer.stream(hello).body, "Hello over h2\n");
    EXPECT_EQ(header(peer.stream(hello), "x-kind"), "builder");
    // The handler's request to close produces no connection field, since HTTP/2 has none.
    EXPECT_EQ(header(peer.stream(hello), "connection"), "<absent>");
    EXPECT_EQ(header(peer.stream(hello), "server"), ServerVersion);
    EXPECT_EQ(peer.stream(echo).body, "posted");
    EXPECT_EQ(peer.stream(who).body, "example.org|a=1; b=2|Get");
    EXPECT_EQ(peer.stream(missing).status, 404);
    EXPECT_NE(peer.stream(missing).body.find("Unable to find resource for: /missing"),
              std::string::npos);
    EXPECT_EQ(peer.stream(unhandled).status, 404);
    EXPECT_EQ(peer.stream(error).status, 400);
    // The message is escaped before it goes into the error page.
    EXPECT_NE(peer.stream(error).body.find("No &lt;tea&gt;"), std::string::npos);
    EXPECT_EQ(peer.stream(thrown).status, 500);
    EXPECT_EQ(peer.stream(head).status, 200);
    // HEAD runs the same handler as the GET above, and its status arrives without the body.
    EXPECT_EQ(peer.stream(head).body, "");
    // "closesConnection" and the handler that threw ended their streams, not the connection.
    EXPECT_FALSE(connection->closed());
    EXPECT_FALSE(peer.goAwayReceived());
}

TEST_F(Http2Connection, StreamsFinishedLaterFromPostedWorkGoOutOfOrder) {
    open();
    Http2Peer peer;
    // One finished request first, so that the figure taken below already includes what the session
    // sets up once and keeps.
    peer.request("GET", "/hello");
    pump(peer);
    // What the connection holds once settled, with no stream open: nghttp2's own state.
    const size_t settled = connection->heldBytes();
    EXPECT_GT(settled, 0u);
    std::vector<int32_t> streams;
    for (int i = 0; i < 10; ++i)
        streams.push_back(peer.request("GET", "/held/" + std::to_string(i)));
    pump(peer);
    EXPECT_GT(connection->heldBytes(), settled);
    ASSERT_EQ(held.size(), streams.size());
    EXPECT_EQ(connection->openStreams(), streams.size());
    // Answers the last request first. The decrement inside the condition lets the unsigned index
    // run from 9 down to 0 without wrapping; odd indexes pass false to finish().
    for (size_t i = held.size(); i-- > 0;) {
        // finish(false) ends the stream only.
        held[i]->complete(i % 2 == 0);
        pump(peer);
        EXPECT_EQ(peer.stream(streams[i]).body, "held /held/" + std::to_string(i));
        EXPECT_EQ(header(peer.stream(streams[i]), "content-type"), "text/plain");
    }
    EXPECT_EQ(connection->openStreams(), 0u);
    EXPECT_FALSE(connection->closed());
    // Every stream's memory is back (the HPACK tables may have grown by the new paths).
    EXPECT_LE(connection->heldBytes(), settled + 1024);
    // Five responses ended with finish(false), and the connection still has to take a new request.
    const int32_t after = peer.request("GET", "/hello");
    pump(peer);
    EXPECT_EQ(peer.stream(after).status, 200);
}

TEST_F(Http2Connection, AClientResetCancelsTheResponse) {
    open();
    Http2Peer peer;
    const int32_t stream = peer.request("GET", "/held/x");
    pump(peer);
    ASSERT_EQ(held.size(), 1u);
    peer.resetStream(stream);
    pump(peer);
    // The reset reaches the response as cancel(), and the writer it kept turns inactive, so later
    // work can find out that nobody is waiting.
    EXPECT_TRUE(held[0]->cancelled);
    EXPECT_FALSE(held[0]->writer->isActive());
    held[0]->complete(); // ignored
    pump(peer);
    // Status 0 is how the peer shows a stream that got no response headers: the late complete()
    // sent nothing.
    EXPECT_EQ(peer.stream(stream).status, 0);
    EXPECT_EQ(connection->openStreams(), 0u);
}

TEST_F(Http2Connection, ExpectContinueGetsAnInterimAnswer) {
    open();
    Http2Peer peer;
    const int32_t stream = peer.request("POST", "/echo", {{"expect", "100-continue"}}, "body");
    pump(peer);
    // Exactly one interim status, kept apart from the final one.
    EXPECT_EQ(peer.stream(stream).interim, std::vector<int>{100});
    EXPECT_EQ(peer.stream(stream).body, "body");
}

class Http2StaticFiles : public Http2Connection {
protected:
    void SetUp() override {
        // The base has to run first, as it creates the counters and the handler that declines
        // these paths.
        Http2Connection::SetUp();
        root.write("big.bin", big);
        root.write("index.html", "<p>home</p>\n");
        server.serverSettings.http.staticPath = root.path;
        // Turns on validators, which the etag and 304 checks rely on.
        server.serverSettings.http.conditionalRequests = true;
    }
    test::TempRoot root{"kestrune-h2"};
    // 10u << 20 is 10,485,760 bytes, far more than any window used below, so no transfer of it
    // fits in one go.
    std::string big = test::noiseBytes(10u << 20, 99);
};

TEST_F(Http2StaticFiles, ATenMegabyteFileCrossesA16KiBWindowByteForByte) {
    open();
    // At 16,384 bytes a window the file fills 640 of them, so the sender has to stop and resume
    // each time the peer gives credit back.
    Http2Peer peer({16384, 16384, true, false});
    const int32_t stream = peer.request("GET", "/big.bin");
    pump(peer);
    ASSERT_TRUE(peer.stream(stream).closed);
    EXPECT_EQ(peer.stream(stream).status, 200);
    EXPECT_EQ(header(peer.stream(stream), "content-length"), std::to_string(big.size()));
    EXPECT_EQ(peer.stream(stream).body.size(), big.size());
    // Compared inside EXPECT_TRUE, which keeps ten megabytes of noise out of the failure message.
    EXPECT_TRUE(peer.stream(stream).body == big);
}

TEST_F(Http2StaticFiles, RangesConditionalsAndIndexPages) {
    open();
    Http2Peer peer;
    // Range ends are inclusive, so 100-199 is 100 bytes and matches substr(100, 100).
    const int32_t range = peer.request("GET", "/big.bin", {{"range", "bytes=100-199"}});
    const int32_t index = peer.request("GET", "/");
    // Malformed rather than out of bounds, hence 400 and not 416.
    const int32_t bad = peer.request("GET", "/big.bin", {{"range", "bytes=x"}});
    pump(peer);
    EXPECT_EQ(peer.stream(range).status, 206);
    EXPECT_EQ(peer.stream(range).body, big.substr(100, 100));
    EXPECT_EQ(header(peer.stream(range), "content-range"),
              "bytes 100-199/" + std::to_string(big.size()));
    EXPECT_EQ(peer.stream(index).body, "<p>home</p>\n");
    EXPECT_EQ(header(peer.stream(index), "content-type"), "text/html");
    EXPECT_EQ(peer.stream(bad).status, 400);
    const std::string tag = header(peer.stream(index), "etag");
    // header() returns "<absent>" for a missing field, and without this stop that text would be
    // sent back as a tag.
    ASSERT_NE(tag, "<absent>");
    const int32_t again = peer.request("GET", "/", {{"if-none-match", tag}});
    pump(peer);
    EXPECT_EQ(peer.stream(again).status, 304);
    EXPECT_EQ(peer.stream(again).body, "");
}

// A file that may change under its name is kept by the client only with a validator to ask
// with, as over HTTP/1.1; every answer carries the server's own fields first.
TEST_F(Http2StaticFiles, CachingAndCommonFieldsFollowTheValidator) {
    struct Case {
        bool conditional;
        const char* cacheControl;
        const char* pragma;
    } cases[] = {{true, "no-cache", "<absent>"}, {false, "no-store", "no-cache"}};
    for (const Case& c : cases) {
        server.serverSettings.http.conditionalRequests = c.conditional;
        server.serverSettings.http.allowOrigin = "*";
        open();
        Http2Peer peer;
        const int32_t page = peer.request("GET", "/");
        pump(peer);
        const Http2Peer::Stream& answer = peer.stream(page);
        EXPECT_EQ(answer.status, 200);
        // Guards the three indexed reads that follow.
        ASSERT_GE(answer.headers.size(), 3u);
        EXPECT_EQ(answer.headers[0].first, "server");
        EXPECT_EQ(answer.headers[1].first, "date");
        EXPECT_EQ(answer.headers[2],
                  std::make_pair(std::string("access-control-allow-origin"), std::string("*")));
        EXPECT_EQ(header(answer, "cache-control"), c.cacheControl) << c.conditional;
        EXPECT_EQ(header(answer, "pragma"), c.pragma) << c.conditional;
        // True on both sides or false on both: expires is missing exactly when conditional
        // requests are on.
        EXPECT_EQ(header(answer, "expires") == "<absent>", c.conditional) << c.conditional;
        if (c.conditional) {
            const int32_t again =
                peer.request("GET", "/", {{"if-none-match", header(answer, "etag")}});
            pump(peer);
            EXPECT_EQ(peer.stream(again).status, 304);
            EXPECT_EQ(header(peer.stream(again), "cache-control"), "no-cache");
        }
        // The pointer is cleared as well as deleted, so nothing dangling is left when the loop
        // ends.
        delete connection;
        connection = nullptr;
    }
}

TEST_F(Http2StaticFiles, SeveralRangesAreOneMultipartBodyAndNoneSatisfiableIs416) {
    server.serverSettings.http.multipartRanges = true;
    server.serverSettings.http.rangeNotSatisfiable = true;
    open();
    Http2Peer peer;
    const int32_t multi = peer.request("GET", "/big.bin", {{"range", "bytes=0-9,100-109"}});
    // The start lies past the 10,485,760 bytes of the file, so no part of the range can be served.
    const int32_t beyond = peer.request("GET", "/big.bin", {{"range", "bytes=999999999-"}});
    pump(peer);
    const auto& got = peer.stream(multi);
    EXPECT_EQ(got.status, 206);
    const std::string type = header(got, "content-type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    // The length has to count the part heads and the closing boundary too, not just the 20 file
    // bytes.
    EXPECT_EQ(header(got, "content-length"), std::to_string(got.body.size()));
    EXPECT_NE(got.body.find(big.substr(0, 10)), std::string::npos);
    EXPECT_NE(got.body.find(big.substr(100, 10)), std::string::npos);
    EXPECT_NE(got.body.find("Content-Range: bytes 100-109/"), std::string::npos);
    EXPECT_EQ(peer.stream(beyond).status, 416);
    // With no range to report, the star stands in its place and the client still learns the full
    // size.
    EXPECT_EQ(header(peer.stream(beyond), "content-range"),
              "bytes */" + std::to_string(big.size()));
}

// Counts the entries Linux lists for this process. The listing holds a descriptor of its own while
// it runs, so the total is one too high each time; compare two results rather than trusting one.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Compression over streams, with the HTTP/1.1 rules: handler answers (whole and streamed) and
// static files (on the fly and precompressed siblings), decoded here and compared byte for byte.
class Http2Compression : public Http2StaticFiles {
protected:
    void SetUp() override {
        // Must come first: the handler saved below is the one the base classes install.
        Http2StaticFiles::SetUp();
        server.serverSettings.compression.enabled = true;
        root.write("app.js", script);
        root.write("pre.js", script);
        // Not real gzip, so the body shows whether the sibling file was sent as it stands.
        root.write("pre.js.gz", "pretend gzip bytes");
        // Script text under an image name: it would compress well, so leaving it uncoded must
        // follow from the type, not the content.
        root.write("photo.png", script);
        // A copy of the old handler, captured by value. It has to outlive SetUp(), and calling
        // server.pages from inside the new handler would recurse without end.
        auto handlers = server.pages;
        server.pages = [this, handlers](const Request& request) -> std::shared_ptr<Response> {
            const std::string& uri = request.getRequestUri();
            if (uri == "/json")
                return Response::jsonResponse(json);
            // Eleven bytes, the case of a body too small to be coded.
            if (uri == "/small")
                return Response::jsonResponse("{\"ok\":true}");
            if (uri == "/png")
                return std::make_shared<ConcreteResponse>(ResponseCode::Ok, json, "image/png",
                                                          Headers(), true);
            // The handler has set a coding itself, so the server must pass the body on and add
            // none.
            if (uri == "/coded")
                return std::make_shared<ConcreteResponse>(
                    ResponseCode::Ok, json, "application/json",
                    Headers{{"Content-Encoding", "gzip"}}, true);
            if (uri == "/stream") {
                // Stays open until the test calls complete(), which sends the text in two pieces;
                // this is the streamed case.
                held.push_back(std::make_shared<HeldResponse>(json));
                return held.back();
            }
            return handlers(request);
        };
    }
    // At least 64 KiB of valid JSON. It begins {"id":0,"name":"item 0"}, then {"id":1,"name":"item
    // 37"}, repetitive enough to shrink well below half.
    std::string json = [] {
        std::string text = "[";
        for (int i = 0; text.size() < 64 * 1024; ++i)
            text += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"name\":\"item " +
                    std::to_string(i * 37 % 1000) + "\"}";
        return text + "]";
    }();
    // Lines are added until the text reaches 40000 bytes, and its regular pattern compresses well.
    std::string script = [] {
        std::string text;
        for (int i = 0; text.size() < 40000; ++i)
            text += "function f" + std::to_string(i) + "(a) { return a * " + std::to_string(i) +
                    "; }\n";
        return text;
    }();
};

TEST_F(Http2Compression, AnswersAreCodedAsOverHttp1) {
    // Brotli may be missing from the build, so the rows that offer br take their expected coding
    // from this flag.
    const bool br = http::BodyCompressor::brotliAvailable();
    struct Case {
        std::string method, path, acceptEncoding, extraName, extraValue;
        std::string coding; // the content-encoding expected, "<absent>" for none
        bool vary;
        bool length; // a content-length field
    };
    // Vary is expected wherever the coding could depend on the request, even if this answer is
    // uncoded, as for /small. It is not expected for /png or /coded. A length is missing exactly
    // where the body is coded on the fly, because its size is not known when the headers go out.
    const std::vector<Case> cases = {
        {"GET", "/json", "gzip", "", "", "gzip", true, false},
        {"GET", "/json", "br", "", "", br ? "br" : "<absent>", true, !br},
        {"GET", "/json", "gzip, deflate, br", "", "", br ? "br" : "gzip", true, false},
        {"GET", "/json", "", "", "", "<absent>", true, true},
        {"GET", "/json", "gzip;q=0", "", "", "<absent>", true, true},
        {"GET", "/json", "gzip", "range", "bytes=0-9", "<absent>", true, true},
        {"HEAD", "/json", "gzip", "", "", "<absent>", true, true},
        {"GET", "/small", "gzip", "", "", "<absent>", true, true},
        {"GET", "/png", "gzip", "", "", "<absent>", false, true},
        {"GET", "/coded", "br, gzip", "", "", "gzip", false, true},
        {"GET", "/stream", "gzip", "", "", "gzip", true, false},
        {"GET", "/app.js", "gzip", "", "", "gzip", true, false},
        {"GET", "/app.js", "br", "", "", br ? "br" : "<absent>", true, !br},
        {"GET", "/app.js", "", "", "", "<absent>", true, true},
        {"GET", "/app.js", "gzip", "range", "bytes=0-9", "<absent>", true, true},
        {"HEAD", "/app.js", "gzip", "", "", "<absent>", true, true},
        {"GET", "/pre.js", "gzip", "", "", "gzip", true, true},
        {"GET", "/photo.png", "gzip", "", "", "<absent>", false, true},
    };
    open();
    Http2Peer peer;
    std::vector<int32_t> ids;
    for (const Case& each : cases) {
        Http2Peer::Fields fields;
        // An empty entry means no accept-encoding field at all, which is not the same as an empty
        // field.
        if (!each.acceptEncoding.empty())
            fields.emplace_back("accept-encoding", each.acceptEncoding);
        if (!each.extraName.empty())
            fields.emplace_back(each.extraName, each.extraValue);
        ids.push_back(peer.request(each.method, each.path, fields));
    }
    pump(peer);
    // The first pump has delivered the /stream request to its handler, so its writer is set and
    // the body can be sent now.
    for (const auto& response : held)
        response->complete();
    pump(peer);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& each = cases[i];
        const Http2Peer::Stream& got = peer.stream(ids[i]);
        SCOPED_TRACE(each.method + " " + each.path + " [" + each.acceptEncoding + "] " +
                     each.extraValue);
        ASSERT_TRUE(got.closed);
        // A range counts for the static file and gives 206; the handler's /json ignores it and
        // stays at 200. Neither is coded.
        EXPECT_EQ(got.status, each.extraName == "range" && each.path == "/app.js" ? 206 : 200);
        EXPECT_EQ(header(got, "content-encoding"), each.coding);
        EXPECT_EQ(header(got, "vary") == "Accept-Encoding", each.vary);
        EXPECT_EQ(header(got, "content-length") != "<absent>", each.length);
        // A HEAD answer has no body and a ranged one may have just a slice, so there is no whole
        // text to compare.
        if (each.method == "HEAD" || each.extraName == "range")
            continue;
        // One branch builds a string, so the whole expression is a temporary, which the const
        // reference keeps alive for the rest of the round.
        const std::string& original =
            each.path == "/small" ? std::string("{\"ok\":true}")
            : each.path.find(".js") != std::string::npos || each.path == "/photo.png" ? script
                                                                                      : json;
        if (each.path == "/coded" || each.path == "/pre.js") {
            // Already coded: sent as it is, never coded twice.
            EXPECT_EQ(got.body, each.path == "/pre.js" ? "pretend gzip bytes" : json);
            continue;
        }
        const std::string coding = each.coding == "<absent>" ? "" : each.coding;
        EXPECT_TRUE(test::decodeBody(coding, got.body) == original);
        // Decoding alone would not show a gain, so the coded body must also be under half the
        // original.
        if (!coding.empty()) {
            EXPECT_LT(got.body.size(), original.size() / 2);
        }
    }
    // A file coded on the fly has a tag of its own, and a 304 for it.
    const std::string codedTag = header(peer.stream(ids[11]), "etag");
    // Indexes 11 and 13 are the gzip and the uncoded row for /app.js. A row inserted above them
    // shifts both.
    EXPECT_NE(codedTag, header(peer.stream(ids[13]), "etag"));
    const int32_t again =
        peer.request("GET", "/app.js", {{"accept-encoding", "gzip"}, {"if-none-match", codedTag}});
    pump(peer);
    EXPECT_EQ(peer.stream(again).status, 304);
    // Of the 18 rows two are HEAD, which leaves 16 GETs with a 2xx status. The 304 just above is
    // in another class and is not counted here.
    EXPECT_EQ(counters().responses(Request::Verb::Get, 2), cases.size() - 2);
    // Every coder's state was given back with its stream.
    EXPECT_EQ(connection->openStreams(), 0u);
    std::string page;
    counters().render({}, page);
    // gzip: /json, /stream and /app.js (and without br the two that preferred it).
    EXPECT_NE(page.find("kestrune_http_compressed_responses_total{coding=\"gzip\"} " +
                        std::string(br ? "3" : "4")),
              std::string::npos)
        << page;
}

TEST_F(Http2Connection, StreamsAreCountedAndLoggedOneLineEach) {
    auto accessLog = std::make_shared<CapturingLogger>();
    server.services.accessLog = accessLog;
    server.serverSettings.metrics.enabled = true;
    // A zero-length prefix matches every IPv4 address, so the metrics page is open to the test's
    // peer whatever its address.
    Network::parseList("0.0.0.0/0", server.serverSettings.metrics.allowedNetworks);
    open();
    Http2Peer peer;
    const int32_t hello =
        peer.request("GET", "/hello", {{"user-agent", "h2 \"test\""}, {"referer", "r"}});
    const int32_t echo = peer.request("POST", "/echo", {{"content-type", "text/plain"}}, "posted");
    // The raw quotes in the target would end the quoted request field early if the log wrote them
    // unescaped.
    const int32_t missing = peer.request("GET", "/nowhere?q=\"x\"");
    const int32_t reset = peer.request("GET", "/held/cut");
    pump(peer);
    // The other three requests were answered in the pump before this; the held one is the sole
    // stream left to cut.
    peer.resetStream(reset);
    pump(peer);
    ASSERT_EQ(peer.stream(hello).status, 200);
    ASSERT_EQ(peer.stream(missing).status, 404);
    ASSERT_EQ(peer.stream(echo).body, "posted");
    // The stream reset before its answer has none to log or count.
    const auto lines = accessLog->lines();
    ASSERT_EQ(lines.size(), 3u);
    // The groups are method, target, status, bytes, referrer, user agent and duration. The whole
    // line has to match, so an extra field or a stray quote fails too.
    const std::regex combined(
        R"re(^0\.0\.0\.0 - - \[[^\]]+\] "(\S+) (\S+) HTTP/2\.0" (\d+) (\d+) "([^"]*)" "([^"]*)" (\d+\.\d+)$)re");
    // In the order the streams ended; by target here. Fields: method, status, bytes,
    // referrer, user agent.
    std::map<std::string, std::vector<std::string>> byTarget;
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line.message, match, combined)) << line.message;
        // Group 7, the duration, differs from run to run; it is matched for its form and then left
        // out.
        byTarget[match[2]] = {match[1], match[3], match[4], match[5], match[6]};
    }
    using Fields = std::vector<std::string>;
    // Each quote in the user agent comes out as \x22, which keeps the fields of the line
    // separable.
    EXPECT_EQ(byTarget["/hello"],
              (Fields{"GET", "200", std::to_string(peer.stream(hello).body.size()), "r",
                      "h2 \\x22test\\x22"}));
    // Six bytes for the echoed "posted", and a dash for each field the client did not send.
    EXPECT_EQ(byTarget["/echo"], (Fields{"POST", "200", "6", "-", "-"}));
    EXPECT_EQ(byTarget["/nowhere?q=\\x22x\\x22"],
              (Fields{"GET", "404", std::to_string(peer.stream(missing).body.size()), "-", "-"}));
    EXPECT_EQ(counters().responses(Request::Verb::Get, 2), 1u);
    EXPECT_EQ(counters().responses(Request::Verb::Post, 2), 1u);
    EXPECT_EQ(counters().responses(Request::Verb::Get, 4), 1u);
    std::string page;
    counters().render({}, page);
    // Request bytes count bodies alone: of the four requests only the POST had one, "posted".
    EXPECT_NE(page.find("kestrune_http_request_bytes_total 6\n"), std::string::npos) << page;
    // Three durations for four requests, as the reset stream has no answer to time.
    EXPECT_NE(page.find("kestrune_http_request_duration_seconds_count 3\n"), std::string::npos);
    // The page itself over a stream (the peer is loopback).
    const int32_t scrape = peer.request("GET", "/metrics");
    pump(peer);
    EXPECT_EQ(peer.stream(scrape).status, 200);
    EXPECT_EQ(header(peer.stream(scrape), "content-type"),
              "text/plain; version=0.0.4; charset=utf-8");
}

TEST_F(Http2StaticFiles, StalledReadersHoldingFilesLoseTheirStreamsAtTheSendTimeout) {
    server.serverSettings.timeouts.sendSeconds = 5;
    open();
    // Taken after open() and before the requests, so any rise below comes from the files being
    // served.
    const size_t descriptors = openDescriptors();
    // Every stream allowed, each on a file, and not one byte of window given back.
    Http2Peer slow({16384, 16384, false, false});
    std::vector<int32_t> streams;
    for (int i = 0; i < 100; ++i)
        streams.push_back(slow.request("GET", "/big.bin"));
    pump(slow);
    EXPECT_EQ(connection->openStreams(), streams.size());
    // Each stalled stream holds its file open, which is the cost the send timeout has to put an
    // end to.
    EXPECT_EQ(openDescriptors(), descriptors + streams.size());
    // The clock is an argument, so seven calls cover six seconds, past the limit of 5, without any
    // waiting.
    for (time_t now = 100; now <= 106; ++now)
        connection->checkTimers(now);
    pump(slow);
    for (int32_t stream : streams)
        EXPECT_TRUE(slow.stream(stream).reset);
    EXPECT_EQ(connection->openStreams(), 0u);
    // Back to the starting figure: resetting a stream must close its file as well.
    EXPECT_EQ(openDescriptors(), descriptors);
    // The streams pay for the stall; the connection itself stays open.
    EXPECT_FALSE(connection->closed());
    EXPECT_TRUE(logger->containsFragment("nothing could be sent for 5 s"));
    EXPECT_EQ(counters().timeouts(server::TimeoutKind::Send), streams.size());
}

TEST_F(Http2Connection, TheClientBufferBoundsEveryStreamsBodyTogether) {
    // Each body is 60,000 bytes, under the bound, while the two make 120,000, over it.
    server.serverSettings.limits.clientBufferSize = 100000;
    server.serverSettings.http.payloadTooLarge413 = true;
    open();
    Http2Peer peer({65535, 1 << 20, true, false});
    // Neither body alone is over the bound; both together are.
    const int32_t first = peer.request("POST", "/held/a", {}, std::string(60000, 'a'));
    // Pumped before the second request is made, so the first body is already held in full when the
    // other arrives.
    pump(peer);
    const int32_t second = peer.request("POST", "/held/b", {}, std::string(60000, 'b'));
    pump(peer);
    // Just the first request reached the handler; the second was refused with 413 before that.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(peer.stream(second).status, 413);
    // Still without an answer and not refused: the bound hits the stream that goes over it, not
    // the one already waiting.
    EXPECT_EQ(peer.stream(first).status, 0);
    held[0]->complete();
    pump(peer);
    EXPECT_EQ(peer.stream(first).status, 200);
}

TEST_F(Http2Connection, ShutdownSendsGoAwayAndLetsStreamsFinish) {
    open();
    Http2Peer peer;
    const int32_t stream = peer.request("GET", "/held/1");
    pump(peer);
    // Called while a response is still held, so the shutdown meets a stream in progress.
    connection->goingAway();
    pump(peer);
    EXPECT_TRUE(peer.goAwayReceived());
    EXPECT_EQ(peer.goAwayCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    // The last stream id tells the client which requests were accepted; one above it could be sent
    // again elsewhere.
    EXPECT_EQ(peer.goAwayLastStream(), stream);
    // Finished after GOAWAY, and the body still has to arrive whole.
    held[0]->complete();
    pump(peer);
    EXPECT_EQ(peer.stream(stream).body, "held /held/1");
}

TEST_F(Http2Connection, AFloodEndsThatConnectionAndOthersAreServed) {
    open();
    Http2Peer attacker({65535, 65535, true, true});
    // Each ping obliges the server to send an acknowledgement, so all 5000 queued at once would
    // pile up replies if there were no limit.
    for (int i = 0; i < 5000; ++i)
        attacker.ping();
    pump(attacker);
    EXPECT_TRUE(attacker.goAwayReceived());
    EXPECT_EQ(attacker.goAwayCode(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_TRUE(connection->closed());
    // The same server object takes a new connection, which shows that the flood left no trace
    // outside its own.
    delete connection;
    connection = nullptr;
    open();
    Http2Peer peer;
    const int32_t stream = peer.request("GET", "/hello");
    pump(peer);
    EXPECT_EQ(peer.stream(stream).status, 200);
}

TEST_F(Http2Connection, TheKeepAliveTimeoutCountsOnlyWithoutOpenStreams) {
    server.serverSettings.timeouts.keepAliveSeconds = 3;
    open();
    Http2Peer peer;
    peer.request("GET", "/held/1");
    pump(peer);
    // Ten seconds go by against a limit of 3, but the held stream is open, so the connection must
    // stay.
    for (time_t now = 100; now < 110; ++now)
        connection->checkTimers(now);
    EXPECT_FALSE(connection->closed());
    held[0]->complete();
    pump(peer);
    // The stream has ended, and 110 to 114 is long enough for the 3 seconds to run out wherever in
    // that span the count begins.
    for (time_t now = 110; now < 115; ++now)
        connection->checkTimers(now);
    // Carries the GOAWAY across to the peer, which is checked below.
    pump(peer);
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(peer.goAwayReceived());
    // The timer went on being called after the limit had passed, and the timeout is still counted
    // once.
    EXPECT_EQ(counters().timeouts(server::TimeoutKind::KeepAlive), 1u);
}

// Under TLS: what ALPN agrees on, by what the client offers and whether HTTP/2 is on.
class Http2OverTls : public Http2Connection {
protected:
    void SetUp() override {
        Http2Connection::SetUp();
        ASSERT_TRUE(certificate.ok());
        context = transport::TlsContext::load(certificate.chain(), certificate.key(), *logger);
        // A failed load gives a null context, which every later wrap() would dereference.
        ASSERT_TRUE(context);
    }
    // Does for TLS what open() does in plain text: a new pipe and a connection on it, with the
    // socket wrapped by the context. A TlsClient must be made after this call, since the pipe is
    // replaced.
    void openTls() {
        delete connection;
        pipe = std::make_shared<MemoryPipe>();
        connection = new Connection(logger, server, server.services,
                                    context->wrap(std::make_unique<MemorySocket>(pipe)),
                                    FakeServer::defaultPeer());
    }
    // Plays one turn of the event loop: a read, then a write if the connection has asked to be
    // told when it can write.
    void serve() {
        connection->handleDataReadyForRead();
        if (server.watchingWrites(connection))
            connection->handleDataReadyForWrite();
    }
    // Bytes both ways through the TLS client.
    void pumpTls(TlsClient& tls, Http2Peer& peer) {
        // Ends on the first round in which neither side had anything to say; the cap of 1000 keeps
        // a fault from looping forever.
        for (int round = 0; round < 1000; ++round) {
            const std::string out = peer.output();
            if (!out.empty())
                tls.send(out);
            serve();
            const std::string in = tls.receive();
            if (!in.empty())
                peer.input(in);
            if (out.empty() && in.empty())
                return;
        }
    }
    doubles::TestCertificate certificate;
    std::shared_ptr<transport::TlsContext> context;
};

TEST_F(Http2OverTls, AlpnNegotiationTable) {
    struct Case {
        const char* offered;
        bool http2On;
        const char* agreed;
    };
    // The client's order does not matter: h2 wins even when listed second. With h2 alone on offer
    // and HTTP/2 off nothing is agreed, yet the handshake still completes and HTTP/1.1 is spoken.
    const std::vector<Case> cases = {
        {"h2,http/1.1", true, "h2"},
        {"http/1.1,h2", true, "h2"},
        {"h2", true, "h2"},
        {"http/1.1", true, "http/1.1"},
        {"h2,http/1.1", false, "http/1.1"},
        {"h2", false, ""},
        {"", true, ""},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string(each.offered) + (each.http2On ? " on" : " off"));
        server.serverSettings.http.http2 = each.http2On;
        // The setting and the context are separate switches, and the context decides what ALPN
        // offers, so both change together.
        context->setOffersHttp2(each.http2On);
        openTls();
        TlsClient::Options options;
        options.alpn = each.offered;
        TlsClient tls(pipe, options);
        // Client and server share one thread, so the handshake calls back to let the server take
        // its turn.
        ASSERT_TRUE(tls.handshake([this] { serve(); }));
        EXPECT_EQ(tls.alpn(), each.agreed);
        if (std::string(each.agreed) == "h2") {
            Http2Peer peer;
            const int32_t stream = peer.request("GET", "/hello");
            pumpTls(tls, peer);
            EXPECT_EQ(peer.stream(stream).status, 200);
            EXPECT_EQ(connection->protocolName(), std::string("h2"));
        } else {
            // Also covers the rows that agree on nothing, where the connection falls back to
            // HTTP/1.1.
            tls.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
            serve();
            EXPECT_EQ(tls.receive().rfind("HTTP/1.1 200", 0), 0u);
        }
    }
}

TEST_F(Http2OverTls, AForbiddenCipherGetsInadequateSecurity) {
    // A CBC suite, which the HTTP/2 standard puts on its list of prohibited ciphers.
    context->setCiphers("ECDHE-ECDSA-AES128-SHA", "");
    context->setOffersHttp2(true);
    openTls();
    TlsClient::Options options;
    options.alpn = "h2";
    // Held to TLS 1.2 because TLS 1.3 has its own suites, none of them on that list, and would
    // sidestep the case.
    options.maxVersion = TLS1_2_VERSION;
    TlsClient tls(pipe, options);
    // The handshake itself succeeds; the refusal comes afterwards, from HTTP/2, as a GOAWAY with
    // its own error code.
    ASSERT_TRUE(tls.handshake([this] { serve(); }));
    // Confirms that the prohibited cipher is really in use, without which the checks below would
    // prove nothing.
    EXPECT_EQ(tls.cipher(), "ECDHE-ECDSA-AES128-SHA");
    Http2Peer peer;
    peer.request("GET", "/hello");
    pumpTls(tls, peer);
    EXPECT_TRUE(peer.goAwayReceived());
    EXPECT_EQ(peer.goAwayCode(), static_cast<uint32_t>(NGHTTP2_INADEQUATE_SECURITY));
    EXPECT_TRUE(connection->closed());
}

} // namespace
} // namespace kestrune
