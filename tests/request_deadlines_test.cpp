// Deadlines for slow peers: the phase bookkeeping with made-up times; connections on memory
// sockets swept by the connection table with a clock that is a number; then the wiring over
// loopback with one-second deadlines, beside a server with the default settings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTable.h"
#include "HttpExchange.h"
#include "RequestDeadlines.h"
#include "doubles/FakeServer.h"
#include "doubles/MemorySocket.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Phase = RequestDeadlines::Phase;

TEST(RequestDeadlines, EachPhaseHasItsOwnClock) {
    DeadlineSettings limits;
    limits.headerSeconds = 20;
    limits.bodySeconds = 60;
    limits.idleSeconds = 75;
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
    RequestDeadlines deadlines;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        EXPECT_EQ(deadlines.observe(step.phase, step.requests, step.now, limits), step.expired);
    }
    // Unset deadlines never pass.
    RequestDeadlines unbounded;
    for (Phase phase : {Phase::Head, Phase::Body, Phase::Idle}) {
        EXPECT_EQ(unbounded.observe(phase, 7, 0, DeadlineSettings{}), Phase::Elsewhere);
        EXPECT_EQ(unbounded.observe(phase, 7, 1000000, DeadlineSettings{}), Phase::Elsewhere);
    }
}

TEST(RequestDeadlines, StandardsModeSetsThemAndTheirSettersOverride) {
    Server server(std::make_shared<CapturingLogger>());
    server.setStandardsMode(true);
    server.setRequestBodyTimeoutSeconds(5);
    const DeadlineSettings& deadlines = ServerTestAccess::settings(server).deadlines;
    EXPECT_EQ(deadlines.headerSeconds, 20);
    EXPECT_EQ(deadlines.bodySeconds, 5);
    EXPECT_EQ(deadlines.idleSeconds, 75);
    server.setStandardsMode(false);
    EXPECT_FALSE(deadlines.any());
}

// Connections over memory sockets in a connection table, swept with a clock that is a number.
class DeadlineSweep : public ::testing::Test {
protected:
    DeadlineSweep() {
        server.pages = [](const Request&) { return plainText("page"); };
        server.serverSettings.deadlines.headerSeconds = 20;
        server.serverSettings.deadlines.bodySeconds = 60;
        server.serverSettings.deadlines.idleSeconds = 75;
    }
    ~DeadlineSweep() override {
        for (auto& connection : connections)
            table.remove(connection.get());
    }

    doubles::MemoryPipe& open(const std::string& sent) {
        pipes.push_back(std::make_shared<doubles::MemoryPipe>());
        connections.emplace_back(
            server.connect(pipes.back(), std::make_shared<doubles::QuietLogger>()));
        table.add(connections.back().get(), 0);
        pipes.back()->send(sent);
        connections.back()->handleDataReadyForRead();
        return *pipes.back();
    }
    void sweep(time_t now) { (void)table.sweepLame(now, 1000000); }

    doubles::FakeServer server;
    ConnectionTable table;
    std::vector<std::shared_ptr<doubles::MemoryPipe>> pipes;
    std::vector<std::unique_ptr<Connection>> connections;
};

TEST_F(DeadlineSweep, EachSlowPhaseEndsWhenItsDeadlinePasses) {
    struct Case {
        const char* name;
        std::string sent;
        time_t lastQuiet; // the sweep at this time leaves the connection alone; the next ends it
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

TEST_F(DeadlineSweep, NoDeadlinePassesWhileTheyAreUnsetOrAnAnswerIsOnItsWay) {
    server.serverSettings.deadlines = DeadlineSettings{};
    open("GET /page HTTP/1.1\r\nX-Slow: ");
    open("POST /page HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    for (time_t now : {100, 1000, 100000})
        sweep(now);
    for (auto& pipe : pipes)
        EXPECT_FALSE(pipe->shutDown);
    // An answer in progress is the application's time, not the peer's.
    server.serverSettings.deadlines.headerSeconds = 1;
    server.serverSettings.deadlines.idleSeconds = 1;
    server.pages = [](const Request&) { return std::make_shared<ScriptedResponse>(); };
    doubles::MemoryPipe& waiting = open("GET /later HTTP/1.1\r\n\r\nGET /next");
    for (time_t now : {200000, 200001, 200100})
        sweep(now);
    EXPECT_FALSE(waiting.shutDown);
}

// Three slow peers at once against each server, so the whole test waits a few seconds once.
struct SlowPeers {
    explicit SlowPeers(int port)
        : trickler(port), stalledBody(port), idle(port) {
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
        s.addPageHandler(std::make_shared<FunctionHandler>(
            [](const Request&) { return plainText("page"); }));
    };
    ServerThread bounded([&](Server& s) {
        page(s);
        s.setRequestHeaderTimeoutSeconds(1);
        s.setRequestBodyTimeoutSeconds(1);
        s.setKeepAliveTimeoutSeconds(1);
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
    const std::string timeout = errorResponse(408, "Request Timeout", "The request head did not arrive in time");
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

} // namespace
} // namespace kestrune::test
