// The server loop over real loopback sockets: start-up refusals, accepting and deleting
// connections, termination from another thread, posted work, the lame-connection sweep and
// the thread checks.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "support/CapturingLogger.h"
#include "support/Loopback.h"
#include "support/ServerTestAccess.h"
#include "support/TempRoot.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Level = Logger::Level;

// Matches on a prefix because lines such as " : Accepted on descriptor " end in a number the test
// can't predict. The level has to match as well as the text. A message shorter than `start`
// compares unequal, so it needs no length check of its own.
bool hasLineStartingWith(const CapturingLogger& logger, Level level, const std::string& start) {
    for (const auto& line : logger.lines()) {
        if (line.level == level && line.message.compare(0, start.size(), start) == 0)
            return true;
    }
    return false;
}

// Index of the first line equal to `message`, or -1.
long indexOf(const CapturingLogger& logger, const std::string& message) {
    // The lines are held in a local object, so the index and the text it refers to belong to the
    // same state of the log even if a server thread goes on logging. A missing message gives -1,
    // which sorts before a real index; a test that compares two positions therefore also has to
    // check that the earlier line exists.
    const auto lines = logger.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].message == message)
            return static_cast<long>(i);
    }
    return -1;
}

// A server driven by poll() on the test thread, which thereby becomes the server thread.
struct PolledServer {
    // Declared before `server`, which is constructed from it; members are initialised in order of
    // declaration, so swapping the two would pass on an unset pointer.
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    Server server{logger};

    // Port 0 lets the system choose a free port, so tests can't collide on a fixed one;
    // boundPort() tells which it was. The address is given in host byte order, without htonl().
    // EXPECT is used because the ASSERT macros return from the function, which a constructor
    // doesn't allow.
    PolledServer() { EXPECT_TRUE(server.startListening(INADDR_LOOPBACK, 0)); }

    // Tests the condition before the first pass, so one that already holds costs no poll. The
    // deadline is looked at between passes of up to 10 ms, after the condition, so the result of
    // the last pass still counts. Each pass has to return Continue, which makes this unsuitable
    // for waiting on termination or failure.
    bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            EXPECT_EQ(server.poll(10), Server::PollResult::Continue);
        }
        return true;
    }

    // The client's own socket name is what the server logs as the peer, so this picks out one
    // client among several on the same server. It reads the log and doesn't poll; pair it with
    // pollUntil() to let the accept happen.
    bool accepted(const RawClient& client) {
        return hasLineStartingWith(*logger, Level::Info,
                                   peerName(client.fd()) + " : Accepted on descriptor ");
    }
};

// Returns a connected descriptor that the caller has to close, or -1, in which case the descriptor
// is already closed here.
int connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above and one byte is left out of the copy, so the path stays
    // terminated even when it is too long and gets cut.
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Collects text until the peer closes, a read fails or five seconds pass without data. The three
// endings look the same to the caller, who gets whatever had arrived by then. The descriptor stays
// open and remains the caller's.
std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// ---- Start-up ----

TEST(ServerStartup, InvalidPortsAreRefusedWithoutCreatingASocket) {
    // -1 and 65536 lie just outside the valid range. Cut to 16 bits, the three values would become
    // 65535, 0 and 34464 (100000 - 65536), all of them usable in a bind, so the check has to come
    // before the number is narrowed.
    for (const int port : {-1, 65536, 100000}) {
        auto logger = std::make_shared<CapturingLogger>();
        Server server(logger);
        // Counted after the server is constructed, so descriptors it opens for itself aren't
        // mistaken for a socket left behind by the refused start.
        const int descriptors = countOpenDescriptors();
        EXPECT_FALSE(server.startListening(port)) << port;
        EXPECT_TRUE(logger->contains(Level::Error, "Invalid port: " + std::to_string(port)));
        EXPECT_EQ(countOpenDescriptors(), descriptors) << port;
        EXPECT_EQ(server.boundPort(), 0);
    }
}

TEST(ServerStartup, PortInUseIsRefusedAndLeavesTheServerFreeToTryAgain) {
    // A plain listener without port reuse, so the server's bind must fail.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, so the system picks a free one for the holder;
    // getsockname() then reads back which port that was, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    // The holder's socket is already open and part of this count, so a difference after the
    // refusal can come only from the server's attempt.
    const int descriptors = countOpenDescriptors();
    EXPECT_FALSE(server.startListening(INADDR_LOOPBACK, port));
    // The line names the address and port that are taken.
    EXPECT_TRUE(logger->contains(Level::Error,
                                 "Unable to bind socket to 127.0.0.1:" + std::to_string(port) +
                                     ": (98) Address already in use; another "
                                     "socket holds port " +
                                     std::to_string(port)));
    // The half-made socket is not kept: nothing leaks and the loop does not run on it.
    EXPECT_EQ(countOpenDescriptors(), descriptors);
    // The timeout of 0 keeps this from waiting should the server wrongly accept the call.
    EXPECT_EQ(server.poll(0), Server::PollResult::Error);
    EXPECT_TRUE(logger->contains(Level::Error, "Server not initialised"));
    // The same object is started again, this time on a port of the system's choosing, which shows
    // that the failed bind left no state behind that counts as listening.
    ASSERT_TRUE(server.startListening(INADDR_LOOPBACK, 0));
    EXPECT_NE(server.boundPort(), 0);
    // The line names the address and the port actually bound, the one the system chose.
    EXPECT_TRUE(logger->contains(
        Level::Info, "Listening on http://127.0.0.1:" + std::to_string(server.boundPort()) + "/"));
    ::close(holder);
}

// The refusal has to come at once: a loop() that went on to wait would hang the test. Both entry
// points log the message for themselves, hence the count of two.
TEST(ServerStartup, LoopAndPollRefuseToRunWithoutAListeningSocket) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    EXPECT_FALSE(server.loop());
    EXPECT_EQ(server.poll(0), Server::PollResult::Error);
    EXPECT_EQ(logger->count("Server not initialised"), 2u);
    EXPECT_TRUE(logger->contains(Level::Error, "Server not initialised"));
}

// The first start succeeds and the second has to fail without side effects: the bound port and the
// number of open descriptors must be what they were in between.
TEST(ServerStartup, ASecondStartOperationIsRefused) {
    const TempRoot dir("kestrune-server");
    struct Case {
        const char* name;
        // std::function gives the two lambdas, which have different types, a common type, so that
        // they can be combined freely in the table.
        std::function<bool(Server&)> first;
        std::function<bool(Server&)> second;
    };
    const auto tcp = [](Server& server) { return server.startListening(INADDR_LOOPBACK, 0); };
    int unixSockets = 0;
    // The counter is captured by reference and shared by the copies in the table, so every call
    // gets a new path: the second case uses s1, the third s2. A refusal therefore can't be caused
    // by a socket file that is already there.
    const auto unixSocket = [&](Server& server) {
        const std::string path = dir.path.string() + "/s" + std::to_string(++unixSockets);
        return server.startListeningUnix(path.c_str());
    };
    const Case cases[] = {
        {"tcp then tcp", tcp, tcp},
        {"tcp then unix", tcp, unixSocket},
        {"unix then tcp", unixSocket, tcp},
    };
    for (const auto& c : cases) {
        auto logger = std::make_shared<CapturingLogger>();
        Server server(logger);
        ASSERT_TRUE(c.first(server)) << c.name;
        // Compared with itself later rather than with a fixed value, so the same check serves a
        // server that started on a Unix socket.
        const int port = server.boundPort();
        const int descriptors = countOpenDescriptors();
        EXPECT_FALSE(c.second(server)) << c.name;
        EXPECT_TRUE(logger->contains(Level::Error, "Server is already listening")) << c.name;
        EXPECT_EQ(countOpenDescriptors(), descriptors) << c.name;
        EXPECT_EQ(server.boundPort(), port) << c.name;
    }
}

TEST(ServerListening, UnixDomainSocketServesRequestsEvenWithKeepAliveConfigured) {
    const TempRoot dir("kestrune-server");
    const std::string path = dir.path.string() + "/kestrune.sock";
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    // TCP keep-alive options do not apply to Unix sockets; they must not make accepting fail.
    server.setMaxKeepAliveDrops(3);
    ASSERT_TRUE(server.startListeningUnix(path.c_str()));
    EXPECT_TRUE(logger->contains(Level::Info, "Listening on unix socket: http://unix:" + path));
    bool loopResult = false;
    // The socket is listening before this thread starts, so the client can connect at once and
    // wait in the backlog until the loop accepts it. `loopResult` is written on the loop's thread
    // and may be read only after join().
    std::thread loop([&] { loopResult = server.loop(); });

    const int client = connectUnix(path);
    ASSERT_NE(client, -1);
    const std::string request = "GET /missing HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(client, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    const std::string answer = readToEnd(client);
    ::close(client);
    // With a start position of 0, rfind() can match only at the very beginning, so this is a
    // starts-with test; the answer is printed if it fails.
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Unable to find resource for: /missing"), std::string::npos);

    server.terminate();
    loop.join();
    EXPECT_TRUE(loopResult);
    EXPECT_TRUE(logger->containsFragment(" : Accepted on descriptor "));
    // The phrase does appear in the answer sent to the client, but it must not appear in the log,
    // where it would mark a failed socket operation.
    EXPECT_FALSE(logger->containsFragment("Unable to"));
}

// On Linux `sun_path` holds 108 bytes, one of which is needed for the terminating zero; that
// leaves 107 for the name.
TEST(ServerListening, OverlongUnixPathIsCutToItsFirst107Characters) {
    const TempRoot dir("kestrune-server");
    // The 120 letters exceed the limit by themselves, so the path is too long whatever the length
    // of the temporary directory's name.
    const std::string path = dir.path.string() + "/" + std::string(120, 'p');
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    ASSERT_TRUE(server.startListeningUnix(path.c_str()));
    struct stat info {};
    ASSERT_EQ(::stat(path.substr(0, 107).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

// ---- Settings ----

TEST(ServerSettings, EachSettingIsLogged) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    server.setLameConnectionTimeoutSeconds(7);
    server.setMaxKeepAliveDrops(3);
    server.setPerMessageDeflateEnabled(true);
    server.setPerMessageDeflateEnabled(false);
    server.setClientBufferSize(100);
    server.setStaticPath("/srv/www");
    // Compared as a whole sequence below, so a missing, extra or reordered line fails the test.
    // This also means that constructing a server must log nothing.
    const std::vector<std::string> expected = {
        "Setting lame connection timeout to 7",    "Setting max keep alive drops to 3",
        "Setting per-message deflate to enabled",  "Setting per-message deflate to disabled",
        "Setting client buffer size to 100 bytes", "Serving content from /srv/www"};
    std::vector<std::string> logged;
    for (const auto& line : logger->lines()) {
        EXPECT_EQ(line.level, Level::Info) << line.message;
        logged.push_back(line.message);
    }
    EXPECT_EQ(logged, expected);
    // The setting was switched on and then off again; the last call counts.
    EXPECT_FALSE(server.getPerMessageDeflateEnabled());
    EXPECT_EQ(server.clientBufferSize(), 100u);
    EXPECT_EQ(server.getStaticPath(), "/srv/www");
}

TEST(ServerSettings, KeepAliveDropsConfigureAcceptedSockets) {
    // With 0 the setter isn't called at all, which checks that keep-alive stays off by default; 4
    // checks that the number reaches the socket.
    for (const int drops : {0, 4}) {
        ServerThread running([&](Server& server) {
            if (drops > 0)
                server.setMaxKeepAliveDrops(drops);
        });
        RawClient client(running.port());
        std::string document;
        // The statistics are gathered on the server's thread, which owns the connections, and the
        // query is repeated because the client's connect can finish before the server has accepted
        // it. An "fd" entry in the document shows that the connection is registered.
        ASSERT_TRUE(eventually([&] {
            running.runOnServer(
                [&] { document = ServerTestAccess::statsDocument(running.server()); });
            return document.find("\"fd\":") != std::string::npos;
        }));
        // The server's end of the connection lives in this process.
        const int fd = std::stoi(document.substr(document.find("\"fd\":") + 5));
        auto option = [fd](int level, int name) {
            // Stays -1 if getsockopt() fails, which matches none of the values expected below.
            int value = -1;
            socklen_t length = sizeof(value);
            ::getsockopt(fd, level, name, &value, &length);
            return value;
        };
        EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), drops > 0 ? 1 : 0) << drops;
        if (drops > 0) {
            // With one second of idle time, one second between probes and 4 unanswered probes, a
            // vanished peer is dropped after about five seconds.
            EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 1);
            EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
            EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), drops);
        }
    }
}

// ---- Accepting, reading and deleting ----

TEST(ServerLoop, AcceptsReadsAndDeletesAConnectionThePeerClosed) {
    ServerThread running;
    RawClient client(running.port());
    ASSERT_TRUE(client.connected());
    const std::string peer = peerName(client.fd());
    auto& logger = running.logger();
    ASSERT_TRUE(eventually([&] {
        return hasLineStartingWith(logger, Level::Info, peer + " : Accepted on descriptor ");
    }));

    // Six bytes of a request without its closing blank line: the server has to keep the connection
    // and wait for more. The comma in the search text below ends the number, so 6 can't match the
    // start of a larger count such as 60.
    client.sendAll("GET /x");
    ASSERT_TRUE(eventually([&] {
        std::string document;
        running.runOnServer([&] { document = ServerTestAccess::statsDocument(running.server()); });
        return document.find("\"read\":6,") != std::string::npos;
    }));

    // Closes just the sending direction. The server sees the end of the input, while the client
    // can still observe the server closing its side.
    client.shutdownWrite();
    EXPECT_TRUE(client.waitForClose());
    ASSERT_TRUE(eventually([&] { return logger.contains(peer + " : Closing socket"); }));
    EXPECT_TRUE(logger.contains(Level::Debug, peer + " : Remote end closed connection"));
    EXPECT_TRUE(logger.contains(Level::Debug, "Deleting connection: " + peer));
    EXPECT_TRUE(
        logger.contains(Level::Debug, "Graceful hang-up (EPOLLIN, EPOLLHUP) of socket: " + peer));
    // The closing line was waited for above and the other two were checked for presence, so none
    // of these positions is -1 and the comparisons really test the order.
    EXPECT_LT(indexOf(logger, peer + " : Remote end closed connection"),
              indexOf(logger, "Deleting connection: " + peer));
    EXPECT_LT(indexOf(logger, "Deleting connection: " + peer),
              indexOf(logger, peer + " : Closing socket"));

    // Asked for after the socket is closed: with no connection left, the document consists of the
    // opening clear() call alone.
    std::string document;
    running.runOnServer([&] { document = ServerTestAccess::statsDocument(running.server()); });
    EXPECT_EQ(document, "clear();\n");
}

TEST(ServerLoop, AResetConnectionIsReportedAsASocketErrorAndDeleted) {
    ServerThread running;
    RawClient client(running.port());
    // Taken while the socket is still open, because the name is needed to find the log lines after
    // the reset.
    const std::string peer = peerName(client.fd());
    auto& logger = running.logger();
    ASSERT_TRUE(eventually([&] {
        return hasLineStartingWith(logger, Level::Info, peer + " : Accepted on descriptor ");
    }));
    // Sent after the accept was seen in the log, so the reset hits a connection the server already
    // holds. Unlike an orderly close, it shows up as EPOLLERR and is logged at Info instead of
    // Debug.
    client.reset();
    ASSERT_TRUE(eventually([&] { return logger.contains(peer + " : Closing socket"); }));
    EXPECT_TRUE(
        logger.contains(Level::Info, "Error on socket (EPOLLIN, EPOLLERR, EPOLLHUP): " + peer));
    EXPECT_TRUE(logger.contains(Level::Debug, "Deleting connection: " + peer));
}

TEST(ServerLoop, TerminateFromAnotherThreadDeletesEveryConnectionAndReturnsTrue) {
    ServerThread running;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(running.port()));
        const std::string peer = peerName(clients.back()->fd());
        // Waiting for each accept makes sure that all three connections belong to the server when
        // it is stopped; one still in the backlog would have no closing line to look for.
        ASSERT_TRUE(eventually([&] {
            return hasLineStartingWith(running.logger(), Level::Info,
                                       peer + " : Accepted on descriptor ");
        }));
    }
    EXPECT_TRUE(running.stop());
    EXPECT_TRUE(running.logger().contains(Level::Info, "Server terminating"));
    for (auto& client : clients) {
        EXPECT_TRUE(running.logger().contains(peerName(client->fd()) + " : Closing socket"));
        EXPECT_TRUE(client->waitForClose());
    }
}

TEST(ServerLoop, TerminateWakesAWaitingPollAtOnce) {
    PolledServer polled;
    RawClient client(polled.server.boundPort());
    ASSERT_TRUE(polled.pollUntil([&] { return polled.accepted(client); }));
    std::thread stopper([&] {
        // Gives the test thread time to enter the long poll below, so that terminate() meets a
        // server that is already waiting.
        std::this_thread::sleep_for(20ms);
        polled.server.terminate();
    });
    // Without the wake this would sit out the whole minute.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(polled.server.poll(60000), Server::PollResult::Terminated);
    // Half of the poll's timeout: wide enough for a slow machine, yet still out of reach for a
    // poll that wasn't woken.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    stopper.join();
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(polled.logger->contains(peerName(client.fd()) + " : Closing socket"));
    // A server runs once.
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Error);
    EXPECT_TRUE(polled.logger->contains(Level::Error, "Server not initialised"));
}

TEST(ServerLoop, TroubleOnTheListeningSocketStopsTheLoopAsAFailure) {
    // Both ways of driving the server have to report the failure: poll() with Error rather than
    // Terminated, loop() with false.
    for (const bool useLoop : {false, true}) {
        PolledServer polled;
        ::shutdown(ServerTestAccess::listenSocket(polled.server), SHUT_RDWR);
        if (useLoop) {
            EXPECT_FALSE(polled.server.loop());
        } else {
            Server::PollResult result = Server::PollResult::Continue;
            // The hang-up may not be seen in the very first pass, so up to ten passes of 100 ms
            // are allowed, about a second in total. The loop ends early at the first result other
            // than Continue.
            for (int pass = 0; pass < 10 && result == Server::PollResult::Continue; ++pass)
                result = polled.server.poll(100);
            EXPECT_EQ(result, Server::PollResult::Error);
        }
        EXPECT_TRUE(hasLineStartingWith(*polled.logger, Level::Severe,
                                        "Got unexpected event on listening socket ("))
            << useLoop;
        EXPECT_TRUE(polled.logger->containsFragment("EPOLLHUP) - terminating"));
        EXPECT_TRUE(polled.logger->contains(Level::Info, "Server terminating"));
    }
}

// ---- Posted work ----

TEST(ServerWork, WorkPostedFromAnotherThreadRunsOnTheServerThreadInOrderInOnePass) {
    PolledServer polled;
    // This pass makes the test thread the server thread before another thread posts anything.
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
    // Needs no lock: the posting thread merely queues the functions, and they append to the vector
    // on this thread, inside poll().
    std::vector<std::pair<int, pid_t>> ran;
    std::thread poster([&] {
        for (int i = 1; i <= 3; ++i)
            polled.server.execute([&ran, i] { ran.emplace_back(i, gettid()); });
    });
    // Joining first puts all three functions in the queue before the next pass, so that one pass
    // can be expected to run them together.
    poster.join();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(polled.server.poll(1000), Server::PollResult::Continue);
    // An ASSERT, because the loop below indexes three elements.
    ASSERT_EQ(ran.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ran[i].first, i + 1);
        EXPECT_EQ(ran[i].second, gettid());
    }
}

TEST(ServerWork, WorkPostedByWorkRunsInTheNextPass) {
    PolledServer polled;
    std::vector<std::string> ran;
    // A pass takes the work that is queued when it begins to run it. What that work posts waits
    // for the following pass, so work that keeps reposting itself can't hold up the sockets.
    polled.server.execute([&] {
        ran.push_back("outer");
        polled.server.execute([&] { ran.push_back("inner"); });
    });
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer"}));
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

TEST(ServerWork, WorkPostedBeforeTheLoopRunsInItsFirstPass) {
    PolledServer polled;
    // Covers the object form of execute(); the lambda posted after it covers the function form.
    // `thread` starts at 0, which no running thread has as its id, so the comparison below can't
    // pass unless run() was called.
    struct Recorder : Server::Runnable {
        int runs = 0;
        pid_t thread = 0;
        void run() override {
            ++runs;
            thread = gettid();
        }
    };
    auto runnable = std::make_shared<Recorder>();
    polled.server.execute(runnable);
    // One reference is held by the test and one by the server's queue.
    EXPECT_EQ(runnable.use_count(), 2);
    bool functionRan = false;
    // Queued behind the recorder, so the recorder has run by the time this function ends the loop.
    // Without the terminate() call, loop() wouldn't return.
    polled.server.execute([&] {
        functionRan = true;
        polled.server.terminate();
    });
    EXPECT_TRUE(polled.server.loop());
    EXPECT_TRUE(functionRan);
    EXPECT_EQ(runnable->runs, 1);
    EXPECT_EQ(runnable->thread, gettid());
    // The server lets go of the work once it has run.
    EXPECT_EQ(runnable.use_count(), 1);
}

TEST(ServerWork, WorkPostedUpToTerminationStillRuns) {
    PolledServer polled;
    bool late = false;
    // The inner function is posted after terminate() and would normally belong to the next pass.
    // As there is none, the server has to empty the queue once more before poll() returns
    // Terminated.
    polled.server.execute([&] {
        polled.server.terminate();
        polled.server.execute([&] { late = true; });
    });
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Terminated);
    EXPECT_TRUE(late);
}

TEST(ServerWork, AnExceptionFromPostedWorkLeavesPollAndDropsTheRestOfItsBatch) {
    PolledServer polled;
    bool after = false;
    // Both functions are in the same batch. The exception passes through poll() to its caller, and
    // the function behind it is lost rather than carried over: the second poll() works normally
    // but doesn't run it.
    polled.server.execute([] { throw std::runtime_error("posted failure"); });
    polled.server.execute([&] { after = true; });
    EXPECT_THROW(polled.server.poll(0), std::runtime_error);
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
    EXPECT_FALSE(after);
}

// ---- Lame connections ----

TEST(ServerLameSweep, ASilentConnectionIsKilledAtTheFirstPassWithTimeoutZero) {
    PolledServer polled;
    time_t now = 1000;
    // The lambda captures `now` by reference, so a test moves the server's time by assigning to
    // the variable. Here it stands still: an age of 1000 - 1000 = 0 seconds already reaches a
    // timeout of 0.
    ServerTestAccess::setClock(polled.server, [&] { return now; });
    polled.server.setLameConnectionTimeoutSeconds(0);
    EXPECT_TRUE(polled.logger->contains(Level::Info, "Setting lame connection timeout to 0"));
    RawClient client(polled.server.boundPort());
    const std::string peer = peerName(client.fd());
    ASSERT_TRUE(polled.pollUntil([&] { return polled.accepted(client); }));
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
    EXPECT_TRUE(polled.logger->contains(
        Level::Info, peer + " : Killing lame connection - no bytes received after 0s"));
    EXPECT_TRUE(polled.logger->contains(peer + " : Closing socket"));
    EXPECT_TRUE(client.waitForClose());
}

// The server's clock is replaced, so the seconds pass at once.
TEST(ServerLameSweep, OneReceivedByteKeepsAConnectionAlive) {
    PolledServer polled;
    time_t now = 1000;
    ServerTestAccess::setClock(polled.server, [&] { return now; });
    polled.server.setLameConnectionTimeoutSeconds(1);
    RawClient silent(polled.server.boundPort());
    RawClient talker(polled.server.boundPort());
    talker.sendAll("G");
    const std::string silentPeer = peerName(silent.fd());
    const std::string talkerPeer = peerName(talker.fd());
    ASSERT_TRUE(
        polled.pollUntil([&] { return polled.accepted(silent) && polled.accepted(talker); }));
    // The clock may move only after the server has read the byte; otherwise both connections would
    // count as silent.
    ASSERT_TRUE(polled.pollUntil([&] {
        return ServerTestAccess::statsDocument(polled.server).find("\"read\":1") !=
               std::string::npos;
    }));
    // The clock still shows 1000, so both connections have an age of 0 seconds, below the timeout
    // of 1, however many passes have run.
    EXPECT_FALSE(polled.logger->containsFragment("Killing lame connection"));

    now = 1001;
    // The silent connection is now 1001 - 1000 = 1 second old, which reaches the timeout: the
    // limit itself counts as expired.
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
    EXPECT_TRUE(polled.logger->contains(
        Level::Info, silentPeer + " : Killing lame connection - no bytes received after 1s"));
    EXPECT_TRUE(silent.waitForClose());
    // Well past the timeout, the connection that sent a byte is still there.
    now = 1003;
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
    EXPECT_FALSE(polled.logger->containsFragment(talkerPeer + " : Killing lame connection"));
    // A short wait, because here the expected outcome is that no close arrives and the whole time
    // is spent.
    EXPECT_FALSE(talker.waitForClose(50ms));
    const std::string document = ServerTestAccess::statsDocument(polled.server);
    EXPECT_NE(document.find("\"addr\":\"" + talkerPeer + "\""), std::string::npos);
    EXPECT_EQ(document.find("\"addr\":\"" + silentPeer + "\""), std::string::npos);
}

// ---- Thread checks ----

TEST(ServerThreadCheck, ACallFromAnotherThreadIsLoggedAndThrown) {
    struct Case {
        const char* name;
        bool running;
    };
    // Before the loop, no thread has been claimed, so the message says "instead of 0" and even the
    // thread that constructed the server is refused. While the loop runs, it names the loop's
    // thread.
    for (const Case c : {Case{"before the loop", false}, Case{"while the loop runs", true}}) {
        std::unique_ptr<ServerThread> running;
        std::shared_ptr<CapturingLogger> idleLogger;
        std::unique_ptr<Server> idle;
        // Plain pointers to whichever server and logger this case uses; the owners declared above
        // live until the end of the same iteration.
        Server* server;
        CapturingLogger* logger;
        pid_t serverThread = 0;
        if (c.running) {
            running = std::make_unique<ServerThread>();
            running->runOnServer([&] { serverThread = gettid(); });
            server = &running->server();
            logger = &running->logger();
        } else {
            idleLogger = std::make_shared<CapturingLogger>();
            idle = std::make_unique<Server>(idleLogger);
            server = idle.get();
            logger = idleLogger.get();
        }
        const std::string expected =
            "kestrune called on wrong thread : " + std::to_string(gettid()) + " instead of " +
            std::to_string(serverThread) +
            ": startListening() runs on the server thread only; post it there with "
            "Server::execute()";
        // Caught by hand instead of with EXPECT_THROW, because the text is compared too: the
        // exception and the log line have to carry the same message.
        try {
            server->checkThread("startListening");
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), expected) << c.name;
        }
        EXPECT_TRUE(logger->contains(Level::Severe, expected)) << c.name;
        if (c.running) {
            // The same check made on the server's thread has to pass, here without naming the
            // calling function.
            EXPECT_NO_THROW(running->runOnServer([&] { server->checkThread(); }));
        }
    }
}

TEST(ServerThreadCheck, PollFromASecondThreadIsRefused) {
    PolledServer polled;
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
    // Starts as Continue so that Error can come only from the second thread's call. That call is
    // refused by its return value, without an exception, and the first thread can go on polling
    // afterwards.
    Server::PollResult other = Server::PollResult::Continue;
    std::thread second([&] { other = polled.server.poll(0); });
    second.join();
    EXPECT_EQ(other, Server::PollResult::Error);
    EXPECT_TRUE(polled.logger->contains(Level::Error, "poll() called from the wrong thread"));
    EXPECT_EQ(polled.server.poll(0), Server::PollResult::Continue);
}

// ---- Full event queue ----

// A polled server with more readable connections than one wait takes.
struct CrowdedServer {
    // Has to exceed the 256 events one wait returns. The 300 connections split into a full batch
    // of 256 and a remainder of 44.
    static constexpr size_t Clients = 300;
    PolledServer polled;
    std::vector<std::unique_ptr<RawClient>> clients;

    CrowdedServer() {
        for (size_t i = 0; i < Clients; ++i) {
            clients.push_back(std::make_unique<RawClient>(polled.server.boundPort()));
            // One accept per pass; keeps the backlog short.
            EXPECT_TRUE(polled.pollUntil([&] { return polled.accepted(*clients.back()); }));
        }
    }

    // Makes every connection readable, so the next wait returns its maximum of 256 events.
    void fullBatch() {
        for (auto& client : clients)
            client->sendAll("G");
        // Two passes, 256 and then 44 events, read every byte just sent, so the next call starts
        // with no connection left readable.
        EXPECT_EQ(polled.server.poll(1000), Server::PollResult::Continue);
        EXPECT_EQ(polled.server.poll(1000), Server::PollResult::Continue);
    }
};

TEST(ServerLoop, AFullBatchOfEventsWarnsOnceAMinuteAcrossAllServers) {
    const std::string warning =
        "Full event queue; may start starving connections. Will warn at most once a minute";
    // The rule holds for the whole process, so a repeated run within the minute sees nothing.
    static time_t firstRun = 0;
    // The time is kept in whole seconds, so 59 is used as the limit to stay clear of the minute's
    // end. A first run expects one warning, a repeat 20 seconds later expects none, and a repeat
    // after 70 seconds is skipped because the warning could appear again.
    if (firstRun != 0 && ::time(nullptr) - firstRun >= 59)
        GTEST_SKIP() << "the process-wide minute is ending";
    const size_t expected = firstRun == 0 ? 1 : 0;
    // Recorded before the warning can be logged and left alone by repeats, so the time measured
    // from it is never shorter than the age of the warning.
    firstRun = firstRun == 0 ? ::time(nullptr) : firstRun;

    CrowdedServer first;
    // Setting up took one connection per pass, far from a full batch, so nothing may have been
    // logged yet.
    EXPECT_FALSE(first.polled.logger->contains(warning));
    first.fullBatch();
    EXPECT_EQ(first.polled.logger->count(warning), expected);
    EXPECT_EQ(first.polled.logger->contains(Level::Warning, warning), expected == 1);
    first.fullBatch();
    EXPECT_EQ(first.polled.logger->count(warning), expected);

    // A new server with its own logger: the silence here shows that the limit isn't kept per
    // server.
    CrowdedServer second;
    second.fullBatch();
    EXPECT_FALSE(second.polled.logger->contains(warning));
}

} // namespace
} // namespace kestrune::test
