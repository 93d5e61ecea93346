// WebSocket frames sent while the server handles an event pass (or runs posted work) wait for
// the end of it and leave together. These tests pin down that nothing else changes: every
// frame arrives, in order, even when the handler closes the connection right after sending,
// when the work was posted from another thread, and when the client-buffer limit is small.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Loopback.h"
#include "support/WebSocketClient.h"

namespace kestrune {
namespace {

using test::RawClient;
using test::ServerThread;

class ScriptedHandler : public WebSocket::Handler {
public:
    std::function<void(WebSocket*, const std::string&)> onText;
    WebSocket* last = nullptr;

    void onConnect(WebSocket* connection) override { last = connection; }
    void onData(WebSocket* connection, const char* text) override { onText(connection, text); }
    void onDisconnect(WebSocket* connection) override {
        if (last == connection)
            last = nullptr;
    }
};

// The handler's script is set before the server thread starts.
struct Fixture {
    explicit Fixture(std::function<void(WebSocket*, const std::string&)> script = {},
                     size_t clientBufferSize = 0)
        : handler(makeHandler(std::move(script))), server([&](Server& s) {
              s.addWebSocketHandler("/ws", handler, true);
              if (clientBufferSize)
                  s.setClientBufferSize(clientBufferSize);
          }),
          client(server.port()) {
        client.sendAll(test::upgradeRequest("/ws"));
        head = client.readUntil("\r\n\r\n");
    }

    static std::shared_ptr<ScriptedHandler>
    makeHandler(std::function<void(WebSocket*, const std::string&)> script) {
        auto handler = std::make_shared<ScriptedHandler>();
        handler->onText = std::move(script);
        return handler;
    }

    std::shared_ptr<ScriptedHandler> handler;
    ServerThread server;
    RawClient client;
    std::string head;
};

std::string maskedText(const std::string& text) {
    return test::clientFrame(0x1, text);
}

// The server's frames for these texts, unmasked, as they must appear on the wire.
std::string serverFrames(const std::vector<std::string>& texts) {
    std::string wire;
    for (const auto& text : texts)
        wire += test::serverFrame(0x81, text);
    return wire;
}

TEST(DeferredSend, FramesSentBeforeCloseInTheSameCallbackAllArrive) {
    Fixture f([](WebSocket* connection, const std::string&) {
        connection->send("one");
        connection->send("two");
        connection->send("three");
        connection->close();
    });
    ASSERT_NE(f.head.find("101"), std::string::npos);
    f.client.sendAll(maskedText("go"));
    EXPECT_EQ(f.client.readAll(), serverFrames({"one", "two", "three"}));
}

TEST(DeferredSend, FramesFromPostedWorkArriveInOrderWithoutFurtherTraffic) {
    Fixture f;
    ASSERT_NE(f.head.find("101"), std::string::npos);
    f.server.runOnServer([&] {
        ASSERT_NE(f.handler->last, nullptr);
        for (const char* text : {"a", "b", "c", "d"})
            f.handler->last->send(text);
    });
    const std::string expected = serverFrames({"a", "b", "c", "d"});
    EXPECT_EQ(f.client.readExactly(expected.size()), expected);
}

TEST(DeferredSend, ABurstBeyondTheDeferralBoundArrivesWhole) {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i)
        texts.push_back(std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26)));
    Fixture f([&](WebSocket* connection, const std::string&) {
        for (const auto& text : texts)
            connection->send(text);
    });
    ASSERT_NE(f.head.find("101"), std::string::npos);
    f.client.sendAll(maskedText("go"));
    const std::string expected = serverFrames(texts);
    EXPECT_EQ(f.client.readExactly(expected.size()), expected);
}

TEST(DeferredSend, HeldBackFramesDoNotCountAgainstASmallClientBuffer) {
    // The kernel takes these 3 KiB at once; held back, they would be over the 1000-byte limit.
    const std::vector<std::string> texts(30, std::string(100, 'x'));
    Fixture f(
        [&](WebSocket* connection, const std::string&) {
            for (const auto& text : texts)
                connection->send(text);
        },
        1000);
    ASSERT_NE(f.head.find("101"), std::string::npos);
    f.client.sendAll(maskedText("go"));
    const std::string expected = serverFrames(texts);
    EXPECT_EQ(f.client.readExactly(expected.size()), expected);
    EXPECT_FALSE(f.server.logger().containsFragment("buffer size too large"));
}

} // namespace
} // namespace kestrune
