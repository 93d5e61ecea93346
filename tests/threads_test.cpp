// Server::execute from many threads at once while clients come and go. The posted work finds
// its connections the way a correct application does, through the handler's own set of live
// connections (kept on the server thread in onConnect and onDisconnect), so no work ever
// touches a connection that has gone. Run under ThreadSanitizer as well as the other builds.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FaultSupport.h"
#include "support/Loopback.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::ClientPool;
using test::LiveSetHandler;
using Clock = std::chrono::steady_clock;

TEST(Threads, EightThreadsPostingSendsWhileClientsComeAndGo) {
    constexpr unsigned Posters = 8;
    constexpr uint64_t PostsEach = 1000;
    constexpr size_t Watchers = 6;
    auto handler = std::make_shared<LiveSetHandler>();
    // Declared before the server: work still queued when it stops must find them.
    std::atomic<uint64_t> ran{0};
    std::atomic<uint64_t> closedByWork{0};
    test::ServerThread server([&](Server& s) { s.addWebSocketHandler("/hammer", handler, true); });

    // Watchers stay for the whole test and check that every posting thread's messages arrive
    // once each, in the order that thread posted them.
    std::vector<std::vector<uint64_t>> next(Watchers, std::vector<uint64_t>(Posters, 0));
    uint64_t outOfOrder = 0;
    ClientPool watchers(server.port(), "/hammer?watch");
    watchers.onText = [&](size_t client, const std::string& text) {
        unsigned poster = 0;
        uint64_t sequence = 0;
        if (sscanf(text.c_str(), "%u:%" SCNu64, &poster, &sequence) != 2 || poster >= Posters) {
            ++outOfOrder;
            return;
        }
        outOfOrder += sequence != next[client][poster];
        next[client][poster] = sequence + 1;
    };
    ASSERT_EQ(watchers.connect(Watchers, Watchers, Clock::now() + 10s), Watchers);
    ASSERT_TRUE(
        test::waitUntil([&] { return handler->connects == static_cast<int>(Watchers); }, 5s));

    // Meanwhile other clients connect and leave, by closing, by resetting, or by being closed
    // from posted work.
    std::atomic<bool> posting{true};
    std::atomic<int> churned{0};
    std::vector<std::thread> churners;
    for (int i = 0; i < 2; ++i) {
        churners.emplace_back([&] {
            while (posting) {
                test::RawClient client(server.port());
                client.sendAll(test::upgradeRequest("/hammer?churn"));
                client.readUntil("\r\n\r\n", 2s);
                const int cycle = churned++;
                client.readFor(std::chrono::milliseconds(cycle % 3));
                if (cycle % 2)
                    client.reset();
            }
        });
    }

    std::vector<std::thread> posters;
    for (unsigned poster = 0; poster < Posters; ++poster) {
        posters.emplace_back([&, poster] {
            for (uint64_t sequence = 0; sequence < PostsEach; ++sequence) {
                server.server().execute([&, poster, sequence] {
                    ++ran;
                    const std::string text =
                        std::to_string(poster) + ":" + std::to_string(sequence);
                    WebSocket* toClose = nullptr;
                    for (WebSocket* connection : handler->live) {
                        if (handler->isClosing(connection))
                            continue;
                        connection->send(text);
                        if (sequence % 97 == 0 && connection->getRequestUri() == "/hammer?churn")
                            toClose = connection;
                    }
                    if (toClose) {
                        handler->closeConnection(toClose);
                        ++closedByWork;
                    }
                });
                // Spread the posting out, so clients come and go all through it.
                std::this_thread::sleep_for(1ms);
            }
        });
    }

    const uint64_t expected = Posters * PostsEach;
    const bool allArrived = watchers.pumpUntil(
        [&] {
            for (size_t i = 0; i < Watchers; ++i) {
                if (watchers.client(i).textMessages < expected)
                    return false;
            }
            return true;
        },
        Clock::now() + 120s);
    for (auto& thread : posters)
        thread.join();
    posting = false;
    for (auto& thread : churners)
        thread.join();
    watchers.pump(100ms);

    EXPECT_TRUE(allArrived);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(outOfOrder, 0u);
    for (size_t i = 0; i < Watchers; ++i) {
        EXPECT_EQ(watchers.client(i).textMessages, expected) << "watcher " << i;
        for (unsigned poster = 0; poster < Posters; ++poster)
            EXPECT_EQ(next[i][poster], PostsEach) << "watcher " << i << ", thread " << poster;
    }
    watchers.closeAll(true);
    const int everyone = static_cast<int>(Watchers) + churned;
    EXPECT_TRUE(test::waitUntil([&] { return handler->disconnects == everyone; }, 20s));
    EXPECT_EQ(handler->connects, everyone);
    EXPECT_EQ(handler->unpaired, 0);
    for (const auto& line : server.logger().lines())
        EXPECT_LT(line.level, Logger::Level::Error) << line.message;
    printf("[ figures  ] %u threads posted %" PRIu64 " sends (all ran); %zu watchers each got all "
           "%" PRIu64 " in every thread's order; %d clients came and went, %" PRIu64
           " closed by posted work\n",
           Posters, expected, Watchers, expected, churned.load(), closedByWork.load());
}

// Work posted while the server stops: whatever was posted before the stop runs, the rest is
// dropped with the server, and nothing of it races with the stop.
TEST(Threads, PostingWhileTheServerTerminates) {
    for (int round = 0; round < 5; ++round) {
        auto ran = std::make_shared<std::atomic<uint64_t>>(0);
        auto server = std::make_unique<test::ServerThread>();
        std::atomic<bool> go{true};
        std::vector<std::thread> posters;
        for (int i = 0; i < 8; ++i) {
            posters.emplace_back([&, ran] {
                while (go)
                    server->server().execute([ran] { ++*ran; });
            });
        }
        std::this_thread::sleep_for(20ms);
        std::thread stopper([&] { EXPECT_TRUE(server->stop()); });
        stopper.join();
        go = false;
        for (auto& thread : posters)
            thread.join();
        const uint64_t beforeDestruction = *ran;
        server.reset();
        EXPECT_EQ(*ran, beforeDestruction);
        EXPECT_GT(beforeDestruction, 0u);
    }
}

} // namespace
} // namespace kestrune
