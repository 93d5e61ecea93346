// WebSocketSession on its own, over a recording byte sink: what its frame senders write (and
// whether they ask for a flush), and its timers with made-up times. No connection, no socket:
// the same session serves any carrier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CapturingLogger.h"
#include "websocket/ByteSink.h"
#include "websocket/FrameFormat.h"
#include "websocket/WebSocketSession.h"

namespace kestrune::test {
namespace {

struct RecordingSink : websocket::ByteSink {
    bool write(const void* data, size_t size, bool flush) override {
        bytes.append(static_cast<const char*>(data), size);
        flushes += flush;
        return true;
    }
    bool deferFrame(size_t length) override {
        deferredLengths.push_back(length);
        return defer;
    }
    std::string bytes;
    int flushes = 0;
    bool defer = false;
    std::vector<size_t> deferredLengths;
};

TEST(WebSocketSession, FramesCarryTheShortestLengthAndFlushUnlessDeferred) {
    struct Case {
        size_t size;
        std::string header;
    };
    const std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    CapturingLogger logger;
    for (const bool defer : {false, true}) {
        for (const Case& c : cases) {
            RecordingSink sink;
            sink.defer = defer;
            websocket::WebSocketSession session(logger, sink);
            const std::string payload(c.size, 'x');
            session.sendFrame(websocket::hybi::OpText,
                              reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
            EXPECT_EQ(sink.bytes, c.header + payload) << c.size;
            EXPECT_EQ(sink.flushes, defer ? 0 : 1) << c.size;
            ASSERT_EQ(sink.deferredLengths.size(), 1u);
            EXPECT_EQ(sink.deferredLengths[0], c.header.size() + c.size);
        }
    }
}

TEST(WebSocketSession, TheCloseReasonIsCutToFitBetweenCharacters) {
    CapturingLogger logger;
    RecordingSink sink;
    websocket::WebSocketSession session(logger, sink);
    session.open(true);
    // 122 ASCII bytes, then a two-byte character that would straddle the 125-byte limit.
    const std::string reason = std::string(122, 'r') + "\xc3\xa9" + "tail";
    session.sendClose(websocket::hybi::close::GoingAway, reason, 100, 5);
    EXPECT_EQ(sink.bytes, std::string("\x88\x7c\x03\xe9", 4) + std::string(122, 'r'));
    EXPECT_TRUE(session.closeSent());
    EXPECT_EQ(session.checkTimers(104, 0, 0), websocket::WebSocketSession::Timer::None);
    EXPECT_EQ(session.checkTimers(105, 0, 0), websocket::WebSocketSession::Timer::CloseTimedOut);
}

TEST(WebSocketSession, AnIdleSessionIsPingedAndDroppedWithoutAPong) {
    CapturingLogger logger;
    RecordingSink sink;
    websocket::WebSocketSession session(logger, sink);
    session.open(false);
    using Timer = websocket::WebSocketSession::Timer;
    EXPECT_EQ(session.checkTimers(10, 50, 20), Timer::None); // input seen: idle from now
    EXPECT_EQ(session.checkTimers(29, 50, 20), Timer::None);
    EXPECT_EQ(sink.bytes, "");
    EXPECT_EQ(session.checkTimers(30, 50, 20), Timer::None);
    EXPECT_EQ(sink.bytes, std::string("\x89\x00", 2));
    // A pong (or any input) starts the wait afresh; without one the session is dropped.
    session.pongReceived();
    EXPECT_EQ(session.checkTimers(45, 52, 20), Timer::None);
    EXPECT_EQ(session.checkTimers(65, 52, 20), Timer::None);
    EXPECT_EQ(session.checkTimers(84, 52, 20), Timer::None);
    EXPECT_EQ(session.checkTimers(85, 52, 20), Timer::PongMissing);
    EXPECT_EQ(session.checkTimers(200, 52, 0), Timer::None); // pings turned off
}

} // namespace
} // namespace kestrune::test
