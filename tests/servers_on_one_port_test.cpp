// Several servers on one port, one loop thread each: the pattern an application uses to run
// on every core. The kernel spreads the connections over the servers' listening sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/Server.h"
#include "support/CapturingLogger.h"
#include "support/Loopback.h"

namespace kestrune {
namespace {

class WhoAmI : public PageHandler {
public:
    explicit WhoAmI(int index) : _index(index) {}
    std::shared_ptr<Response> handle(const Request&) override {
        return Response::textResponse("server " + std::to_string(_index) + "\n");
    }

private:
    const int _index;
};

TEST(ServersOnOnePort, EachServerAnswersItsShareOfTheConnections) {
    constexpr int Servers = 4;
    constexpr int Clients = 64;
    auto logger = std::make_shared<test::CapturingLogger>();
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < Servers; ++i) {
        servers.push_back(std::make_unique<Server>(logger));
        ServerOptions options;
        options.listen.reusePort = true;
        ASSERT_TRUE(servers.back()->configure(options));
        servers.back()->addPageHandler(std::make_shared<WhoAmI>(i));
        const int port = i == 0 ? 0 : servers[0]->boundPort();
        ASSERT_TRUE(servers.back()->startListening(INADDR_LOOPBACK, port)) << i;
        EXPECT_EQ(servers[0]->boundPort(), servers.back()->boundPort());
    }
    std::vector<std::thread> loops;
    for (auto& server : servers)
        loops.emplace_back([&server] { server->loop(); });

    std::multiset<std::string> answers;
    for (int c = 0; c < Clients; ++c) {
        test::RawClient client(servers[0]->boundPort());
        ASSERT_TRUE(client.connected());
        client.sendAll("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string reply = test::readHttpResponse(client);
        const auto body = reply.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body) << reply;
        answers.insert(reply.substr(body + 4));
    }
    for (auto& server : servers)
        server->terminate();
    for (auto& loop : loops)
        loop.join();

    EXPECT_EQ(static_cast<size_t>(Clients), answers.size());
    std::set<std::string> distinct(answers.begin(), answers.end());
    // 64 connections spread by a hash of their addresses reach more than one of four
    // listeners all but certainly (all on one: 4^-63).
    EXPECT_GE(distinct.size(), 2u);
    for (const auto& answer : distinct)
        EXPECT_EQ(0u, answer.rfind("server ", 0)) << answer;
}

} // namespace
} // namespace kestrune
