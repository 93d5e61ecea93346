// Standards mode on RFC 6455 connections over loopback: the close handshake both ways and at
// shutdown, close codes for refused frames, messages beyond the classic limits, the
// application's close(code, reason) and ping(), the ping interval, and permessage-deflate with
// negotiated parameters. The rules themselves are tested on the reader in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "kestrune/Server.h"
#include "kestrune/WebSocket.h"
#include "support/Loopback.h"
#include "support/WebSocketClient.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::clientFrame;
using test::RawClient;
using test::ServerFrame;
using test::ServerThread;
using test::tune;

// Echoes every message; a text starting with "!" is a command instead.
class Handler : public WebSocket::Handler {
public:
    // Atomic because the server thread counts up while the test thread polls the value.
    std::atomic<int> disconnects{0};

    void onConnect(WebSocket*) override {}
    // This overload gets the length, so a message with zero bytes can be echoed whole. The
    // commands must match the entire message, not just its beginning.
    void onText(WebSocket* connection, const char* text, size_t length) override {
        const std::string message(text, length);
        if (message == "!close") {
            connection->close(4000, "done here");
            // Nothing may follow the close frame: this is dropped, with an Error line.
            connection->send("after the close");
        } else if (message == "!plain-close")
            connection->close();
        else if (message == "!ping")
            connection->ping(reinterpret_cast<const uint8_t*>("are you there"), 13);
        else
            connection->sendText(text, length);
    }
    void onData(WebSocket* connection, const uint8_t* data, size_t length) override {
        connection->send(data, length);
    }
    void onDisconnect(WebSocket*) override { ++disconnects; }
};

// Runs a standards-mode server with one echo handler for a single test. The handler is declared
// before the server, so it exists when the setup lambda registers it and is destroyed after the
// server.
struct Fixture {
    // The parameter hides test::tune inside this constructor. The lambda refers to it by
    // reference, so the setup has to run before the constructor returns.
    explicit Fixture(std::function<void(Server&)> tune = {})
        : handler(std::make_shared<Handler>()), server([&](Server& s) {
              s.setStandardsMode(true);
              s.setPerMessageDeflateEnabled(true);
              s.addWebSocketHandler("/ws", handler, true);
              // The test's own change comes last, so it lands on top of the standards values
              // instead of being replaced by them.
              if (tune)
                  tune(s);
          }) {}

    // A client past its handshake.
    std::unique_ptr<RawClient> open(const std::string& extraHeaders = "") {
        auto client = std::make_unique<RawClient>(server.port());
        client->sendAll(test::upgradeRequest("/ws", extraHeaders));
        // The response head must be read off before frames can be parsed. It is kept in the
        // fixture for tests that inspect the headers, and each further open() overwrites it.
        head = client->readUntil("\r\n\r\n");
        EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 101 ");
        return client;
    }

    std::shared_ptr<Handler> handler;
    ServerThread server;
    std::string head;
};

std::string closePayload(uint16_t code, const std::string& reason = "") {
    // A close payload starts with the code in network byte order: 1000 is 0x03E8 and gives the
    // bytes 03 E8. The braces build a string of these two characters; parentheses would mean a
    // count and a character.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

TEST(WebSocketStandards, ClientCloseIsEchoedAndTheServerClosesFirst) {
    Fixture f;
    struct Case {
        std::string payload;
        std::string answer;
    };
    // The answer repeats the client's code but not its reason, and a close frame without a code is
    // answered without one.
    const Case cases[] = {{closePayload(1000, "bye"), closePayload(1000)},
                          {closePayload(4321, "app"), closePayload(4321)},
                          {"", ""}};
    for (const auto& c : cases) {
        auto client = f.open();
        client->sendAll(clientFrame(0x8, c.payload));
        const ServerFrame answer = test::readServerFrame(*client);
        // 0x88 is the FIN bit 0x80 plus opcode 8, a close frame.
        EXPECT_EQ(answer.firstByte, 0x88);
        EXPECT_FALSE(answer.masked);
        EXPECT_EQ(answer.payload, c.answer);
        EXPECT_TRUE(client->waitForClose());
    }
    // The callback runs on the server thread and may come after the client sees the socket close,
    // so the count is polled. Exactly 3 also means one disconnect for each client.
    EXPECT_TRUE(test::eventually([&] { return f.handler->disconnects == 3; }));
}

TEST(WebSocketStandards, RefusedFramesGetTheirCloseCodeAndOneWarning) {
    Fixture f(
        [](Server& s) { tune(s, [](ServerOptions& o) { o.webSocket.maxMessageSize = 1000; }); });
    struct Case {
        std::string frame;
        uint16_t code;
        std::string warning;
    };
    // Each row breaks one rule. The first frame has no mask bit; in the second, 0xC3 opens a
    // two-byte character but 0x28 does not continue it; the third is one byte over the limit of
    // 1000; the last sends 1005, a code reserved for local use that must not appear in a frame.
    const Case cases[] = {
        {std::string("\x81\x02hi", 4), 1002,
         "WebSocket protocol error: client frame without a mask - closing with 1002"},
        {clientFrame(0x1, "\xc3\x28"), 1007,
         "WebSocket protocol error: text message is not UTF-8 - closing with 1007"},
        {clientFrame(0x2, std::string(1001, 'x')), 1009,
         "WebSocket message too big (limit 1000 bytes) - closing with 1009"},
        {clientFrame(0x8, closePayload(1005)), 1002,
         "WebSocket protocol error: close frame with an invalid status code - closing with 1002"},
    };
    for (const auto& c : cases) {
        // The rows share one server, so without this the warnings of earlier rows would be counted
        // again.
        f.server.logger().clear();
        auto client = f.open();
        client->sendAll(c.frame);
        const ServerFrame answer = test::readServerFrame(*client);
        EXPECT_EQ(answer.firstByte, 0x88) << c.warning;
        EXPECT_EQ(answer.payload, closePayload(c.code)) << c.warning;
        EXPECT_TRUE(client->waitForClose()) << c.warning;
        size_t warnings = 0;
        for (const auto& line : f.server.logger().lines())
            warnings += line.level == Logger::Level::Warning;
        // Warnings of any text are counted, so a second one about the same frame fails the row
        // even when the expected one is there.
        EXPECT_EQ(warnings, 1u) << c.warning;
        EXPECT_TRUE(f.server.logger().containsFragment(c.warning)) << c.warning;
    }
}

TEST(WebSocketStandards, FragmentedAndLargeMessagesAreEchoedWhole) {
    Fixture f;
    auto client = f.open();
    const std::string large(1u << 20, 'L');
    // The 0x00 leaves out the FIN bit, so the message stays open after 100000 bytes. A ping may
    // come between fragments, and the continuation frame with opcode 0 brings the other 948576
    // bytes and ends the message.
    client->sendAll(clientFrame(0x2, large.substr(0, 100000), 0x00) + clientFrame(0x9, "between") +
                    clientFrame(0x0, large.substr(100000)));
    // The pong comes first because a ping is answered when it is read, while the echo has to wait
    // for the last fragment.
    const ServerFrame pong = test::readServerFrame(*client);
    EXPECT_EQ(pong.firstByte, 0x8A);
    EXPECT_EQ(pong.payload, "between");
    const ServerFrame echoed = test::readServerFrame(*client);
    EXPECT_EQ(echoed.firstByte, 0x82);
    EXPECT_EQ(echoed.payload.size(), large.size());
    EXPECT_EQ(echoed.payload, large);
}

TEST(WebSocketStandards, TextWithNulBytesReachesAHandlerThatTakesItsLength) {
    Fixture f;
    auto client = f.open();
    // The length 11 is given because a plain literal would end at its first zero byte; the text
    // also ends in a zero, which must survive too.
    const std::string text("nul\0inside\0", 11);
    client->sendAll(clientFrame(0x1, text));
    const ServerFrame echoed = test::readServerFrame(*client);
    EXPECT_EQ(echoed.firstByte, 0x81);
    EXPECT_EQ(echoed.payload, text);
}

TEST(WebSocketStandards, ShutdownSends1001ToEveryWebSocket) {
    Fixture f;
    auto first = f.open();
    auto second = f.open();
    first->sendAll(clientFrame(0x1, "hello"));
    EXPECT_EQ(test::readServerFrame(*first).payload, "hello");
    f.server.stop();
    // One client has exchanged a message and the other has been idle, and both get the same close
    // frame. Neither answers it, yet both connections end.
    for (auto* client : {first.get(), second.get()}) {
        const ServerFrame goingAway = test::readServerFrame(*client);
        EXPECT_EQ(goingAway.firstByte, 0x88);
        EXPECT_EQ(goingAway.payload, closePayload(1001, "Server shutting down"));
        EXPECT_TRUE(client->waitForClose());
    }
}

TEST(WebSocketStandards, ApplicationCloseWaitsForTheClientsAnswer) {
    Fixture f(
        [](Server& s) { tune(s, [](ServerOptions& o) { o.webSocket.closeTimeoutSeconds = 1; }); });
    auto answering = f.open();
    answering->sendAll(clientFrame(0x1, "!close"));
    const ServerFrame close = test::readServerFrame(*answering);
    EXPECT_EQ(close.firstByte, 0x88);
    EXPECT_EQ(close.payload, closePayload(4000, "done here"));
    // Messages after the server's close are not delivered; the answer ends the connection.
    answering->sendAll(clientFrame(0x1, "late") + clientFrame(0x8, closePayload(4000)));
    EXPECT_TRUE(answering->waitForClose(2s));
    // Nothing more may be readable: an echo of "late" or the handler's "after the close" would
    // show up here.
    EXPECT_EQ(answering->readFor(10ms), "");
    EXPECT_TRUE(f.server.logger().containsFragment("Server wrote to connection after closing it"));

    auto silent = f.open();
    silent->sendAll(clientFrame(0x1, "!plain-close"));
    // close() without arguments sends code 1000 and no reason.
    EXPECT_EQ(test::readServerFrame(*silent).payload, closePayload(1000));
    // No answer: the socket goes once the close timeout (1 s, checked once a second) is over.
    EXPECT_TRUE(silent->waitForClose(4s));
    EXPECT_TRUE(
        f.server.logger().containsFragment("No WebSocket close frame from the client in time"));
}

TEST(WebSocketStandards, PingsFromTheApplicationAndTheInterval) {
    Fixture f(
        [](Server& s) { tune(s, [](ServerOptions& o) { o.webSocket.pingIntervalSeconds = 1; }); });
    auto client = f.open();
    // The handler answers with a ping instead of an echo. The client leaves that ping unanswered,
    // and the interval's own ping is still expected next.
    client->sendAll(clientFrame(0x1, "!ping"));
    const ServerFrame ping = test::readServerFrame(*client);
    EXPECT_EQ(ping.firstByte, 0x89);
    EXPECT_EQ(ping.payload, "are you there");
    // Idle: the interval's ping comes; answered, the connection stays; unanswered, it goes.
    const ServerFrame idlePing = test::readServerFrame(*client, 4s);
    ASSERT_EQ(idlePing.firstByte, 0x89);
    // A pong, opcode 0xA, repeats the ping's payload. It buys the connection another interval,
    // which the next ping shows.
    client->sendAll(clientFrame(0xA, idlePing.payload));
    const ServerFrame nextPing = test::readServerFrame(*client, 4s);
    ASSERT_EQ(nextPing.firstByte, 0x89);
    EXPECT_TRUE(client->waitForClose(5s));
    EXPECT_TRUE(f.server.logger().containsFragment("No WebSocket pong within 1 s"));
}

TEST(WebSocketStandards, NegotiatedDeflateParametersAreUsed) {
    Fixture f;
    auto client = f.open("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits; "
                         "server_no_context_takeover; server_max_window_bits=10\r\n");
    // The answer repeats the two server parameters and leaves out client_max_window_bits, which
    // the client offered without a value.
    EXPECT_NE(f.head.find("\r\nSec-WebSocket-Extensions: permessage-deflate; "
                          "server_no_context_takeover; server_max_window_bits=10\r\n"),
              std::string::npos)
        << f.head;
    // One compressor serves both messages: only the server gave up context takeover, so the client
    // may still refer back to its earlier message.
    test::ClientDeflate deflater;
    const std::string message = "the same words twice, the same words twice";
    std::string first;
    for (int i = 0; i < 2; ++i) {
        client->sendAll(clientFrame(0x1, deflater.compress(message), 0xC0));
        const ServerFrame echoed = test::readServerFrame(*client);
        // 0xC1 is FIN, the compression bit 0x40 and the text opcode.
        EXPECT_EQ(echoed.firstByte, 0xC1);
        // Without context takeover each message inflates on its own, and both look the same.
        test::ClientDeflate fresh;
        EXPECT_EQ(fresh.decompress(echoed.payload), message);
        if (i == 0)
            first = echoed.payload;
        else
            EXPECT_EQ(echoed.payload, first);
    }
}

TEST(WebSocketStandards, AnInflatedMessageHasABoundOfItsOwn) {
    // 16 MiB may arrive, but no compressed message inflates beyond 1 MiB: a frame of a few
    // kilobytes no longer costs 16 MiB.
    Fixture f;
    // The bound is read from the standards preset that the fixture's server runs with, so the test
    // follows a change of that default.
    const size_t bound = ServerOptions::standards().webSocket.maxInflatedSize;
    for (const size_t size : {bound, bound + 1, size_t(16) << 20}) {
        SCOPED_TRACE(size);
        f.server.logger().clear();
        // A refused message ends its connection, so each size needs a new client, and with it a
        // new compressor.
        auto client = f.open("Sec-WebSocket-Extensions: permessage-deflate\r\n");
        test::ClientDeflate deflater;
        const std::string message(size, 'a');
        const std::string compressed = deflater.compress(message);
        // A run of one letter shrinks far enough that the frame's own size cannot be why it is
        // refused: for 1 MiB it must be below 2097 bytes.
        EXPECT_LT(compressed.size(), size / 500);
        client->sendAll(clientFrame(0x2, compressed, 0xC0));
        const ServerFrame answer = test::readServerFrame(*client, 5s);
        // The bound itself is still allowed; one byte more is answered with 1009.
        if (size <= bound) {
            EXPECT_EQ(answer.firstByte, 0xC2);
            test::ClientDeflate fresh;
            EXPECT_EQ(fresh.decompress(answer.payload).size(), size);
        } else {
            EXPECT_EQ(answer.firstByte, 0x88);
            EXPECT_EQ(answer.payload, closePayload(1009));
            EXPECT_TRUE(client->waitForClose());
        }
    }
}

TEST(WebSocketStandards, EachPieceHasItsOwnSetting) {
    // The close handshake turned back off: a client's close is met with a plain shutdown.
    Fixture f(
        [](Server& s) { tune(s, [](ServerOptions& o) { o.webSocket.closeHandshake = false; }); });
    auto client = f.open();
    // Switching the handshake off leaves the rest of standards mode on, so two fragments are still
    // joined into one message.
    client->sendAll(clientFrame(0x1, "still framed fully", 0x00) + clientFrame(0x0, "!"));
    EXPECT_EQ(test::readServerFrame(*client).payload, "still framed fully!");
    client->sendAll(clientFrame(0x8, closePayload(1000)));
    EXPECT_TRUE(client->waitForClose());
}

} // namespace
} // namespace kestrune
