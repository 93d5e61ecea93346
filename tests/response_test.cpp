// Responses deliver themselves through the ResponseWriter interface. These tests hand them a
// writer that records every call, so the exact sequence of calls and their arguments can be
// compared; the connection's own writer has its tests with the HTTP core.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/Server.h"
#include "kestrune/StreamingResponse.h"
#include "kestrune/StringUtil.h"
#include "support/Loopback.h"

namespace kestrune {
namespace {

// Records each call as one line of text; payload bytes are kept separately so embedded NUL
// bytes can be checked.
class RecordingWriter : public ResponseWriter {
public:
    // An encoding other than Chunked is recorded as "raw", and the code is stored as its number,
    // so a chunked 200 reads "begin 200 chunked".
    void begin(ResponseCode code, TransferEncoding encoding) override {
        calls.push_back("begin " + std::to_string(static_cast<int>(code)) +
                        (encoding == TransferEncoding::Chunked ? " chunked" : " raw"));
    }
    void header(const std::string& name, const std::string& value) override {
        calls.push_back("header " + name + ": " + value);
    }
    void payload(const void* data, size_t size, bool flush) override {
        calls.push_back("payload " + std::to_string(size) + (flush ? " flush" : " noflush"));
        // The explicit size keeps bytes after an embedded NUL, and the bytes are copied so they
        // can still be compared once the response has released its buffer.
        payloads.emplace_back(static_cast<const char*>(data), size);
    }
    void finish(bool keepConnectionAlive) override {
        calls.push_back(keepConnectionAlive ? "finish keep-alive" : "finish close");
    }
    // The separating space is added even for an empty message, which is why one expected line
    // below is "error 400 " with a trailing blank.
    void error(ResponseCode code, const std::string& message) override {
        calls.push_back("error " + std::to_string(static_cast<int>(code)) + " " + message);
    }
    // Constant true, so no response in these tests is told that its connection has gone.
    bool isActive() const override { return true; }

    // Entries from successive deliveries would pile up here, so each delivery gets a fresh writer.
    std::vector<std::string> calls;
    std::vector<std::string> payloads;
};

// Delivers the response; a Last-Modified or Expires value that is the web time of a second
// within the delivery is replaced by "<now>", any other value is left for the comparison.
std::vector<std::string> deliver(Response& response, RecordingWriter& writer) {
    // The two clock readings bracket the delivery. If it starts in second 100 and ends in 101,
    // both web times are accepted, so a tick in between does not fail the test.
    const time_t before = time(nullptr);
    // The writer lives on the caller's stack, so the deleter does nothing. The response must not
    // use this pointer after the writer goes out of scope.
    response.handle(std::shared_ptr<ResponseWriter>(&writer, [](ResponseWriter*) {}));
    const time_t after = time(nullptr);
    // Works on a copy, so writer.calls keeps the dates as they were really sent.
    std::vector<std::string> calls = writer.calls;
    for (auto& call : calls) {
        for (const std::string prefix : {"header Last-Modified: ", "header Expires: "}) {
            if (call.rfind(prefix, 0) != 0)
                continue;
            // A separate copy of the value, so the loop can go on comparing after call has been
            // overwritten.
            const std::string value = call.substr(prefix.size());
            for (time_t t = before; t <= after; ++t) {
                if (value == webtime(t))
                    call = prefix + "<now>";
            }
        }
    }
    return calls;
}

// For tests that need no payload bytes, since the writer disappears on return. The pointer is
// dereferenced, so it must not be empty.
std::vector<std::string> deliver(const std::shared_ptr<Response>& response) {
    RecordingWriter writer;
    return deliver(*response, writer);
}

// The standard header lines of a 2xx/3xx synchronous response, up to and including Pragma.
std::vector<std::string> standardHead(int code, size_t length, const std::string& type,
                                      bool keepAlive) {
    // Positions matter too: the NUL-byte test reads Content-Length at index 1 and Content-Type at
    // index 2. The date appears as "<now>" because deliver() has already replaced it.
    return {"begin " + std::to_string(code) + " raw",
            "header Content-Length: " + std::to_string(length),
            "header Content-Type: " + type,
            std::string("header Connection: ") + (keepAlive ? "keep-alive" : "close"),
            "header Last-Modified: <now>",
            "header Pragma: no-cache"};
}

// Takes head by value, so shared constants such as StreamHead stay unchanged when a tail is
// appended.
std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(SynchronousResponse, TextResponseSendsStandardHeadersInFixedOrderThenBody) {
    RecordingWriter writer;
    auto response = Response::textResponse("hi");
    EXPECT_EQ(deliver(*response, writer),
              concat(standardHead(200, 2, "text/plain", true),
                     {"header Cache-Control: no-store", "header Expires: <now>", "payload 2 flush",
                      "finish keep-alive"}));
    EXPECT_EQ(writer.payloads, std::vector<std::string>{"hi"});
}

TEST(SynchronousResponse, AdditionalHeadersFollowInNameOrderAndSuppressDefaultsOnlyByExactName) {
    struct Case {
        const char* description;
        std::vector<std::pair<std::string, std::string>> added; // in insertion order
        std::vector<std::string> tail;                          // after Pragma
    };
    const std::vector<Case> cases = {
        {"own Cache-Control replaces no-store but Pragma and Expires stay",
         {{"Cache-Control", "max-age=60"}},
         {"header Expires: <now>", "header Cache-Control: max-age=60"}},
        {"lower-case cache-control is another name: both are sent",
         {{"cache-control", "max-age=60"}},
         {"header Cache-Control: no-store", "header Expires: <now>",
          "header cache-control: max-age=60"}},
        {"own Expires replaces the default one",
         {{"Expires", "0"}},
         {"header Cache-Control: no-store", "header Expires: 0"}},
        {"byte-wise name order, equal names in insertion order, standard names repeated",
         {{"X-b", "2"},
          {"Set-Cookie", "s=1"},
          {"X-a", "1"},
          {"Set-Cookie", "t=2"},
          {"Content-Type", "text/html"},
          {"Pragma", "public"}},
         {"header Cache-Control: no-store", "header Expires: <now>",
          "header Content-Type: text/html", "header Pragma: public", "header Set-Cookie: s=1",
          "header Set-Cookie: t=2", "header X-a: 1", "header X-b: 2"}},
    };
    for (const auto& c : cases) {
        Headers headers;
        // Entries go in one by one because the order of insertion decides the order of equal
        // names: "s=1" has to come out before "t=2".
        for (const auto& entry : c.added)
            headers.emplace(entry.first, entry.second);
        ConcreteResponse response(ResponseCode::Ok, "body", "text/plain", headers, true);
        RecordingWriter writer;
        EXPECT_EQ(deliver(response, writer),
                  concat(concat(standardHead(200, 4, "text/plain", true), c.tail),
                         {"payload 4 flush", "finish keep-alive"}))
            << c.description;
    }
}

TEST(SynchronousResponse, ErrorCodesAreHandedToTheWriterAsOneErrorCall) {
    // The whole expected list is one entry, so this also checks that no begin, header, payload or
    // finish call goes with the error.
    EXPECT_EQ(deliver(Response::error(ResponseCode::InternalServerError, "it broke")),
              std::vector<std::string>{"error 500 it broke"});
    EXPECT_EQ(deliver(Response::error(ResponseCode::BadRequest, "")),
              std::vector<std::string>{"error 400 "});
    EXPECT_EQ(deliver(Response::notFound()), std::vector<std::string>{"error 404 Not found"});
    // A builder's headers and body do not change the path taken for an error code.
    auto built = ResponseBuilder(ResponseCode::Forbidden).withHeader("X-a", "1") << "denied";
    // The text streamed into the builder becomes the error message, while X-a appears nowhere in
    // the recorded calls.
    EXPECT_EQ(deliver(built.build()), std::vector<std::string>{"error 403 denied"});
}

TEST(SynchronousResponse, ErrorFactoryWithCodeBelow400IsAnOrdinaryClosingResponse) {
    // The code, not the factory, selects the delivery path: 200 gives the normal sequence with
    // "fine" as a 4-byte body. What remains of the factory is that the connection closes.
    EXPECT_EQ(deliver(Response::error(ResponseCode::Ok, "fine")),
              concat(standardHead(200, 4, "text/plain", false),
                     {"header Cache-Control: no-store", "header Expires: <now>", "payload 4 flush",
                      "finish close"}));
}

TEST(SynchronousResponse, RedirectCarriesLocationAfterTheStandardHeaders) {
    auto response =
        ResponseBuilder(ResponseCode::Found).withLocation("/elsewhere").closesConnection().build();
    // Location is an additional header, so it comes after the default Expires. The redirect has no
    // body, yet one empty payload call is still expected before finish.
    EXPECT_EQ(deliver(response),
              concat(standardHead(302, 0, "text/plain", false),
                     {"header Cache-Control: no-store", "header Expires: <now>",
                      "header Location: /elsewhere", "payload 0 flush", "finish close"}));
}

TEST(SynchronousResponse, EmptyBodyGivesZeroLengthAndOneEmptyPayload) {
    RecordingWriter writer;
    auto response = Response::htmlResponse("");
    EXPECT_EQ(deliver(*response, writer),
              concat(standardHead(200, 0, "text/html", true),
                     {"header Cache-Control: no-store", "header Expires: <now>", "payload 0 flush",
                      "finish keep-alive"}));
    // One empty string, not an empty list: the writer must be handed a payload call even when
    // there is nothing to send.
    EXPECT_EQ(writer.payloads, std::vector<std::string>{""});
}

TEST(SynchronousResponse, BodyWithNulBytesIsDeliveredWholeAndRepeatably) {
    // The length is given because construction from the literal alone would stop at the first NUL
    // and leave just "a".
    const std::string body("a\0b\0", 4);
    auto response = Response::jsonResponse(body);
    // Delivering the same object twice shows that a synchronous response does not use up its body,
    // unlike the streaming responses further down.
    for (int delivery = 0; delivery < 2; ++delivery) {
        RecordingWriter writer;
        auto calls = deliver(*response, writer);
        EXPECT_EQ(calls[1], "header Content-Length: 4");
        EXPECT_EQ(calls[2], "header Content-Type: application/json");
        EXPECT_EQ(writer.payloads, std::vector<std::string>{body});
    }
}

TEST(ResponseFactories, UnhandledIsTheEmptyPointer) {
    EXPECT_EQ(Response::unhandled(), std::shared_ptr<Response>());
    // Two separately obtained results must compare equal, so callers can test for "not handled" by
    // comparing pointers.
    EXPECT_EQ(Response::unhandled(), Response::unhandled());
}

TEST(ResponseFactories, NotFoundIsOneSharedObjectEvenWhenFirstAskedFromManyThreads) {
    // Sized before the threads start, so each thread writes its own element and the vector does
    // not reallocate under them; no lock is needed.
    std::vector<std::shared_ptr<Response>> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes i while earlier threads may still be
    // running.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Response::notFound(); });
    // Joining first guarantees that all the writes to seen are finished and visible before they
    // are read.
    for (auto& thread : threads)
        thread.join();
    // Compares addresses, not contents, because equal but separate objects would also look right.
    for (const auto& response : seen)
        EXPECT_EQ(response.get(), Response::notFound().get());
    auto concrete = std::dynamic_pointer_cast<ConcreteResponse>(seen[0]);
    // A fatal check, since the lines below dereference the result of the cast.
    ASSERT_TRUE(concrete);
    EXPECT_EQ(concrete->responseCode(), ResponseCode::NotFound);
    EXPECT_EQ(std::string(concrete->payload(), concrete->payloadSize()), "Not found");
    EXPECT_EQ(concrete->contentType(), "text/plain");
    EXPECT_FALSE(concrete->keepConnectionAlive());
    EXPECT_TRUE(concrete->getAdditionalHeaders().empty());
}

// Views what a builder produced through the accessors the delivery uses.
struct Built {
    ResponseCode code;
    std::string body;
    std::string contentType;
    bool keepAlive;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Flattens a response into plain values that compare directly. It throws on a wrong type because
// gtest's fatal assertions work only in functions returning void; gtest reports the exception as a
// failure of the calling test.
Built inspect(const std::shared_ptr<Response>& response) {
    auto concrete = std::dynamic_pointer_cast<ConcreteResponse>(response);
    if (!concrete)
        throw std::logic_error("builder did not produce a ConcreteResponse");
    Built built{concrete->responseCode(),
                std::string(concrete->payload(), concrete->payloadSize()),
                concrete->contentType(),
                concrete->keepConnectionAlive(),
                {}};
    // Copying in iteration order makes the comparison with a HeaderList check the order and the
    // duplicates as well as the values.
    for (const auto& entry : concrete->getAdditionalHeaders())
        built.headers.emplace_back(entry.first, entry.second);
    return built;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(ResponseBuilder, UntouchedBuilderGivesEmptyKeepAlivePlainText) {
    Built built = inspect(ResponseBuilder(ResponseCode::Accepted).build());
    EXPECT_EQ(built.code, ResponseCode::Accepted);
    EXPECT_EQ(built.body, "");
    EXPECT_EQ(built.contentType, "text/plain");
    EXPECT_TRUE(built.keepAlive);
    EXPECT_TRUE(built.headers.empty());
    EXPECT_EQ(inspect(ResponseBuilder().build()).code, ResponseCode::Ok);
}

TEST(ResponseBuilder, CookiesAccumulateUntilWithHeaderReplacesThem) {
    ResponseBuilder builder(ResponseCode::Ok);
    // The same cookie is set twice on purpose: both entries must survive, as cookies are added
    // without looking for duplicates.
    builder.setsCookie("a", "b").setsCookie("a", "b");
    EXPECT_EQ(inspect(builder.build()).headers,
              (HeaderList{{"Set-Cookie", "a=b"}, {"Set-Cookie", "a=b"}}));
    // One withHeader call removes both earlier Set-Cookie entries and leaves a single one.
    builder.withHeader("Set-Cookie", "only=1");
    EXPECT_EQ(inspect(builder.build()).headers, (HeaderList{{"Set-Cookie", "only=1"}}));
}

TEST(ResponseBuilder, WithHeaderReplacesOnlyTheExactName) {
    ResponseBuilder builder;
    builder.addHeader("Cache-Control", "max-age=60").withHeader("cache-control", "no-cache");
    EXPECT_EQ(inspect(builder.build()).headers,
              (HeaderList{{"Cache-Control", "max-age=60"}, {"cache-control", "no-cache"}}));
    // Carries on with the same builder, so the two cache headers from above are still expected.
    // The second withLocation replaces the first, while addHeader keeps both X values.
    builder.addHeader("X", "1").addHeader("X", "2").withLocation("/a").withLocation("/b");
    EXPECT_EQ(inspect(builder.build()).headers, (HeaderList{{"Cache-Control", "max-age=60"},
                                                            {"Location", "/b"},
                                                            {"X", "1"},
                                                            {"X", "2"},
                                                            {"cache-control", "no-cache"}}));
}

TEST(ResponseBuilder, SettersChainAndBodyTextAccumulatesAcrossBuildsAndCopies) {
    ResponseBuilder builder(ResponseCode::Created);
    builder.asJson().closesConnection() << "{\"n\":" << 42;
    // Copied before the closing brace is written. The brace then goes in through the copy and must
    // show up in what the original builds, which proves that the two share one body.
    ResponseBuilder copy = builder;
    copy << "}";
    Built first = inspect(builder.build());
    EXPECT_EQ(first.body, "{\"n\":42}");
    EXPECT_EQ(first.contentType, "application/json");
    EXPECT_FALSE(first.keepAlive);
    // Building again gives the same text, so build() does not drain the accumulated body.
    EXPECT_EQ(inspect(builder.build()).body, first.body);

    // Changes settings on the original alone; the last check of the test confirms that the copy
    // still has its JSON type.
    builder.asHtml().keepsConnectionAlive();
    EXPECT_EQ(inspect(builder.build()).contentType, "text/html");
    EXPECT_TRUE(inspect(builder.build()).keepAlive);
    EXPECT_EQ(inspect(builder.asText().build()).contentType, "text/plain");
    EXPECT_EQ(inspect(builder.withContentType("image/png").build()).contentType, "image/png");
    // The copy keeps its own settings while sharing the body.
    EXPECT_EQ(inspect(copy.build()).contentType, "application/json");
}

// A stream source whose reads can be counted, and that can be made to fail after some bytes.
class ScriptedBuffer : public std::streambuf {
public:
    ScriptedBuffer(std::string data, bool failAtEnd)
        : _data(std::move(data)), _failAtEnd(failAtEnd) {}

    size_t bytesRead() const { return _position; }

protected:
    int_type underflow() override {
        // to_int_type keeps a 0xff byte distinct from the end-of-file value, which a plain
        // conversion from a signed char would not.
        if (_position < _data.size())
            return traits_type::to_int_type(_data[_position]);
        // A standard istream catches an exception thrown by its buffer and sets badbit, so a
        // reader sees a failed stream instead of a normal end.
        if (_failAtEnd)
            throw std::runtime_error("device failed");
        return traits_type::eof();
    }
    // Peeks through underflow() and advances only on a real character. At the end, or when
    // underflow() throws, the position stays where it was.
    int_type uflow() override {
        int_type c = underflow();
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            ++_position;
        return c;
    }

private:
    std::string _data;
    bool _failAtEnd;
    size_t _position = 0;
};

// Fixed settings for the streaming tests: chunked, flushed after each block, closing. The tests
// vary the data, the block size and whether the source fails.
class TestStream : public StreamingResponse {
public:
    TestStream(const std::string& data, size_t blockSize, bool failAtEnd = false)
        : _buffer(data, failAtEnd), _stream(std::make_shared<std::istream>(&_buffer)),
          _blockSize(blockSize) {}

    // Returns the same stream on each call, so a second delivery continues from wherever the first
    // one left it.
    std::shared_ptr<std::istream> getStream() override { return _stream; }
    Headers getHeaders() override {
        return {{"Content-Type", "application/octet-stream"}, {"X-Stream", "1"}};
    }
    ResponseCode responseCode() const override { return ResponseCode::Ok; }
    bool keepConnectionAlive() const override { return false; }
    bool flushEachBlock() const override { return true; }
    size_t getBufferSize() const override { return _blockSize; }
    TransferEncoding transferEncoding() const override { return TransferEncoding::Chunked; }

    size_t bytesRead() const { return _buffer.bytesRead(); }

    // Declared before _stream, which is built on this buffer's address. The stream holds a bare
    // pointer to it, so it must not be used after this object is gone.
    ScriptedBuffer _buffer;
    std::shared_ptr<std::istream> _stream;
    size_t _blockSize;
};

// Has to match the code, encoding and headers that TestStream returns. None of the default headers
// of a synchronous response are expected here.
const std::vector<std::string> StreamHead = {
    "begin 200 chunked", "header Content-Type: application/octet-stream", "header X-Stream: 1"};

TEST(StreamingResponse, CopiesTheStreamInBlocksEndingWithAShortOrEmptyBlock) {
    struct Case {
        size_t length;
        std::vector<size_t> blocks;
    };
    // With a block size of 4, 10 bytes give 4, 4, 2. For 8 bytes the second read is still full, so
    // the end shows only on a third read, which delivers an empty block.
    const std::vector<Case> cases = {{0, {0}}, {8, {4, 4, 0}}, {10, {4, 4, 2}}, {3, {3}}};
    for (const auto& c : cases) {
        std::string data;
        // Distinct letters, "abcdefghij" for the longest case, so blocks that are swapped or
        // repeated show up in the joined text.
        for (size_t i = 0; i < c.length; ++i)
            data.push_back(static_cast<char>('a' + i));
        TestStream response(data, 4);
        RecordingWriter writer;
        response.handle(std::shared_ptr<ResponseWriter>(&writer, [](ResponseWriter*) {}));

        std::vector<std::string> expected = StreamHead;
        std::string joined;
        for (size_t block : c.blocks)
            expected.push_back("payload " + std::to_string(block) + " flush");
        expected.push_back("finish close");
        EXPECT_EQ(writer.calls, expected) << c.length << " bytes";
        for (const auto& piece : writer.payloads)
            joined += piece;
        EXPECT_EQ(joined, data);
    }
}

TEST(StreamingResponse, IsSingleUse) {
    TestStream response("abcdef", 4);
    RecordingWriter first;
    response.handle(std::shared_ptr<ResponseWriter>(&first, [](ResponseWriter*) {}));
    EXPECT_EQ(first.payloads, (std::vector<std::string>{"abcd", "ef"}));

    RecordingWriter second;
    response.handle(std::shared_ptr<ResponseWriter>(&second, [](ResponseWriter*) {}));
    // The stream already stands at its end, so the second delivery has no payload call at all. A
    // fresh empty stream differs: it yields one empty payload.
    EXPECT_EQ(second.calls, concat(StreamHead, {"finish close"}));
}

TEST(StreamingResponse, CancelledBeforeHandleSendsHeadersAndFinishWithoutReading) {
    TestStream response("abcdef", 4);
    response.cancel();
    RecordingWriter writer;
    response.handle(std::shared_ptr<ResponseWriter>(&writer, [](ResponseWriter*) {}));
    EXPECT_EQ(writer.calls, concat(StreamHead, {"finish close"}));
    // The call list alone could not show a block that was read and then discarded; the source's
    // own count proves it was not touched.
    EXPECT_EQ(response.bytesRead(), 0u);
}

TEST(StreamingResponse, ReadFailureDropsThatBlockAndStillFinishes) {
    // 6 good bytes, then the device fails: the second read gets 2 bytes and an error.
    TestStream response("abcdef", 4, true);
    RecordingWriter writer;
    response.handle(std::shared_ptr<ResponseWriter>(&writer, [](ResponseWriter*) {}));
    // The good bytes "ef" belong to the failed read and do not reach the writer. The delivery ends
    // with finish, not with an error call.
    EXPECT_EQ(writer.calls, concat(StreamHead, {"payload 4 flush", "finish close"}));
}

TEST(StreamingResponse, ZeroBlockSizeStillReachesTheEndOfTheStream) {
    // Reading zero bytes at a time would make no progress, so the response has to pick some other
    // size. That size is not checked; the test compares just the joined bytes and the last call.
    const std::string data(40000, 'x');
    TestStream response(data, 0);
    RecordingWriter writer;
    response.handle(std::shared_ptr<ResponseWriter>(&writer, [](ResponseWriter*) {}));
    std::string joined;
    for (const auto& piece : writer.payloads)
        joined += piece;
    EXPECT_EQ(joined, data);
    EXPECT_EQ(writer.calls.back(), "finish close");
}

class NoSourceStream : public TestStream {
public:
    NoSourceStream() : TestStream("", 4) {}
    // Hides the stream that the base class still creates, leaving the response with a null source.
    std::shared_ptr<std::istream> getStream() override { return nullptr; }
};

TEST(StreamingResponse, MissingStreamIsAnEmptyBody) {
    NoSourceStream response;
    RecordingWriter writer;
    response.handle(std::shared_ptr<ResponseWriter>(&writer, [](ResponseWriter*) {}));
    EXPECT_EQ(writer.calls, concat(StreamHead, {"payload 0 flush", "finish close"}));
}

// A body of every byte value, NUL included, in an order that catches reordered blocks.
std::string sampleBody(size_t size) {
    // A fixed seed makes every run send the same bytes, and the C++ standard defines the output of
    // mt19937, so the body does not depend on the platform.
    std::mt19937 random(20240611);
    std::string body(size, '\0');
    for (auto& c : body)
        c = static_cast<char>(random() & 0xff);
    return body;
}

// The socket test's counterpart to TestStream: it keeps the connection alive, does not flush
// between blocks and uses blocks of 1000 bytes, which the test expects to find again as chunk
// sizes.
class ChunkedFileResponse : public StreamingResponse {
public:
    explicit ChunkedFileResponse(const std::string& body)
        : _stream(std::make_shared<std::istringstream>(body)) {}

    std::shared_ptr<std::istream> getStream() override { return _stream; }
    Headers getHeaders() override { return {{"Content-Type", "application/octet-stream"}}; }
    ResponseCode responseCode() const override { return ResponseCode::Ok; }
    bool keepConnectionAlive() const override { return true; }
    bool flushEachBlock() const override { return false; }
    size_t getBufferSize() const override { return 1000; }
    TransferEncoding transferEncoding() const override { return TransferEncoding::Chunked; }

private:
    std::shared_ptr<std::istringstream> _stream;
};

class StreamingPages : public PageHandler {
public:
    explicit StreamingPages(std::string body) : _body(std::move(body)) {}
    std::shared_ptr<Response> handle(const Request& request) override {
        // A new response for each request, because a streaming response can be delivered just
        // once.
        if (request.getRequestUri() == "/stream")
            return std::make_shared<ChunkedFileResponse>(_body);
        if (request.getRequestUri() == "/text")
            return Response::textResponse("after the stream");
        return Response::unhandled();
    }

private:
    std::string _body;
};

// Reads one chunked body strictly: every size line, every chunk's closing CR LF, the final
// empty chunk. Returns the decoded bytes and the chunk sizes seen.
std::string readChunkedBody(test::RawClient& client, std::vector<size_t>& sizes) {
    std::string body;
    for (;;) {
        const std::string line = client.readUntil("\r\n");
        // A valid line has at least one digit plus CR LF, hence 3. The length test comes first so
        // that size() - 2 cannot wrap on a shorter line.
        if (line.size() < 3 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
            ADD_FAILURE() << "bad chunk size line: " << line;
            return body;
        }
        const std::string digits = line.substr(0, line.size() - 2);
        // Accepts lower-case hex digits alone. This also rules out the blanks, signs and "0x"
        // prefix that stoul would otherwise accept silently.
        if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
            ADD_FAILURE() << "bad chunk size: " << digits;
            return body;
        }
        // Sizes are hexadecimal: "3e8" is 1000 and "1f4" is 500.
        const size_t size = std::stoul(digits, nullptr, 16);
        // The last chunk is followed directly by a blank line. Reading it here leaves the client
        // at the start of the next response, and returning before the push_back keeps the zero out
        // of sizes.
        if (size == 0) {
            EXPECT_EQ(client.readExactly(2), "\r\n");
            return body;
        }
        sizes.push_back(size);
        const std::string data = client.readExactly(size);
        // Appended before the check, so a body that was cut off still shows the caller how many
        // bytes arrived.
        body += data;
        if (data.size() != size || client.readExactly(2) != "\r\n") {
            ADD_FAILURE() << "chunk of " << size << " bytes not closed by CR LF";
            return body;
        }
    }
}

TEST(StreamingResponseOverSocket, ChunkedBodyArrivesByteForByteAndConnectionStaysOpen) {
    const std::string body = sampleBody(70500);
    // The handler gets its own copy of the body. Capturing by reference is fine because body is
    // declared before the server and so outlives it.
    test::ServerThread server(
        [&body](Server& s) { s.addPageHandler(std::make_shared<StreamingPages>(body)); });
    test::RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.sendAll("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");

    // Stops right after the blank line, so the next bytes read from the client are the first chunk
    // size line.
    const std::string head = client.readUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // The leading CR LF ties the match to the start of a header line, and the comparison is
    // case-sensitive.
    EXPECT_NE(head.find("\r\nTransfer-encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;

    std::vector<size_t> sizes;
    const std::string received = readChunkedBody(client, sizes);
    // Compared inside EXPECT_TRUE so that a mismatch prints two lengths instead of 70500 binary
    // bytes.
    EXPECT_TRUE(received == body) << "received " << received.size() << " of " << body.size();
    // Blocks of the response's block size, the short last one, and no empty chunk: the final
    // zero-byte payload only ends the body.
    std::vector<size_t> expectedSizes(70, 1000);
    // 70 blocks of 1000 bytes plus this one make up the 70500 bytes of the body.
    expectedSizes.push_back(500);
    EXPECT_EQ(sizes, expectedSizes);

    // The response finished with keep-alive, so the same connection serves the next request.
    client.sendAll("GET /text HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string next = test::readHttpResponse(client);
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
    // "after the stream" is 16 characters long, so this compares the end of the reply, which is
    // its whole body.
    EXPECT_EQ(next.substr(next.size() - 16), "after the stream");
}

} // namespace
} // namespace kestrune
