// Static files over real loopback connections: paths, confinement, content types, byte
// ranges, HEAD, and files or clients that misbehave during the transfer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/Server.h"
#include "support/CapturingLogger.h"
#include "support/Loopback.h"
#include "support/TempRoot.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::CapturingLogger;
using test::patternBytes;
using test::RawClient;
using test::readHttpResponse;
using test::ServerThread;
using test::setMtime;
using test::TempRoot;
using test::tune;
using test::writeFile;

// 1 000 000 000 seconds after the epoch, as an HTTP date.
constexpr time_t FixedMtime = 1000000000;
// Must be changed together with FixedMtime: the tests compare Last-Modified with this text
// character by character and send it back in If-Range.
const char FixedMtimeText[] = "Sun, 09 Sep 2001 01:46:40 GMT";

// Keeps the header lines as they arrived, without sorting, merging or changing case, so tests can
// check order and exact spelling.
struct HttpResponse {
    std::string statusLine;
    std::vector<std::string> headers; // in the order sent
    std::string body;

    // The name is matched with its case and the first matching line wins. For "Date" the first six
    // characters are compared with "Date: " and the rest is returned. A missing header gives a
    // marker instead of an empty string, so a table of expected values can tell a missing header
    // from an empty one.
    std::string header(const std::string& name) const {
        for (const auto& line : headers) {
            if (line.compare(0, name.size() + 2, name + ": ") == 0)
                return line.substr(name.size() + 2);
        }
        return "<absent>";
    }
    bool has(const std::string& name) const { return header(name) != "<absent>"; }
};

// Splits at the first blank line and leaves Content-Length unchecked, so the caller decides how
// much to read before parsing. If the blank line is missing, everything counts as head and the
// body is empty.
HttpResponse parseResponse(const std::string& raw) {
    HttpResponse response;
    const size_t end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, end);
    response.body = end == std::string::npos ? "" : raw.substr(end + 4);
    size_t position = 0;
    bool first = true;
    // The last header line has no line break left, because head ends just before it. Its end is
    // then set to head.size(), and the step of two moves position past the size, which ends the
    // loop.
    while (position <= head.size()) {
        size_t lineEnd = head.find("\r\n", position);
        if (lineEnd == std::string::npos)
            lineEnd = head.size();
        const std::string line = head.substr(position, lineEnd - position);
        if (first)
            response.statusLine = line;
        else
            response.headers.push_back(line);
        first = false;
        position = lineEnd + 2;
    }
    return response;
}

// Each line in extraHeaders must bring its own "\r\n", since only the closing blank line is added
// here. The URI goes out unchanged, which lets tests send one without a leading slash or with dots
// in it.
std::string get(const std::string& uri, const std::string& extraHeaders = "",
                const std::string& verb = "GET") {
    return verb + " " + uri + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
}

// The prefix the server puts on every line about this client's connection.
std::string peerPrefix(const RawClient& client) {
    // The client's local address is what the server sees as its peer. The descriptor must still be
    // open, so a test that resets its client has to take the prefix before that.
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " : ";
}

// Polls the log for a line, for a bounded time; the server thread may log after the client
// has already seen the effect.
bool eventuallyLogged(const CapturingLogger& logger, Logger::Level level, const std::string& line) {
    // 200 tries with pauses of 25 ms give up after about five seconds, while a line that is
    // already there returns at once.
    for (int i = 0; i < 200; ++i) {
        if (logger.contains(level, line))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// A directory tree under the system's temporary directory:
//   base/root/            the static directory
//   base/secret.txt       outside it, must never be served
//   base/rootsecret.txt   what "root" + "secret.txt" would name without a leading '/'
//   root/secret-link, root/up   links that lead out of the root
class StaticTree {
public:
    StaticTree() : base(temp.path), root(base / "root") {
        fs::create_directories(root / "sub");
        // The range tests cut their expected bodies out of these 1000 bytes, so the size is part
        // of many expected headers. The fixed modification time makes Last-Modified predictable.
        data = patternBytes(1000, 1);
        writeFile(root / "data.bin", data);
        setMtime(root / "data.bin", FixedMtime);
        writeFile(root / "index.html", "<p>home</p>\n");
        writeFile(root / "song.mp3", patternBytes(300, 2));
        writeFile(root / "sound.wav", patternBytes(200, 3));
        writeFile(root / "doc.pdf", "%PDF-1.4 not really\n");
        writeFile(root / "photo.JPG", "not a jpeg\n");
        writeFile(root / "style.css", "p { color: red }\n");
        writeFile(root / "empty.txt", "");
        writeFile(root / "..hidden.txt", "dots are part of the name\n");
        writeFile(root / "sub" / "index.html", "<p>sub</p>\n");
        writeFile(root / "sub" / "page.txt", "nested page\n");
        writeFile(base / "secret.txt", "SECRET outside the root\n");
        writeFile(base / "rootsecret.txt", "SECRET beside the root\n");
        // Opening a FIFO for reading normally blocks until a writer appears. A server that opened
        // it like a regular file could hang its loop, which the request for /pipe would reveal.
        if (mkfifo((root / "pipe").c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        fs::create_symlink(base / "secret.txt", root / "secret-link");
        // The target is relative to the directory that holds the link, so /up leads from root to
        // base and /up/secret.txt names the file outside.
        fs::create_symlink("..", root / "up");
    }

private:
    // Has to stay declared before base and root: members are initialised in the order of their
    // declaration, and base is built from temp.path.
    TempRoot temp{"kestrune-static"};

public:
    fs::path base;
    fs::path root;
    std::string data;
};

class StaticFiles : public ::testing::Test {
protected:
    // Declared before the server, whose setup reads tree.root. Destruction runs in reverse, so the
    // server object goes before the tree it serves.
    StaticTree tree;
    ServerThread server{[this](Server& s) { s.setStaticPath(tree.root.c_str()); }};

    // Sends one request and reads one framed response, so the connection can be used again. It
    // does not suit HEAD, whose Content-Length announces a body that does not follow.
    HttpResponse fetch(RawClient& client, const std::string& request) {
        client.sendAll(request);
        return parseResponse(readHttpResponse(client));
    }
};

TEST_F(StaticFiles, WholeFileHasTheHeadersInOrder) {
    RawClient client(server.port());
    HttpResponse response = fetch(client, get("/data.bin"));
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    // An ASSERT, because the lines below index up to headers[10] and would read past the end of a
    // shorter list.
    ASSERT_EQ(response.headers.size(), 11u) << testing::PrintToString(response.headers);
    EXPECT_EQ(response.headers[0], "Server: 1.4.4");
    EXPECT_EQ(response.headers[1].rfind("Date: ", 0), 0u);
    EXPECT_EQ(response.headers[2], "Access-Control-Allow-Origin: *");
    EXPECT_EQ(response.headers[3], "Content-Length: 1000");
    // The extension .bin has no type of its own here, so the file gets the fallback text/html.
    EXPECT_EQ(response.headers[4], "Content-Type: text/html");
    EXPECT_EQ(response.headers[5], "Connection: keep-alive");
    EXPECT_EQ(response.headers[6], "Accept-Ranges: bytes");
    EXPECT_EQ(response.headers[7], std::string("Last-Modified: ") + FixedMtimeText);
    EXPECT_EQ(response.headers[8], "Cache-Control: no-store");
    EXPECT_EQ(response.headers[9], "Pragma: no-cache");
    EXPECT_EQ(response.headers[10].rfind("Expires: ", 0), 0u);
    // An HTTP date such as "Sun, 09 Sep 2001 01:46:40 GMT" has 29 characters. The value depends on
    // the clock, so only its length is checked.
    EXPECT_EQ(response.headers[10].size(), std::string("Expires: ").size() + 29);
    EXPECT_EQ(response.body, tree.data);
}

// "0-0,2-2,4-4,..." with `count` one-byte ranges, and the slices they select.
std::string pieces(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return text;
}

// Has to stay in step with pieces: for a count of 3 both name bytes 0, 2 and 4. The gaps between
// them keep neighbouring ranges from touching.
std::vector<std::pair<size_t, size_t>> slices(size_t count) {
    std::vector<std::pair<size_t, size_t>> result;
    for (size_t i = 0; i < count; ++i)
        result.emplace_back(2 * i, 2 * i);
    return result;
}

// All cases share one connection, so an answer with a wrong length would also upset the next one.
// A suffix longer than the file is cut to the whole file but stays a 206, and a start behind the
// end is moved to the last byte: "5000-" gives 999-999. "0-999,-1" asks for 1001 of 1000 bytes and
// so gets the plain 200.
TEST_F(StaticFiles, RangeRequestsReturnTheSelectedBytesOnOneConnection) {
    struct Case {
        std::string rangeLine; // empty: no Range header at all
        std::string status;
        std::string contentRange;                      // "<absent>" for 200
        std::vector<std::pair<size_t, size_t>> slices; // [first, last] byte of the file
    };
    const std::vector<Case> cases = {
        {"", "HTTP/1.1 200 OK", "<absent>", {{0, 999}}},
        {"Range: \r\n", "HTTP/1.1 200 OK", "<absent>", {{0, 999}}},
        {"Range: bytes=0-99\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-99/1000", {{0, 99}}},
        {"Range: bytes=-100\r\n",
         "HTTP/1.1 206 Partial Content",
         "bytes 900-999/1000",
         {{900, 999}}},
        {"Range: bytes=-5000\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", {{0, 999}}},
        {"Range: bytes=990-\r\n",
         "HTTP/1.1 206 Partial Content",
         "bytes 990-999/1000",
         {{990, 999}}},
        {"Range: bytes=5000-\r\n",
         "HTTP/1.1 206 Partial Content",
         "bytes 999-999/1000",
         {{999, 999}}},
        {"Range: bytes=0-1,5-6\r\n",
         "HTTP/1.1 206 Partial Content",
         "bytes 0-1,5-6/1000",
         {{0, 1}, {5, 6}}},
        {"range: bytes=500-509, 0-3,500-501\r\n",
         "HTTP/1.1 206 Partial Content",
         "bytes 500-509,0-3,500-501/1000",
         {{500, 509}, {0, 3}, {500, 501}}},
        // Ranges that together ask for no more than the file are served as asked...
        {"Range: bytes=0-499,500-999\r\n",
         "HTTP/1.1 206 Partial Content",
         "bytes 0-499,500-999/1000",
         {{0, 499}, {500, 999}}},
        {"Range: bytes=" + pieces(16) + "\r\n", "HTTP/1.1 206 Partial Content",
         "bytes " + pieces(16) + "/1000", slices(16)},
        // ...more than sixteen of them, or more bytes than the file has, get it whole, once.
        {"Range: bytes=" + pieces(17) + "\r\n", "HTTP/1.1 200 OK", "<absent>", {{0, 999}}},
        {"Range: bytes=0-,0-\r\n", "HTTP/1.1 200 OK", "<absent>", {{0, 999}}},
        {"Range: bytes=0-999,-1\r\n", "HTTP/1.1 200 OK", "<absent>", {{0, 999}}},
    };
    RawClient client(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rangeLine);
        HttpResponse response = fetch(client, get("/data.bin", c.rangeLine));
        // Several ranges are sent as bare bytes one after another in the order asked, without
        // multipart separators. For "500-509, 0-3,500-501" that is 10 + 4 + 2 = 16 bytes, with the
        // repeated bytes sent twice. Both ends are inclusive, hence the + 1 in the length.
        std::string expected;
        for (const auto& [first, last] : c.slices)
            expected += tree.data.substr(first, last - first + 1);
        EXPECT_EQ(response.statusLine, c.status);
        EXPECT_EQ(response.header("Content-Range"), c.contentRange);
        EXPECT_EQ(response.header("Content-Length"), std::to_string(expected.size()));
        EXPECT_EQ(response.body, expected);
        // The length headers come right after the common ones, before the file's own.
        if (c.contentRange == "<absent>") {
            // Positions 0 to 2 hold Server, Date and Access-Control-Allow-Origin. Using at() turns
            // a response that is too short into an exception instead of an invalid read.
            EXPECT_EQ(response.headers.at(3).rfind("Content-Length: ", 0), 0u);
        } else {
            EXPECT_EQ(response.headers.at(3).rfind("Content-Range: ", 0), 0u);
            EXPECT_EQ(response.headers.at(4).rfind("Content-Length: ", 0), 0u);
        }
    }
}

TEST_F(StaticFiles, MalformedOrUnsatisfiableRangesAreRefusedWithTheirWarning) {
    struct Case {
        std::string header;
        // "bytes=" is the one case that is refused without any warning in the log.
        std::string warning; // empty: none expected
    };
    const std::vector<Case> cases = {
        {"items=0-10", "Bad range request prefix: 'items=0-10'"},
        {"bytes=", ""},
        {"bytes=5", "Bad range: '5'"},
        {"bytes=a-9", "Bad range: 'a-9'"},
        {"bytes=0-1,", "Bad range: ''"},
        {"bytes=500-100", "Unsatisfiable range header: 'bytes=500-100'"},
        {"bytes=5000-10", "Unsatisfiable range header: 'bytes=5000-10'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // The number of warnings is checked below, so lines left from the previous case must go
        // first.
        server.logger().clear();
        // A refusal closes the connection, so each case needs a client of its own, and readAll can
        // simply read up to the end.
        RawClient client(server.port());
        client.sendAll(get("/data.bin", "Range: " + c.header + "\r\n"));
        HttpResponse response = parseResponse(client.readAll());
        EXPECT_EQ(response.statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(response.header("Connection"), "close");
        EXPECT_NE(response.body.find("Bad range header"), std::string::npos);
        // The error page must not carry the start of the file: the range has to be judged before
        // any content is sent.
        EXPECT_EQ(response.body.find(tree.data.substr(0, 20)), std::string::npos);
        size_t warnings = 0;
        for (const auto& line : server.logger().lines())
            warnings += line.level == Logger::Level::Warning;
        if (c.warning.empty()) {
            EXPECT_EQ(warnings, 0u);
        } else {
            EXPECT_TRUE(
                server.logger().contains(Logger::Level::Warning, peerPrefix(client) + c.warning));
            // Exactly one warning, so a range reported at two levels of the parser would fail
            // here.
            EXPECT_EQ(warnings, 1u);
        }
    }
}

// With no bytes to select, well-formed ranges are ignored. Even 500-100, which is refused for the
// 1000-byte file, gets a 200 here. The requests share one connection, so each of these answers
// must also leave it open.
TEST_F(StaticFiles, EmptyFileIgnoresRangesAndKeepsTheConnection) {
    RawClient client(server.port());
    for (const char* range :
         {"", "Range: bytes=0-99\r\n", "Range: bytes=500-100\r\n", "Range: bytes=-1\r\n"}) {
        SCOPED_TRACE(range);
        HttpResponse response = fetch(client, get("/empty.txt", range));
        EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(response.header("Content-Length"), "0");
        EXPECT_FALSE(response.has("Content-Range"));
        EXPECT_EQ(response.body, "");
    }
    // A malformed header is still malformed, whatever the file.
    HttpResponse refused = fetch(client, get("/empty.txt", "Range: bytes=x\r\n"));
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 400 Bad Request");
}

// The same header lines in the same order; only the clock may differ between two answers.
void expectSameHeadersButTheClock(const HttpResponse& actual, const HttpResponse& expected) {
    // A failed ASSERT leaves only this helper, not the calling test. It is needed here because the
    // loop indexes both lists with the same i.
    ASSERT_EQ(actual.headers.size(), expected.headers.size())
        << testing::PrintToString(actual.headers);
    for (size_t i = 0; i < expected.headers.size(); ++i) {
        const std::string name = expected.headers[i].substr(0, expected.headers[i].find(':'));
        if (name == "Date" || name == "Expires") {
            EXPECT_EQ(actual.headers[i].substr(0, name.size()), name);
        } else {
            EXPECT_EQ(actual.headers[i], expected.headers[i]);
        }
    }
}

TEST_F(StaticFiles, HeadGetsExactlyTheHeadersOfGetAndNoBody) {
    for (const char* range : {"", "Range: bytes=0-1,5-6\r\n"}) {
        SCOPED_TRACE(range);
        RawClient client(server.port());
        HttpResponse got = fetch(client, get("/data.bin", range));
        client.sendAll(get("/data.bin", range, "HEAD"));
        // Reads only up to the blank line: Content-Length repeats the value of the GET, 1000 or 4,
        // and waiting for that many bytes would not end well. A body sent by mistake would turn up
        // in front of the next status line.
        HttpResponse head = parseResponse(client.readUntil("\r\n\r\n"));
        EXPECT_EQ(head.statusLine, got.statusLine);
        expectSameHeadersButTheClock(head, got);
        // No body follows: the next answer on the connection starts right away.
        HttpResponse next = fetch(client, get("/index.html"));
        EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(next.body, "<p>home</p>\n");
    }
}

TEST_F(StaticFiles, OtherVerbsAreAnsweredLikeGet) {
    // The verb does not matter to a static file. The POST brings the three bytes its
    // Content-Length announces, so that request is complete as well.
    const std::vector<std::string> requests = {
        get("/data.bin", "Range: bytes=10-19\r\n", "PUT"),
        get("/data.bin", "Range: bytes=10-19\r\n", "DELETE"),
        get("/data.bin", "Range: bytes=10-19\r\n", "OPTIONS"),
        get("/data.bin", "Range: bytes=10-19\r\nContent-Length: 3\r\n", "POST") + "abc",
    };
    RawClient client(server.port());
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        HttpResponse response = fetch(client, request);
        EXPECT_EQ(response.statusLine, "HTTP/1.1 206 Partial Content");
        EXPECT_EQ(response.body, tree.data.substr(10, 10));
    }
}

// The date must be equal, not merely recent enough: one second later and one second earlier both
// give the whole file. The order of the two header lines makes no difference. When the date does
// not match, even the range 500-100, otherwise a 400, is passed over.
TEST_F(StaticFiles, IfRangeHonoursTheRangeOnlyForTheVersionTheClientHolds) {
    RawClient client(server.port());
    const HttpResponse plain = fetch(client, get("/data.bin"));
    ASSERT_EQ(plain.header("Last-Modified"), FixedMtimeText);
    const struct {
        std::string headers;
        bool partial; // else the whole file, exactly as a plain GET gets it
    } cases[] = {
        {"Range: bytes=2-5\r\nIf-Range: " + std::string(FixedMtimeText) + "\r\n", true},
        {"If-Range: " + std::string(FixedMtimeText) + "\r\nRange: bytes=2-5\r\n", true},
        {"Range: bytes=2-5\r\nIf-Range: Sun, 09 Sep 2001 01:46:41 GMT\r\n", false},
        {"Range: bytes=2-5\r\nIf-Range: Sun, 09 Sep 2001 01:46:39 GMT\r\n", false},
        // No entity tag is sent by default, so none can match.
        {"Range: bytes=2-5\r\nIf-Range: \"3f-a-b\"\r\n", false},
        {"Range: bytes=2-5\r\nIf-Range: yesterday\r\n", false},
        {"Range: bytes=2-5\r\nIf-Range: \r\n", false},
        // A Range that no longer applies is not judged either.
        {"Range: bytes=500-100\r\nIf-Range: Sun, 09 Sep 2001 01:46:41 GMT\r\n", false},
        // Without a Range, If-Range changes nothing.
        {"If-Range: Sun, 09 Sep 2001 01:46:41 GMT\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        server.logger().clear();
        const HttpResponse response = fetch(client, get("/data.bin", c.headers));
        // Searches for "Range: bytes" and not just "Range: ", because the latter also occurs
        // inside "If-Range: ". The row with If-Range alone therefore expects no log line, although
        // it gets the whole file too.
        const bool mismatch = c.headers.find("Range: bytes") != std::string::npos && !c.partial;
        EXPECT_EQ(server.logger().contains(Logger::Level::Debug,
                                           peerPrefix(client) +
                                               "If-Range does not match: serving the whole file"),
                  mismatch);
        if (c.partial) {
            EXPECT_EQ(response.statusLine, "HTTP/1.1 206 Partial Content");
            EXPECT_EQ(response.header("Content-Range"), "bytes 2-5/1000");
            EXPECT_EQ(response.body, tree.data.substr(2, 4));
            continue;
        }
        EXPECT_EQ(response.statusLine, plain.statusLine);
        expectSameHeadersButTheClock(response, plain);
        EXPECT_EQ(response.body, tree.data);
    }

    // The file is replaced after the client fetched its start: the date it holds is that of
    // the old version, so the rest of the new one would corrupt its copy.
    const std::string replaced = patternBytes(1000, 9);
    // The new content has the same 1000 bytes in length, so only the modification time tells the
    // two versions apart.
    writeFile(tree.root / "data.bin", replaced);
    // Set explicitly, because writing the file gives it the current time. One hour after
    // FixedMtime is the 02:46:40 expected below.
    setMtime(tree.root / "data.bin", FixedMtime + 3600);
    const HttpResponse changed =
        fetch(client, get("/data.bin",
                          "Range: bytes=2-5\r\nIf-Range: " + std::string(FixedMtimeText) + "\r\n"));
    EXPECT_EQ(changed.statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(changed.has("Content-Range"));
    EXPECT_EQ(changed.header("Last-Modified"), "Sun, 09 Sep 2001 02:46:40 GMT");
    EXPECT_EQ(changed.body, replaced);
}

// The type follows the extension with its case, so .JPG falls back to text/html, and the query
// string is cut off before the extension is looked at. A path ending in a slash serves the
// index.html of that directory. Only the two audio types here go out without the headers that
// forbid caching.
TEST_F(StaticFiles, ContentTypeAndCachingFollowTheFileName) {
    struct Case {
        std::string uri;
        std::string type;
        fs::path file;
        bool cacheable;
    };
    const std::vector<Case> cases = {
        {"/", "text/html", tree.root / "index.html", false},
        {"/doc.pdf?x=1", "application/pdf", tree.root / "doc.pdf", false},
        {"/photo.JPG", "text/html", tree.root / "photo.JPG", false},
        {"/style.css", "text/css", tree.root / "style.css", false},
        {"/song.mp3", "audio/mpeg", tree.root / "song.mp3", true},
        {"/sound.wav?t=1", "audio/x-wav", tree.root / "sound.wav", true},
        {"/sub/", "text/html", tree.root / "sub" / "index.html", false},
        {"/sub/page.txt", "text/plain", tree.root / "sub" / "page.txt", false},
        {"/..hidden.txt", "text/plain", tree.root / "..hidden.txt", false},
    };
    RawClient client(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // The expected body is read back from disk, so the table does not have to repeat what
        // StaticTree wrote.
        std::ifstream in(c.file, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        HttpResponse response = fetch(client, get(c.uri));
        EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(response.header("Content-Type"), c.type);
        EXPECT_EQ(response.body, content);
        // The three caching headers belong together: a response has all of them or none.
        EXPECT_EQ(response.has("Cache-Control"), !c.cacheable);
        EXPECT_EQ(response.has("Pragma"), !c.cacheable);
        EXPECT_EQ(response.has("Expires"), !c.cacheable);
    }
}

TEST_F(StaticFiles, PathsThatCouldLeaveTheRootOrNameNoFileAre404) {
    // "/sub" names a directory and gets no index page without its trailing slash. "secret.txt"
    // lacks the leading slash, so plain joining would reach rootsecret.txt beside the root.
    const std::vector<std::string> uris = {
        "/../secret.txt", "/sub/../../secret.txt", "/..",          "/sub/..", "/../secret.txt?x=1",
        "secret.txt",     "/%2e%2e/secret.txt",    "/nothing.txt", "/sub",    "/pipe",
    };
    for (const auto& uri : uris) {
        SCOPED_TRACE(uri);
        const std::string raw = test::exchange(server.port(), get(uri));
        HttpResponse response = parseResponse(raw);
        EXPECT_EQ(response.statusLine, "HTTP/1.1 404 Not Found");
        // Both files outside the root begin with this word, so one search over the raw response
        // covers a leak of either.
        EXPECT_EQ(raw.find("SECRET"), std::string::npos);
        // File responses carry Accept-Ranges, so its absence shows that the answer did not take
        // the path for files.
        EXPECT_EQ(raw.find("Accept-Ranges"), std::string::npos);
        EXPECT_NE(response.body.find("Unable to find resource for: "), std::string::npos);
    }
}

TEST_F(StaticFiles, LinksOutOfTheRootAreFollowedUnlessFilesAreConfined) {
    const std::vector<std::string> leaving = {"/secret-link", "/up/secret.txt"};
    for (const bool confined : {false, true}) {
        SCOPED_TRACE(confined ? "confined" : "default");
        // The server is already running at this point, so the option is changed through
        // runOnServer and not directly from the test.
        server.runOnServer([&] {
            tune(server.server(), [&](ServerOptions& o) { o.http.confineStaticFiles = confined; });
        });
        for (const auto& uri : leaving) {
            SCOPED_TRACE(uri);
            RawClient client(server.port());
            HttpResponse response = fetch(client, get(uri));
            EXPECT_EQ(response.statusLine, confined ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK");
            EXPECT_EQ(response.body.find("SECRET") != std::string::npos, !confined);
        }
        // Confinement must hit only the paths that lead outside: ordinary files, including one in
        // a subdirectory, stay available in both rounds.
        for (const char* uri : {"/data.bin", "/sub/page.txt"}) {
            RawClient client(server.port());
            HttpResponse response = fetch(client, get(uri));
            EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK") << uri;
        }
    }
}

// The file is looked up before its Range header is parsed. The same kind of header on an existing
// file would give a 400 and a warning.
TEST_F(StaticFiles, MissingFileWithMalformedRangeIs404WithoutRangeWarning) {
    RawClient client(server.port());
    client.sendAll(get("/nothing.txt", "Range: items=1\r\n"));
    HttpResponse response = parseResponse(client.readAll());
    EXPECT_EQ(response.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_FALSE(server.logger().containsFragment("Bad range"));
}

TEST(StaticFilesWithoutRoot, NothingIsServedFromTheFilesystem) {
    StaticTree tree;
    // No static path is set on this server, which is the condition under test.
    ServerThread server;
    // Joined to an empty directory, this URI would name the file itself.
    const std::string uri = (tree.base / "secret.txt").string();
    const std::string raw = test::exchange(server.port(), get(uri));
    EXPECT_EQ(parseResponse(raw).statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(raw.find("SECRET"), std::string::npos);
}

// Runs a server whose logger can act at the moment the status line of a static file is
// produced: after the file has been opened and measured, before any of it is read.
class HookLogger : public CapturingLogger {
public:
    // Records the message first, then runs the hook on the thread that logged it. The server
    // cannot go on until the hook returns, so a test can change a file at a fixed point of the
    // transfer without depending on timing.
    void log(Level level, const char* message) override {
        CapturingLogger::log(level, message);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(_hookMutex);
            // The trigger may stand anywhere in the message, so the peer prefix in front of it
            // does not matter. Swapping the hook out under the lock leaves _hook empty, and a
            // second matching line finds nothing to run.
            if (_hook && std::string(message).find(_trigger) != std::string::npos)
                hook.swap(_hook);
        }
        // Called after the lock is released: a hook that logs or sets another hook would otherwise
        // block on the mutex its own thread holds.
        if (hook)
            hook();
    }
    // Called from the test thread while the server may be logging, hence the lock. A hook that has
    // not run yet is replaced.
    void onceOn(const std::string& trigger, std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(_hookMutex);
        _trigger = trigger;
        _hook = std::move(hook);
    }

private:
    std::mutex _hookMutex;
    std::string _trigger;
    std::function<void()> _hook;
};

class HookedServer {
public:
    explicit HookedServer(const fs::path& root)
        : logger(std::make_shared<HookLogger>()), server(logger) {
        server.setStaticPath(root.c_str());
        // Port 0 lets the system choose a free port, which port() reports. Listening starts before
        // the thread does, so a client can connect as soon as the constructor returns, and a
        // failure throws while there is no thread to join.
        if (!server.startListening(INADDR_LOOPBACK, 0))
            throw std::runtime_error("cannot listen");
        thread = std::thread([this] { server.loop(); });
    }
    ~HookedServer() {
        // Must come before the join, which waits for loop() to return. Without the join,
        // destroying a running std::thread would end the whole program.
        server.terminate();
        thread.join();
    }
    int port() const { return server.boundPort(); }

    std::shared_ptr<HookLogger> logger;
    Server server;
    std::thread thread;
};

TEST(StaticFilesTransfer, FileThatShrinksWhileSentEndsTheConnection) {
    StaticTree tree;
    const std::string big = patternBytes(100000, 4);
    const fs::path file = tree.root / "shrinking.bin";
    writeFile(file, big);
    HookedServer hooked(tree.root);
    // Set before the request is sent. When this line is logged the length of 100000 is already
    // fixed, so cutting the file to 20000 leaves the server 80000 bytes short of what it
    // announced.
    hooked.logger->onceOn("Response: HTTP/1.1 200 OK",
                          [&] { ASSERT_EQ(truncate(file.c_str(), 20000), 0); });

    RawClient client(hooked.port());
    client.sendAll(get("/shrinking.bin"));
    const std::string raw = client.readAll();
    // The status and length are already sent and cannot be taken back, so closing the connection
    // is how the client learns that the body is incomplete.
    EXPECT_TRUE(client.waitForClose());
    HttpResponse response = parseResponse(raw);
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.header("Content-Length"), "100000");
    // Exactly the bytes that were still there, then the end of the connection.
    EXPECT_EQ(response.body, big.substr(0, 20000));
    EXPECT_TRUE(eventuallyLogged(*hooked.logger, Logger::Level::Error,
                                 peerPrefix(client) + "Error reading file: Unexpected EOF"));
}

TEST(StaticFilesTransfer, ClientThatDisconnectsMidFileLeavesTheServerServing) {
    StaticTree tree;
    // The client takes only the first 100000 bytes of these 8 MiB, so it goes away long before it
    // has read the whole file.
    const std::string big = patternBytes(8 * 1024 * 1024, 5);
    writeFile(tree.root / "big.bin", big);
    HookedServer hooked(tree.root);

    std::string prefix;
    {
        RawClient client(hooked.port());
        // Taken now because the log is searched only after the reset, when the socket can no
        // longer be asked for its address.
        prefix = peerPrefix(client);
        client.sendAll(get("/big.bin"));
        const std::string head = client.readUntil("\r\n\r\n");
        EXPECT_EQ(parseResponse(head).header("Content-Length"), std::to_string(big.size()));
        EXPECT_EQ(client.readExactly(100000), big.substr(0, 100000));
        client.reset();
    }
    // The server notices, drops that connection and goes on answering others.
    EXPECT_TRUE(eventuallyLogged(*hooked.logger, Logger::Level::Debug, prefix + "Closing socket"));
    RawClient next(hooked.port());
    next.sendAll(get("/data.bin", "Range: bytes=-10\r\n"));
    HttpResponse response = parseResponse(readHttpResponse(next));
    EXPECT_EQ(response.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(response.body, tree.data.substr(990));
    // A client that leaves is not a fault of the file and must not be reported as one.
    EXPECT_FALSE(hooked.logger->containsFragment("Error reading file"));
}

TEST(StaticFilesTransfer, FilesBeyondFourGigabytesUseSixtyFourBitOffsets) {
    StaticTree tree;
    const int64_t size = 5LL * 1024 * 1024 * 1024;
    // This is 2147483548, so the 100 marked bytes end at 2147483647, the largest signed 32-bit
    // number. The range request for them below uses exactly these two values.
    const int64_t below31 = (1LL << 31) - 100; // the last 100 bytes a start can name
    // This is 4294967246: 50 of the marked bytes lie before the 4 GiB boundary and 50 behind it,
    // so an offset that wrapped at 32 bits would return other data.
    const int64_t across32 = (1LL << 32) - 50; // a range across 4 GiB
    const std::string mark31 = patternBytes(100, 6), mark32 = patternBytes(100, 7),
                      tail = patternBytes(100, 8);
    const fs::path file = tree.root / "sparse.bin";
    {
        // A sparse file: only the marked blocks take space on disk.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_NE(fd, -1);
        // Gives the file its full length of 5368709120 bytes before anything is written. The gaps
        // between the marked blocks read as zeros.
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, mark31.data(), 100, below31), 100);
        ASSERT_EQ(pwrite(fd, mark32.data(), 100, across32), 100);
        ASSERT_EQ(pwrite(fd, tail.data(), 100, size - 100), 100);
        ::close(fd);
    }
    ServerThread server([&](Server& s) { s.setStaticPath(tree.root.c_str()); });
    RawClient client(server.port());

    // HEAD checks the 64-bit length without moving 5 GiB over the connection.
    client.sendAll(get("/sparse.bin", "", "HEAD"));
    HttpResponse head = parseResponse(client.readUntil("\r\n\r\n"));
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.header("Content-Length"), "5368709120");

    client.sendAll(get("/sparse.bin", "Range: bytes=-100\r\n"));
    HttpResponse last = parseResponse(readHttpResponse(client));
    EXPECT_EQ(last.header("Content-Range"), "bytes 5368709020-5368709119/5368709120");
    EXPECT_EQ(last.body, tail);

    client.sendAll(get("/sparse.bin", "Range: bytes=2147483548-2147483647\r\n"));
    HttpResponse middle = parseResponse(readHttpResponse(client));
    EXPECT_EQ(middle.header("Content-Range"), "bytes 2147483548-2147483647/5368709120");
    EXPECT_EQ(middle.body, mark31);

    // Starts are read as 32-bit numbers, so beyond 4 GiB is reached only from the end. The
    // client takes the first bytes of that gigabyte and goes; its own connection is enough.
    {
        RawClient reader(server.port());
        // 5368709120 - 1073741874 = 4294967246, so this suffix starts exactly at across32. Only
        // the headers and the first 100 bytes are read, since a full response would be more than a
        // gigabyte.
        reader.sendAll(get("/sparse.bin", "Range: bytes=-1073741874\r\n"));
        HttpResponse fromEnd = parseResponse(reader.readUntil("\r\n\r\n"));
        EXPECT_EQ(fromEnd.header("Content-Range"),
                  "bytes " + std::to_string(across32) + "-5368709119/5368709120");
        EXPECT_EQ(fromEnd.header("Content-Length"), "1073741874");
        EXPECT_EQ(reader.readExactly(100), mark32);
        reader.reset();
    }

    // This start lies inside the file but is refused for its size as a number. It comes last
    // because the refusal ends the shared connection, which is also what lets readAll finish.
    client.sendAll(get("/sparse.bin", "Range: bytes=4294967246-4294967345\r\n"));
    HttpResponse tooFar = parseResponse(client.readAll());
    EXPECT_EQ(tooFar.statusLine, "HTTP/1.1 400 Bad Request");
}

} // namespace
} // namespace kestrune
