// A test fixture for HTTP/2 on a Connection, in memory: a FakeServer, one Connection over a
// memory pipe, and pump(), which moves bytes between it and a client (the Http2Peer double, on
// libnghttp2's client session) until neither side has anything more to say. The fixture owns
// the connection (TearDown deletes it); the peer belongs to the test. One thread; built only
// with HTTP/2, like the Http2Peer double.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connection/Connection.h"
#include "doubles/FakeServer.h"
#include "doubles/Http2Peer.h"
#include "doubles/MemorySocket.h"
#include "support/CapturingLogger.h"

namespace kestrune::test {

class Http2OverMemory : public ::testing::Test {
protected:
    // How pump() drives the connection; a suite sets it in SetUp.
    struct PumpStyle {
        // Each round's reads in one corked event pass (beginPass/endPass), as the server's loop
        // runs them; otherwise every write leaves as it is made.
        bool inEventPasses = false;
        // Every byte the server sends must be one the client session accepts.
        bool strictInput = false;
        // Rounds before the exchange counts as one that never ends.
        int rounds = 200000;
    };

    void TearDown() override { delete connection; }

    void open() {
        pipe = std::make_shared<doubles::MemoryPipe>();
        connection = server.connect(pipe, logger);
    }

    // Bytes both ways until neither side moves.
    void pump(doubles::Http2Peer& peer) {
        for (int round = 0; round < pumpStyle.rounds; ++round) {
            bool moved = false;
            const std::string out = peer.output();
            if (!out.empty()) {
                pipe->send(out);
                moved = true;
            }
            if (pumpStyle.inEventPasses)
                server.beginPass();
            // Each read event takes one block, as from a socket.
            for (int reads = 0; pipe->pendingInput() && reads < 1000; ++reads)
                connection->handleDataReadyForRead();
            if (pumpStyle.inEventPasses)
                server.endPass();
            if (server.watchingWrites(connection))
                connection->handleDataReadyForWrite();
            const std::string in = pipe->take();
            if (!in.empty()) {
                const bool accepted = peer.input(in);
                if (pumpStyle.strictInput) {
                    EXPECT_TRUE(accepted);
                }
                moved = true;
            }
            if (!moved)
                return;
        }
        FAIL() << "never went quiet";
    }

    // The value of a stream's response header field, "<absent>" when it has none.
    static std::string header(const doubles::Http2Peer::Stream& stream, const std::string& name) {
        for (const auto& field : stream.headers) {
            if (field.first == name)
                return field.second;
        }
        return "<absent>";
    }

    doubles::FakeServer server;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    std::shared_ptr<doubles::MemoryPipe> pipe;
    Connection* connection = nullptr;
    PumpStyle pumpStyle;
};

} // namespace kestrune::test
