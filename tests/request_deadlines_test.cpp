// Deadlines for slow peers: the phase bookkeeping with made-up times, then the wiring over
// loopback with one-second deadlines (a head trickled byte by byte, a body that stops, an
// idle keep-alive connection), beside a server with the default settings that keeps them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpExchange.h"
#include "RequestDeadlines.h"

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
    EXPECT_EQ(ServerTestAccess::deadlines(server).headerSeconds, 20);
    EXPECT_EQ(ServerTestAccess::deadlines(server).bodySeconds, 5);
    EXPECT_EQ(ServerTestAccess::deadlines(server).idleSeconds, 75);
    server.setStandardsMode(false);
    EXPECT_FALSE(ServerTestAccess::deadlines(server).any());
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
