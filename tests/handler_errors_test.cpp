// Exceptions from the application's code on the server thread: posted work and WebSocket
// handlers. In standards mode each is caught and logged, and only what threw pays for it; in
// the default mode they leave loop(), as they always have.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "kestrune/Server.h"
#include "support/CapturingLogger.h"

namespace kestrune {
namespace {

using Level = Logger::Level;

TEST(HandlerErrors, PostedWorkThatThrowsIsDroppedInStandardsModeAndLeavesTheLoopOtherwise) {
    for (const bool standards : {false, true}) {
        SCOPED_TRACE(standards ? "standards mode" : "default mode");
        auto logger = std::make_shared<test::CapturingLogger>();
        Server server(logger);
        server.setStandardsMode(standards);
        ASSERT_TRUE(server.startListening(0x7f000001, 0));
        bool ranAfter = false;
        server.execute([] { throw std::runtime_error("bad work"); });
        server.execute([&] {
            ranAfter = true;
            server.terminate();
        });
        if (standards) {
            EXPECT_TRUE(server.loop());
            EXPECT_TRUE(ranAfter);
            EXPECT_TRUE(logger->contains(Level::Error, "handler error: bad work"));
        } else {
            EXPECT_THROW(server.loop(), std::runtime_error);
            EXPECT_FALSE(ranAfter);
        }
    }
}

} // namespace
} // namespace kestrune
