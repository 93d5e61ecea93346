// Response writing through the connection's ResponseWriter, over real loopback connections:
// the bytes of raw and chunked responses, keep-alive, the state checks on misuse, error()
// and responses finished later from posted work.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HttpExchange.h"
#include "kestrune/StreamingResponse.h"

namespace kestrune::test {
namespace {

using Level = Logger::Level;
using Script = ScriptedResponse::Script;

// The answer to "GET /close": a text response that ends the connection, so a test can read
// everything up to the close.
const std::string CloseResponse =
    commonHead(200, "OK") + "Content-Length: 3\r\nContent-Type: text/plain\r\n\r\nbye";

// One row of the table below: the script is run against the writer for the first request, and
// expected holds that response whole, from the status line on. A row that leaves expected empty
// gets the 404 page for its own URI, which is known only once the loop has built it.
struct WriterCase {
    const char* name;
    Script script;
    std::string expected;            // Date as "<date>"
    bool keepsConnection;            // the /close request behind it is answered too
    std::vector<std::string> errors; // lines the connection logs at Error
};

std::string bytes(size_t count, char c) {
    return std::string(count, c);
}

// The letter moves on with each size, a size of 0 included, so the output shows which call a byte
// came from: {10, 300} gives ten 'a' and then three hundred 'b'.
void payloads(ResponseWriter& writer, const std::vector<size_t>& sizes) {
    char c = 'a';
    for (size_t size : sizes) {
        const std::string data = bytes(size, c++);
        writer.payload(data.data(), data.size(), true);
    }
}

TEST(ResponseWriting, WriterCallsProduceExactlyTheseBytes) {
    // Both heads end with the CRLF of a header line. The plain one leaves out the blank line that
    // closes the block, so a case can append its own headers; chunkedHead already includes it.
    const std::string head = commonHead(200, "OK");
    const std::string chunkedHead = head + "Transfer-encoding: chunked\r\n\r\n";
    const std::vector<WriterCase> cases = {
        {"raw response",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             w.header("Content-Length", "5");
             w.payload("hello", 5, true);
             w.finish(true);
         },
         head + "Content-Length: 5\r\n\r\nhello",
         true,
         {}},
        {"finish right after begin",
         [](ResponseWriter& w) {
             // With no payload to end the header block, finish() itself has to write the blank
             // line after X-Empty.
             w.begin(ResponseCode::NoContent, TransferEncoding::Raw);
             w.header("X-Empty", "yes");
             w.finish(true);
         },
         commonHead(204, "No Content") + "X-Empty: yes\r\n\r\n",
         true,
         {}},
        {"finish(false) closes once sent",
         [](ResponseWriter& w) {
             // The writer adds no Content-Length of its own, so only the close marks the end of
             // this body. That is why the /close request behind it must stay unanswered.
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             w.payload("bye", 3, false);
             w.finish(false);
         },
         head + "\r\nbye",
         false,
         {}},
        {"chunked, no payload",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Chunked);
             w.finish(true);
         },
         chunkedHead + "0\r\n\r\n",
         true,
         {}},
        {"chunked, 10 and 300 bytes",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Chunked);
             // Chunk sizes are in hexadecimal: 10 is "a", and 300 = 256 + 44 is "12c".
             payloads(w, {10, 300});
             w.finish(true);
         },
         chunkedHead + "a\r\n" + bytes(10, 'a') + "\r\n12c\r\n" + bytes(300, 'b') + "\r\n0\r\n\r\n",
         true,
         {}},
        {"chunked, empty payloads write no chunk",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Chunked);
             // A chunk of size 0 is what ends a chunked body, so writing one for an empty payload
             // would cut the response short. The five bytes are 'b' because the first empty
             // payload used up 'a'.
             payloads(w, {0, 5, 0});
             w.finish(true);
         },
         chunkedHead + "5\r\n" + bytes(5, 'b') + "\r\n0\r\n\r\n",
         true,
         {}},
        {"header after payload",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             w.header("Content-Length", "2");
             w.payload("ok", 2, false);
             // The header block went out ahead of the payload, so this line can no longer be
             // placed. It is dropped and logged, and the response still finishes normally.
             w.header("X-Late", "1");
             w.finish(true);
         },
         head + "Content-Length: 2\r\n\r\nok",
         true,
         {"header() called when in wrong state"}},
        {"begin twice",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             // The refused call must leave both code and encoding untouched: the expected bytes
             // keep status 200 and have no Transfer-encoding line.
             w.begin(ResponseCode::NotFound, TransferEncoding::Chunked);
             w.header("Content-Length", "0");
             w.finish(true);
         },
         head + "Content-Length: 0\r\n\r\n",
         true,
         {"begin() called when in wrong state"}},
        {"payload and header before begin",
         [](ResponseWriter& w) {
             // Refused calls leave nothing behind: "early" and X-Early do not turn up later, and
             // begin() still works after them.
             w.payload("early", 5, true);
             w.header("X-Early", "1");
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             w.header("Content-Length", "0");
             w.finish(true);
         },
         head + "Content-Length: 0\r\n\r\n",
         true,
         {"payload() called when in wrong state", "header() called when in wrong state"}},
        {"finish before begin, twice after, payload after",
         [](ResponseWriter& w) {
             // Of the three finish() calls only the middle one is valid, hence two finish errors.
             // The stray calls after it must add no bytes, or they would show up in front of the
             // answer to /close.
             w.finish(true);
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             w.header("Content-Length", "0");
             w.finish(true);
             w.finish(true);
             w.payload("x", 1, true);
         },
         head + "Content-Length: 0\r\n\r\n",
         true,
         {"finish() called when in wrong state", "finish() called when in wrong state",
          "payload() called when in wrong state"}},
        {"error after begin",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             // The status is already fixed by begin(), so error() can't replace it with 500. The
             // refused call also doesn't end the connection, unlike the accepted error() calls
             // further down.
             w.error(ResponseCode::InternalServerError, "too late");
             w.header("Content-Length", "0");
             w.finish(true);
         },
         head + "Content-Length: 0\r\n\r\n",
         true,
         {"error() called when in wrong state"}},
        {"header with a line break",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             // Written as it stands, this value would end its own line and start a second header,
             // X-Forged. The whole header is refused rather than cut at the break, so no part of
             // Set-Cookie appears either.
             w.header("Set-Cookie", "a=b\r\nX-Forged: 1");
             w.header("X-Bad\nName", "v");
             w.header("Content-Length", "0");
             w.finish(true);
         },
         head + "Content-Length: 0\r\n\r\n",
         true,
         {"header() refused: line break in name or value",
          "header() refused: line break in name or value"}},
        {"several lines in one call, a broken one refused alone",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             const std::string longValue(70, 'v');
             const std::string longBroken = longValue + "\n";
             // Three of the six lines contain a break and are refused one by one, giving three log
             // lines; the other three must go out in their original order. The 70-character texts
             // put a long line of each kind in the same call.
             const HeaderLine lines[] = {{"X-A", "1"},
                                         {"Set-Cookie", "a=b\r\nX-Forged: 1"},
                                         {"X-Long", longValue},
                                         {"X-Bad\nName", "v"},
                                         {"X-Long-Broken", longBroken},
                                         {"Content-Length", "2"}};
             w.headers(lines, sizeof(lines) / sizeof(lines[0]));
             // A call with a count of 0 must neither write nor log, since the expected bytes and
             // the error count leave no room for either.
             w.headers(lines, 0);
             w.payload("ok", 2, true);
             w.finish(true);
         },
         head + "X-A: 1\r\nX-Long: " + bytes(70, 'v') + "\r\nContent-Length: 2\r\n\r\nok",
         true,
         {"header() refused: line break in name or value",
          "header() refused: line break in name or value",
          "header() refused: line break in name or value"}},
        // The lines of a call are first tested together, in pieces that differ with the
        // text's length: a CR or LF anywhere in a name or value of any length is found.
        {"a line break at the start, middle or end of texts of 1 to 33 bytes",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             // All texts are complete before the first header line is made from them, so the
             // vector no longer grows, and no text moves, while lines is being filled.
             std::vector<std::string> texts;
             for (size_t length = 1; length <= 33; ++length) {
                 // For short lengths the positions coincide: at length 1 all three are 0. The
                 // repeats are kept on purpose, because the expected error count relies on exactly
                 // 3 positions times 2 break characters per length.
                 for (const size_t at : {size_t{0}, length / 2, length - 1}) {
                     for (const char lineBreak : {'\r', '\n'}) {
                         std::string text(length, 'v');
                         text[at] = lineBreak;
                         texts.push_back(text);
                     }
                 }
                 // One unbroken text per length, in a different letter, shows that the valid lines
                 // survive among the refused ones.
                 texts.push_back(std::string(length, 'c'));
             }
             std::vector<HeaderLine> lines;
             // Each text is used once as a value and once as a name. That makes 33 * 3 * 2 = 198
             // broken texts and 396 refusals, while the 33 unbroken ones give 66 header lines.
             for (const std::string& text : texts) {
                 lines.push_back({"X-Value", text});
                 lines.push_back({text, "name"});
             }
             w.headers(lines.data(), lines.size());
             // No length is announced here, which does no harm to the comparison: the test reads
             // raw bytes up to the close and does not parse the response.
             w.payload("ok", 2, true);
             w.finish(true);
         },
         [&head] {
             std::string expected = head;
             for (size_t length = 1; length <= 33; ++length)
                 expected +=
                     "X-Value: " + bytes(length, 'c') + "\r\n" + bytes(length, 'c') + ": name\r\n";
             return expected + "\r\nok";
         }(),
         true,
         std::vector<std::string>(33 * 3 * 2 * 2, "header() refused: line break in name or value")},
        {"more lines in one call than are composed at once",
         [](ResponseWriter& w) {
             w.begin(ResponseCode::Ok, TransferEncoding::Raw);
             std::vector<std::string> names;
             // With Content-Length added, 41 lines go into one call. The names are numbered so
             // that a line lost, repeated or reordered where one batch ends and the next begins
             // would change the expected text.
             for (int i = 0; i < 40; ++i)
                 names.push_back("X-" + std::to_string(i));
             std::vector<HeaderLine> lines;
             for (const auto& name : names)
                 lines.push_back({name, name});
             lines.push_back({"Content-Length", "0"});
             w.headers(lines.data(), lines.size());
             w.finish(true);
         },
         [] {
             std::string expected = commonHead(200, "OK");
             for (int i = 0; i < 40; ++i)
                 expected += "X-" + std::to_string(i) + ": X-" + std::to_string(i) + "\r\n";
             return expected + "Content-Length: 0\r\n\r\n";
         }(),
         true,
         {}},
        {"error with a 5xx code",
         [](ResponseWriter& w) { w.error(ResponseCode::InternalServerError, "a<b"); },
         errorResponse(500, "Internal Server Error", "a&lt;b"),
         false,
         {}},
        {"error with a non-error code",
         [](ResponseWriter& w) { w.error(ResponseCode::Ok, "x"); },
         errorResponse(200, "OK", "x"),
         false,
         {"error() called with a non-error code"}},
        {"error(NotFound) ignores its message",
         [](ResponseWriter& w) { w.error(ResponseCode::NotFound, "anything"); },
         "",
         false,
         {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // The index makes the URI unique to the case; the 404 page quotes it.
        const std::string uri = "/case/" + std::to_string(i);
        // Each case has a server and logger of its own, so the errors counted below can only come
        // from this case.
        ServerThread server([&](Server& s) {
            s.addPageHandler(std::make_shared<FunctionHandler>([&](const Request& request) {
                if (request.getRequestUri() == "/close")
                    return plainText("bye", false);
                return std::shared_ptr<Response>(std::make_shared<ScriptedResponse>(c.script));
            }));
        });
        RawClient client(server.port());
        // Both requests are sent together, so /close is normally waiting behind the scripted
        // response. Its answer then tells whether finish() or error() kept the connection: it
        // follows if so, and is absent if not.
        client.sendAll("GET " + uri + " HTTP/1.1\r\n\r\nGET /close HTTP/1.1\r\n\r\n");
        const std::string response = client.readAll();
        // readAll() reads up to the close, so no further waiting time is granted here.
        EXPECT_TRUE(client.waitForClose(std::chrono::milliseconds(0)));
        std::string expected =
            c.expected.empty()
                ? errorResponse(404, "Not Found", "Unable to find resource for: " + uri)
                : c.expected;
        if (c.keepsConnection)
            expected += CloseResponse;
        EXPECT_EQ(withoutDate(response), expected);
        // The total is compared as well as the texts, because the loop below looks up each
        // expected text separately: with three identical messages expected, a single logged one
        // would satisfy all three lookups.
        size_t errorLines = 0;
        for (const auto& line : server.logger().lines())
            errorLines += line.level == Level::Error ? 1 : 0;
        EXPECT_EQ(errorLines, c.errors.size());
        for (const auto& error : c.errors)
            EXPECT_TRUE(loggedByConnection(server.logger(), Level::Error, error)) << error;
    }
}

TEST(ResponseWriting, HeadRequestsGetTheHeadersWithoutTheBody) {
    ServerThread server([](Server& s) {
        s.addPageHandler(std::make_shared<FunctionHandler>([](const Request& request) {
            if (request.getRequestUri() == "/close")
                return plainText("bye", false);
            if (request.getRequestUri() == "/text")
                return plainText("hello");
            // The handler doesn't look at the request method, so the script writes its payload as
            // it would for a GET; leaving out the body is up to the connection.
            return std::shared_ptr<Response>(
                std::make_shared<ScriptedResponse>([](ResponseWriter& w) {
                    w.begin(ResponseCode::Ok, TransferEncoding::Chunked);
                    payloads(w, {10});
                    w.finish(true);
                }));
        }));
    });
    RawClient client(server.port());
    client.sendAll("HEAD /text HTTP/1.1\r\n\r\nHEAD /chunked HTTP/1.1\r\n\r\n"
                   "GET /close HTTP/1.1\r\n\r\n");
    // The headers still describe the body that was left out: Content-Length stays 5. For the
    // chunked response even the closing "0" chunk must be missing, or a client would take it for
    // the start of the next response.
    EXPECT_EQ(withoutDate(client.readAll()),
              commonHead(200, "OK") + "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\n" +
                  commonHead(200, "OK") + "Transfer-encoding: chunked\r\n\r\n" + CloseResponse);
}

// A response that begins at once and is finished later by the test, from the server thread.
struct LaterServer {
    // The script only calls begin(), so the connection stays in the header-sending state until a
    // test finishes the response. There is one such object per server, so a test asks for /later
    // only once.
    std::shared_ptr<ScriptedResponse> pending = std::make_shared<ScriptedResponse>(
        [](ResponseWriter& w) { w.begin(ResponseCode::Ok, TransferEncoding::Raw); });
    // The handler keeps a pointer to this object, so a LaterServer must stay where it was built.
    std::shared_ptr<FunctionHandler> handler =
        std::make_shared<FunctionHandler>([this](const Request& request) {
            if (request.getRequestUri() == "/later")
                return std::shared_ptr<Response>(pending);
            return plainText("now");
        });
    // Declared last on purpose: pending and handler exist before the server is set up with them,
    // and on destruction the server thread goes first, while both are still there.
    ServerThread thread;
    explicit LaterServer(size_t clientBufferSize = Server::DefaultClientBufferSize)
        : thread([this, clientBufferSize](Server& s) {
              s.addPageHandler(handler);
              s.setClientBufferSize(clientBufferSize);
          }) {}
};

TEST(ResponseWriting, ResponseFinishedFromPostedWorkThenAnswersPipelinedInput) {
    LaterServer server;
    RawClient client(server.thread.port());
    client.sendAll("GET /later HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    // Waiting for leftover input as well as for the state makes sure the second request has
    // reached the server and is being held back; otherwise the call count of 1 below would prove
    // little.
    ASSERT_TRUE(waitOnServer(server.thread, [](Server& s) {
        Connection* connection = onlyConnection(s);
        return connection && connection->state() == Connection::State::SENDING_RESPONSE_HEADERS &&
               connection->inputBufferSize() > 0;
    }));
    EXPECT_EQ(server.handler->calls, 1);
    // Writer calls have to run on the server thread, so they are posted. The lambda owns its copy
    // of the writer pointer, as the test goes on without waiting for it to run. A failed ASSERT in
    // there leaves only the lambda, not the test.
    server.thread.server().execute([writer = server.pending->writer()] {
        ASSERT_TRUE(writer->isActive());
        writer->header("Content-Length", "4");
        writer->payload("late", 4, true);
        writer->finish(true);
    });
    // One read per response: first "late", then the answer to the request that was held back. No
    // further input is sent, so finish() alone must have set off the second one.
    std::string response = readHttpResponse(client);
    response += readHttpResponse(client);
    EXPECT_EQ(withoutDate(response),
              commonHead(200, "OK") + "Content-Length: 4\r\n\r\nlate" + commonHead(200, "OK") +
                  "Content-Length: 3\r\nContent-Type: text/plain\r\n\r\nnow");
    EXPECT_EQ(server.handler->calls, 2);
}

TEST(ResponseWriting, WriterCallsFromAnotherThreadThrow) {
    LaterServer server;
    RawClient client(server.thread.port());
    client.sendAll("GET /later HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitOnServer(server.thread, [](Server& s) {
        Connection* connection = onlyConnection(s);
        return connection && connection->state() == Connection::State::SENDING_RESPONSE_HEADERS;
    }));
    // Fetching the pointer on the test thread is accepted; it is the calls made through it that
    // throw.
    const auto writer = server.pending->writer();
    EXPECT_THROW(writer->header("X-Thread", "wrong"), std::runtime_error);
    EXPECT_THROW(writer->finish(true), std::runtime_error);
    // The same finish() now succeeds on the server thread, which shows that the calls that threw
    // changed nothing: X-Thread is missing from the bytes and the response was still open.
    server.thread.runOnServer([&] { writer->finish(true); });
    EXPECT_EQ(withoutDate(client.readUntil("\r\n\r\n")), commonHead(200, "OK") + "\r\n");
}

TEST(ResponseWriting, WriterIsInertOnceTheConnectionIsGone) {
    LaterServer server;
    {
        // The client lives only in this block; leaving it drops the connection while the response
        // is still unfinished.
        RawClient client(server.thread.port());
        client.sendAll("GET /later HTTP/1.1\r\n\r\n");
        // Without this wait, the check for an empty connection list below could pass before the
        // connection was ever accepted.
        ASSERT_TRUE(waitOnServer(server.thread, [](Server& s) { return onlyConnection(s); }));
    }
    ASSERT_TRUE(waitOnServer(server.thread,
                             [](Server& s) { return ServerTestAccess::connections(s).empty(); }));
    EXPECT_TRUE(server.pending->cancelled);
    // Lines of all levels are counted, and only after the connection has gone. A misused call on a
    // live connection logs an error, whereas these calls must log nothing at all.
    const size_t linesBefore = server.thread.logger().lines().size();
    server.thread.runOnServer([&] {
        // The response object still belongs to the LaterServer, so its writer can be reached after
        // the connection is gone. It must then report itself inactive and accept each call without
        // throwing.
        const auto writer = server.pending->writer();
        EXPECT_FALSE(writer->isActive());
        writer->begin(ResponseCode::Ok, TransferEncoding::Raw);
        writer->header("X", "y");
        writer->payload("z", 1, true);
        writer->finish(true);
        writer->error(ResponseCode::NotFound, "gone");
    });
    EXPECT_EQ(server.thread.logger().lines().size(), linesBefore);
}

TEST(ResponseWriting, EndlessInputWhileAResponseIsPendingClosesTheConnection) {
    // A small limit keeps the amount of input needed below low.
    constexpr size_t Limit = 4096;
    LaterServer server(Limit);
    RawClient client(server.thread.port());
    client.sendAll("GET /later HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitOnServer(server.thread, [](Server& s) { return onlyConnection(s); }));
    // While a response is pending, further input is not processed but piles up. The amount is the
    // header limit plus the client buffer limit, with two read buffers on top, so it goes past
    // both however the reads happen to split it.
    client.sendAll(std::string(MaxHeadersSize + Limit + 2 * ReadWriteBufferSize, 'x'));
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(waitOnServer(server.thread,
                             [](Server& s) { return ServerTestAccess::connections(s).empty(); }));
    // The report is a warning, not an error, and the unfinished response must be told of its
    // cancellation.
    EXPECT_TRUE(loggedByConnection(server.thread.logger(), Level::Warning,
                                   "Closing connection: too much input while a response is "
                                   "pending"));
    EXPECT_TRUE(server.pending->cancelled);
}

// Copies a text in blocks of 4 bytes (unless told otherwise), each payload flushed.
class FourByteStream : public StreamingResponse {
public:
    FourByteStream(std::string body, TransferEncoding encoding, size_t blockSize = 4)
        : _body(std::move(body)), _encoding(encoding), _blockSize(blockSize) {}
    std::shared_ptr<std::istream> getStream() override {
        // The string stream holds its own copy of the text, so it does not depend on this object
        // staying alive.
        return std::make_shared<std::istringstream>(_body);
    }
    Headers getHeaders() override { return {{"X-Stream", "1"}}; }
    ResponseCode responseCode() const override { return ResponseCode::Ok; }
    // Only the chunked form tells the client where the body ends. The raw form sends no length, so
    // the connection has to close after it.
    bool keepConnectionAlive() const override { return _encoding == TransferEncoding::Chunked; }
    bool flushEachBlock() const override { return true; }
    // Sets how much is read from the stream for one payload: ten bytes in blocks of 4 go out as 4,
    // 4 and 2.
    size_t getBufferSize() const override { return _blockSize; }
    TransferEncoding transferEncoding() const override { return _encoding; }

private:
    std::string _body;
    TransferEncoding _encoding;
    size_t _blockSize;
};

TEST(ResponseWriting, StreamingResponsesGoOutBlockByBlock) {
    struct Stream {
        std::string body;
        TransferEncoding encoding;
        std::string expectedBody; // after the header block
    };
    // The bodies cover an empty stream, an exact multiple of the block size and a remainder. With
    // 8 bytes the stream runs dry right after a full block, and this must not produce an empty
    // chunk ahead of the closing one.
    const std::vector<Stream> streams = {
        {"", TransferEncoding::Chunked, "0\r\n\r\n"},
        {"abcdefgh", TransferEncoding::Chunked, "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n"},
        {"abcdefghij", TransferEncoding::Chunked, "4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n"},
        // Without chunks nothing frames the body, so this one closes the connection.
        {"abcdefghij", TransferEncoding::Raw, "abcdefghij"},
    };
    for (const auto& stream : streams) {
        // The ten-letter body occurs twice, so the trace needs the encoding to tell the two apart.
        SCOPED_TRACE(stream.body + (stream.encoding == TransferEncoding::Raw ? " raw" : ""));
        ServerThread server([&](Server& s) {
            s.addPageHandler(std::make_shared<FunctionHandler>(
                [&](const Request& request) -> std::shared_ptr<Response> {
                    if (request.getRequestUri() == "/close")
                        return plainText("bye", false);
                    return std::make_shared<FourByteStream>(stream.body, stream.encoding);
                }));
        });
        RawClient client(server.port());
        client.sendAll("GET /stream HTTP/1.1\r\n\r\nGET /close HTTP/1.1\r\n\r\n");
        const bool chunked = stream.encoding == TransferEncoding::Chunked;
        // The order matters: the Transfer-encoding line comes before the headers the response
        // supplies itself. The /close answer is expected only after the chunked form, as the raw
        // one ends the connection.
        const std::string expected =
            commonHead(200, "OK") + (chunked ? "Transfer-encoding: chunked\r\n" : "") +
            "X-Stream: 1\r\n\r\n" + stream.expectedBody + (chunked ? CloseResponse : "");
        EXPECT_EQ(withoutDate(client.readAll()), expected);
        EXPECT_TRUE(client.waitForClose(std::chrono::milliseconds(0)));
    }
}

TEST(ResponseWriting, AStreamCutAtTheClientBufferLimitSaysSoAtError) {
    constexpr size_t Limit = 64 * 1024;
    // More than the loopback socket buffers absorb for a client that reads nothing, in blocks
    // each larger than the limit: no pacing can keep such a block within it.
    const std::string body(16 * 1024 * 1024, 's');
    ServerThread server([&](Server& s) {
        s.setClientBufferSize(Limit);
        s.addPageHandler(
            std::make_shared<FunctionHandler>([&](const Request&) -> std::shared_ptr<Response> {
                // Blocks of 128 KiB against a limit of 64 KiB: once the socket takes no more, a
                // single block is already too much for the queue.
                return std::make_shared<FourByteStream>(body, TransferEncoding::Chunked, 2 * Limit);
            }));
    });
    RawClient client(server.port());
    // The client never reads after this, which is what makes the server run into the limit.
    client.sendAll("GET /stream HTTP/1.1\r\n\r\n");
    const std::string cut = "Response body cut off: the client buffer limit of " +
                            std::to_string(Limit) +
                            " bytes was reached before the client read it "
                            "(Server::setClientBufferSize raises it)";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The server thread writes the log at a time the test can't know, so it is polled; the
    // deadline turns a missing message into a failure instead of a hang.
    while (!loggedByConnection(server.logger(), Level::Error, cut) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(loggedByConnection(server.logger(), Level::Error, cut));
    // Counted at all levels and by the beginning of the message only. The body has 16 MiB / 128
    // KiB = 128 blocks, and the cut must be reported once, not again for each block that is left.
    size_t reports = 0;
    for (const auto& line : server.logger().lines())
        reports += line.message.find("Response body cut off") != std::string::npos;
    EXPECT_EQ(reports, 1u);
}

// A stream of 24 MB to a client that reads in small bites with pauses, through a client buffer
// of 1 MiB: the stream is read as the client takes it, so every byte arrives, in order, and
// the queue never nears the limit.
TEST(ResponseWriting, AStreamReachesAThrottledReaderWhole) {
    // The body is almost 23 times this size, so it can't be queued whole and has to be read in
    // step with the client.
    constexpr size_t Limit = 1 << 20;
    std::string body(24 * 1000 * 1000, '\0');
    // The letters step by 7 and shift by one more every 4096 bytes, so lost or repeated data
    // shows. If one block of 16384 were missing, all later letters would be off by 6, since 7 *
    // 16384 + 4 = 114692 leaves 6 when divided by 26.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    ServerThread server([&](Server& s) {
        s.setClientBufferSize(Limit);
        s.addPageHandler(
            std::make_shared<FunctionHandler>([&](const Request&) -> std::shared_ptr<Response> {
                // Raw encoding puts no chunk sizes between the blocks, so the received bytes can
                // be compared with the body directly.
                return std::make_shared<FourByteStream>(body, TransferEncoding::Raw, 16384);
            }));
    });
    RawClient client(server.port());
    client.sendAll("GET /stream HTTP/1.1\r\n\r\n");
    // Reads just the header block, so that what follows is body from its first byte. The rfind
    // with position 0 below is a test for a prefix.
    const std::string head = client.readUntil("\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < body.size() && std::chrono::steady_clock::now() < deadline) {
        // Never asks for more than is still due, so the last bite doesn't wait for bytes that
        // won't come.
        const std::string bite = client.readExactly(
            std::min<size_t>(64 * 1024, body.size() - received.size()), std::chrono::seconds(5));
        // An empty bite means no progress; leaving here lets the size check below report how far
        // the transfer got.
        if (bite.empty())
            break;
        received += bite;
        // About 30 MB/s at most: far slower than the server produces.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(received.size(), body.size());
    // Compared as a plain bool, because EXPECT_EQ would print both 24 MB texts on a mismatch; the
    // size check above gives the useful number.
    EXPECT_TRUE(received == body);
    EXPECT_FALSE(server.logger().containsFragment("Response body cut off"));
    EXPECT_FALSE(server.logger().containsFragment("buffer size too large"));
}

} // namespace
} // namespace kestrune::test
