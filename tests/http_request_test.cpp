// Request parsing over real loopback connections: refusals, arrival in pieces, pipelining,
// request bodies and their limits, header parsing and the hand-over to page handlers.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "HttpExchange.h"

namespace kestrune::test {
namespace {

using Level = Logger::Level;

// What a handler saw of one request.
struct Seen {
    // Copied out of the request, because the connection uses the same request object again for the
    // next one.
    std::string uri;
    Request::Verb verb;
    std::string body;
    // Holds only those of the names the handler asks about that were present, so a missing key
    // means the request had no such header.
    std::map<std::string, std::string> headers;
};

// A server whose handler records every request and answers it with "seen <uri>" through the
// writer, except WebSocket upgrades, which it leaves to the connection.
class RecordingServer {
public:
    // The lambdas use this object's members from the server thread. That works because `thread` is
    // the last member: it is started after the handlers exist and destroyed before them and the
    // recorded requests.
    explicit RecordingServer(std::function<void(Server&)> configure = {})
        : handler(std::make_shared<FunctionHandler>([this](const Request& request) {
              Seen seen{request.getRequestUri(), request.verb(), {}, {}};
              if (request.content())
                  seen.body.assign(reinterpret_cast<const char*>(request.content()),
                                   request.contentLength());
              // " Host" with its leading blank is asked for separately, to tell a name kept as
              // written from a trimmed one.
              for (const char* name : {"Host", "X-A", " Host", "Content-Length", "Authorization"})
                  if (request.hasHeader(name))
                      seen.headers[name] = request.getHeader(name);
              // Recorded before the answer is returned, so once a client has read its response,
              // seen() includes that request.
              requests.push_back(seen);
              if (request.verb() == Request::Verb::WebSocket)
                  return Response::unhandled();
              return plainText("seen " + request.getRequestUri());
          })),
          thread([this, configure](Server& server) {
              server.addPageHandler(handler);
              server.addWebSocketHandler("/ws", webSocketHandler, true);
              // An empty std::function may not be called. The hook runs last, so a test can change
              // what was set up before it.
              if (configure)
                  configure(server);
          }) {}

    // The copy is made on the server thread, so the vector is not read while a handler adds to it.
    // The local variable is captured by reference, so the task has to be finished before this
    // returns.
    std::vector<Seen> seen() {
        std::vector<Seen> copy;
        thread.runOnServer([&] { copy = requests; });
        return copy;
    }

    std::vector<Seen> requests; // server thread only
    std::shared_ptr<NullWebSocketHandler> webSocketHandler =
        std::make_shared<NullWebSocketHandler>();
    std::shared_ptr<FunctionHandler> handler;
    ServerThread thread;
};

// The exact bytes of the handler's answer, header order included, without a Date line; callers
// strip that line from what they received. For "/h" the body is "seen /h" and the length 7.
std::string seenResponse(const std::string& uri) {
    const std::string body = "seen " + uri;
    return commonHead(200, "OK") + "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

struct Refusal {
    const char* name;
    std::string request;
    int code;
    // The phrase of the status line. What went wrong is told by the page text in the next field.
    const char* reason;
    // The text after HTML escaping: "/nowhere<x>" has to appear as "/nowhere&lt;x&gt;" in the
    // page, while the log line shows it unescaped.
    std::string escapedBody;
    Level logLevel;
    std::string logLine; // empty: none expected
};

// Covers heads refused by the parser, followed by upgrades whose heads are fine but which are
// refused later, for their method, their path or their version. Each must get its error page and a
// closed connection.
TEST(HttpRequest, RefusalsAnswerWithAnErrorPageAndClose) {
    // Upgrade is one item of a list here and the protocol is in mixed case; both must still be
    // taken as an upgrade request.
    const std::string upgrade = "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n";
    // The length 23 in some of these heads is the exact size of the "GET /after" request sent
    // behind each of them. Taking the first of the lengths 0 and 23 would run it as a request, and
    // taking the second would swallow it as a body, so such a head has to be refused.
    const std::vector<Refusal> refusals = {
        // The parser's refusals (every one is in the in-memory table): one of each status.
        {"unknown method", "PATCH / HTTP/1.1\r\n\r\n", 400, "Bad Request", "Malformed request line",
         Level::Debug, ""},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 501, "Not Implemented", "Unsupported HTTP version",
         Level::Debug, ""},
        {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400, "Bad Request",
         "Malformed header", Level::Debug, "Key: Host || a"},
        {"transfer coding", "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 501,
         "Not Implemented", "Transfer-Encoding not supported", Level::Debug, ""},
        // Request smuggling: a body a proxy would frame otherwise must not run as a request.
        {"conflicting lengths",
         "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 23\r\n\r\n", 400, "Bad Request",
         "Conflicting content lengths", Level::Debug, ""},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +23\r\n\r\n", 400, "Bad Request",
         "Malformed content length", Level::Debug, ""},
        {"blank before colon", "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         400, "Bad Request", "Whitespace before colon in header", Level::Debug, ""},
        {"bare line feed", "GET / HTTP/1.1\r\nX-A: a\nContent-Length: 23\r\n\r\n", 400,
         "Bad Request", "Bare CR or LF in request head", Level::Debug, ""},
        // A value that would be echoed into the handshake answer cannot carry a line break.
        {"bare CR in an echoed value",
         "GET /ws HTTP/1.1\r\n" + upgrade +
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Protocol: chat\rX-Injected: 1\r\n\r\n",
         400, "Bad Request", "Bare CR or LF in request head", Level::Debug, ""},
        {"upgrade with POST", "POST /ws HTTP/1.1\r\n" + upgrade + "\r\n", 400, "Bad Request",
         "Non-GET WebSocket request", Level::Info, "Websocket request for /ws'"},
        {"upgrade without end point", "GET /nowhere<x> HTTP/1.1\r\n" + upgrade + "\r\n", 404,
         "Not Found", "Unable to find resource for: /nowhere&lt;x&gt;", Level::Warning,
         "Couldn't find WebSocket end point for '/nowhere<x>'"},
        {"upgrade without version", "GET /ws HTTP/1.1\r\n" + upgrade + "\r\n", 426,
         "Upgrade Required", "Invalid Sec-WebSocket-Version received", Level::Warning,
         "Invalid Sec-WebSocket-Version ''"},
        {"upgrade with a word as version",
         "GET /ws HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: thirteen\r\n\r\n", 426,
         "Upgrade Required", "Invalid Sec-WebSocket-Version received", Level::Warning,
         "Invalid Sec-WebSocket-Version 'thirteen'"},
    };
    // One server serves all cases, so the requests counted at the end cover the whole table.
    RecordingServer server;
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        bool closed = false;
        // A second request behind the refused one must never reach a handler.
        const std::string response = exchangeUntilClose(
            server.thread.port(), refusal.request + "GET /after HTTP/1.1\r\n\r\n", closed);
        EXPECT_EQ(withoutDate(response),
                  errorResponse(refusal.code, refusal.reason, refusal.escapedBody));
        EXPECT_TRUE(closed);
        if (!refusal.logLine.empty()) {
            EXPECT_TRUE(
                loggedByConnection(server.thread.logger(), refusal.logLevel, refusal.logLine));
        }
    }
    // Only the unanswered upgrades were offered to the handler; nothing after a refusal was.
    const auto seen = server.seen();
    // These two are the upgrades to /ws with a missing or wrong version: the handler left them
    // unhandled and the connection then refused them. The POST and the unknown end point were
    // refused before any handler was asked.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].uri, "/ws");
    EXPECT_EQ(seen[0].verb, Request::Verb::WebSocket);
    // Refused upgrades never connected, so their end point hears no disconnect either.
    EXPECT_TRUE(waitOnServer(server.thread,
                             [](Server& s) { return ServerTestAccess::connections(s).empty(); }));
    EXPECT_EQ(server.webSocketHandler->connects, 0);
    EXPECT_EQ(server.webSocketHandler->disconnects, 0);
}

TEST(HttpRequest, HeadersTooBigOnlyBeyondTheLimit) {
    RecordingServer server;
    RawClient client(server.thread.port());
    std::string headers = "GET / HTTP/1.1\r\nX-Long: ";
    // Fills the unfinished header with "a" so that the text is exactly MaxHeadersSize bytes and
    // has no end.
    headers.resize(MaxHeadersSize, 'a');
    client.sendAll(headers);
    // TCP may deliver the text in pieces, so the test waits until the server has buffered all of
    // it. The connection can still be null in early rounds, before the server has accepted it.
    ASSERT_TRUE(waitOnServer(server.thread, [](Server& s) {
        Connection* connection = onlyConnection(s);
        return connection && connection->inputBufferSize() == MaxHeadersSize;
    }));
    // Exactly the limit is still waited on.
    server.thread.runOnServer([&] {
        Connection* connection = onlyConnection(server.thread.server());
        ASSERT_NE(connection, nullptr);
        EXPECT_FALSE(connection->closed());
        // Together with the check above: no error page has gone out and the connection is still
        // open.
        EXPECT_EQ(connection->bytesSent(), 0u);
    });
    // One byte over the limit, still without the end of the head, is enough for the refusal.
    client.sendAll("a");
    EXPECT_EQ(withoutDate(client.readAll()),
              errorResponse(501, "Not Implemented", "Headers too big"));
    // No time is allowed here, so the close must have arrived by the time the response was read.
    EXPECT_TRUE(client.waitForClose(std::chrono::milliseconds(0)));
    EXPECT_TRUE(server.seen().empty());
}

TEST(HttpRequest, RequestArrivingByteByByteIsDispatchedOnItsLastByte) {
    RecordingServer server;
    RawClient client(server.thread.port());
    const std::string request = "GET /slow HTTP/1.1\r\nHost: example\r\n\r\n";
    // Stops before the last byte; i + 1 is compared so that nothing is subtracted from an unsigned
    // size.
    for (size_t i = 0; i + 1 < request.size(); ++i) {
        client.sendAll(request.substr(i, 1));
        // Bytes sent back to back could reach the server in a single read, and then the head would
        // not arrive in pieces.
        settle(server.thread);
    }
    // Only the final LF is missing now, and the handler must not have run yet.
    EXPECT_TRUE(server.seen().empty());
    client.sendAll(request.substr(request.size() - 1));
    EXPECT_EQ(withoutDate(readHttpResponse(client)), seenResponse("/slow"));
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].headers["Host"], "example");
}

TEST(HttpRequest, PipelinedRequestsAreAnsweredInOrderWithinOneRead) {
    RecordingServer server;
    RawClient client(server.thread.port());
    // Both requests go out in one send, so after answering the first the server has to go on with
    // what it already holds.
    client.sendAll("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    std::string response = readHttpResponse(client);
    response += readHttpResponse(client);
    // Joining the responses in the order they were read also checks that the first answer belongs
    // to the first request.
    EXPECT_EQ(withoutDate(response), seenResponse("/first") + seenResponse("/second"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].uri, "/first");
    EXPECT_EQ(seen[1].uri, "/second");
}

TEST(HttpRequest, PostBodySplitOverTwoReadsRunsTheHandlerOnceWithExactlyTheBody) {
    RecordingServer server;
    RawClient client(server.thread.port());
    // Announces 10 bytes and sends 4 of them.
    client.sendAll("POST /form HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
    // Waiting for this state makes sure that the two parts are read separately. The input buffer
    // holds 4 bytes, so the head has already been taken out of it and only the body's start
    // remains.
    ASSERT_TRUE(waitOnServer(server.thread, [](Server& s) {
        Connection* connection = onlyConnection(s);
        return connection && connection->state() == Connection::State::BUFFERING_POST_DATA &&
               connection->inputBufferSize() == 4;
    }));
    EXPECT_TRUE(server.seen().empty());
    // The rest of the body, and a request behind it that must be answered without more input.
    client.sendAll("456789GET /next HTTP/1.1\r\n\r\n");
    std::string response = readHttpResponse(client);
    response += readHttpResponse(client);
    EXPECT_EQ(withoutDate(response), seenResponse("/form") + seenResponse("/next"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].verb, Request::Verb::Post);
    // 4 bytes from the first read and 6 from the second; the "GET" right behind them must not end
    // up in the body.
    EXPECT_EQ(seen[0].body, "0123456789");
    EXPECT_EQ(seen[1].uri, "/next");
    // The earlier body must not show through in a request that has none.
    EXPECT_EQ(seen[1].body, "");
}

TEST(HttpRequest, ContentLengthUpToTheClientBufferSizeIsAccepted) {
    // Small enough that the test can fill it exactly.
    constexpr size_t Limit = 4096;
    RecordingServer server([](Server& s) { s.setClientBufferSize(Limit); });
    {
        RawClient client(server.thread.port());
        // Body and head together are larger than the limit, so it is the announced body length
        // that counts and not the size of the whole request.
        client.sendAll("POST /limit HTTP/1.1\r\nContent-Length: " + std::to_string(Limit) +
                       "\r\n\r\n" + std::string(Limit, 'b'));
        EXPECT_EQ(withoutDate(readHttpResponse(client)), seenResponse("/limit"));
        ASSERT_EQ(server.seen().size(), 1u);
        EXPECT_EQ(server.seen()[0].body, std::string(Limit, 'b'));
    }
    bool closed = false;
    // No body is sent at all: 4097 in the header is enough for the refusal, without waiting for
    // the data.
    const std::string response = exchangeUntilClose(
        server.thread.port(),
        "POST /over HTTP/1.1\r\nContent-Length: " + std::to_string(Limit + 1) + "\r\n\r\n", closed);
    EXPECT_EQ(withoutDate(response), errorResponse(400, "Bad Request", "Content length too long"));
    EXPECT_TRUE(closed);
    // Still the one request from before, so the handler never saw the one over the limit.
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpRequest, HeaderLinesAreParsedAsWritten) {
    RecordingServer server;
    RawClient client(server.thread.port());
    // Several blanks between the tokens and one after the protocol are accepted; of two
    // agreeing Content-Length lines the first is kept.
    client.sendAll("GET   /h   HTTP/1.1 \r\nHost:example\r\nX-A:   b  \r\ncontent-length: 0\r\n"
                   "Content-Length: 00\r\n\r\n"
                   "GET /h2 HTTP/1.1\r\n Host: spaced\r\n\r\n");
    std::string response = readHttpResponse(client);
    response += readHttpResponse(client);
    EXPECT_EQ(withoutDate(response), seenResponse("/h") + seenResponse("/h2"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers.at("Host"), "example");
    // The blanks before the value are dropped and the two behind it are kept.
    EXPECT_EQ(seen[0].headers.at("X-A"), "b  ");
    // "0" and "00" agree as numbers though not as text, and the first one's text is what the
    // handler gets.
    EXPECT_EQ(seen[0].headers.at("Content-Length"), "0");
    EXPECT_EQ(seen[0].body, "");
    // A leading blank is part of the name.
    EXPECT_EQ(seen[1].headers.count("Host"), 0u);
    EXPECT_EQ(seen[1].headers.at(" Host"), "spaced");
}

// The connection renews one request object for each request it reads: nothing of the one
// before (its credentials, its body) may show through.
TEST(HttpRequest, EachRequestOnAConnectionStartsWithFreshCredentialsAndNoBody) {
    struct Record {
        // Must be empty for each request; the handler reads it before it writes a name of its own.
        std::string usernameBefore;
        // Two calls within one request have to give the same object, or a name set through one
        // would be lost to the other.
        bool samePointer;
        bool hasContent;
    };
    std::vector<Record> records; // server thread only
    // Captures `records` by reference, which works because the vector is declared before the
    // server thread and so outlives it.
    auto handler = std::make_shared<FunctionHandler>([&records](const Request& request) {
        const auto credentials = request.credentials();
        records.push_back({credentials->username, credentials == request.credentials(),
                           request.content() != nullptr});
        // Leaves a mark: if the credentials were carried over, the second request would find "user
        // of /first" here.
        credentials->username = "user of " + request.getRequestUri();
        return plainText("seen " + request.getRequestUri());
    });
    ServerThread thread([&](Server& server) { server.addPageHandler(handler); });
    RawClient client(thread.port());
    // The request with a body comes first, so that there is something which could be left behind
    // for the second.
    client.sendAll("POST /first HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                   "GET /second HTTP/1.1\r\n\r\n");
    std::string response = readHttpResponse(client);
    response += readHttpResponse(client);
    EXPECT_EQ(withoutDate(response), seenResponse("/first") + seenResponse("/second"));
    std::vector<Record> copy;
    // The vector belongs to the server thread, so it is copied there before being checked here.
    thread.runOnServer([&] { copy = records; });
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[0].usernameBefore, "");
    EXPECT_TRUE(copy[0].samePointer);
    EXPECT_TRUE(copy[0].hasContent);
    EXPECT_EQ(copy[1].usernameBefore, "");
    EXPECT_TRUE(copy[1].samePointer);
    // Without a body the content pointer is null, not a pointer to the 3 bytes of the request
    // before.
    EXPECT_FALSE(copy[1].hasContent);
}

TEST(HttpRequest, HeaderLogLinesHideCredentials) {
    RecordingServer server;
    RawClient client(server.thread.port());
    // "authorization" is written in lower case so that hiding the value cannot depend on how the
    // name is spelled.
    client.sendAll("GET /secret HTTP/1.1\r\nHost: h\r\nauthorization: Basic c2VjcmV0\r\n"
                   "Cookie: session=1\r\nProxy-Authorization: Basic eA==\r\n\r\n");
    EXPECT_EQ(withoutDate(readHttpResponse(client)), seenResponse("/secret"));
    const auto& logger = server.thread.logger();
    EXPECT_TRUE(loggedByConnection(logger, Level::Access, "Request: GET /secret HTTP/1.1"));
    EXPECT_TRUE(loggedByConnection(logger, Level::Debug, "Key: Host || h"));
    EXPECT_TRUE(loggedByConnection(logger, Level::Debug, "Key: authorization || [redacted]"));
    EXPECT_TRUE(loggedByConnection(logger, Level::Debug, "Key: Cookie || [redacted]"));
    EXPECT_TRUE(loggedByConnection(logger, Level::Debug, "Key: Proxy-Authorization || [redacted]"));
    // Looks for the bare values anywhere in the log, so a leak through a line of another form
    // would be found too.
    EXPECT_FALSE(logger.containsFragment("c2VjcmV0"));
    EXPECT_FALSE(logger.containsFragment("session=1"));
    // The handler still gets the value.
    EXPECT_EQ(server.seen()[0].headers.at("Authorization"), "Basic c2VjcmV0");
}

struct Thrower {
    const char* name;
    std::function<void()> raise;
    // The raw text as expected in the log; the test derives the escaped form for the page from it.
    std::string text;
};

TEST(HttpRequest, PageHandlerThatThrowsGetsAServerErrorPage) {
    // A thrown int carries no message, so the page and the log both say "(unknown)".
    const std::vector<Thrower> throwers = {
        {"std::exception", [] { throw std::runtime_error("db <down>"); }, "db <down>"},
        {"anything else", [] { throw 42; }, "(unknown)"},
    };
    for (const auto& thrower : throwers) {
        SCOPED_TRACE(thrower.name);
        // A new server for each thrower. The handler refers to the loop's `thrower`, which stays
        // valid because the server ends with the same pass of the loop.
        ServerThread server([&](Server& s) {
            s.addPageHandler(
                std::make_shared<FunctionHandler>([&](const Request&) -> std::shared_ptr<Response> {
                    thrower.raise();
                    // Not reached when the call above throws; it is there because the lambda has
                    // to return a response.
                    return nullptr;
                }));
        });
        bool closed = false;
        const std::string response =
            exchangeUntilClose(server.port(), "GET /boom HTTP/1.1\r\n\r\n", closed);
        std::string escaped = thrower.text;
        // The two texts contain no ampersand, so replacing the angle brackets gives the full
        // escaped form: "db &lt;down&gt;".
        replaceAll(escaped, "<", "&lt;");
        replaceAll(escaped, ">", "&gt;");
        EXPECT_EQ(withoutDate(response), errorResponse(500, "Internal Server Error", escaped));
        EXPECT_TRUE(closed);
        EXPECT_TRUE(
            loggedByConnection(server.logger(), Level::Error, "page error: " + thrower.text));
    }
}

TEST(HttpRequest, UpgradeAnsweredByAPageHandlerStaysHttp) {
    // The test keeps its own reference so that it can read the counters at the end.
    auto webSocketHandler = std::make_shared<NullWebSocketHandler>();
    ServerThread server([&](Server& s) {
        s.addWebSocketHandler("/ws", webSocketHandler, true);
        s.addPageHandler(std::make_shared<FunctionHandler>([](const Request& request) {
            // Two different answers show which request was seen as an upgrade and which as a plain
            // one.
            return request.verb() == Request::Verb::WebSocket ? plainText("plain")
                                                              : plainText("next");
        }));
    });
    {
        RawClient client(server.port());
        // The path has a WebSocket end point and the version is right, yet the page handler's
        // answer wins. The second request proves that the connection still reads HTTP: after a
        // real upgrade those bytes would have been taken as WebSocket frames.
        client.sendAll("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\nGET /again HTTP/1.1\r\n\r\n");
        std::string response = readHttpResponse(client);
        response += readHttpResponse(client);
        const std::string plainHead =
            commonHead(200, "OK") + "Content-Length: 5\r\n" + "Content-Type: text/plain\r\n\r\n";
        const std::string nextHead =
            commonHead(200, "OK") + "Content-Length: 4\r\n" + "Content-Type: text/plain\r\n\r\n";
        EXPECT_EQ(withoutDate(response), plainHead + "plain" + nextHead + "next");
    }
    // The client went out of scope with the block above, so its connection ends and the server's
    // list can become empty.
    EXPECT_TRUE(
        waitOnServer(server, [](Server& s) { return ServerTestAccess::connections(s).empty(); }));
    // Both counters are read after the connection is gone, so a disconnect reported at its end
    // would be noticed as well.
    EXPECT_EQ(webSocketHandler->connects, 0);
    EXPECT_EQ(webSocketHandler->disconnects, 0);
}

} // namespace
} // namespace kestrune::test
