// Load over loopback: ten thousand WebSocket connections held open by one server and then
// closed every way there is; a thousand clients in one varnel room; a consumer that stops
// reading; peers that send one byte a second. Every figure the tests rely on is printed, so a
// run shows what held.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FaultSupport.h"
#include "kestrune/Response.h"
#include "support/Loopback.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::ClientPool;
using test::LiveSetHandler;
using test::TroubleLogger;
using test::tune;
using Clock = std::chrono::steady_clock;

// --- Ten thousand connections --------------------------------------------------------------

// What the client process tells the test, and what the test tells it.
struct ClientReport {
    uint64_t open = 0;
    uint64_t failed = 0;
    uint64_t closedByServer = 0;
};
struct ClientCommand {
    uint64_t expectServerCloses = 0;
};

bool readFully(int fd, void* data, size_t size, std::chrono::milliseconds timeout) {
    auto* bytes = static_cast<char*>(data);
    const auto deadline = Clock::now() + timeout;
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = ::read(fd, bytes, size);
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The client side runs in a process of its own, so that neither side needs more than one
// descriptor per connection. It keeps only the two pipes of the parent's descriptors.
[[noreturn]] void runClientProcess(int port, size_t clients, int commands, int reports) {
    std::vector<int> inherited;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            const int fd = atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != commands && fd != reports)
                inherited.push_back(fd);
        }
        closedir(dir);
    }
    for (int fd : inherited)
        ::close(fd);
    test::raiseDescriptorLimit(clients + 256);

    ClientPool pool(port, "/load", 4);
    ClientReport report;
    report.open = pool.connect(clients, 256, Clock::now() + 120s);
    report.failed = clients - report.open;
    if (::write(reports, &report, sizeof(report)) != sizeof(report))
        _exit(2);

    ClientCommand command;
    if (!readFully(commands, &command, sizeof(command), 150s))
        _exit(3);
    pool.pumpUntil([&] { return pool.closedByServer() >= command.expectServerCloses; },
                   Clock::now() + 60s);
    report.closedByServer = pool.closedByServer();
    // The rest close from this side, every second one with a reset.
    pool.closeAll(true);
    if (::write(reports, &report, sizeof(report)) != sizeof(report))
        _exit(4);
    _exit(0);
}

TEST(Load, TenThousandWebSocketsAreHeldOpenAndEachDisconnectIsReportedOnce) {
    constexpr size_t Clients = 10000;
    if (test::raiseDescriptorLimit(Clients + 256) < Clients + 256)
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << Clients + 256;

    auto logger = std::make_shared<TroubleLogger>();
    auto handler = std::make_shared<LiveSetHandler>();
    Server server(logger);
    server.addWebSocketHandler("/load", handler, true);
    // Clients connect 256 at a time; the default backlog of 5 would drop most of their SYNs.
    tune(server, [](ServerOptions& o) { o.limits.listenBacklog = 1024; });
    ASSERT_TRUE(server.startListening(INADDR_LOOPBACK, 0));

    int commands[2];
    int reports[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    // Forked before the loop thread exists, so the child is a plain single-threaded copy.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
        runClientProcess(server.boundPort(), Clients, commands[0], reports[1]);
    ::close(commands[0]);
    ::close(reports[1]);
    // Counted before the loop runs: once it does, it may already have accepted the first
    // clients (they connect from the moment of the fork), which would skew the baseline.
    const int descriptorsBefore = test::countOpenDescriptors();
    const long memoryBefore = test::residentKilobytes();
    std::thread loop([&] { server.loop(); });

    ClientReport report;
    ASSERT_TRUE(readFully(reports[0], &report, sizeof(report), 150s));
    EXPECT_EQ(report.open, Clients);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_TRUE(
        test::waitUntil([&] { return handler->connects == static_cast<int>(Clients); }, 30s));
    const int descriptorsOpen = test::countOpenDescriptors();
    const long memoryOpen = test::residentKilobytes();
    EXPECT_EQ(descriptorsOpen, descriptorsBefore + static_cast<int>(Clients));

    // A third are closed by the application, from posted work, as a correct one does it:
    // through its own set of live connections.
    size_t closedByServer = 0;
    test::runOn(server, [&] {
        size_t i = 0;
        std::vector<WebSocket*> chosen;
        for (WebSocket* connection : handler->live) {
            if (i++ % 3 == 0)
                chosen.push_back(connection);
        }
        for (WebSocket* connection : chosen)
            connection->close();
        closedByServer = chosen.size();
    });
    ClientCommand command{closedByServer};
    ASSERT_EQ(::write(commands[1], &command, sizeof(command)),
              static_cast<ssize_t>(sizeof(command)));
    ASSERT_TRUE(readFully(reports[0], &report, sizeof(report), 90s));
    EXPECT_EQ(report.closedByServer, closedByServer);

    EXPECT_TRUE(
        test::waitUntil([&] { return handler->disconnects == static_cast<int>(Clients); }, 60s));
    EXPECT_TRUE(
        test::waitUntil([&] { return test::countOpenDescriptors() == descriptorsBefore; }, 30s));
    const int descriptorsAfter = test::countOpenDescriptors();
    size_t stillLive = 0;
    test::runOn(server, [&] { stillLive = handler->live.size(); });

    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "client process status " << status;
    // Still serving.
    EXPECT_EQ(test::exchange(server.boundPort(), "GET /x HTTP/1.1\r\n\r\n").substr(0, 12),
              "HTTP/1.1 404");
    server.terminate();
    loop.join();
    ::close(commands[1]);
    ::close(reports[0]);

    EXPECT_EQ(handler->connects, static_cast<int>(Clients));
    EXPECT_EQ(handler->disconnects, static_cast<int>(Clients));
    EXPECT_EQ(handler->unpaired, 0);
    EXPECT_EQ(stillLive, 0u);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    EXPECT_EQ(logger->errors, 0) << logger->errorLines();
    printf("[ figures  ] %zu WebSocket connections: %d onConnect, %d onDisconnect, %d unpaired; "
           "%zu closed by the application, the rest by clients (half reset); descriptors "
           "%d before, %d open, %d after; resident memory %ld KiB before, %ld KiB open\n",
           Clients, handler->connects.load(), handler->disconnects.load(), handler->unpaired.load(),
           closedByServer, descriptorsBefore, descriptorsOpen, descriptorsAfter, memoryBefore,
           memoryOpen);
}

// --- A thousand clients in one varnel room --------------------------------------------------

std::string varnelPath() {
    const char* binary = getenv("KESTRUNE_BINARY_DIR");
    return std::string(binary ? binary : ".") + "/programs/varnel/varnel";
}

int unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The varnel program on a port of its own, its log in a file; stopped when the test ends.
class VarnelProcess {
public:
    VarnelProcess() : _log("/tmp/kestrune_load_varnel_" + std::to_string(getpid()) + ".log") {
        // The port is found free, then handed over; another process may take it in between.
        for (int attempt = 0; attempt < 5 && !running(); ++attempt) {
            _port = unusedPort();
            _pid = fork();
            if (_pid == 0) {
                if (!freopen(_log.c_str(), "w", stdout))
                    _exit(126);
                const std::string program = varnelPath();
                const std::string port = std::to_string(_port);
                execl(program.c_str(), program.c_str(), port.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            const bool up = test::waitUntil(
                [&] { return test::RawClient(_port).connected() || exited(); }, 10s);
            if (!up || exited()) {
                stop();
                _pid = -1;
            }
        }
    }
    ~VarnelProcess() {
        stop();
        unlink(_log.c_str());
    }
    bool running() const { return _pid > 0; }
    int port() const { return _port; }
    bool exited() {
        int status = 0;
        if (_pid > 0 && waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return true;
        }
        return _pid <= 0;
    }
    std::string log() const {
        std::string text;
        if (FILE* file = fopen(_log.c_str(), "r")) {
            char buffer[65536];
            size_t got;
            while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
                text.append(buffer, got);
            fclose(file);
        }
        return text;
    }

private:
    void stop() {
        if (_pid <= 0)
            return;
        kill(_pid, SIGTERM);
        if (!test::waitUntil([&] { return waitpid(_pid, nullptr, WNOHANG) == _pid; }, 10s)) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        _pid = -1;
    }

    std::string _log;
    int _port = 0;
    pid_t _pid = -1;
};

TEST(Load, AThousandClientsInOneVarnelRoomGetEveryMessageOnceInEachSendersOrder) {
    constexpr size_t Members = 1000;
    constexpr size_t Outsiders = 10;
    constexpr size_t Senders = 5;
    constexpr uint64_t MessagesPerSender = 100;
    ASSERT_GE(test::raiseDescriptorLimit(Members + Outsiders + 256), Members + Outsiders + 256);
    ASSERT_EQ(access(varnelPath().c_str(), X_OK), 0) << varnelPath() << " is not built";
    VarnelProcess varnel;
    ASSERT_TRUE(varnel.running());

    // next[client][sender]: the sequence number expected next from that sender.
    std::vector<std::vector<uint64_t>> next(Members, std::vector<uint64_t>(Senders, 0));
    uint64_t outOfOrder = 0;
    uint64_t malformed = 0;
    ClientPool room(varnel.port(), "/?lobby");
    room.onText = [&](size_t client, const std::string& text) {
        unsigned sender = 0;
        uint64_t sequence = 0;
        if (sscanf(text.c_str(), "from %u #%" SCNu64, &sender, &sequence) != 2 ||
            sender >= Senders) {
            ++malformed;
            return;
        }
        if (sequence != next[client][sender])
            ++outOfOrder;
        next[client][sender] = sequence + 1;
    };
    ClientPool elsewhere(varnel.port(), "/?elsewhere");
    // varnel listens with a backlog of 5: connect no more at once than it queues.
    ASSERT_EQ(room.connect(Members, 5, Clock::now() + 120s), Members);
    ASSERT_EQ(elsewhere.connect(Outsiders, 5, Clock::now() + 30s), Outsiders);

    // The senders take turns, ten messages each, so their messages interleave at the server.
    const std::string padding(40, '.');
    for (uint64_t round = 0; round < MessagesPerSender / 10; ++round) {
        for (unsigned sender = 0; sender < Senders; ++sender) {
            for (uint64_t i = round * 10; i < round * 10 + 10; ++i)
                room.sendText(sender, "from " + std::to_string(sender) + " #" + std::to_string(i) +
                                          " " + padding);
        }
        room.pump(0ms);
    }
    const uint64_t expected = Senders * MessagesPerSender;
    auto everyoneHasAll = [&] {
        for (size_t i = 0; i < Members; ++i) {
            if (room.client(i).textMessages < expected)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(room.pumpUntil(everyoneHasAll, Clock::now() + 120s));
    // Anything extra (a duplicate) would arrive right behind: give it the chance.
    room.pump(200ms);
    elsewhere.pump(200ms);

    uint64_t delivered = 0;
    size_t complete = 0;
    for (size_t i = 0; i < Members; ++i) {
        delivered += room.client(i).textMessages;
        bool all = room.client(i).textMessages == expected;
        for (size_t sender = 0; sender < Senders; ++sender)
            all = all && next[i][sender] == MessagesPerSender;
        complete += all;
    }
    uint64_t leaked = 0;
    for (size_t i = 0; i < Outsiders; ++i)
        leaked += elsewhere.client(i).textMessages;
    EXPECT_EQ(complete, Members);
    EXPECT_EQ(delivered, expected * Members);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(leaked, 0u);

    room.closeAll(true);
    elsewhere.closeAll(false);
    EXPECT_FALSE(varnel.exited());
    EXPECT_EQ(test::exchange(varnel.port(), "GET /x HTTP/1.1\r\n\r\n").substr(0, 12),
              "HTTP/1.1 404");
    const std::string log = varnel.log();
    EXPECT_EQ(log.find("ERROR:"), std::string::npos);
    EXPECT_EQ(log.find("SEVERE:"), std::string::npos);
    printf("[ figures  ] varnel room of %zu clients (and %zu in another room): %" PRIu64
           " messages from %zu senders, %" PRIu64 " deliveries (%zu clients complete), %" PRIu64
           " out of order, %" PRIu64 " malformed, %" PRIu64 " in the other room\n",
           Members, Outsiders, expected, Senders, delivered, complete, outOfOrder, malformed,
           leaked);
}

// --- Slow peers ----------------------------------------------------------------------------

// A client socket that completes the WebSocket handshake and then reads only when told to.
class LazyClient {
public:
    LazyClient(int port, const std::string& path, int receiveBuffer) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connecting, so the window the server sees stays this small.
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return;
        const std::string request = test::upgradeRequest(path);
        if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(_fd, &c, 1, 0) == 1)
            head += c;
        _upgraded = head.compare(0, 13, "HTTP/1.1 101 ") == 0;
    }
    ~LazyClient() {
        if (_fd != -1)
            ::close(_fd);
    }
    bool upgraded() const { return _upgraded; }
    // Reads until the server ends the connection or `timeout` passes; the byte count, and
    // whether the end was seen.
    std::pair<size_t, bool> drain(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        size_t total = 0;
        char buffer[65536];
        while (Clock::now() < deadline) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t got = ::recv(_fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                return {total, true};
            total += static_cast<size_t>(got);
        }
        return {total, false};
    }

private:
    int _fd = -1;
    bool _upgraded = false;
};

TEST(Load, AConsumerThatStopsReadingIsCutOffAtItsBufferLimitWhileItsRoomReadsOn) {
    constexpr size_t Limit = 1u << 20;
    constexpr size_t Readers = 4; // the first of them also sends
    auto handler = std::make_shared<LiveSetHandler>(LiveSetHandler::Mode::Room);
    test::ServerThread server([&](Server& s) {
        s.addWebSocketHandler("/room", handler, true);
        s.setClientBufferSize(Limit);
    });
    LazyClient lazy(server.port(), "/room", 4096);
    ASSERT_TRUE(lazy.upgraded());
    std::vector<uint64_t> next(Readers, 0);
    uint64_t outOfOrder = 0;
    ClientPool readers(server.port(), "/room");
    readers.onText = [&](size_t client, const std::string& text) {
        const uint64_t sequence = std::stoull(text.substr(0, text.find(' ')));
        outOfOrder += sequence != next[client];
        next[client] = sequence + 1;
    };
    ASSERT_EQ(readers.connect(Readers, Readers, Clock::now() + 10s), Readers);
    ASSERT_TRUE(
        test::waitUntil([&] { return handler->connects == static_cast<int>(Readers + 1); }, 5s));

    // 4 KiB messages until the lazy client is gone, then as many again.
    const std::string body(4096, 'm');
    uint64_t sent = 0;
    uint64_t sentAtCutOff = 0;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && sent < 20000) {
        if (sentAtCutOff == 0 && handler->disconnects > 0)
            sentAtCutOff = sent;
        if (sentAtCutOff != 0 && sent >= 2 * sentAtCutOff)
            break;
        readers.sendText(0, std::to_string(sent++) + " " + body);
        // Let the readers keep up, so only the lazy client falls behind.
        readers.pumpUntil([&] { return readers.client(Readers - 1).textMessages + 64 >= sent; },
                          Clock::now() + 10s);
    }
    ASSERT_GT(sentAtCutOff, 0u) << "the lazy client was never cut off";
    EXPECT_TRUE(readers.pumpUntil(
        [&] {
            for (size_t i = 0; i < Readers; ++i) {
                if (readers.client(i).textMessages < sent)
                    return false;
            }
            return true;
        },
        Clock::now() + 30s));
    const auto [lazyBytes, lazyEnded] = lazy.drain(10s);

    for (size_t i = 0; i < Readers; ++i)
        EXPECT_EQ(readers.client(i).textMessages, sent) << "reader " << i;
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_TRUE(lazyEnded);
    EXPECT_LT(lazyBytes, sent * body.size());
    EXPECT_EQ(handler->disconnects, 1);
    for (const auto& line : server.logger().lines())
        EXPECT_LT(line.level, Logger::Level::Error) << line.message;
    const std::string overflow = " >= " + std::to_string(Limit) + ")";
    EXPECT_TRUE(server.logger().containsFragment("Closing connection: buffer size too large ("));
    EXPECT_TRUE(server.logger().containsFragment(overflow));
    printf("[ figures  ] lazy consumer cut off after %" PRIu64 " messages of 4 KiB (limit %zu "
           "bytes, it had read %zu bytes); %zu readers each got all %" PRIu64
           " messages in order\n",
           sentAtCutOff, Limit, lazyBytes, Readers, sent);
}

TEST(Load, PeersSendingOneByteASecondDoNotHoldUpOtherConnections) {
    auto handler = std::make_shared<LiveSetHandler>(LiveSetHandler::Mode::Echo);
    test::ServerThread server([&](Server& s) {
        s.addWebSocketHandler("/echo", handler, true);
        s.addPageHandler(std::make_shared<test::FixedPage>("/page", "page"));
    });
    // Two slow peers: one in the middle of a request line, one in the middle of a frame.
    test::RawClient slowHttp(server.port());
    test::RawClient slowFrame(server.port());
    slowFrame.sendAll(test::upgradeRequest("/echo"));
    ASSERT_EQ(slowFrame.readUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
    const std::string request = "GET /page HTTP/1.1\r\n\r\n";
    const std::string frame = test::clientFrame(0x1, "slowly");
    std::atomic<bool> othersDone{false};
    std::atomic<int> slowBytes{0};
    std::thread dripping([&] {
        // One byte a second each, until the others are done; then the rest at once.
        size_t sent = 0;
        while (!othersDone && sent + 1 < std::min(request.size(), frame.size())) {
            slowHttp.sendAll(request.substr(sent, 1));
            slowFrame.sendAll(frame.substr(sent, 1));
            ++sent;
            ++slowBytes;
            for (int i = 0; i < 100 && !othersDone; ++i)
                std::this_thread::sleep_for(10ms);
        }
        slowHttp.sendAll(request.substr(sent));
        slowFrame.sendAll(frame.substr(sent));
    });
    ASSERT_TRUE(test::waitUntil([&] { return slowBytes > 0; }, 5s));

    // Meanwhile others get through whole exchanges.
    test::RawClient http(server.port());
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        http.sendAll("GET /page HTTP/1.1\r\n\r\n");
        answered += test::readHttpResponse(http).find("\r\n\r\npage") != std::string::npos;
    }
    ClientPool sockets(server.port(), "/echo");
    ASSERT_EQ(sockets.connect(20, 20, Clock::now() + 10s), 20u);
    for (size_t i = 0; i < 20; ++i) {
        for (int m = 0; m < 10; ++m)
            sockets.sendText(i, "quick");
    }
    const bool echoed = sockets.pumpUntil(
        [&] {
            for (size_t i = 0; i < 20; ++i) {
                if (sockets.client(i).textMessages < 10)
                    return false;
            }
            return true;
        },
        Clock::now() + 10s);
    // All of that happened while the slow peers were still in the middle of what they send.
    const int slowBytesMeanwhile = slowBytes;
    const bool slowStillIncomplete = slowBytesMeanwhile + 1 < static_cast<int>(frame.size());
    othersDone = true;
    dripping.join();

    EXPECT_EQ(answered, 200);
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(slowStillIncomplete);
    // And the slow peers are answered correctly once their bytes are complete.
    EXPECT_NE(test::readHttpResponse(slowHttp).find("\r\n\r\npage"), std::string::npos);
    std::string pending = slowFrame.readExactly(8);
    test::ServerFrame echo;
    EXPECT_TRUE(test::takeServerFrame(pending, echo));
    EXPECT_EQ(echo.payload, "slowly");
    printf("[ figures  ] while two peers sent %d byte(s) at one a second, 200 HTTP exchanges "
           "and 200 WebSocket echoes on 20 connections completed\n",
           slowBytesMeanwhile);
}

// The lame sweep walks the connections once per clock second rather than on every pass. A
// loop kept busy by a steady stream of events passes many times a second; the silent
// connection must still go at the first pass that shows its timeout, not a second later.
TEST(Load, ABusyLoopKillsASilentConnectionAtTheFirstPassThatShowsItsTimeout) {
    auto handler = std::make_shared<LiveSetHandler>(LiveSetHandler::Mode::Echo);
    test::ServerThread server([&](Server& s) {
        s.addWebSocketHandler("/echo", handler, true);
        s.setLameConnectionTimeoutSeconds(1);
    });
    ClientPool busy(server.port(), "/echo");
    ASSERT_EQ(busy.connect(1, 1, Clock::now() + 5s), 1u);
    test::RawClient silent(server.port());
    ASSERT_TRUE(silent.connected());
    // Echo round trips, one after the other, until the silent connection has been dropped.
    uint64_t sent = 0;
    const auto deadline = Clock::now() + 10s;
    while (!server.logger().containsFragment("Killing lame connection") &&
           Clock::now() < deadline) {
        busy.sendText(0, "ping");
        ++sent;
        busy.pumpUntil([&] { return busy.client(0).textMessages >= sent; }, Clock::now() + 5s);
    }
    EXPECT_TRUE(silent.waitForClose());
    size_t killed = 0;
    for (const auto& line : server.logger().lines()) {
        if (line.message.find("Killing lame connection") == std::string::npos)
            continue;
        ++killed;
        EXPECT_NE(line.message.find("no bytes received after 1s"), std::string::npos)
            << line.message;
    }
    EXPECT_EQ(killed, 1u);
    EXPECT_EQ(handler->disconnects, 0);
    printf("[ figures  ] silent connection killed after 1 s while %" PRIu64
           " echo round trips kept "
           "the loop busy\n",
           sent);
}

} // namespace
} // namespace kestrune
