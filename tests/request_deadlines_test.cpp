// Deadlines for slow peers, on both sides of the exchange (requests that do not arrive, answers
// that are not taken): the bookkeeping with made-up times; connections on memory sockets swept
// by the connection table with a clock that is a number; then the wiring over loopback with
// one-second deadlines, beside a server with the default settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpExchange.h"
#include "connection/RequestDeadlines.h"
#include "connection/SendDeadline.h"
#include "doubles/FakeServer.h"
#include "doubles/MemorySocket.h"
#include "kestrune/StreamingResponse.h"
#include "server/ConnectionTable.h"
#include "support/TempRoot.h"

namespace kestrune {

// What an idle connection still holds of its exchange.
class ConnectionTestAccess {
public:
    static bool holdsExchange(const Connection& connection) {
        return connection._exchange != nullptr;
    }
    static bool holdsWriter(const Connection& connection) {
        return connection._exchange && connection._exchange->writer;
    }
};

} // namespace kestrune

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Phase = connection::RequestDeadlines::Phase;

TEST(RequestDeadlines, EachPhaseHasItsOwnClock) {
    TimeoutOptions limits;
    limits.requestHeaderSeconds = 20;
    limits.requestBodySeconds = 60;
    limits.keepAliveSeconds = 75;
    struct Step {
        Phase phase;
        uint64_t requests;
        time_t now;
        Phase expired;
    };
    const std::vector<Step> steps = {
        {Phase::Head, 0, 100, Phase::Elsewhere},
        {Phase::Head, 0, 119, Phase::Elsewhere},
        {Phase::Body, 1, 120, Phase::Elsewhere}, // the head completed: the body's clock starts
        {Phase::Body, 1, 179, Phase::Elsewhere},
        {Phase::Elsewhere, 1, 180, Phase::Elsewhere}, // answering: no deadline however long
        {Phase::Elsewhere, 1, 1000, Phase::Elsewhere},
        {Phase::Idle, 1, 1001, Phase::Elsewhere},
        {Phase::Idle, 1, 1075, Phase::Elsewhere},
        {Phase::Idle, 1, 1076, Phase::Idle},
        {Phase::Head, 1, 2000, Phase::Elsewhere},
        {Phase::Head, 2, 2010, Phase::Elsewhere}, // a later request's head starts afresh
        {Phase::Head, 2, 2029, Phase::Elsewhere},
        {Phase::Head, 2, 2030, Phase::Head},
    };
    connection::RequestDeadlines deadlines;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        EXPECT_EQ(deadlines.observe(step.phase, step.requests, step.now, limits), step.expired);
    }
    // Unset deadlines never pass.
    connection::RequestDeadlines unbounded;
    for (Phase phase : {Phase::Head, Phase::Body, Phase::Idle}) {
        EXPECT_EQ(unbounded.observe(phase, 7, 0, TimeoutOptions{}), Phase::Elsewhere);
        EXPECT_EQ(unbounded.observe(phase, 7, 1000000, TimeoutOptions{}), Phase::Elsewhere);
    }
}

TEST(SendDeadline, OnlyOutputThatWaitsWithoutMovingExpires) {
    struct Step {
        bool waiting;
        uint64_t sent;
        time_t now;
        bool expired;
    };
    const std::vector<Step> steps = {
        {false, 0, 100, false},
        {true, 0, 101, false}, // output starts waiting: its clock starts here, not at accept
        {true, 0, 110, false},
        {true, 0, 111, true},  // ten seconds without a byte taken
        {true, 5, 112, false}, // a byte moved: the clock starts again
        {true, 5, 121, false},
        {true, 6, 122, false},
        {false, 9, 123, false}, // everything has gone: nothing waits
        {false, 9, 500, false}, // however long it stays idle
        {true, 9, 501, false},  // waiting again, with the count as it was: a new clock
        {true, 9, 510, false},
        {true, 9, 511, true},
    };
    connection::SendDeadline deadline;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        EXPECT_EQ(deadline.expired(step.waiting, step.sent, step.now, 10), step.expired);
    }
    // Unset (0 or less) never expires, and a limit set later counts from when it was set.
    connection::SendDeadline unbounded;
    EXPECT_FALSE(unbounded.expired(true, 0, 0, 0));
    EXPECT_FALSE(unbounded.expired(true, 0, 1000000, 0));
    EXPECT_FALSE(unbounded.expired(true, 0, 1000001, -5));
    EXPECT_FALSE(unbounded.expired(true, 0, 1000002, 10));
    EXPECT_FALSE(unbounded.expired(true, 0, 1000011, 10));
    EXPECT_TRUE(unbounded.expired(true, 0, 1000012, 10));
}

TEST(RequestDeadlines, StandardsModeSetsThemAndConfigureOverrides) {
    Server server(std::make_shared<CapturingLogger>());
    server.setStandardsMode(true);
    ServerOptions tuned = server.options();
    tuned.timeouts.requestBodySeconds = 5;
    ASSERT_TRUE(server.configure(tuned));
    const TimeoutOptions& deadlines = server.options().timeouts;
    EXPECT_EQ(deadlines.requestHeaderSeconds, 20);
    EXPECT_EQ(deadlines.requestBodySeconds, 5);
    EXPECT_EQ(deadlines.keepAliveSeconds, 75);
    EXPECT_EQ(deadlines.sendSeconds, 60);
    EXPECT_EQ(deadlines.sendSeconds, ServerOptions::standards().timeouts.sendSeconds);
    server.setStandardsMode(false);
    EXPECT_FALSE(connection::RequestDeadlines::anySet(deadlines));
    EXPECT_EQ(deadlines.sendSeconds, 0);
}

// The body of the large answers: a page, a static file and a WebSocket message.
const std::string& largeBody() {
    static const std::string body = patternBytes(400000);
    return body;
}

// Connections over memory sockets in a connection table, swept with a clock that is a number.
class DeadlineSweep : public ::testing::Test {
protected:
    DeadlineSweep() {
        server.pages = [](const Request& request) {
            if (request.getRequestUri() == "/large")
                return plainText(largeBody());
            if (request.getRequestUri() == "/large-then-close")
                return plainText(largeBody(), false);
            if (request.getRequestUri() == "/page")
                return plainText("page");
            return Response::unhandled(); // the static files and the WebSocket end point
        };
        server.webSockets = [this](const char*) { return webSocketHandler; };
        root.write("large.bin", largeBody());
        server.serverSettings.http.staticPath = root.path.string();
        server.serverSettings.timeouts.requestHeaderSeconds = 20;
        server.serverSettings.timeouts.requestBodySeconds = 60;
        server.serverSettings.timeouts.keepAliveSeconds = 75;
        server.serverSettings.timeouts.sendSeconds = 10;
    }
    ~DeadlineSweep() override {
        for (auto& connection : connections)
            table.remove(connection.get());
    }

    // A connection whose peer sent `sent`; the "kernel" buffer towards the peer holds
    // `capacity` bytes.
    doubles::MemoryPipe& open(const std::string& sent, size_t capacity = size_t(-1),
                              bool sendFileSupported = true) {
        pipes.push_back(std::make_shared<doubles::MemoryPipe>());
        pipes.back()->capacity = capacity;
        pipes.back()->sendFileSupported = sendFileSupported;
        connections.emplace_back(server.connect(pipes.back(), logger));
        table.add(connections.back().get(), 0);
        pipes.back()->send(sent);
        connections.back()->handleDataReadyForRead();
        return *pipes.back();
    }
    void sweep(time_t now) { (void)table.sweepLame(now, 1000000); }
    // Info lines of the send timeout (of 10 s), each after its connection's address.
    size_t sendTimeoutLines() const {
        const std::string text = "Closing connection: nothing could be sent for 10 s";
        size_t count = 0;
        for (const auto& line : logger->lines()) {
            const size_t at = line.message.size() - std::min(line.message.size(), text.size());
            count += line.level == Logger::Level::Info &&
                     line.message.compare(at, text.size(), text) == 0 &&
                     withoutNumbers(line.message.substr(0, at)) == "#.#.#.#:# : ";
        }
        return count;
    }

    TempRoot root;
    doubles::FakeServer server;
    std::shared_ptr<NullWebSocketHandler> webSocketHandler =
        std::make_shared<NullWebSocketHandler>();
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    server::ConnectionTable table;
    std::vector<std::shared_ptr<doubles::MemoryPipe>> pipes;
    std::vector<std::unique_ptr<Connection>> connections;
};

// Large answers of every kind, each to a peer that takes what its "kernel" buffer holds.
struct LargeAnswer {
    const char* name;
    std::string request;
    bool sendFileSupported;
    bool webSocketMessage; // the request is an upgrade; the server then sends largeBody()
};

const std::vector<LargeAnswer>& largeAnswers() {
    static const std::vector<LargeAnswer> answers = {
        {"queued page", "GET /large HTTP/1.1\r\n\r\n", true, false},
        {"queued page, then close", "GET /large-then-close HTTP/1.1\r\n\r\n", true, false},
        {"static file by sendfile", "GET /large.bin HTTP/1.1\r\n\r\n", true, false},
        {"static file read and queued", "GET /large.bin HTTP/1.1\r\n\r\n", false, false},
        {"WebSocket message",
         "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         true, true},
    };
    return answers;
}

TEST_F(DeadlineSweep, EachSlowPhaseEndsWhenItsDeadlinePasses) {
    struct Case {
        const char* name;
        std::string sent;
        time_t lastQuiet;   // the sweep at this time leaves the connection alone; the next ends it
        std::string answer; // what the peer gets at the deadline, Date as "<date>"
    };
    const std::vector<Case> cases = {
        {"trickled head", "GET /page HTTP/1.1\r\nX-Slow: ", 119,
         errorResponse(408, "Request Timeout", "The request head did not arrive in time")},
        {"stalled body", "POST /page HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 159,
         errorResponse(408, "Request Timeout", "The request body did not arrive in time")},
        {"idle keep-alive", "GET /page HTTP/1.1\r\n\r\n", 174, ""},
    };
    for (const auto& c : cases)
        open(c.sent);
    std::vector<std::string> first;
    for (auto& pipe : pipes)
        first.push_back(pipe->take());
    EXPECT_NE(first[2].find("\r\n\r\npage"), std::string::npos);
    sweep(100);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const time_t quiet = cases[i].lastQuiet;
        sweep(quiet);
        EXPECT_FALSE(pipes[i]->shutDown);
        EXPECT_EQ(pipes[i]->take(), "");
        sweep(quiet + 1);
        EXPECT_TRUE(pipes[i]->shutDown);
        EXPECT_EQ(withoutDate(pipes[i]->take()), cases[i].answer);
    }
}

// A keep-alive connection that a sweep finds waiting for its next request gives up its
// exchange and its response writer; the next request makes them again and is answered the
// same, a writer kept by an earlier answer reaches nothing, and what the statistics show of
// the connection (its last request) stays. With the default settings, which set no deadline.
TEST_F(DeadlineSweep, AnIdleConnectionShedsItsExchangeAndAnswersTheNextRequestTheSame) {
    server.serverSettings.timeouts = TimeoutOptions{}; // the sweep sheds without any deadline set
    std::shared_ptr<ScriptedResponse> keeper;          // the last answer to keep its writer
    server.pages = [&keeper](const Request& request) -> std::shared_ptr<Response> {
        if (request.getRequestUri() != "/keeps-writer")
            return plainText("page");
        keeper = std::make_shared<ScriptedResponse>([](ResponseWriter& writer) {
            writer.begin(ResponseCode::Ok, TransferEncoding::Raw);
            writer.header("Content-Length", "2");
            writer.payload("ok", 2, true);
            writer.finish(true);
        });
        return keeper;
    };
    const std::vector<std::string> requests = {"GET /page HTTP/1.1\r\n\r\n",
                                               "GET /large.bin HTTP/1.1\r\n\r\n",
                                               "GET /keeps-writer HTTP/1.1\r\n\r\n"};
    doubles::MemoryPipe& pipe = open("");
    Connection& connection = *connections.back();
    EXPECT_FALSE(ConnectionTestAccess::holdsExchange(connection)); // nothing asked yet
    time_t now = 10;
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        pipe.send(request);
        connection.handleDataReadyForRead();
        const std::string first = withoutDate(pipe.take());
        EXPECT_TRUE(ConnectionTestAccess::holdsExchange(connection));
        EXPECT_TRUE(ConnectionTestAccess::holdsWriter(connection) ||
                    request.find("large.bin") != std::string::npos); // a file needs no writer
        sweep(++now);
        EXPECT_FALSE(ConnectionTestAccess::holdsExchange(connection));
        EXPECT_FALSE(ConnectionTestAccess::holdsWriter(connection));
        EXPECT_EQ(connection.getRequestUri(), request.substr(4, request.find(' ', 4) - 4));
        pipe.send(request);
        connection.handleDataReadyForRead();
        EXPECT_EQ(withoutDate(pipe.take()), first);
        EXPECT_FALSE(first.empty());
        sweep(++now);
    }
    ASSERT_NE(keeper, nullptr);
    const std::shared_ptr<ResponseWriter> kept = keeper->writer();
    EXPECT_FALSE(kept->isActive());
    kept->begin(ResponseCode::Ok, TransferEncoding::Raw);
    kept->payload("stray", 5, true);
    EXPECT_EQ(pipe.take(), "");
    EXPECT_FALSE(pipe.shutDown);
}

// An HTTP/1.0 client that keeps its connection alive keeps its exchange: the version it spoke
// frames the answer to a head that cannot be read, as it did before the sweep.
TEST_F(DeadlineSweep, AnHttp10KeepAliveConnectionKeepsItsExchange) {
    server.serverSettings.http.http10 = true;
    doubles::MemoryPipe& pipe = open("GET /page HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(pipe.take().find("\r\n\r\npage"), std::string::npos);
    sweep(10);
    EXPECT_TRUE(ConnectionTestAccess::holdsExchange(*connections.back()));
    EXPECT_FALSE(pipe.shutDown);
}

TEST_F(DeadlineSweep, NoDeadlinePassesWhileTheyAreUnsetOrAnAnswerIsOnItsWay) {
    server.serverSettings.timeouts = TimeoutOptions{};
    open("GET /page HTTP/1.1\r\nX-Slow: ");
    open("POST /page HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    open("GET /large.bin HTTP/1.1\r\n\r\n", 16384); // a peer that never reads
    for (time_t now : {100, 1000, 100000})
        sweep(now);
    for (auto& pipe : pipes)
        EXPECT_FALSE(pipe->shutDown);
    // An answer in progress is the application's time, not the peer's.
    server.serverSettings.timeouts.requestHeaderSeconds = 1;
    server.serverSettings.timeouts.keepAliveSeconds = 1;
    server.pages = [](const Request&) { return std::make_shared<ScriptedResponse>(); };
    doubles::MemoryPipe& waiting = open("GET /later HTTP/1.1\r\n\r\nGET /next");
    for (time_t now : {200000, 200001, 200100})
        sweep(now);
    EXPECT_FALSE(waiting.shutDown);
}

TEST_F(DeadlineSweep, OutputNotTakenForTheSendTimeoutClosesTheConnection) {
    const auto& answers = largeAnswers();
    for (const auto& answer : answers) {
        open(answer.request, 16384, answer.sendFileSupported);
        if (answer.webSocketMessage) {
            const auto& body = largeBody();
            connections.back()->send(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        }
    }
    // Beside them, a keep-alive connection whose answer has all been taken.
    doubles::MemoryPipe& idle = open("GET /page HTTP/1.1\r\n\r\n", 16384);
    EXPECT_NE(idle.take().find("\r\n\r\npage"), std::string::npos);
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(pipes[i]->outbound.size(), 16384u) << answers[i].name;
    sweep(100); // output is seen waiting
    sweep(109);
    for (auto& pipe : pipes)
        EXPECT_FALSE(pipe->shutDown);
    EXPECT_EQ(sendTimeoutLines(), 0u);
    sweep(110);
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_TRUE(pipes[i]->shutDown) << answers[i].name;
    EXPECT_EQ(sendTimeoutLines(), answers.size());
    EXPECT_FALSE(idle.shutDown);
    EXPECT_EQ(webSocketHandler->connects, 1);
}

// A stream of `size` bytes sent as each block is read, framed by its length.
class FlushedStream : public StreamingResponse {
public:
    explicit FlushedStream(size_t size) : _size(size) {}
    std::shared_ptr<std::istream> getStream() override {
        return std::make_shared<std::istringstream>(std::string(_size, 'x'));
    }
    Headers getHeaders() override { return {{"Content-Length", std::to_string(_size)}}; }
    ResponseCode responseCode() const override { return ResponseCode::Ok; }
    bool keepConnectionAlive() const override { return true; }
    bool flushEachBlock() const override { return true; }
    size_t getBufferSize() const override { return 16384; }
    TransferEncoding transferEncoding() const override { return TransferEncoding::Raw; }

private:
    size_t _size;
};

TEST_F(DeadlineSweep, AStreamWaitingForItsNextTurnWithNothingQueuedHasTheSendTimeoutToo) {
    // The socket takes the whole of the stream's first turn, so the stream waits for
    // writability with nothing queued; then the peer stops reading.
    server.pages = [](const Request&) { return std::make_shared<FlushedStream>(8u << 20); };
    doubles::MemoryPipe& pipe = open("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_GT(pipe.outbound.size(), 16384u);
    ASSERT_LT(pipe.outbound.size(), size_t(8u << 20));
    EXPECT_EQ(connections.back()->outputBufferSize(), 0u);
    pipe.capacity = pipe.outbound.size();
    sweep(100);
    sweep(109);
    EXPECT_FALSE(pipe.shutDown);
    sweep(110);
    EXPECT_TRUE(pipe.shutDown);
    EXPECT_EQ(sendTimeoutLines(), 1u);
}

TEST_F(DeadlineSweep, TheWebSocketTimersRunOnTheServersClock) {
    // The sweep and the close frame's deadline read the same clock: a test that moves it
    // moves both, and the system's time plays no part.
    time_t clock = 1000;
    server.clock = [&clock] { return clock; };
    server.serverSettings.webSocket.closeHandshake = true;
    server.serverSettings.webSocket.closeTimeoutSeconds = 5;
    server.serverSettings.webSocket.pingIntervalSeconds = 30;
    const std::string upgrade = largeAnswers().back().request;
    doubles::MemoryPipe& closing = open(upgrade);
    doubles::MemoryPipe& pinged = open(upgrade);
    closing.take();
    pinged.take();
    connections[0]->close();
    EXPECT_EQ(closing.take(), std::string("\x88\x02\x03\xe8", 4));
    sweep(clock);
    clock = 1004;
    sweep(clock);
    EXPECT_FALSE(closing.shutDown);
    clock = 1005;
    sweep(clock);
    EXPECT_TRUE(closing.shutDown);
    // Idle for the ping interval: a ping; no pong within another interval: the end.
    EXPECT_FALSE(pinged.shutDown);
    EXPECT_EQ(pinged.take(), "");
    clock = 1030;
    sweep(clock);
    EXPECT_EQ(pinged.take(), std::string("\x89\x00", 2));
    clock = 1059;
    sweep(clock);
    EXPECT_FALSE(pinged.shutDown);
    clock = 1060;
    sweep(clock);
    EXPECT_TRUE(pinged.shutDown);
}

TEST_F(DeadlineSweep, ReadersThatKeepTakingBytesAreNeverCut) {
    // 4 KiB a second: every transfer takes longer than the send timeout and than the
    // keep-alive timeout, which must not count while an answer is still leaving.
    const auto& answers = largeAnswers();
    for (const auto& answer : answers) {
        open(answer.request, 4096, answer.sendFileSupported);
        if (answer.webSocketMessage) {
            const auto& body = largeBody();
            connections.back()->send(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        }
    }
    std::vector<std::string> received(answers.size());
    auto complete = [&](size_t i) {
        const std::string& body = largeBody();
        return received[i].size() >= body.size() &&
               received[i].compare(received[i].size() - body.size(), body.size(), body) == 0;
    };
    time_t now = 100;
    for (bool all = false; !all && now < 400; ++now) {
        all = true;
        for (size_t i = 0; i < answers.size(); ++i) {
            connections[i]->handleDataReadyForWrite();
            received[i] += pipes[i]->take();
            all = all && complete(i);
        }
        sweep(now);
        for (size_t i = 0; i < answers.size(); ++i)
            ASSERT_TRUE(complete(i) || !pipes[i]->shutDown) << answers[i].name << " at " << now;
    }
    EXPECT_GT(now - 100, 75);
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_TRUE(complete(i)) << answers[i].name;
    EXPECT_EQ(sendTimeoutLines(), 0u);
}

// Three slow peers at once against each server, so the whole test waits a few seconds once.
struct SlowPeers {
    explicit SlowPeers(int port) : trickler(port), stalledBody(port), idle(port) {
        stalledBody.sendAll("POST /page HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        idle.sendAll("GET /page HTTP/1.1\r\n\r\n");
        EXPECT_NE(readHttpResponse(idle).find("\r\n\r\npage"), std::string::npos);
    }
    RawClient trickler;
    RawClient stalledBody;
    RawClient idle;
};

TEST(RequestDeadlines, SlowPeersAreAnswered408OrClosedWhenTheDeadlinesAreSet) {
    auto page = [](Server& s) {
        s.addPageHandler(
            std::make_shared<FunctionHandler>([](const Request&) { return plainText("page"); }));
    };
    ServerThread bounded([&](Server& s) {
        page(s);
        tune(s, [](ServerOptions& o) {
            o.timeouts.requestHeaderSeconds = 1;
            o.timeouts.requestBodySeconds = 1;
            o.timeouts.keepAliveSeconds = 1;
        });
    });
    ServerThread unbounded(page);
    SlowPeers withDeadlines(bounded.port());
    SlowPeers withoutDeadlines(unbounded.port());
    // A header trickled a byte at a time keeps a peer busy without ever finishing a head.
    const std::string head = "GET /page HTTP/1.1\r\nX-Slow: ";
    for (int i = 0; i < 14; ++i) {
        const std::string byte = i < static_cast<int>(head.size()) ? head.substr(i, 1) : "x";
        withDeadlines.trickler.sendAll(byte);
        withoutDeadlines.trickler.sendAll(byte);
        std::this_thread::sleep_for(250ms);
    }
    const std::string timeout =
        errorResponse(408, "Request Timeout", "The request head did not arrive in time");
    EXPECT_EQ(withoutDate(withDeadlines.trickler.readAll(3s)), timeout);
    EXPECT_EQ(withoutDate(withDeadlines.stalledBody.readAll(3s)),
              errorResponse(408, "Request Timeout", "The request body did not arrive in time"));
    EXPECT_TRUE(withDeadlines.idle.waitForClose(3s));
    // Without deadlines all three are still there and still served.
    EXPECT_EQ(withoutDeadlines.trickler.readFor(0ms), "");
    withoutDeadlines.stalledBody.sendAll("defghij");
    EXPECT_NE(readHttpResponse(withoutDeadlines.stalledBody).find("\r\n\r\npage"),
              std::string::npos);
    withoutDeadlines.idle.sendAll("GET /page HTTP/1.1\r\n\r\n");
    EXPECT_NE(readHttpResponse(withoutDeadlines.idle).find("\r\n\r\npage"), std::string::npos);
}

TEST(SendTimeout, APeerThatStopsReadingIsClosedAndItsDescriptorsReleased) {
    TempRoot root;
    // More than the two sockets' kernel buffers hold between them.
    const std::string content = patternBytes(size_t(32) << 20);
    root.write("large.bin", content);
    auto statics = [&](Server& s) { s.setStaticPath(root.path.c_str()); };
    ServerThread bounded([&](Server& s) {
        statics(s);
        tune(s, [](ServerOptions& o) { o.timeouts.sendSeconds = 1; });
    });
    ServerThread unbounded(statics);
    const std::string request = "GET /large.bin HTTP/1.1\r\n\r\n";
    auto sending = [](Server& s) {
        Connection* connection = onlyConnection(s);
        return connection != nullptr && connection->bytesSent() > 0;
    };
    // Without the timeout, a peer that never reads keeps its connection and its file.
    RawClient kept(unbounded.port());
    kept.sendAll(request);
    ASSERT_TRUE(waitOnServer(unbounded, sending));
    const int descriptorsBefore = countOpenDescriptors();
    RawClient stopped(bounded.port());
    stopped.sendAll(request);
    ASSERT_TRUE(waitOnServer(bounded, sending));
    EXPECT_TRUE(eventually(
        [&] {
            return bounded.logger().containsFragment(
                "Closing connection: nothing could be sent for 1 s");
        },
        4s));
    EXPECT_TRUE(
        waitOnServer(bounded, [](Server& s) { return ServerTestAccess::connections(s).empty(); }));
    // Of the bounded exchange only the client's own descriptor is left: the server's socket
    // and file are closed.
    EXPECT_TRUE(eventually([&] { return countOpenDescriptors() == descriptorsBefore + 1; }, 2s));
    // What the kernel held still arrives, then the end: part of the file only.
    const std::string received = stopped.readAll(5s);
    EXPECT_TRUE(stopped.waitForClose(0ms));
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), content.size());
    EXPECT_TRUE(waitOnServer(unbounded, sending));
    EXPECT_FALSE(unbounded.logger().containsFragment("nothing could be sent"));
}

} // namespace
} // namespace kestrune::test
