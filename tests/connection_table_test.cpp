// The connection table's times and its lame sweep, on connections over memory sockets and a
// clock that is just a number.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "connection/Connection.h"
#include "doubles/FakeServer.h"
#include "doubles/MemorySocket.h"
#include "server/ConnectionTable.h"

namespace kestrune::test {
namespace {

using doubles::FakeServer;
using doubles::MemoryPipe;

class ConnectionTableTest : public ::testing::Test {
protected:
    // The returned pointer stays owned by connections. Pipes are stored in opening order, so
    // pipes[1] belongs to the second connection opened.
    Connection* open(time_t acceptedAt) {
        pipes.push_back(std::make_shared<MemoryPipe>());
        connections.emplace_back(
            server.connect(pipes.back(), std::make_shared<doubles::QuietLogger>()));
        table.add(connections.back().get(), acceptedAt);
        return connections.back().get();
    }

    std::vector<Connection*> lame(time_t now, int timeout) {
        std::vector<Connection*> found;
        for (const auto& entry : table.sweepLame(now, timeout))
            found.push_back(entry.connection);
        return found;
    }

    // Members are destroyed in reverse order, so the connections go first, while the server they
    // report their removal to still exists.
    FakeServer server;
    server::ConnectionTable table;
    std::vector<std::shared_ptr<MemoryPipe>> pipes;
    std::vector<std::unique_ptr<Connection>> connections;
};

TEST_F(ConnectionTableTest, ASilentConnectionIsLameOnceItsTimeoutHasPassed) {
    Connection* silent = open(100);
    Connection* talker = open(100);
    // A single received byte is enough to exempt the talker, even at time 500.
    pipes[1]->send("G");
    talker->handleDataReadyForRead();
    EXPECT_EQ(lame(109, 10), std::vector<Connection*>{});
    // The limit is inclusive: at 109 just 9 seconds have passed, at 110 the full 10 have.
    const auto found = table.sweepLame(110, 10);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].connection, silent);
    EXPECT_EQ(found[0].elapsed, 10);
    EXPECT_EQ(lame(500, 10), std::vector<Connection*>{silent});
}

TEST_F(ConnectionTableTest, TheSweepWalksOncePerClockSecondUnlessTheTimeoutIsZero) {
    Connection* silent = open(100);
    EXPECT_EQ(lame(105, 5), std::vector<Connection*>{silent});
    // The clock still reads 105, so this sweep is skipped and finds nothing until sweepAgain()
    // lifts the block.
    EXPECT_EQ(lame(105, 5), std::vector<Connection*>{});
    table.sweepAgain();
    EXPECT_EQ(lame(105, 5), std::vector<Connection*>{silent});
    // With a timeout of zero, 0 elapsed seconds already suffice, and repeating the sweep within
    // the same second finds the connection again.
    EXPECT_EQ(lame(100, 0), std::vector<Connection*>{silent});
    EXPECT_EQ(lame(100, 0), std::vector<Connection*>{silent});
}

TEST_F(ConnectionTableTest, TimesAreKeptPerConnectionUntilItIsRemoved) {
    Connection* first = open(100);
    Connection* second = open(103);
    EXPECT_EQ(table.entries().at(first).acceptedAt, 100);
    EXPECT_EQ(table.entries().at(second).acceptedAt, 103);
    table.remove(first);
    EXPECT_FALSE(table.contains(first));
    EXPECT_TRUE(table.contains(second));
    EXPECT_EQ(table.size(), 1u);
    // The second connection reaches exactly 113 - 103 = 10 seconds. The first would have had 13,
    // so its absence is due to the removal.
    EXPECT_EQ(lame(113, 10), std::vector<Connection*>{second});
}

} // namespace
} // namespace kestrune::test
