// The metrics page and the access log over loopback: counters that move with the requests made,
// the page's access list, and one log line per answer and per WebSocket session, parsed back.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FaultSupport.h"
#include "HttpExchange.h"
#include "support/CapturingLogger.h"
#include "support/Loopback.h"
#include "support/MetricsPage.h"
#include "support/ServerTestAccess.h"
#include "support/WebSocketClient.h"

namespace kestrune {
namespace {

using test::RawClient;
using test::sample;
using test::ServerThread;

std::string body(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// One request on a connection of its own, which is left once the answer is in.
std::string get(int port, const std::string& target, const std::string& extra = "") {
    RawClient client(port);
    client.sendAll("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    return test::readHttpResponse(client);
}

void enableMetrics(Server& server) {
    ServerTestAccess::mutableSettings(server).metrics.enabled = true;
    server.addPageHandler(std::make_shared<test::FixedPage>("/hello", "Hello"));
}

TEST(MetricsPage, CountersMoveWithTheRequestsMade) {
    ServerThread server(enableMetrics);
    const int port = server.port();
    const std::string before = body(get(port, "/metrics"));
    ASSERT_NE(before.find("# TYPE kestrune_http_requests_total counter"), std::string::npos)
        << before;
    EXPECT_NE(get(port, "/metrics").find("\r\nContent-Type: text/plain; version=0.0.4"),
              std::string::npos);
    for (int i = 0; i < 5; ++i)
        get(port, "/hello");
    for (int i = 0; i < 3; ++i)
        get(port, "/missing");
    RawClient keptAlive(port);
    keptAlive.sendAll(
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    test::readHttpResponse(keptAlive);
    test::readHttpResponse(keptAlive);
    const std::string after = body(get(port, "/metrics"));
    const auto moved = [&](const std::string& series) {
        return sample(after, series) - std::max(0.0, sample(before, series));
    };
    // A page is rendered before its own answer is complete: the first scrape counts in the
    // second page, the last one in none.
    EXPECT_EQ(moved("kestrune_http_requests_total{method=\"GET\",code=\"2xx\"}"), 5 + 2 + 2)
        << after;
    EXPECT_EQ(moved("kestrune_http_requests_total{method=\"GET\",code=\"4xx\"}"), 3);
    EXPECT_EQ(moved("kestrune_connections_accepted_total"), 1 + 5 + 3 + 1 + 1);
    EXPECT_GE(sample(after, "kestrune_connections_open"), 2); // the kept one and the scrape's
    EXPECT_EQ(moved("kestrune_http_request_duration_seconds_count"), 5 + 2 + 2 + 3);
    EXPECT_GT(moved("kestrune_http_response_bytes_total"), 10 * 100);
    EXPECT_GT(moved("kestrune_received_bytes_total"), 10 * 30);
    EXPECT_GE(moved("kestrune_connections_closed_total{reason=\"normal\"}"), 5 + 3);
}

TEST(MetricsPage, OnlyAllowedNetworksAndOnlyWhenOn) {
    ServerThread off([](Server& server) {
        server.addPageHandler(std::make_shared<test::FixedPage>("/hello", "Hello"));
    });
    EXPECT_EQ(get(off.port(), "/metrics").substr(0, 12), "HTTP/1.1 404");
    ServerThread elsewhere([](Server& server) {
        enableMetrics(server);
        Network network;
        ASSERT_TRUE(Network::parse("10.0.0.0/8", network));
        ServerTestAccess::mutableSettings(server).metrics.allowedNetworks = {network};
    });
    EXPECT_EQ(get(elsewhere.port(), "/metrics").substr(0, 12), "HTTP/1.1 404");
    ServerThread moved([](Server& server) {
        enableMetrics(server);
        ServerTestAccess::mutableSettings(server).metrics.path = "/_prometheus";
    });
    EXPECT_EQ(get(moved.port(), "/metrics").substr(0, 12), "HTTP/1.1 404");
    EXPECT_EQ(get(moved.port(), "/_prometheus?x=1").substr(0, 12), "HTTP/1.1 200");
}

// The Combined form: host ident user [time] "request" status bytes "referrer" "agent" seconds
// (then messages in and out for a WebSocket session).
const std::regex CombinedLine(
    R"re(^(\S+) - (\S+) \[(\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] "((?:[^"\\]|\\x[0-9A-F]{2})*)" (\d{3}) (\d+) "((?:[^"\\]|\\x[0-9A-F]{2})*)" "((?:[^"\\]|\\x[0-9A-F]{2})*)" (\d+\.\d{3})(?: (\d+) (\d+))?$)re");

std::vector<std::smatch> accessLines(const test::CapturingLogger& log,
                                     std::vector<std::string>& storage) {
    storage.clear();
    for (const auto& line : log.lines())
        storage.push_back(line.message);
    std::vector<std::smatch> matches;
    for (const std::string& line : storage) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, CombinedLine)) << line;
        matches.push_back(match);
    }
    return matches;
}

// A server with /hello, a WebSocket echo at /ws and an access log that keeps its lines.
struct AccessLoggedServer {
    std::shared_ptr<test::CapturingLogger> accessLog = std::make_shared<test::CapturingLogger>();
    std::shared_ptr<test::LiveSetHandler> handler =
        std::make_shared<test::LiveSetHandler>(test::LiveSetHandler::Mode::Echo);
    ServerThread server{[this](Server& s) {
        s.addPageHandler(std::make_shared<test::FixedPage>("/hello", "Hello"));
        s.addWebSocketHandler("/ws", handler, true);
        s.setAccessLogger(accessLog);
    }};
};

TEST(AccessLog, OneEscapedLinePerAnswerInTheOrderMade) {
    AccessLoggedServer logged;
    auto& accessLog = logged.accessLog;
    const int port = logged.server.port();
    get(port, "/hello", "User-Agent: tester/1.0\r\nReferer: http://x/\"quoted\"\r\n");
    get(port, "/missing");
    // A target with a quote, a backslash and an escape character in it.
    get(port, "/a\"b\\c\x1b[31m");
    {
        RawClient broken(port);
        broken.sendAll("BROKEN\r\n\r\n");
        broken.readAll();
    }
    {
        RawClient ws(port);
        ws.sendAll(test::upgradeRequest("/ws"));
        ws.readUntil("\r\n\r\n");
        ws.sendAll(test::clientFrame(0x1, "one") + test::clientFrame(0x1, "two"));
        ws.readExactly(2 * 5);
        ws.close();
    }
    ASSERT_TRUE(test::eventually([&] { return accessLog->lines().size() == 5; }))
        << accessLog->lines().size();
    std::vector<std::string> storage;
    const auto lines = accessLines(*accessLog, storage);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0][1], "127.0.0.1");
    EXPECT_EQ(lines[0][4], "GET /hello HTTP/1.1");
    EXPECT_EQ(lines[0][5], "200");
    EXPECT_EQ(lines[0][6], "5");
    EXPECT_EQ(lines[0][7], "http://x/\\x22quoted\\x22");
    EXPECT_EQ(lines[0][8], "tester/1.0");
    EXPECT_EQ(lines[1][4], "GET /missing HTTP/1.1");
    EXPECT_EQ(lines[1][5], "404");
    EXPECT_EQ(lines[2][4], "GET /a\\x22b\\x5Cc\\x1B[31m HTTP/1.1");
    EXPECT_EQ(lines[3][4], "- - -");
    EXPECT_EQ(lines[3][5].str()[0], '4');
    EXPECT_EQ(lines[4][4], "GET /ws HTTP/1.1");
    EXPECT_EQ(lines[4][5], "101");
    EXPECT_EQ(lines[4][6], "10"); // the two echoes, two bytes of frame head each
    EXPECT_EQ(lines[4][10], "2");
    EXPECT_EQ(lines[4][11], "2");
}

// A keep-alive connection and a WebSocket that idle through the once-a-second sweep (which
// drops what they hold of their exchange) log the same lines as ones that do not.
TEST(AccessLog, ConnectionsThatIdleThroughASweepLogTheSameLines) {
    AccessLoggedServer logged;
    auto& accessLog = logged.accessLog;
    const int port = logged.server.port();
    RawClient page(port);
    RawClient ws(port);
    page.sendAll("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body(test::readHttpResponse(page)), "Hello");
    ws.sendAll(test::upgradeRequest("/ws"));
    ws.readUntil("\r\n\r\n");
    ws.sendAll(test::clientFrame(0x1, "one"));
    ws.readExactly(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    page.sendAll("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body(test::readHttpResponse(page)), "Hello");
    ws.sendAll(test::clientFrame(0x1, "two"));
    ws.readExactly(5);
    ws.close();
    ASSERT_TRUE(test::eventually([&] { return accessLog->lines().size() == 3; }))
        << accessLog->lines().size();
    std::vector<std::string> storage;
    const auto lines = accessLines(*accessLog, storage);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i : {0u, 1u}) {
        EXPECT_EQ(lines[i][4], "GET /hello HTTP/1.1");
        EXPECT_EQ(lines[i][5], "200");
        EXPECT_EQ(lines[i][6], "5");
    }
    EXPECT_EQ(lines[2][4], "GET /ws HTTP/1.1");
    EXPECT_EQ(lines[2][5], "101");
    EXPECT_EQ(lines[2][6], "10");
    EXPECT_EQ(lines[2][10], "2");
    EXPECT_EQ(lines[2][11], "2");
}

TEST(AccessLog, JsonObjectsWhenAskedFor) {
    auto accessLog = std::make_shared<test::CapturingLogger>();
    ServerThread server([&](Server& s) {
        s.addPageHandler(std::make_shared<test::FixedPage>("/hello?x=\"1\"", "Hello"));
        s.setAccessLogger(accessLog);
        ServerTestAccess::mutableSettings(s).accessLog.json = true;
    });
    get(server.port(), "/hello?x=\"1\"");
    ASSERT_TRUE(test::eventually([&] { return accessLog->lines().size() == 1; }));
    const std::string line = accessLog->lines()[0].message;
    EXPECT_NE(line.find("\"remote\":\"127.0.0.1\",\"user\":\"\",\"method\":\"GET\","
                        "\"target\":\"/hello?x=\\\"1\\\"\",\"protocol\":\"HTTP/1.1\","
                        "\"status\":200,\"bytes\":5,"),
              std::string::npos)
        << line;
}

} // namespace
} // namespace kestrune
