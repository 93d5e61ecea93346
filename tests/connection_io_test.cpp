// A connection's buffered I/O and lifecycle, driven directly on the test thread over a real
// socket pair. The ServerImpl below watches the socket with a real epoll set, so writability
// events come from the kernel, and counts what the connection asks of its server.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Connection.h"
#include "kestrune/Server.h"
#include "support/CapturingLogger.h"

namespace kestrune {

class ConnectionTestAccess {
public:
    static void bindWebSocketHandler(Connection& connection,
                                     std::shared_ptr<WebSocket::Handler> handler) {
        connection._webSocketHandler = std::move(handler);
    }
};

} // namespace kestrune

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Level = Logger::Level;

class TestServer : public ServerImpl {
public:
    TestServer() : _epollFd(::epoll_create1(EPOLL_CLOEXEC)), _thread(gettid()) {}
    ~TestServer() override { ::close(_epollFd); }

    void watch(Connection* connection) { control(EPOLL_CTL_ADD, connection, EPOLLIN); }

    // Waits for writability once and hands it to the connection, as the server's dispatch does.
    void dispatchWritable(Connection* connection, int timeoutMillis) {
        epoll_event event{};
        if (::epoll_wait(_epollFd, &event, 1, timeoutMillis) == 1 && (event.events & EPOLLOUT))
            connection->handleDataReadyForWrite();
    }

    void remove(Connection* connection) override {
        checkThread();
        ++removals;
        control(EPOLL_CTL_DEL, connection, 0);
    }
    bool subscribeToWriteEvents(Connection* connection) override {
        ++subscriptions;
        return control(EPOLL_CTL_MOD, connection, EPOLLIN | EPOLLOUT);
    }
    bool unsubscribeFromWriteEvents(Connection* connection) override {
        ++unsubscriptions;
        return control(EPOLL_CTL_MOD, connection, EPOLLIN);
    }
    const std::string& getStaticPath() const override { return _staticPath; }
    std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char*) const override {
        return nullptr;
    }
    bool isCrossOriginAllowed(const std::string&) const override { return false; }
    std::shared_ptr<Response> handle(const Request& request) override {
        requestUris.push_back(request.getRequestUri());
        return answer;
    }
    std::string getStatsDocument() const override { return "clear();\n"; }
    void checkThread(const char* = __builtin_FUNCTION()) const override {
        if (gettid() != _thread)
            throw std::runtime_error("wrong thread");
    }
    Server& server() override { return _server; }
    size_t clientBufferSize() const override { return bufferLimit; }

    int subscriptions = 0;
    int unsubscriptions = 0;
    int removals = 0;
    size_t bufferLimit = Server::DefaultClientBufferSize;
    std::shared_ptr<Response> answer;
    std::vector<std::string> requestUris;

private:
    bool control(int operation, Connection* connection, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = connection;
        return ::epoll_ctl(_epollFd, operation, connection->getFd(), &event) == 0;
    }

    int _epollFd;
    pid_t _thread;
    std::string _staticPath;
    Server _server{std::make_shared<CapturingLogger>()};
};

// A response that keeps the writer and writes nothing, like one waiting for data.
class PendingResponse : public Response {
public:
    void handle(std::shared_ptr<ResponseWriter> writer) override { this->writer = writer; }
    void cancel() override { ++cancels; }

    std::shared_ptr<ResponseWriter> writer;
    int cancels = 0;
};

std::string pattern(size_t size) {
    std::string text(size, 0);
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

class ConnectionIo : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        _serverFd = pair[0];
        _peer = pair[1];
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x0a010203);
        address.sin_port = htons(4567);
        connection = new Connection(logger, server, _serverFd, address);
        server.watch(connection);
    }

    void TearDown() override {
        destroy();
        if (_peer != -1)
            ::close(_peer);
        // Every line a connection logs carries its peer's address.
        for (const auto& line : logger->lines())
            EXPECT_EQ(line.message.rfind(Prefix, 0), 0u) << line.message;
    }

    void destroy() {
        delete connection;
        connection = nullptr;
    }

    // Shrinks the kernel's buffer so a large write is only partly taken.
    void shrinkSendBuffer() {
        const int size = 4096;
        ASSERT_EQ(::setsockopt(_serverFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    }

    // Whatever the peer can read right now.
    std::string peerDrain() {
        std::string text;
        char buffer[65536];
        for (ssize_t n; (n = ::read(_peer, buffer, sizeof(buffer))) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    // Reads until the connection shuts the socket down (or five seconds pass).
    std::string peerReadToEnd(bool* sawEnd = nullptr) {
        std::string text;
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{_peer, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(_peer, buffer, sizeof(buffer));
            if (n == 0) {
                if (sawEnd)
                    *sawEnd = true;
                return text;
            }
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
        }
        if (sawEnd)
            *sawEnd = false;
        return text;
    }

    void peerSend(const std::string& text) {
        ASSERT_EQ(::write(_peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Lets the peer read while writability events drain the connection's queue.
    std::string drainThroughWritability() {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (connection->outputBufferSize() > 0 && std::chrono::steady_clock::now() < deadline) {
            received += peerDrain();
            server.dispatchWritable(connection, 50);
        }
        return received + peerDrain();
    }

    static constexpr const char* Prefix = "10.1.2.3:4567 : ";
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    TestServer server;
    Connection* connection = nullptr;
    int _serverFd = -1;
    int _peer = -1;
};

TEST_F(ConnectionIo, AFlushingWriteOnAnIdleSocketGoesStraightToTheKernel) {
    const std::string data = pattern(100);
    EXPECT_TRUE(connection->write(data.data(), data.size(), true));
    EXPECT_EQ(connection->outputBufferSize(), 0u);
    EXPECT_EQ(connection->bytesSent(), 100u);
    EXPECT_EQ(server.subscriptions, 0);
    EXPECT_EQ(peerDrain(), data);
}

TEST_F(ConnectionIo, QueuedBytesLeaveInOrderWithTheNextFlushingWrite) {
    EXPECT_TRUE(connection->bufferLine("HTTP/1.1 200 OK"));
    EXPECT_TRUE(connection->bufferLine(std::string("Server: test")));
    EXPECT_TRUE(connection->write("head", 4, false));
    EXPECT_EQ(connection->bytesSent(), 0u);
    EXPECT_EQ(connection->outputBufferSize(), 35u);
    EXPECT_TRUE(connection->write("body", 4, true));
    EXPECT_EQ(connection->outputBufferSize(), 0u);
    EXPECT_EQ(connection->bytesSent(), 39u);
    EXPECT_EQ(server.subscriptions, 0);
    EXPECT_EQ(peerDrain(), "HTTP/1.1 200 OK\r\nServer: test\r\nheadbody");
}

TEST_F(ConnectionIo, AnEmptyWriteFlushesOnlyWhenAskedTo) {
    EXPECT_TRUE(connection->write("xy", 2, false));
    EXPECT_TRUE(connection->write("", 0, false));
    EXPECT_EQ(connection->outputBufferSize(), 2u);
    EXPECT_EQ(connection->bytesSent(), 0u);
    EXPECT_TRUE(connection->write("", 0, true));
    EXPECT_EQ(connection->outputBufferSize(), 0u);
    EXPECT_EQ(peerDrain(), "xy");
}

TEST_F(ConnectionIo, WhatTheKernelRefusesIsQueuedAndDrainedByWritabilityEvents) {
    shrinkSendBuffer();
    const std::string first = pattern(256 * 1024);
    const std::string second = "and then some";
    EXPECT_TRUE(connection->write(first.data(), first.size(), true));
    ASSERT_GT(connection->outputBufferSize(), 0u);
    EXPECT_GT(connection->bytesSent(), 0u);
    EXPECT_EQ(connection->bytesSent() + connection->outputBufferSize(), first.size());
    EXPECT_EQ(server.subscriptions, 1);
    // More output while the queue is waiting goes behind it, without a second subscription.
    EXPECT_TRUE(connection->write(second.data(), second.size(), true));
    EXPECT_EQ(server.subscriptions, 1);
    EXPECT_EQ(server.unsubscriptions, 0);

    EXPECT_EQ(drainThroughWritability(), first + second);
    EXPECT_EQ(connection->outputBufferSize(), 0u);
    EXPECT_EQ(connection->bytesSent(), first.size() + second.size());
    EXPECT_EQ(server.subscriptions, 1);
    EXPECT_EQ(server.unsubscriptions, 1);
    EXPECT_FALSE(connection->closed());
}

TEST_F(ConnectionIo, TheQueueMayNotReachTheClientBufferSize) {
    struct Case {
        size_t extra;
        bool accepted;
    };
    for (const Case c : {Case{599, true}, Case{600, false}}) {
        TearDown();
        logger->clear();
        server.bufferLimit = 1000;
        SetUp();
        const std::string queued = pattern(400);
        ASSERT_TRUE(connection->write(queued.data(), queued.size(), false));
        const std::string extra = pattern(c.extra);
        EXPECT_EQ(connection->write(extra.data(), extra.size(), false), c.accepted) << c.extra;
        EXPECT_EQ(connection->closed(), !c.accepted) << c.extra;
        EXPECT_EQ(connection->outputBufferSize(), c.accepted ? 999u : 400u) << c.extra;
        EXPECT_EQ(logger->contains(Level::Warning,
                                   std::string(Prefix) +
                                       "Closing connection: buffer size too large (1000 >= 1000)"),
                  !c.accepted)
            << c.extra;
        if (!c.accepted) {
            bool sawEnd = false;
            EXPECT_EQ(peerReadToEnd(&sawEnd), "");
            EXPECT_TRUE(sawEnd);
            EXPECT_FALSE(connection->write("x", 1, true));
        }
    }
}

TEST_F(ConnectionIo, CloseWhenEmptySendsEverythingQueuedThenShutsDown) {
    shrinkSendBuffer();
    const std::string data = pattern(128 * 1024);
    EXPECT_TRUE(connection->write(data.data(), data.size(), true));
    ASSERT_GT(connection->outputBufferSize(), 0u);
    connection->closeWhenEmpty();
    EXPECT_FALSE(connection->closed());
    EXPECT_FALSE(connection->write("late", 4, true));
    EXPECT_FALSE(connection->write("late", 4, false));

    const std::string received = drainThroughWritability();
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(logger->contains(Level::Debug, std::string(Prefix) + "Ready for close, now empty"));
    bool sawEnd = false;
    EXPECT_EQ(received + peerReadToEnd(&sawEnd), data);
    EXPECT_TRUE(sawEnd);
    EXPECT_EQ(server.unsubscriptions, 1);
}

TEST_F(ConnectionIo, CloseWhenEmptyWithNothingQueuedShutsDownAtOnce) {
    connection->closeWhenEmpty();
    EXPECT_TRUE(connection->closed());
    bool sawEnd = false;
    EXPECT_EQ(peerReadToEnd(&sawEnd), "");
    EXPECT_TRUE(sawEnd);
    EXPECT_FALSE(logger->containsFragment("Ready for close"));
}

TEST_F(ConnectionIo, CloseDropsWhatIsStillQueued) {
    shrinkSendBuffer();
    const std::string data = pattern(128 * 1024);
    EXPECT_TRUE(connection->write(data.data(), data.size(), true));
    ASSERT_GT(connection->outputBufferSize(), 0u);
    const size_t sent = connection->bytesSent();
    connection->close();
    EXPECT_TRUE(connection->closed());
    EXPECT_FALSE(connection->flush());
    connection->handleDataReadyForWrite();
    bool sawEnd = false;
    EXPECT_EQ(peerReadToEnd(&sawEnd), data.substr(0, sent));
    EXPECT_TRUE(sawEnd);
    EXPECT_EQ(connection->bytesSent(), sent);
}

TEST_F(ConnectionIo, AFailedSendShutsTheConnectionDown) {
    ::close(_peer);
    _peer = -1;
    EXPECT_FALSE(connection->write("x", 1, true));
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(logger->contains(Level::Warning, std::string(Prefix) +
                                                     "Unable to write to socket : (32) Broken "
                                                     "pipe - disabling further writes"));
    const size_t lines = logger->lines().size();
    EXPECT_FALSE(connection->write("y", 1, true));
    EXPECT_EQ(logger->lines().size(), lines);
}

TEST_F(ConnectionIo, AFailedReadLeavesTheInputAsItWas) {
    peerSend("GET /x HT");
    connection->handleDataReadyForRead();
    EXPECT_EQ(connection->bytesReceived(), 9u);
    EXPECT_EQ(connection->inputBufferSize(), 9u);
    // Nothing to read: the read fails with EAGAIN.
    connection->handleDataReadyForRead();
    EXPECT_TRUE(logger->contains(Level::Warning, std::string(Prefix) +
                                                     "Unable to read from socket : (11) "
                                                     "Resource temporarily unavailable"));
    EXPECT_EQ(connection->inputBufferSize(), 9u);
    EXPECT_FALSE(connection->closed());
    peerSend("TP/1.1\r\n\r\n");
    connection->handleDataReadyForRead();
    EXPECT_EQ(server.requestUris, std::vector<std::string>{"/x"});
    EXPECT_EQ(connection->bytesReceived(), 19u);
}

TEST_F(ConnectionIo, EndOfInputShutsDownButOnlyTheServerDeletes) {
    ::shutdown(_peer, SHUT_WR);
    connection->handleDataReadyForRead();
    EXPECT_TRUE(
        logger->contains(Level::Debug, std::string(Prefix) + "Remote end closed connection"));
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(connection->getFd(), _serverFd);
    EXPECT_EQ(server.removals, 0);
    EXPECT_FALSE(logger->containsFragment("Closing socket"));
    // Reads after the shutdown are ignored.
    connection->handleDataReadyForRead();
    EXPECT_EQ(logger->count(std::string(Prefix) + "Remote end closed connection"), 1u);
    destroy();
    EXPECT_EQ(server.removals, 1);
    EXPECT_TRUE(logger->contains(Level::Debug, std::string(Prefix) + "Closing socket"));
    EXPECT_EQ(::fcntl(_serverFd, F_GETFD), -1);
}

TEST_F(ConnectionIo, DestructionCancelsTheRunningResponseAndDetachesItsWriter) {
    auto response = std::make_shared<PendingResponse>();
    server.answer = response;
    peerSend("GET /slow HTTP/1.1\r\n\r\n");
    connection->handleDataReadyForRead();
    ASSERT_TRUE(response->writer);
    EXPECT_EQ(connection->state(), Connection::State::AWAITING_RESPONSE_BEGIN);
    EXPECT_TRUE(response->writer->isActive());
    destroy();
    EXPECT_EQ(response->cancels, 1);
    EXPECT_FALSE(response->writer->isActive());
    // The writer outlives the connection and ignores every call.
    response->writer->begin(ResponseCode::Ok, TransferEncoding::Raw);
    response->writer->payload("x", 1, true);
    response->writer->finish(true);
    EXPECT_EQ(server.removals, 1);
}

TEST_F(ConnectionIo, DestructionTellsTheWebSocketHandlerOnceWhileTheSocketIsOpen) {
    struct Handler : WebSocket::Handler {
        void onConnect(WebSocket*) override {}
        void onDisconnect(WebSocket* socket) override {
            ++disconnects;
            seen = socket;
            descriptorOpen = ::fcntl(fd, F_GETFD) != -1;
        }
        int fd = -1;
        int disconnects = 0;
        WebSocket* seen = nullptr;
        bool descriptorOpen = false;
    };
    auto handler = std::make_shared<Handler>();
    handler->fd = _serverFd;
    ConnectionTestAccess::bindWebSocketHandler(*connection, handler);
    connection->close();
    Connection* gone = connection;
    destroy();
    EXPECT_EQ(handler->disconnects, 1);
    EXPECT_EQ(handler->seen, gone);
    EXPECT_TRUE(handler->descriptorOpen);
    EXPECT_EQ(::fcntl(_serverFd, F_GETFD), -1);
    EXPECT_EQ(handler.use_count(), 1);
}

TEST_F(ConnectionIo, LingerIsSetToOneSecond) {
    connection->setLinger();
    linger option{};
    socklen_t length = sizeof(option);
    ASSERT_EQ(::getsockopt(_serverFd, SOL_SOCKET, SO_LINGER, &option, &length), 0);
    EXPECT_EQ(option.l_onoff, 1);
    EXPECT_EQ(option.l_linger, 1);
    EXPECT_FALSE(logger->containsFragment("linger"));
}

} // namespace
} // namespace kestrune::test
