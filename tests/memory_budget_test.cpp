// In memory, on the fake server and its clock: every input holder a connection has (the
// WebSocket reader's reassembly and inflated message, the chunked body being decoded) is on
// the memory account, a chunked body is weighed chunk by chunk, an inflated message before
// its handler sees it, an unfinished fragmented message has the body timeout as its deadline,
// and a WebSocket handler that throws ends its own connection with 1011.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "doubles/FakeServer.h"
#include "support/CapturingLogger.h"
#include "support/WebSocketClient.h"

namespace kestrune {
namespace {

using Level = Logger::Level;

class Recorder : public WebSocket::Handler {
public:
    void onConnect(WebSocket*) override {}
    void onText(WebSocket* connection, const char* text, size_t length) override {
        const std::string message(text, length);
        if (message == "!throw")
            throw std::runtime_error("bad message");
        messages.push_back(message);
        connection->sendText(text, length);
    }
    void onData(WebSocket*, const uint8_t* data, size_t length) override {
        messages.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    void onDisconnect(WebSocket*) override { ++disconnects; }
    std::vector<std::string> messages;
    int disconnects = 0;
};

class MemoryBudget : public ::testing::Test {
protected:
    void SetUp() override {
        server.clock = [this] { return now; };
        server.webSockets = [this](const char*) { return handler; };
        server.pages = [](const Request& request) {
            if (request.verb() == Request::Verb::WebSocket)
                return Response::unhandled();
            return Response::textResponse("body " + std::to_string(request.contentLength()));
        };
        ServerOptions& s = server.serverSettings;
        s.webSocket.fullFraming = s.webSocket.closeHandshake = true;
        s.webSocket.perMessageDeflate = s.webSocket.perMessageDeflateNegotiation = true;
        s.webSocket.maxInflatedSize = ServerOptions::standards().webSocket.maxInflatedSize;
        s.http.chunkedRequests = true;
    }
    void TearDown() override { connection.reset(); }

    void open(const std::string& bytes) {
        connection.reset(server.connect(pipe, logger));
        feed(bytes);
    }
    // Read events until the connection has taken all of it (a read takes 16 KiB at most).
    void feed(const std::string& bytes) {
        pipe->send(bytes);
        while (pipe->pendingInput() && !connection->closed())
            connection->handleDataReadyForRead();
    }
    void upgrade(const std::string& extra = "") {
        open(test::upgradeRequest("/ws", extra));
        const std::string head = pipe->take();
        ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    }
    // The server's next frame.
    test::ServerFrame frame() {
        buffered += pipe->take();
        test::ServerFrame next;
        test::takeServerFrame(buffered, next);
        return next;
    }

    time_t now = 1000;
    doubles::FakeServer server;
    std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
    std::shared_ptr<test::CapturingLogger> logger = std::make_shared<test::CapturingLogger>();
    std::shared_ptr<doubles::MemoryPipe> pipe = std::make_shared<doubles::MemoryPipe>();
    std::unique_ptr<Connection> connection;
    std::string buffered;
};

std::string closePayload(uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

TEST_F(MemoryBudget, TheFragmentsOfAnUnfinishedMessageAreOnTheAccount) {
    upgrade();
    const std::string fragment(256 * 1024, 'f');
    feed(test::clientFrame(0x2, fragment, 0x00));
    for (int i = 0; i < 7; ++i)
        feed(test::clientFrame(0x0, fragment, 0x00));
    EXPECT_GE(server.services.heldBytes, int64_t(8 * fragment.size()));
    EXPECT_EQ(server.services.heldBytes, int64_t(connection->heldBytes()));
    // The last fragment: delivered. Its storage is kept for a next large message while they
    // keep coming, and off the account once a sweep finds none since the one before.
    feed(test::clientFrame(0x0, "end", 0x80));
    ASSERT_EQ(handler->messages.size(), 1u);
    EXPECT_EQ(handler->messages[0].size(), 8 * fragment.size() + 3);
    EXPECT_EQ(server.services.heldBytes, int64_t(connection->heldBytes()));
    connection->checkTimers(now);
    EXPECT_GE(server.services.heldBytes, int64_t(8 * fragment.size()));
    connection->checkTimers(++now);
    EXPECT_LT(server.services.heldBytes, int64_t(64 * 1024));
}

TEST_F(MemoryBudget, AChunkedBodyIsOnTheAccountAndWeighedChunkByChunk) {
    server.serverSettings.limits.memoryBudget = 600 * 1024;
    const std::string chunk(128 * 1024, 'c');
    open("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    char size[16];
    snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
    for (int i = 0; i < 3; ++i)
        feed(size + chunk + "\r\n");
    EXPECT_GE(server.services.heldBytes, int64_t(3 * chunk.size()));
    EXPECT_EQ(pipe->take(), "");
    // Past the budget: 503, and the connection goes.
    for (int i = 0; i < 2; ++i)
        feed(size + chunk + "\r\n");
    const std::string answer = pipe->take();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_TRUE(logger->containsFragment("Refusing a chunked body at "));
}

TEST_F(MemoryBudget, AnInflatedMessageIsWeighedBeforeItsHandlerSeesIt) {
    server.serverSettings.limits.memoryBudget = 512 * 1024;
    upgrade("Sec-WebSocket-Extensions: permessage-deflate\r\n");
    test::ClientDeflate deflater;
    feed(test::clientFrame(0x1, deflater.compress(std::string(1000, 'a')), 0xC0));
    ASSERT_EQ(handler->messages.size(), 1u);
    frame(); // the echo
    // 768 KiB inflated from under 1 KiB: within the inflate bound, past the budget.
    feed(test::clientFrame(0x1, deflater.compress(std::string(768 * 1024, 'b')), 0xC0));
    EXPECT_EQ(handler->messages.size(), 1u);
    const test::ServerFrame close = frame();
    EXPECT_EQ(close.firstByte, 0x88);
    EXPECT_EQ(close.payload, closePayload(1013));
    EXPECT_TRUE(logger->containsFragment("Refusing an inflated WebSocket message of 786432 bytes"));
}

TEST_F(MemoryBudget, AFragmentedMessageMustBeFinishedWithinTheBodyTimeout) {
    server.serverSettings.timeouts.requestBodySeconds = 60;
    upgrade();
    // Finished messages, one after the other, reset the clock.
    for (int i = 0; i < 3; ++i) {
        feed(test::clientFrame(0x1, "part", 0x00));
        connection->checkTimers(now);
        now += 40;
        feed(test::clientFrame(0x0, "done", 0x80));
        connection->checkTimers(now);
    }
    EXPECT_EQ(handler->messages.size(), 3u);
    pipe->take(); // the echoes
    feed(test::clientFrame(0x1, "never finished", 0x00));
    connection->checkTimers(now);
    now += 59;
    connection->checkTimers(now);
    EXPECT_EQ(frame().firstByte, -1);
    now += 1;
    connection->checkTimers(now);
    const test::ServerFrame close = frame();
    EXPECT_EQ(close.firstByte, 0x88);
    EXPECT_EQ(close.payload, closePayload(1008));
    EXPECT_TRUE(
        logger->containsFragment("Closing connection: no complete WebSocket message within 60 s"));
}

TEST_F(MemoryBudget, AHandlerThatThrowsClosesItsConnectionWith1011WhenCaught) {
    for (const bool caught : {false, true}) {
        SCOPED_TRACE(caught ? "caught" : "left to the loop");
        server.serverSettings.handlers.catchErrors = caught;
        pipe = std::make_shared<doubles::MemoryPipe>();
        buffered.clear();
        upgrade();
        if (!caught) {
            EXPECT_THROW(feed(test::clientFrame(0x1, "!throw")), std::runtime_error);
            continue;
        }
        feed(test::clientFrame(0x1, "!throw"));
        EXPECT_TRUE(logger->contains(Level::Error, "handler error: bad message") ||
                    logger->containsFragment("handler error: bad message"));
        const test::ServerFrame close = frame();
        EXPECT_EQ(close.firstByte, 0x88);
        EXPECT_EQ(close.payload, closePayload(1011));
        // Nothing after it is delivered.
        feed(test::clientFrame(0x1, "after"));
        EXPECT_TRUE(handler->messages.empty());
    }
}

} // namespace
} // namespace kestrune
