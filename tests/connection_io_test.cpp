// A connection's buffered I/O and lifecycle, driven directly on the test thread over a memory
// socket whose "kernel" buffer takes a bounded amount, with a fake server that records what
// the connection asks of it. The last tests run the POSIX socket over a real socket pair.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/Connection.h"
#include "doubles/FakeServer.h"
#include "doubles/MemorySocket.h"
#include "kestrune/Server.h"
#include "support/CapturingLogger.h"
#include "transport/PosixSocket.h"

namespace kestrune {

// Puts a handler straight into the connection, so a test can attach one without going through an
// upgrade request.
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

using Level = Logger::Level;
using doubles::FakeServer;
using doubles::MemoryPipe;

// A response that keeps the writer and writes nothing, like one waiting for data.
class PendingResponse : public Response {
public:
    // Keeping the shared pointer holds the writer alive past the connection's end, which the
    // destruction test needs when it calls the writer afterwards.
    void handle(std::shared_ptr<ResponseWriter> writer) override { this->writer = writer; }
    void cancel() override { ++cancels; }

    std::shared_ptr<ResponseWriter> writer;
    int cancels = 0;
};

// Letters step by 7 modulo 26, starting "ahovc", and the i / 251 term shifts the sequence one
// letter further after each 251 bytes. At i = 251 the sum is 1757 + 1, giving 'q' where the plain
// step would give 'p'. Without that shift the text would repeat every 26 bytes, and a lost or
// swapped chunk of such a length could pass a comparison unnoticed.
std::string pattern(size_t size) {
    std::string text(size, 0);
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// The address has its first octet in the high byte: 0x0a010203 is 10.1.2.3. Together with the port
// it must match Prefix below, or the check in TearDown fails.
SocketAddress testPeer() {
    return SocketAddress::ipv4(0x0a010203, 4567);
}

// The fixture owns the raw connection pointer and deletes it through destroy(), while server,
// logger and pipe are members and so outlive it. Tests call the connection's event handlers
// themselves, in place of an event loop.
class ConnectionIo : public ::testing::Test {
protected:
    void SetUp() override {
        server.checkThreads = true;
        // The lambda reads answer when a request comes in, not when it is installed, so a test can
        // set its response after SetUp has run. Until then it hands back an empty pointer and just
        // records the URI.
        server.pages = [this](const Request& request) {
            requestUris.push_back(request.getRequestUri());
            return answer;
        };
        pipe = std::make_shared<MemoryPipe>();
        connection = server.connect(pipe, logger, testPeer());
    }

    void TearDown() override {
        // The connection goes first so that lines logged by its destructor are checked too.
        destroy();
        // Every line a connection logs carries its peer's address.
        for (const auto& line : logger->lines())
            EXPECT_EQ(line.message.rfind(Prefix, 0), 0u) << line.message;
    }

    // Clearing the pointer makes a second call harmless, since deleting null does nothing. Tests
    // that destroy the connection themselves still go through TearDown.
    void destroy() {
        delete connection;
        connection = nullptr;
    }

    // Lets the peer read while writability events drain the connection's queue.
    std::string drainThroughWritability() {
        std::string received;
        // Taking from the pipe first makes room for the next write. The handler runs just while
        // the server is watching for writability, so a connection that forgot to subscribe never
        // drains and the caller's comparison fails. The round limit turns such a stall into a
        // failed test instead of a hang.
        for (int i = 0; i < 10000 && connection->outputBufferSize() > 0; ++i) {
            received += pipe->take();
            if (server.watchingWrites(connection))
                connection->handleDataReadyForWrite();
        }
        // The last event can empty the queue and end the loop with its bytes still in the pipe, so
        // they are collected here.
        return received + pipe->take();
    }

    static constexpr const char* Prefix = "10.1.2.3:4567 : ";
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    FakeServer server;
    std::shared_ptr<MemoryPipe> pipe;
    Connection* connection = nullptr;
    std::shared_ptr<Response> answer;
    std::vector<std::string> requestUris;
};

TEST_F(ConnectionIo, AFlushingWriteOnAnIdleSocketGoesStraightToTheKernel) {
    const std::string data = pattern(100);
    EXPECT_TRUE(connection->write(data.data(), data.size(), true));
    // The pipe accepts all 100 bytes at once, so nothing is left to queue and no writability
    // subscription is needed.
    EXPECT_EQ(connection->outputBufferSize(), 0u);
    EXPECT_EQ(connection->bytesSent(), 100u);
    EXPECT_EQ(server.subscriptions, 0);
    EXPECT_EQ(pipe->take(), data);
}

TEST_F(ConnectionIo, QueuedBytesLeaveInOrderWithTheNextFlushingWrite) {
    EXPECT_TRUE(connection->write("HTTP/1.1 200 OK\r\n", 17, false));
    EXPECT_TRUE(connection->write("Server: test\r\n", 14, false));
    EXPECT_TRUE(connection->write("head", 4, false));
    EXPECT_EQ(connection->bytesSent(), 0u);
    // 17 + 14 + 4 bytes are queued and none are counted as sent, because no write so far asked for
    // a flush.
    EXPECT_EQ(connection->outputBufferSize(), 35u);
    // The flush has to send the queue ahead of its own data: 35 queued bytes plus these 4 make the
    // 39 sent.
    EXPECT_TRUE(connection->write("body", 4, true));
    EXPECT_EQ(connection->outputBufferSize(), 0u);
    EXPECT_EQ(connection->bytesSent(), 39u);
    EXPECT_EQ(server.subscriptions, 0);
    EXPECT_EQ(pipe->take(), "HTTP/1.1 200 OK\r\nServer: test\r\nheadbody");
}

TEST_F(ConnectionIo, AnEmptyWriteFlushesOnlyWhenAskedTo) {
    EXPECT_TRUE(connection->write("xy", 2, false));
    EXPECT_TRUE(connection->write("", 0, false));
    EXPECT_EQ(connection->outputBufferSize(), 2u);
    EXPECT_EQ(connection->bytesSent(), 0u);
    // A zero-length write with the flag set serves as a plain flush of the two queued bytes.
    EXPECT_TRUE(connection->write("", 0, true));
    EXPECT_EQ(connection->outputBufferSize(), 0u);
    EXPECT_EQ(pipe->take(), "xy");
}

TEST_F(ConnectionIo, WhatTheKernelRefusesIsQueuedAndDrainedByWritabilityEvents) {
    pipe->capacity = 4096;
    const std::string first = pattern(256 * 1024);
    const std::string second = "and then some";
    EXPECT_TRUE(connection->write(first.data(), first.size(), true));
    ASSERT_GT(connection->outputBufferSize(), 0u);
    EXPECT_GT(connection->bytesSent(), 0u);
    // Each accepted byte is counted once, either as sent or as queued, wherever the kernel stopped
    // taking data.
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
    // The subscription ends once, when the queue has run empty. Staying subscribed would keep
    // reporting a writable socket with nothing to send.
    EXPECT_EQ(server.unsubscriptions, 1);
    EXPECT_FALSE(connection->closed());
}

// The limit is exclusive. With 400 bytes queued and a limit of 1000, 599 more give 999 and are
// accepted, while 600 more give exactly 1000 and close the connection.
TEST_F(ConnectionIo, TheQueueMayNotReachTheClientBufferSize) {
    struct Case {
        size_t extra;
        bool accepted;
    };
    for (const Case c : {Case{599, true}, Case{600, false}}) {
        // SetUp has already made a connection, so it is torn down before being replaced, or it
        // would leak. The log is cleared after TearDown has inspected it, and the limit is set
        // before the new connection exists.
        TearDown();
        logger->clear();
        server.serverSettings.limits.clientBufferSize = 1000;
        SetUp();
        const std::string queued = pattern(400);
        ASSERT_TRUE(connection->write(queued.data(), queued.size(), false));
        const std::string extra = pattern(c.extra);
        EXPECT_EQ(connection->write(extra.data(), extra.size(), false), c.accepted) << c.extra;
        EXPECT_EQ(connection->closed(), !c.accepted) << c.extra;
        // A refused write adds none of its bytes, so the queue stays at the earlier 400.
        EXPECT_EQ(connection->outputBufferSize(), c.accepted ? 999u : 400u) << c.extra;
        EXPECT_EQ(logger->contains(Level::Warning,
                                   std::string(Prefix) +
                                       "Closing connection: buffer size too large (1000 >= 1000)"),
                  !c.accepted)
            << c.extra;
        if (!c.accepted) {
            // The 400 bytes were queued without a flush, and closing over the limit does not send
            // them.
            EXPECT_EQ(pipe->take(), "");
            EXPECT_TRUE(pipe->shutDown);
            EXPECT_FALSE(connection->write("x", 1, true));
        }
    }
}

TEST_F(ConnectionIo, CloseWhenEmptySendsEverythingQueuedThenShutsDown) {
    pipe->capacity = 4096;
    const std::string data = pattern(128 * 1024);
    EXPECT_TRUE(connection->write(data.data(), data.size(), true));
    ASSERT_GT(connection->outputBufferSize(), 0u);
    connection->closeWhenEmpty();
    // While draining, the connection does not yet report itself closed, but it already refuses new
    // writes, flushing or not. Otherwise late output could keep the queue from ever running empty.
    EXPECT_FALSE(connection->closed());
    EXPECT_FALSE(connection->write("late", 4, true));
    EXPECT_FALSE(connection->write("late", 4, false));

    // The event that sends the last queued byte also performs the shutdown, so no further call is
    // needed for closed() to become true.
    const std::string received = drainThroughWritability();
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(logger->contains(Level::Debug, std::string(Prefix) + "Ready for close, now empty"));
    EXPECT_EQ(received, data);
    EXPECT_TRUE(pipe->shutDown);
    EXPECT_EQ(server.unsubscriptions, 1);
}

TEST_F(ConnectionIo, CloseWhenEmptyWithNothingQueuedShutsDownAtOnce) {
    connection->closeWhenEmpty();
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(pipe->take(), "");
    EXPECT_TRUE(pipe->shutDown);
    // That log line belongs to the draining path, which an empty queue skips.
    EXPECT_FALSE(logger->containsFragment("Ready for close"));
}

TEST_F(ConnectionIo, CloseDropsWhatIsStillQueued) {
    pipe->capacity = 4096;
    const std::string data = pattern(128 * 1024);
    EXPECT_TRUE(connection->write(data.data(), data.size(), true));
    ASSERT_GT(connection->outputBufferSize(), 0u);
    // Taken before the close, this marks how much of the data the peer may see. Neither the flush
    // nor the writability event below may add to it.
    const size_t sent = connection->bytesSent();
    connection->close();
    EXPECT_TRUE(connection->closed());
    EXPECT_FALSE(connection->flush());
    connection->handleDataReadyForWrite();
    EXPECT_EQ(pipe->take(), data.substr(0, sent));
    EXPECT_TRUE(pipe->shutDown);
    EXPECT_EQ(connection->bytesSent(), sent);
}

TEST_F(ConnectionIo, AFailedSendShutsTheConnectionDown) {
    // Zero allowed writes makes the very first send fail.
    pipe->writesBeforeFailure = 0;
    EXPECT_FALSE(connection->write("x", 1, true));
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(logger->contains(Level::Warning, std::string(Prefix) +
                                                     "Unable to write to socket : (32) Broken "
                                                     "pipe - disabling further writes"));
    // The second write must fail quietly: the connection is already closed, so repeating the
    // warning would flood the log of a busy response.
    const size_t lines = logger->lines().size();
    EXPECT_FALSE(connection->write("y", 1, true));
    EXPECT_EQ(logger->lines().size(), lines);
}

TEST_F(ConnectionIo, AFailedReadLeavesTheInputAsItWas) {
    pipe->send("GET /x HT");
    connection->handleDataReadyForRead();
    // "GET /x HT" is 9 bytes, an incomplete request head that has to stay buffered until the rest
    // arrives.
    EXPECT_EQ(connection->bytesReceived(), 9u);
    EXPECT_EQ(connection->inputBufferSize(), 9u);
    // Nothing to read: the read fails with EAGAIN.
    connection->handleDataReadyForRead();
    EXPECT_TRUE(logger->contains(Level::Warning, std::string(Prefix) +
                                                     "Unable to read from socket : (11) "
                                                     "Resource temporarily unavailable"));
    EXPECT_EQ(connection->inputBufferSize(), 9u);
    EXPECT_FALSE(connection->closed());
    pipe->send("TP/1.1\r\n\r\n");
    connection->handleDataReadyForRead();
    // The request parses because the failed read neither dropped nor added bytes: the buffered 9
    // join the 10 new ones for a total of 19.
    EXPECT_EQ(requestUris, std::vector<std::string>{"/x"});
    EXPECT_EQ(connection->bytesReceived(), 19u);
}

TEST_F(ConnectionIo, EndOfInputShutsDownButOnlyTheServerDeletes) {
    pipe->endInput();
    connection->handleDataReadyForRead();
    EXPECT_TRUE(
        logger->contains(Level::Debug, std::string(Prefix) + "Remote end closed connection"));
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(pipe->shutDown);
    // Shutting down ends the traffic but leaves the descriptor open. Closing it and telling the
    // server of the removal both wait for the delete.
    EXPECT_FALSE(pipe->closed);
    EXPECT_EQ(server.removals, 0);
    EXPECT_FALSE(logger->containsFragment("Closing socket"));
    // Reads after the shutdown are ignored.
    connection->handleDataReadyForRead();
    EXPECT_EQ(logger->count(std::string(Prefix) + "Remote end closed connection"), 1u);
    destroy();
    EXPECT_EQ(server.removals, 1);
    EXPECT_TRUE(logger->contains(Level::Debug, std::string(Prefix) + "Closing socket"));
    EXPECT_TRUE(pipe->closed);
}

TEST_F(ConnectionIo, DestructionCancelsTheRunningResponseAndDetachesItsWriter) {
    auto response = std::make_shared<PendingResponse>();
    answer = response;
    pipe->send("GET /slow HTTP/1.1\r\n\r\n");
    connection->handleDataReadyForRead();
    ASSERT_TRUE(response->writer);
    // The response has taken the writer but not called begin(), so the connection is still waiting
    // for it.
    EXPECT_EQ(connection->state(), Connection::State::AWAITING_RESPONSE_BEGIN);
    EXPECT_TRUE(response->writer->isActive());
    destroy();
    EXPECT_EQ(response->cancels, 1);
    EXPECT_FALSE(response->writer->isActive());
    // The writer outlives the connection and ignores every call.
    response->writer->begin(ResponseCode::Ok, TransferEncoding::Raw);
    response->writer->payload("x", 1, true);
    response->writer->finish(true);
    // The calls on the detached writer left the count at the one removal made by the destructor.
    EXPECT_EQ(server.removals, 1);
}

TEST_F(ConnectionIo, DestructionTellsTheWebSocketHandlerOnceWhileTheSocketIsOpen) {
    struct Handler : WebSocket::Handler {
        void onConnect(WebSocket*) override {}
        void onDisconnect(WebSocket* socket) override {
            ++disconnects;
            seen = socket;
            // This has to be recorded inside the callback, because by the time destroy() returns
            // the pipe is closed either way.
            descriptorOpen = !pipe->closed;
        }
        std::shared_ptr<MemoryPipe> pipe;
        int disconnects = 0;
        WebSocket* seen = nullptr;
        bool descriptorOpen = false;
    };
    auto handler = std::make_shared<Handler>();
    handler->pipe = pipe;
    ConnectionTestAccess::bindWebSocketHandler(*connection, handler);
    // Closing first shows that close() and the destructor together still report a single
    // disconnect.
    connection->close();
    // destroy() clears the member, so the address is kept for the comparison below. It is never
    // dereferenced after the delete.
    Connection* gone = connection;
    destroy();
    EXPECT_EQ(handler->disconnects, 1);
    EXPECT_EQ(handler->seen, gone);
    EXPECT_TRUE(handler->descriptorOpen);
    EXPECT_TRUE(pipe->closed);
    // With the connection gone, the test's own pointer is the sole one left, so no reference to
    // the handler leaked.
    EXPECT_EQ(handler.use_count(), 1);
}

TEST_F(ConnectionIo, LingerIsSetToOneSecond) {
    connection->setLinger();
    EXPECT_EQ(pipe->lingerSeconds, 1);
    EXPECT_FALSE(logger->containsFragment("linger"));
}

// The POSIX socket under a connection, over a real socket pair: what the system calls report
// reaches the same log lines.
class PosixConnection : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        // Both ends are non-blocking because one thread plays server and peer. A blocking read or
        // write would wait for a call that the same thread has yet to make.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        serverFd = pair[0];
        peer = pair[1];
        // The connection takes over serverFd and closes it when deleted, while the peer end stays
        // with the fixture.
        connection = new Connection(logger, server, server.services, serverFd, testPeer());
    }
    void TearDown() override {
        delete connection;
        // A peer of -1 means that the test has closed it already or that SetUp failed before the
        // pair existed.
        if (peer != -1)
            ::close(peer);
    }

    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    FakeServer server;
    Connection* connection = nullptr;
    int serverFd = -1;
    int peer = -1;
};

TEST_F(PosixConnection, WhatTheKernelRefusesIsQueuedAndSentOnWritability) {
    // A small send buffer makes sure that 256 KiB cannot fit, so part of the data has to be
    // queued.
    const int size = 4096;
    ASSERT_EQ(::setsockopt(serverFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    const std::string data = pattern(256 * 1024);
    EXPECT_TRUE(connection->write(data.data(), data.size(), true));
    ASSERT_GT(connection->outputBufferSize(), 0u);
    EXPECT_TRUE(server.watchingWrites(connection));
    std::string received;
    char buffer[65536];
    for (int i = 0; i < 100000 && received.size() < data.size(); ++i) {
        const ssize_t n = ::read(peer, buffer, sizeof(buffer));
        // A result of -1 just means that nothing has arrived yet, so the loop goes on and lets the
        // connection send more.
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
        connection->handleDataReadyForWrite();
    }
    EXPECT_EQ(received, data);
    EXPECT_FALSE(server.watchingWrites(connection));
}

TEST_F(PosixConnection, AVanishedPeerFailsTheSendWithTheSystemsReason) {
    ::close(peer);
    // Without this TearDown would close the same descriptor number a second time.
    peer = -1;
    // Sending to a closed peer yields EPIPE, and by default also raises SIGPIPE, which would end
    // the test process before any result came back.
    EXPECT_FALSE(connection->write("x", 1, true));
    EXPECT_TRUE(logger->contains(Level::Warning, "10.1.2.3:4567 : Unable to write to socket : "
                                                 "(32) Broken pipe - disabling further writes"));
}

TEST_F(PosixConnection, LingerIsSetOnTheDescriptorAndDestructionClosesIt) {
    connection->setLinger();
    linger option{};
    socklen_t length = sizeof(option);
    // The option is read from the descriptor itself, which works just as long as the connection
    // has not been deleted.
    ASSERT_EQ(::getsockopt(serverFd, SOL_SOCKET, SO_LINGER, &option, &length), 0);
    EXPECT_EQ(option.l_onoff, 1);
    EXPECT_EQ(option.l_linger, 1);
    delete connection;
    connection = nullptr;
    // F_GETFD fails on a descriptor that is not open, so -1 shows that the delete closed it.
    EXPECT_EQ(::fcntl(serverFd, F_GETFD), -1);
}

} // namespace
} // namespace kestrune::test
