// Compressed answers over loopback: a handler's whole and streamed bodies coded as the client's
// Accept-Encoding prefers, decoded here by zlib and brotli and compared byte for byte, and the
// answers that must go out as they are.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "HttpExchange.h"
#include "http/BodyCompressor.h"
#include "support/BodyDecoding.h"
#include "support/Loopback.h"
#include "support/ServerTestAccess.h"
#include "support/TempRoot.h"

namespace kestrune {
namespace {

using test::RawClient;
using test::ServerThread;

// One answer as the client received it. The head runs through its closing blank line, so that even
// the last header is followed by a line end.
struct Answer {
    std::string head;
    std::string body; // transfer framing removed, content coding kept
    // Matches a complete header line, case included: "Content-Encoding: g" does not match a gzip
    // answer, and the leading line end keeps the status line out.
    bool hasHeader(const std::string& line) const {
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

// Reads one answer: by Content-Length, by chunks, or to the close.
Answer readAnswer(RawClient& client, bool headRequest = false) {
    Answer answer;
    answer.head = client.readUntil("\r\n\r\n");
    const size_t lengthAt = answer.head.find("\r\nContent-Length: ");
    // The answer to a HEAD may announce a length, but no body follows; reading one would wait for
    // bytes that never come.
    if (headRequest)
        return answer;
    // "HTTP/1.1 " takes nine characters, so the status code starts at index 9. A 304 ends with its
    // head.
    const bool noBody = answer.head.compare(9, 3, "304") == 0;
    if (noBody) {
        return answer;
    } else if (answer.head.find("\r\nTransfer-encoding: chunked") != std::string::npos) {
        // Chunk by chunk, so that what follows the last one stays with the client.
        for (int i = 0; i < 100000; ++i) {
            const std::string line = client.readUntil("\r\n");
            // The shortest size line is one digit and the line end, three characters. Anything
            // less means the connection ended early, and is reported before std::stoul can throw
            // on it.
            if (line.size() < 3) {
                ADD_FAILURE() << "the chunked body did not end";
                break;
            }
            // Chunk sizes are hexadecimal and parsing stops at the carriage return: "1a\r\n" is 26
            // bytes.
            const size_t size = std::stoul(line, nullptr, 16);
            if (size == 0) {
                // The blank line after the zero chunk belongs to this answer. Left unread, it
                // would become the start of the next one on the same connection.
                client.readUntil("\r\n");
                break;
            }
            answer.body += client.readExactly(size);
            // Each chunk's data is followed by a line end that is not part of the body.
            client.readExactly(2);
        }
    } else if (lengthAt != std::string::npos) {
        // 18 is the length of "\r\nContent-Length: ", which puts the parser on the first digit.
        answer.body = client.readExactly(std::stoul(answer.head.substr(lengthAt + 18)));
    } else {
        answer.body = client.readAll();
    }
    return answer;
}

// Undoes the coding the head names. A body without gzip or br comes back unchanged, so callers can
// compare coded and plain answers in the same way.
std::string decode(const Answer& answer) {
    if (answer.hasHeader("Content-Encoding: gzip"))
        return test::gunzip(answer.body);
    if (answer.hasHeader("Content-Encoding: br"))
        return test::decodeBody("br", answer.body);
    return answer.body;
}

// Builds a JSON array of at least the given size. The length is tested before each element, so the
// result passes it by no more than one element and the bracket. The content depends on the size
// alone, and its repeated keys compress well.
std::string jsonDocument(size_t size) {
    std::ostringstream text;
    text << "[";
    for (int i = 0; text.tellp() < static_cast<std::streamoff>(size); ++i)
        text << (i ? "," : "") << "{\"id\":" << i << ",\"name\":\"item " << (i * 37 % 1000)
             << "\",\"active\":" << (i % 3 ? "true" : "false") << "}";
    text << "]";
    return text.str();
}

// Runs a server with compression enabled and a handler that picks the answer by URI: compressible
// JSON, a tiny body, an image type, a body already labelled as coded, and a streamed one. Each
// fetch() uses its own connection.
class CompressedAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        _server = std::make_unique<ServerThread>([this](Server& server) {
            ServerTestAccess::mutableSettings(server).compression.enabled = true;
            // Needed for the HTTP/1.0 request in the round-trip test.
            ServerTestAccess::mutableSettings(server).http.http10 = true;
            server.addPageHandler(std::make_shared<test::FunctionHandler>(
                [this](const Request& request) -> std::shared_ptr<Response> {
                    const std::string& uri = request.getRequestUri();
                    if (uri == "/json")
                        return Response::jsonResponse(_json);
                    // Eleven bytes of a compressible type, so only the size can keep it from being
                    // coded.
                    if (uri == "/small")
                        return Response::jsonResponse("{\"ok\":true}");
                    if (uri == "/png")
                        return std::make_shared<ConcreteResponse>(ResponseCode::Ok, _json,
                                                                  "image/png", Headers(), true);
                    // The body is plain JSON under a gzip label. If the server coded it again or
                    // touched the header, the comparison with _json would show it.
                    if (uri == "/coded") {
                        Headers headers{{"Content-Encoding", "gzip"}};
                        return std::make_shared<ConcreteResponse>(
                            ResponseCode::Ok, _json, "application/json", headers, true);
                    }
                    if (uri == "/stream")
                        return std::make_shared<test::ScriptedResponse>(
                            [this](ResponseWriter& writer) {
                                writer.begin(ResponseCode::Ok, TransferEncoding::Chunked);
                                writer.header("Content-Type", "text/html");
                                // Sends pieces of 7000 bytes, the last one shorter. The third
                                // argument is true for every third piece, at 0, 21000, 42000 and
                                // 63000, so the coder meets both values within one body.
                                for (size_t at = 0; at < _json.size(); at += 7000)
                                    writer.payload(_json.data() + at,
                                                   std::min<size_t>(7000, _json.size() - at),
                                                   at % 21000 == 0);
                                writer.finish(true);
                            });
                    return Response::unhandled();
                }));
        });
    }

    // The extra text must be empty or complete header lines, each with its line end, because the
    // blank line that closes the request is added right after it.
    Answer fetch(const std::string& target, const std::string& extra, int minor = 1,
                 const char* method = "GET") {
        RawClient client(_server->port());
        client.sendAll(std::string(method) + " " + target + " HTTP/1." + std::to_string(minor) +
                       "\r\nHost: x\r\n" + extra + "\r\n");
        return readAnswer(client, std::string(method) == "HEAD");
    }

    std::string _json = jsonDocument(64 * 1024);
    // Declared after _json, so the server is destroyed first and its handlers never see a
    // destroyed string.
    std::unique_ptr<ServerThread> _server;
};

TEST_F(CompressedAnswers, WholeAndStreamedBodiesRoundTripInEveryAcceptedCoding) {
    std::vector<std::pair<std::string, std::string>> codings = {{"gzip", "gzip"},
                                                                {"gzip;q=1, br;q=0", "gzip"}};
    // The br case is added only when the coder is built in; the gzip cases run in every build.
    if (http::BodyCompressor::brotliAvailable())
        codings.push_back({"gzip, deflate, br", "br"});
    for (const auto& [accept, coding] : codings) {
        for (const char* target : {"/json", "/stream"}) {
            const Answer answer = fetch(target, "Accept-Encoding: " + accept + "\r\n");
            EXPECT_TRUE(answer.hasHeader("Content-Encoding: " + coding)) << target << answer.head;
            EXPECT_TRUE(answer.hasHeader("Vary: Accept-Encoding")) << answer.head;
            EXPECT_TRUE(answer.hasHeader("Transfer-encoding: chunked")) << answer.head;
            EXPECT_EQ(answer.head.find("Content-Length"), std::string::npos) << answer.head;
            // The size limit proves that the body was really compressed, which a correct round
            // trip alone would not.
            EXPECT_LT(answer.body.size(), _json.size() / 3) << target << " " << coding;
            // Comparing inside EXPECT_TRUE keeps 64 KiB of text out of a failure message.
            EXPECT_TRUE(decode(answer) == _json) << target << " " << coding;
        }
    }
    // HTTP/1.0 knows no chunks: the coded body ends with the connection.
    const Answer old = fetch("/json", "Accept-Encoding: gzip\r\n", 0);
    EXPECT_TRUE(old.hasHeader("Content-Encoding: gzip")) << old.head;
    EXPECT_TRUE(old.hasHeader("Connection: close")) << old.head;
    EXPECT_TRUE(decode(old) == _json);
}

TEST_F(CompressedAnswers, AnswersThatGoOutAsTheyAre) {
    const std::string gzip = "Accept-Encoding: gzip\r\n";
    // The vary column does not follow whether this answer was coded. The JSON rows expect the
    // header even with no Accept-Encoding at all, since another client could get a coded form of
    // the same URI; the image and the handler's own coding have no such second form.
    const struct {
        const char* target;
        std::string extra;
        bool vary;
    } cases[] = {
        {"/json", "", true},
        {"/json", "Accept-Encoding: identity\r\n", true},
        {"/json", "Accept-Encoding: gzip;q=0\r\n", true},
        {"/json", gzip + "Range: bytes=0-10\r\n", true},
        {"/small", gzip, true},
        {"/png", gzip, false},
        {"/coded", gzip, false},
        {"/missing", gzip, false}, // the error page is under the minimum size
    };
    for (const auto& c : cases) {
        const Answer answer = fetch(c.target, c.extra);
        EXPECT_EQ(answer.head.find("Content-Encoding: br"), std::string::npos) << c.target;
        EXPECT_EQ(answer.hasHeader("Vary: Accept-Encoding"), c.vary) << c.target << c.extra;
        if (std::string(c.target) == "/coded") {
            EXPECT_TRUE(answer.hasHeader("Content-Encoding: gzip")); // the handler's own
            EXPECT_TRUE(answer.body == _json);
        } else {
            EXPECT_EQ(answer.head.find("Content-Encoding"), std::string::npos) << c.target;
        }
        if (std::string(c.target) == "/json") {
            // This covers the Range row as well: the handler's answer is expected whole, with the
            // full length, and not as eleven bytes.
            EXPECT_TRUE(answer.hasHeader("Content-Length: " + std::to_string(_json.size())))
                << answer.head;
            EXPECT_TRUE(answer.body == _json);
        }
    }
    // A HEAD is not coded, yet it still carries Vary, because a GET of the same URI may be.
    const Answer head = fetch("/json", gzip, 1, "HEAD");
    EXPECT_EQ(head.head.find("Content-Encoding"), std::string::npos) << head.head;
    EXPECT_TRUE(head.hasHeader("Vary: Accept-Encoding"));
}

TEST(CompressionOff, NothingChangesByDefault) {
    // Compressible JSON of a fair size, so that neither type nor size explains the missing coding.
    // It is declared before the server, whose handler refers to it.
    const std::string json = jsonDocument(8000);
    ServerThread server([&](Server& s) {
        s.addPageHandler(std::make_shared<test::FunctionHandler>(
            [&](const Request&) { return Response::jsonResponse(json); }));
    });
    RawClient client(server.port());
    client.sendAll("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n");
    const Answer answer = readAnswer(client);
    EXPECT_EQ(answer.head.find("Vary"), std::string::npos);
    EXPECT_EQ(answer.head.find("Content-Encoding"), std::string::npos);
    EXPECT_TRUE(answer.body == json);
}

} // namespace
} // namespace kestrune

namespace kestrune {
namespace {

class CompressedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        _script = jsonDocument(40 * 1024); // any compressible text
        test::writeFile(_root.path / "app.js", _script);
        // The siblings hold readable text and not real coded data: the body then tells which file
        // was served, and that it was sent as stored.
        test::writeFile(_root.path / "app.js.gz", "precompressed gzip bytes");
        test::writeFile(_root.path / "app.js.br", "precompressed br bytes");
        test::writeFile(_root.path / "data.json", _script);
        test::writeFile(_root.path / "tiny.txt", "small");
        // A sibling with the same time as its file counts as fresh, as the gzip one does here with
        // 5000 and 5000; the br one, at 4000, is older.
        test::setMtime(_root.path / "app.js", 5000);
        test::setMtime(_root.path / "app.js.gz", 5000);
        test::setMtime(_root.path / "app.js.br", 4000); // stale
        _server = std::make_unique<ServerThread>([this](Server& server) {
            ServerOptions options = server.options();
            options.compression.enabled = true;
            options.http.conditionalRequests = true;
            options.http.staticPath = _root.path.string();
            ASSERT_TRUE(server.configure(options));
        });
    }

    Answer fetch(const std::string& target, const std::string& extra, const char* method = "GET") {
        RawClient client(_server->port());
        client.sendAll(std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra +
                       "\r\n");
        return readAnswer(client, std::string(method) == "HEAD");
    }

    // Returns a header's value, or an empty string when it is absent, which the tests use to
    // assert absence. The 4 skips the line end before the name and the colon and space after it.
    static std::string field(const Answer& answer, const std::string& name) {
        const size_t at = answer.head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return {};
        const size_t start = at + name.size() + 4;
        return answer.head.substr(start, answer.head.find("\r\n", start) - start);
    }

    test::TempRoot _root{"kestrune-compressed-files"};
    std::string _script;
    std::unique_ptr<ServerThread> _server;
};

TEST_F(CompressedFiles, FreshSiblingsAreServedWithTheirOwnTag) {
    const Answer gz = fetch("/app.js", "Accept-Encoding: gzip, br\r\n");
    // br is preferred, but its sibling is older than the file: the gzip one goes.
    EXPECT_EQ(field(gz, "Content-Encoding"), "gzip") << gz.head;
    EXPECT_EQ(gz.body, "precompressed gzip bytes");
    EXPECT_EQ(field(gz, "Content-Type"), "text/javascript");
    EXPECT_EQ(field(gz, "Vary"), "Accept-Encoding");
    const Answer plain = fetch("/app.js", "");
    EXPECT_TRUE(plain.body == _script);
    EXPECT_EQ(field(plain, "Vary"), "Accept-Encoding");
    // With one tag for both forms, a cache holding the gzip bytes could be told they are still
    // good for a client that asked for the plain file.
    EXPECT_NE(field(gz, "ETag"), field(plain, "ETag"));
    // Each form is revalidated against its own tag.
    EXPECT_EQ(
        fetch("/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + field(gz, "ETag") + "\r\n")
            .head.substr(0, 12),
        "HTTP/1.1 304");
    // The gzip form's tag must not match when the plain file is asked for, so the full answer is
    // sent.
    EXPECT_EQ(fetch("/app.js", "If-None-Match: " + field(gz, "ETag") + "\r\n").head.substr(0, 12),
              "HTTP/1.1 200");
    // Now newer than app.js at 5000, the br sibling becomes eligible and wins over gzip.
    test::setMtime(_root.path / "app.js.br", 6000);
    // A precompressed br file needs no coder built in.
    {
        const Answer br = fetch("/app.js", "Accept-Encoding: gzip, br\r\n");
        EXPECT_EQ(field(br, "Content-Encoding"), "br");
        EXPECT_EQ(br.body, "precompressed br bytes");
    }
    // A range is of the file itself.
    const Answer range = fetch("/app.js", "Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n");
    EXPECT_EQ(range.head.substr(0, 12), "HTTP/1.1 206");
    // Range ends are inclusive, so 0-9 is ten bytes, taken from the script although a fresh gzip
    // sibling exists.
    EXPECT_EQ(range.body, _script.substr(0, 10));
    EXPECT_EQ(field(range, "Content-Encoding"), "");
}

TEST_F(CompressedFiles, OtherFilesAreCodedOnTheFlyWithinTheBounds) {
    std::vector<std::string> codings = {"gzip"};
    if (http::BodyCompressor::brotliAvailable())
        codings.push_back("br");
    for (const std::string& coding : codings) {
        const Answer answer = fetch("/data.json", "Accept-Encoding: " + coding + "\r\n");
        EXPECT_EQ(field(answer, "Content-Encoding"), coding) << answer.head;
        EXPECT_EQ(field(answer, "Transfer-encoding"), "chunked");
        EXPECT_EQ(field(answer, "Content-Length"), "");
        EXPECT_LT(answer.body.size(), _script.size() / 3);
        EXPECT_TRUE(decode(answer) == _script) << coding;
        const std::string tag = field(answer, "ETag");
        // The tag ends with a dash, the coding and the closing quote. For gzip that is the last
        // six characters, the coding's four plus two.
        EXPECT_EQ(tag.substr(tag.size() - coding.size() - 2), "-" + coding + "\"");
        EXPECT_EQ(
            fetch("/data.json", "Accept-Encoding: " + coding + "\r\nIf-None-Match: " + tag + "\r\n")
                .head.substr(0, 12),
            "HTTP/1.1 304");
    }
    const Answer tiny = fetch("/tiny.txt", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(field(tiny, "Content-Encoding"), "");
    EXPECT_EQ(tiny.body, "small");
    const Answer head = fetch("/data.json", "Accept-Encoding: gzip\r\n", "HEAD");
    EXPECT_EQ(field(head, "Content-Encoding"), "");
    // The length announced to a HEAD is that of the uncompressed file, in keeping with the absent
    // Content-Encoding.
    EXPECT_EQ(field(head, "Content-Length"), std::to_string(_script.size()));
    // Several answers on one connection: the coded one's end leaves the next intact.
    RawClient client(_server->port());
    // Both requests go out in one send, so the second answer can follow directly behind the first
    // one's final chunk.
    client.sendAll("GET /data.json HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"
                   "GET /tiny.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(decode(readAnswer(client)) == _script);
    EXPECT_EQ(readAnswer(client).body, "small");
}

// Standards mode codes static files only; compression.dynamic adds handlers' answers.
TEST(CompressionInStandardsMode, StaticFilesAreCodedAndHandlersOnlyWhenDynamic) {
    test::TempRoot root{"kestrune-standards-coding"};
    const std::string script = jsonDocument(20 * 1024);
    test::writeFile(root.path / "app.js", script);
    // Each mode gets a server of its own over the same directory, and the file checks must hold in
    // both.
    for (const bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic ? "dynamic" : "static only");
        ServerThread server([&](Server& s) {
            ServerOptions options = ServerOptions::standards();
            options.compression.dynamic = dynamic;
            options.http.staticPath = root.path.string();
            ASSERT_TRUE(s.configure(options));
            s.addPageHandler(std::make_shared<test::FunctionHandler>(
                [&](const Request& request) -> std::shared_ptr<Response> {
                    if (request.getRequestUri() == "/json")
                        return Response::jsonResponse(script);
                    return Response::unhandled();
                }));
        });
        const auto fetch = [&](const std::string& target) {
            RawClient client(server.port());
            client.sendAll("GET " + target +
                           " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
            return readAnswer(client);
        };
        const Answer file = fetch("/app.js");
        EXPECT_TRUE(file.hasHeader("Content-Encoding: gzip")) << file.head;
        EXPECT_TRUE(file.hasHeader("Vary: Accept-Encoding"));
        EXPECT_TRUE(decode(file) == script);
        const Answer answer = fetch("/json");
        EXPECT_EQ(answer.hasHeader("Content-Encoding: gzip"), dynamic) << answer.head;
        // With static files only, the handler's answer does not depend on Accept-Encoding, so Vary
        // must be absent too.
        EXPECT_EQ(answer.hasHeader("Vary: Accept-Encoding"), dynamic);
        // decode() passes an uncoded body through, so the one comparison serves both modes.
        EXPECT_TRUE(decode(answer) == script);
    }
}

} // namespace
} // namespace kestrune
