// Page handler dispatch, the WebSocket end-point registry and the live statistics document,
// seen through real requests on a loopback server.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseWriter.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "support/CapturingLogger.h"
#include "support/Loopback.h"
#include "support/ServerTestAccess.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Level = Logger::Level;

// A plain 200 text answer that keeps the connection open.
class TextAnswer : public Response {
public:
    explicit TextAnswer(std::string body) : _body(std::move(body)) {}

    void handle(std::shared_ptr<ResponseWriter> writer) override {
        writer->begin(ResponseCode::Ok, TransferEncoding::Raw);
        writer->header("Content-Type", "text/plain");
        // With the connection left open, the length is what tells the client where this body ends
        // and the next answer may begin.
        writer->header("Content-Length", std::to_string(_body.size()));
        writer->payload(_body.data(), _body.size(), true);
        writer->finish(true);
    }
    void cancel() override {}

private:
    std::string _body;
};

// Records that it was asked; answers with its name, or declines.
class NamedHandler : public PageHandler {
public:
    NamedHandler(std::string name, bool answers, std::vector<std::string>& asked)
        : _name(std::move(name)), _answers(answers), _asked(asked) {}

    std::shared_ptr<Response> handle(const Request&) override {
        // Recorded before the choice below, so handlers that decline show up in the order too.
        _asked.push_back(_name);
        // Response::unhandled() passes the request on to the next handler; any real response ends
        // the search.
        return _answers ? std::make_shared<TextAnswer>(_name) : Response::unhandled();
    }

private:
    std::string _name;
    bool _answers;
    // Belongs to the test and has to outlive the handler. It has no lock, so the test reads it
    // after stopping the server.
    std::vector<std::string>& _asked;
};

// Serves as an identity: the tests compare handler pointers, or need an end point to be
// registered.
class NullWebSocketHandler : public WebSocket::Handler {
public:
    void onConnect(WebSocket*) override {}
    void onDisconnect(WebSocket*) override {}
};

// Splits at the first blank line. Without the check for a missing one, npos + 4 would wrap round
// to 3 and return most of the headers as the body.
std::string bodyOf(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The Content-Length header agrees with the body that followed it.
void expectConsistentLength(const std::string& response) {
    // The leading line break ties the match to the start of a header line, so a longer name that
    // ends in the same words doesn't count.
    const std::string name = "\r\nContent-Length: ";
    const auto at = response.find(name);
    // A failed ASSERT leaves just this helper: stoul is not run on a missing header, and the
    // calling test carries on.
    ASSERT_NE(at, std::string::npos) << response;
    EXPECT_EQ(std::stoul(response.substr(at + name.size())), bodyOf(response).size()) << response;
}

// Walks a text piece by piece; every step is false (and the walk stuck) on a mismatch.
class Cursor {
public:
    explicit Cursor(const std::string& text) : _text(text) {}

    bool atEnd() const { return _at == _text.size(); }
    std::string rest() const { return _text.substr(_at); }

    // A remainder shorter than the expected text compares as unequal, so a document that ends
    // early gives false and nothing is read past its end.
    bool literal(const std::string& expected) {
        if (_text.compare(_at, expected.size(), expected) != 0)
            return false;
        _at += expected.size();
        return true;
    }
    // Takes as many digits as follow and leaves the value alone if there are none. A sign is not a
    // digit, so a negative number is a mismatch.
    bool number(unsigned long long& value) {
        const size_t start = _at;
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // may have.
        while (_at < _text.size() && isdigit(static_cast<unsigned char>(_text[_at])))
            ++_at;
        if (_at == start)
            return false;
        value = std::stoull(_text.substr(start, _at - start));
        return true;
    }
    // A JSON string, quotes and escapes kept as written.
    bool jsonString(std::string& written) {
        if (_at >= _text.size() || _text[_at] != '"')
            return false;
        size_t end = _at + 1;
        // A backslash is skipped together with the character after it, so an escaped quote doesn't
        // end the string. In "a\"b" the walk goes from a to the backslash, jumps over the inner
        // quote to b and stops at the last quote.
        while (end < _text.size() && _text[end] != '"')
            end += _text[end] == '\\' ? 2 : 1;
        // Reached when the closing quote is missing, or when the text stops right after a
        // backslash and the step of 2 went past the end. The position stays where it was.
        if (end >= _text.size())
            return false;
        written = _text.substr(_at, end + 1 - _at);
        _at = end + 1;
        return true;
    }

private:
    // A reference, so the text has to outlive the cursor.
    const std::string& _text;
    // Moves just past characters that matched, so it stays at or below the text's size; compare
    // and substr would throw beyond that.
    size_t _at = 0;
};

TEST(PageDispatch, HandlersAreAskedInRegistrationOrderAndTheFirstAnswerWins) {
    struct Planned {
        std::string name;
        bool answers;
    };
    struct Case {
        const char* title;
        std::vector<Planned> handlers;
        // Adds the first handler's object again at the end of the list. It is then asked twice in
        // one request, which shows that registrations are not merged.
        bool sameObjectTwice;
        std::string answer; // empty: nobody answers
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"no handlers", {}, false, "", {}},
        {"decline then two answers",
         {{"a", false}, {"b", true}, {"c", true}},
         false,
         "b",
         {"a", "b"}},
        {"first answers", {{"a", true}, {"b", true}}, false, "a", {"a"}},
        {"one decliner registered twice", {{"a", false}}, true, "", {"a", "a"}},
    };
    for (const auto& c : cases) {
        // Declared before the server, so it is destroyed after it; the handlers write into it by
        // reference.
        std::vector<std::string> asked;
        ServerThread running([&](Server& server) {
            std::vector<std::shared_ptr<PageHandler>> handlers;
            for (const auto& plan : c.handlers)
                handlers.push_back(std::make_shared<NamedHandler>(plan.name, plan.answers, asked));
            // front() needs a handler in the list; the case that sets this flag has one.
            if (c.sameObjectTwice)
                handlers.push_back(handlers.front());
            for (const auto& handler : handlers)
                server.addPageHandler(handler);
        });
        RawClient client(running.port());
        // Twice on one connection: the order holds for every request, not just the first.
        for (int request = 0; request < (c.answer.empty() ? 1 : 2); ++request) {
            client.sendAll("GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
            const std::string response = readHttpResponse(client);
            expectConsistentLength(response);
            if (c.answer.empty()) {
                // rfind from position 0 can match at the very start and nowhere else, which makes
                // it a prefix test.
                EXPECT_EQ(response.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << c.title;
                EXPECT_NE(bodyOf(response).find("Unable to find resource for: /page"),
                          std::string::npos)
                    << c.title;
            } else {
                EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.title << response;
                EXPECT_EQ(bodyOf(response), c.answer) << c.title;
            }
        }
        // Stopped before the list is read, since serving a request writes to it.
        running.stop();
        std::vector<std::string> expected = c.asked;
        // Two answered requests ask the same handlers twice, so {a, b} becomes {a, b, a, b}. The
        // source is c.asked and not the vector being extended, because a vector may not insert a
        // range of its own elements.
        if (!c.answer.empty())
            expected.insert(expected.end(), c.asked.begin(), c.asked.end());
        EXPECT_EQ(asked, expected) << c.title;
    }
}

TEST(EndPoints, LookupIgnoresTheQueryAndOtherwiseMatchesExactly) {
    // Three separate objects, so a pointer comparison tells which registration a lookup found.
    auto live = std::make_shared<NullWebSocketHandler>();
    auto firstRoot = std::make_shared<NullWebSocketHandler>();
    auto secondRoot = std::make_shared<NullWebSocketHandler>();
    // No connection is made here; the lookups are called directly through ServerTestAccess.
    Server server(std::make_shared<CapturingLogger>());
    server.addWebSocketHandler("/live", live, true);
    server.addWebSocketHandler("/", firstRoot, true);
    // A second registration replaces the first, flag included.
    server.addWebSocketHandler("/", secondRoot, false);
    struct Case {
        const char* path;
        std::shared_ptr<WebSocket::Handler> handler;
        bool crossOrigin;
    };
    // The part from the question mark on is dropped, even when nothing follows it. Another case, a
    // trailing slash or a missing letter makes a different path, and the empty path is not the
    // root. A path without an end point gives a null handler and no cross-origin permission.
    const Case cases[] = {
        {"/live", live, true},        {"/live?room=1", live, true}, {"/live?", live, true},
        {"/live/", nullptr, false},   {"/LIVE", nullptr, false},    {"/liv", nullptr, false},
        {"/", secondRoot, false},     {"/?x=1", secondRoot, false}, {"", nullptr, false},
        {"/unknown", nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerTestAccess::webSocketHandler(server, c.path), c.handler) << c.path;
        EXPECT_EQ(ServerTestAccess::crossOriginAllowed(server, c.path), c.crossOrigin) << c.path;
    }
}

TEST(EndPoints, AnUpgradeToAnUnregisteredPathGetsTheNotFoundPage) {
    ServerThread running([](Server& server) {
        server.addWebSocketHandler("/live", std::make_shared<NullWebSocketHandler>(), true);
    });
    for (const std::string path : {"/nope", "/live/", "/LIVE"}) {
        RawClient client(running.port());
        // The handshake is complete and asks for version 13, so the path is the one thing left to
        // refuse.
        client.sendAll("GET " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        const std::string response = client.readAll();
        EXPECT_EQ(response.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path << response;
        expectConsistentLength(response);
        EXPECT_NE(bodyOf(response).find("Unable to find resource for: " + path), std::string::npos)
            << path;
        // The warning has to carry the client's address and the path as it was requested, so the
        // log tells which client asked for what.
        EXPECT_TRUE(running.logger().contains(
            Level::Warning,
            peerName(client.fd()) + " : Couldn't find WebSocket end point for '" + path + "'"));
    }
}

TEST(StatsDocument, WithoutConnectionsItOnlyClears) {
    Server server(std::make_shared<CapturingLogger>());
    // The document is a script that clears the list and then makes one call for each connection,
    // so with none the clearing call stands alone.
    EXPECT_EQ(ServerTestAccess::statsDocument(server), "clear();\n");
}

// Brings three connections into different states (silent, answered, asking for the statistics) and
// then parses the whole document strictly, so that an extra, missing or reordered field fails the
// test.
TEST(StatsDocument, ListsEveryConnectionWithItsTenFieldsInOrder) {
    // Answers everything but the statistics script, which must fall through to the server.
    class AnswerAllButStats : public PageHandler {
    public:
        std::shared_ptr<Response> handle(const Request& request) override {
            if (request.getRequestUri() == "/_livestats.js")
                return Response::unhandled();
            return std::make_shared<TextAnswer>("hello");
        }
    };
    ServerThread running(
        [](Server& server) { server.addPageHandler(std::make_shared<AnswerAllButStats>()); });
    // This time and the one taken after the answer enclose the start of all three connections.
    const time_t before = ::time(nullptr);

    RawClient idle(running.port());
    const std::string idlePeer = peerName(idle.fd());
    // This client sends nothing, so there is no answer to wait for. The log line shows that the
    // server has accepted it; without the wait it might not be in the document yet.
    ASSERT_TRUE(eventually([&] {
        return running.logger().containsFragment(idlePeer + " : Accepted on descriptor ");
    }));

    RawClient quoted(running.port());
    // The path sent is /a"b\c, with two characters that a JSON string has to escape.
    const std::string quotedRequest = "GET /a\"b\\c HTTP/1.1\r\nHost: x\r\n\r\n";
    quoted.sendAll(quotedRequest);
    // Reading the whole answer first means that this row's byte counts cover one finished exchange
    // by the time the document is requested.
    const std::string quotedResponse = readHttpResponse(quoted);
    ASSERT_EQ(bodyOf(quotedResponse), "hello");

    RawClient asker(running.port());
    const std::string askerRequest = "GET /_livestats.js HTTP/1.1\r\nHost: x\r\n\r\n";
    asker.sendAll(askerRequest);
    const std::string response = readHttpResponse(asker);
    const time_t after = ::time(nullptr);
    ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nContent-Type: text/javascript\r\n"), std::string::npos);
    expectConsistentLength(response);

    const std::string document = bodyOf(response);
    struct Row {
        unsigned long long since, fd, id;
        std::string uri, addr, user;
        unsigned long long input, read, output, written;
    };
    // Keyed by client address, because the test can't know in which order the document lists the
    // connections. The ids are kept apart in document order for the sorting check.
    std::map<std::string, Row> rows;
    std::vector<unsigned long long> ids;
    Cursor cursor(document);
    ASSERT_TRUE(cursor.literal("clear();\n")) << document;
    while (!cursor.atEnd()) {
        Row row{};
        // The chain stops at the first part that doesn't match and leaves the cursor there, so the
        // failure message starts at the unexpected text.
        const bool whole =
            cursor.literal("connection({\"since\":new Date(") && cursor.number(row.since) &&
            cursor.literal(").toLocaleString(),\"fd\":") && cursor.number(row.fd) &&
            cursor.literal(",\"id\":") && cursor.number(row.id) && cursor.literal(",\"uri\":") &&
            cursor.jsonString(row.uri) && cursor.literal(",\"addr\":") &&
            cursor.jsonString(row.addr) && cursor.literal(",\"user\":") &&
            cursor.jsonString(row.user) && cursor.literal(",\"input\":") &&
            cursor.number(row.input) && cursor.literal(",\"read\":") && cursor.number(row.read) &&
            cursor.literal(",\"output\":") && cursor.number(row.output) &&
            cursor.literal(",\"written\":") && cursor.number(row.written) &&
            cursor.literal("});\n");
        ASSERT_TRUE(whole) << "unexpected text: " << cursor.rest();
        ids.push_back(row.id);
        // The key loses the quotes of the JSON string, so that it equals the plain text from
        // peerName().
        rows[row.addr.substr(1, row.addr.size() - 2)] = row;
    }
    // Fatal, because the at() calls below would throw on a missing row. Two rows with one address
    // would also show up here, as they would share a key.
    ASSERT_EQ(rows.size(), 3u) << document;
    // Connections are listed in the order of their addresses in memory.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // In a sorted list equal ids would be neighbours, so finding no equal pair means that the ids
    // are all distinct.
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());

    const std::string askerPeer = peerName(asker.fd());
    const std::string quotedPeer = peerName(quoted.fd());
    for (const auto& [peer, row] : rows) {
        // The document gives milliseconds, as JavaScript's Date expects, but the clock counts
        // whole seconds, so the last three digits are zero and the bounds below are scaled by
        // 1000.
        EXPECT_EQ(row.since % 1000, 0u) << peer;
        EXPECT_GE(row.since, static_cast<unsigned long long>(before) * 1000) << peer;
        EXPECT_LE(row.since, static_cast<unsigned long long>(after) * 1000) << peer;
        // Descriptors 0 to 2 are the standard streams, which stay open in a normal test run.
        EXPECT_GT(row.fd, 2u) << peer;
        EXPECT_EQ(row.output, 0u) << peer;
    }
    const Row& idleRow = rows.at(idlePeer);
    // The cursor keeps the quotes, so an empty string reads as two quote characters.
    EXPECT_EQ(idleRow.uri, "\"\"");
    // Shown for the connection that has sent no request yet; the two that have sent one show an
    // empty user instead.
    EXPECT_EQ(idleRow.user, "\"(not authed)\"");
    EXPECT_EQ(idleRow.input, 0u);
    EXPECT_EQ(idleRow.read, 0u);
    EXPECT_EQ(idleRow.written, 0u);

    const Row& quotedRow = rows.at(quotedPeer);
    // The raw literal is the text as it stands in the document: the quote and the backslash have
    // each gained a backslash.
    EXPECT_EQ(quotedRow.uri, R"("/a\"b\\c")");
    EXPECT_EQ(quotedRow.user, "\"\"");
    EXPECT_EQ(quotedRow.input, 0u);
    EXPECT_EQ(quotedRow.read, quotedRequest.size());
    // Counts the status line and headers as well as the body.
    EXPECT_EQ(quotedRow.written, quotedResponse.size());

    const Row& askerRow = rows.at(askerPeer);
    EXPECT_EQ(askerRow.uri, "\"/_livestats.js\"");
    EXPECT_EQ(askerRow.user, "\"\"");
    // The request has already been counted in full when the document that reports it is written.
    EXPECT_EQ(askerRow.read, askerRequest.size());
    // The document is written before its own answer goes out.
    EXPECT_EQ(askerRow.written, 0u);
}

} // namespace
} // namespace kestrune::test
