// Connections per client address, and connections still opening per address, over loopback:
// what is over the limit is closed as it is accepted, the others are served, and a connection
// that has sent its first request no longer counts as opening.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "HttpExchange.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

ServerThread limitedServer(size_t connections, size_t opening) {
    return ServerThread([=](Server& s) {
        ServerOptions options = s.options();
        options.limits.connectionsPerAddress = connections;
        options.limits.openingPerAddress = opening;
        ASSERT_TRUE(s.configure(options));
        s.addPageHandler(
            std::make_shared<FunctionHandler>([](const Request&) { return plainText("served"); }));
    });
}

bool served(RawClient& client) {
    client.sendAll("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string response = readHttpResponse(client);
    return response.size() >= 6 && response.compare(response.size() - 6, 6, "served") == 0;
}

TEST(PerAddressLimits, ConnectionsBeyondTheLimitOfOneAddressAreClosedAtOnce) {
    ServerThread server = limitedServer(3, 0);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        EXPECT_TRUE(served(*clients.back()));
    }
    RawClient refused(server.port());
    EXPECT_TRUE(refused.waitForClose(2s));
    EXPECT_TRUE(server.logger().containsFragment(
        "Refusing connection: 3 connections from this address already"));
    // One goes: there is room again.
    clients.pop_back();
    ASSERT_TRUE(waitOnServer(
        server, [](Server& s) { return ServerTestAccess::connections(s).size() == 2; }));
    RawClient again(server.port());
    EXPECT_TRUE(served(again));
}

TEST(PerAddressLimits, OnlySoManyConnectionsOfOneAddressMayBeStillOpening) {
    ServerThread server = limitedServer(0, 2);
    RawClient silent1(server.port());
    RawClient silent2(server.port());
    ASSERT_TRUE(waitOnServer(
        server, [](Server& s) { return ServerTestAccess::connections(s).size() == 2; }));
    RawClient refused(server.port());
    EXPECT_TRUE(refused.waitForClose(2s));
    EXPECT_TRUE(server.logger().containsFragment(
        "Refusing connection: 2 connections from this address still opening"));
    // A connection that has sent a request is open, no longer opening.
    EXPECT_TRUE(served(silent1));
    RawClient next(server.port());
    EXPECT_TRUE(served(next));
}

TEST(PerAddressLimits, TheDefaultSetsNoneAndStandardsMode256And64) {
    EXPECT_EQ(ServerOptions().limits.connectionsPerAddress, 0u);
    EXPECT_EQ(ServerOptions().limits.openingPerAddress, 0u);
    EXPECT_EQ(ServerOptions::standards().limits.connectionsPerAddress, 256u);
    EXPECT_EQ(ServerOptions::standards().limits.openingPerAddress, 64u);
}

} // namespace
} // namespace kestrune::test
