// The built varnel program as a black box: started as a process on a free port, talked to
// over loopback with raw WebSocket frames.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"
#include "support/VarnelProcess.h"
#include "support/WebSocketClient.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrune::test;

using Varnel = VarnelProcess;

// Gives the client's own end of its connection, which the server sees as the peer. getsockname
// fills in the port in network byte order, so ntohs turns it round before printing. The host part
// is fixed text and the structure is an IPv4 one, so this suits only clients connected over
// 127.0.0.1.
std::string localAddress(const RawClient& client) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(Varnel, WithoutAPortItPrintsTheSyntaxAndExits255) {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // log.
    const std::string log = "/tmp/varnel_test_syntax_" + std::to_string(getpid()) + ".log";
    const pid_t pid = spawnVarnel({}, log);
    EXPECT_EQ(waitExit(pid, 10s), 255);
    EXPECT_EQ(readFile(log), "syntax: varnel [port]\n");
    unlink(log.c_str());
}

TEST(Varnel, AFirstArgumentThatIsNoPortPrintsTheUsageInsteadOfListening) {
    const std::string log = "/tmp/varnel_test_usage_" + std::to_string(getpid()) + ".log";
    // One argument looks like an option, the other like a plain word; both must end with status 2,
    // unlike the 255 of a start with no argument at all.
    for (const char* argument : {"--help", "abc"}) {
        const pid_t pid = spawnVarnel({argument}, log);
        EXPECT_EQ(waitExit(pid, 10s), 2) << argument;
        const std::string output = readFile(log);
        EXPECT_NE(output.find("usage: varnel [PORT] [--listen ADDRESS:PORT]..."), std::string::npos)
            << output;
        EXPECT_EQ(output.find("Listening on"), std::string::npos) << output;
    }
    unlink(log.c_str());
}

TEST(Varnel, ListenTakesAddressesOfBothFamilies) {
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 on this machine";
    const int port = freePort();
    const std::string log = "/tmp/varnel_test_listen_" + std::to_string(getpid()) + ".log";
    // Both listeners may use the same port number because they bind addresses of different
    // families.
    const pid_t pid = spawnVarnel({"--listen", "[::1]:" + std::to_string(port), "--listen",
                                   "127.0.0.1:" + std::to_string(port)},
                                  log);
    // The sockets open one after the other: each client waits for its own.
    auto connectTo = [&](const char* host) {
        const auto address = kestrune::SocketAddress::numeric(host, static_cast<uint16_t>(port));
        std::unique_ptr<RawClient> client;
        // The result of the wait is not looked at here: after the time limit the last client is
        // returned even if unconnected, and the ASSERT_TRUE on connected() below decides.
        eventually(
            [&] {
                client = std::make_unique<RawClient>(address);
                return client->connected();
            },
            10s);
        return client;
    };
    const auto ipv6Client = connectTo("::1");
    const auto ipv4Client = connectTo("127.0.0.1");
    ASSERT_TRUE(ipv6Client->connected() && ipv4Client->connected()) << readFile(log);
    RawClient& overIpv6 = *ipv6Client;
    RawClient& overIpv4 = *ipv4Client;
    // Both clients must be in the room before anything is sent, or the message could be relayed
    // before its reader has joined.
    ASSERT_TRUE(joinRoom(overIpv6, "/?both"));
    ASSERT_TRUE(joinRoom(overIpv4, "/?both"));
    // Opcode 0x1 is a text frame. Sending on one family and reading on the other shows that both
    // listeners feed the same rooms.
    overIpv6.sendAll(clientFrame(0x1, "over IPv6"));
    EXPECT_EQ(readText(overIpv4), "over IPv6");
    // The user column names the IPv6 client in brackets.
    const auto stats = connectTo("::1");
    stats->sendAll("GET /_livestats.js HTTP/1.1\r\nHost: [::1]\r\n\r\n");
    const std::string document = readHttpResponse(*stats);
    EXPECT_NE(document.find("\"user\":\"" + peerName(overIpv6.fd()) + "\""), std::string::npos)
        << document;
    EXPECT_NE(readFile(log).find("Listening on http://[::1]:" + std::to_string(port) + "/"),
              std::string::npos);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid, 10s), 0);
    unlink(log.c_str());
}

TEST(Varnel, MessagesReachEveryClientOfTheSameRoomOnly) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    RawClient a1(varnel.port()), a2(varnel.port()), b(varnel.port());
    ASSERT_TRUE(joinRoom(a1, "/?a"));
    ASSERT_TRUE(joinRoom(a2, "/?a"));
    ASSERT_TRUE(joinRoom(b, "/?b"));

    a1.sendAll(clientFrame(0x1, "hello room a"));
    EXPECT_EQ(readText(a1), "hello room a"); // the sender hears itself
    EXPECT_EQ(readText(a2), "hello room a");
    b.sendAll(clientFrame(0x1, "only b"));
    // This also covers the other direction: the room a message was sent earlier, so had it leaked
    // into room b it would be the first text read here.
    EXPECT_EQ(readText(b), "only b");
    // Room a heard nothing of room b, and room b nothing of room a.
    EXPECT_EQ(a1.readFor(200ms), "");
    EXPECT_EQ(a2.readFor(200ms), "");

    // Binary messages are not relayed.
    a2.sendAll(clientFrame(0x2, "binary"));
    EXPECT_EQ(a1.readFor(200ms), "");
    // Even the sender, which hears its own text messages, gets nothing back for the binary one.
    EXPECT_EQ(a2.readFor(200ms), "");
}

TEST(Varnel, ForeignOriginIsRefusedAndOwnOriginJoins) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    // Only the status line is compared. If the answer holds no line end, find gives npos and
    // substr keeps the whole text, so a failure shows what did arrive.
    const std::string refused =
        exchange(varnel.port(), upgradeRequest("/?a", "Origin: http://elsewhere.example\r\n"));
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 403 Forbidden");

    RawClient own(varnel.port());
    own.sendAll(upgradeRequest("/?a", "Origin: http://localhost\r\n"));
    // Thirteen characters reach just past the status code, which leaves the reason phrase open.
    EXPECT_EQ(own.readUntil("\r\n").substr(0, 13), "HTTP/1.1 101 ");
}

TEST(Varnel, OtherPathsAndPlainRequestsGetTheServersOwnAnswers) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    // Two ways to miss a room: a proper upgrade request on another path, then a plain GET on the
    // path that rooms use.
    const std::string other = exchange(varnel.port(), upgradeRequest("/other"));
    EXPECT_EQ(other.substr(0, other.find("\r\n")), "HTTP/1.1 404 Not Found");
    const std::string plain =
        exchange(varnel.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plain.substr(0, plain.find("\r\n")), "HTTP/1.1 404 Not Found");
}

TEST(Varnel, StatisticsShowEachClientsAddressAsItsUser) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    RawClient client(varnel.port());
    ASSERT_TRUE(joinRoom(client, "/?stats"));
    // The port is part of the expected value, since it alone tells apart clients that all come
    // from 127.0.0.1.
    const std::string address = localAddress(client);
    // The page is fetched over a second connection while the joined client stays open and thus
    // listed.
    RawClient stats(varnel.port());
    stats.sendAll("GET /_livestats.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string document = readHttpResponse(stats);
    EXPECT_NE(document.find("\"user\":\"" + address + "\""), std::string::npos) << document;
    EXPECT_NE(varnel.log().find("Websocket request for /?stats'"), std::string::npos);
}

TEST(Varnel, MetricsCountRoomsMembersAndDeliveries) {
    // Cuts one value out of the metrics page. For varnel_rooms (12 characters) in "\nvarnel_rooms
    // 2\n", the match starts at the newline, the value 14 characters later, and the next newline
    // is at offset 15, so the length is 15 - 12 - 2 = 1 and the result "2". The newline before and
    // the space after the name keep "# TYPE varnel_rooms gauge" and longer names from matching.
    const auto sample = [](const std::string& page, const std::string& series) {
        const size_t at = page.find("\n" + series + " ");
        return at == std::string::npos
                   ? std::string("<absent>")
                   : page.substr(at + series.size() + 2,
                                 page.find('\n', at + 1) - at - series.size() - 2);
    };
    // Returns the status line along with the page, because callers check both. Each call uses a
    // connection of its own.
    const auto scrape = [](int port) {
        RawClient client(port);
        client.sendAll("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return readHttpResponse(client);
    };
    // A server started without --metrics answers the same path with 404.
    Varnel plain;
    ASSERT_TRUE(plain.running());
    EXPECT_EQ(scrape(plain.port()).substr(0, 12), "HTTP/1.1 404");
    Varnel varnel({"--metrics"});
    ASSERT_TRUE(varnel.running());
    RawClient a1(varnel.port()), a2(varnel.port()), b(varnel.port());
    ASSERT_TRUE(joinRoom(a1, "/?a"));
    ASSERT_TRUE(joinRoom(a2, "/?a"));
    ASSERT_TRUE(joinRoom(b, "/?b"));
    a1.sendAll(clientFrame(0x1, "to a"));
    // Both copies are read before the scrape, so the page is taken after the message has been
    // relayed.
    EXPECT_EQ(readText(a1), "to a");
    EXPECT_EQ(readText(a2), "to a");
    const std::string page = scrape(varnel.port());
    EXPECT_EQ(page.substr(0, 12), "HTTP/1.1 200") << page;
    EXPECT_EQ(sample(page, "varnel_rooms"), "2") << page;
    EXPECT_EQ(sample(page, "varnel_members"), "3");
    // One message to a room of two counts as two deliveries, as the sender gets a copy too.
    EXPECT_EQ(sample(page, "varnel_deliveries_total"), "2");
    // Without --redis there is no backplane to be up.
    EXPECT_EQ(sample(page, "varnel_backplane_up"), "0");
    // The three room clients; the connection that fetches the page is plain HTTP and does not
    // count.
    EXPECT_EQ(sample(page, "kestrune_websocket_connections_open"), "3");
    EXPECT_NE(page.find("# TYPE varnel_rooms gauge\n"), std::string::npos);
}

TEST(Varnel, SigtermAndSigintEndTheLoopAndExitZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        Varnel varnel;
        ASSERT_TRUE(varnel.running());
        RawClient client(varnel.port());
        ASSERT_TRUE(joinRoom(client, "/?a"));
        // The process is stopped before its log is searched, because the line looked for is
        // written during shutdown.
        EXPECT_EQ(varnel.stop(signal), 0) << "signal " << signal;
        EXPECT_NE(varnel.log().find("info: Server terminating\n"), std::string::npos);
        EXPECT_TRUE(client.waitForClose(5s));
    }
}

TEST(Varnel, InStandardsModeShutdownTellsClientsTheServerIsGoingAway) {
    Varnel varnel({"--standards"});
    ASSERT_TRUE(varnel.running());
    RawClient client(varnel.port());
    ASSERT_TRUE(joinRoom(client, "/?a"));
    client.sendAll(clientFrame(0x1, "still relayed"));
    EXPECT_EQ(readText(client), "still relayed");
    EXPECT_EQ(varnel.stop(SIGTERM), 0);
    // The frame can be read after the server has exited, since what it sent stays in the client's
    // receive buffer.
    const ServerFrame close = readServerFrame(client);
    EXPECT_EQ(close.opcode, 0x8);
    // A close payload starts with a status code in network byte order: 0x03 0xe9 is 3 * 256 + 233
    // = 1001. Any reason text after it is ignored.
    EXPECT_EQ(close.payload.substr(0, 2), std::string("\x03\xe9", 2)); // 1001
}

// The log leaves in blocks, at the end of each event pass: it can still be followed while the
// relay runs, and a SIGTERM loses none of it.
TEST(Varnel, TheLogIsLiveAndCompleteUpToTheLastLine) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    RawClient client(varnel.port());
    ASSERT_TRUE(joinRoom(client, "/?live"));
    for (int i = 0; i < 20; ++i) {
        const std::string text = "message " + std::to_string(i);
        client.sendAll(clientFrame(0x1, text));
        // Waiting for each echo before the next send fixes the order in which the messages must
        // appear in the log.
        ASSERT_EQ(readText(client), text);
    }
    const std::string last = "Got text web socket message: 'message 19'\n";
    // The echo can arrive before the log block is written, so the last line is polled for rather
    // than expected at once.
    EXPECT_TRUE(eventually([&] { return varnel.log().find(last) != std::string::npos; }))
        << varnel.log();
    EXPECT_EQ(varnel.stop(SIGTERM), 0);
    const std::string log = varnel.log();
    size_t at = 0;
    for (int i = 0; i < 20; ++i) {
        // Each search starts at the previous match, which checks the order as well as the
        // presence. The closing quote keeps 'message 1' from matching 'message 10'.
        at = log.find("Got text web socket message: 'message " + std::to_string(i) + "'\n", at);
        ASSERT_NE(at, std::string::npos) << "message " << i << " in\n" << log;
    }
    EXPECT_NE(log.find("info: Server terminating\n", at), std::string::npos);
    const std::string end = "info: Server destruction\n";
    // Without this check a log shorter than the expected ending would make the unsigned
    // subtraction below wrap round.
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end);
}

// The reader of the log stops reading: the server thread waits in a write and cannot finish
// its loop, so a second signal ends the process at once.
TEST(Varnel, ASecondSignalEndsAStuckProcess) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    int port = 0;
    const pid_t pid = spawnListeningVarnel({}, "", output[1], port);
    ::close(output[1]);
    // Must hold before any kill below: kill takes 0 or a negative pid as a whole group of
    // processes, the test itself among them.
    ASSERT_GT(pid, 0);
    RawClient client(port);
    ASSERT_TRUE(joinRoom(client, "/?a"));
    // Far more log lines than the pipe holds.
    std::string burst;
    // Each message logs a line of at least 47 bytes, so 3000 of them make over 140000 bytes,
    // against the 65536 a Linux pipe holds by default.
    for (int i = 0; i < 3000; ++i)
        burst += clientFrame(0x1, "fill the pipe " + std::to_string(i));
    client.sendAll(burst);
    // Gives the server time to fill the pipe and block before the first signal arrives.
    std::this_thread::sleep_for(200ms);
    kill(pid, SIGTERM);
    // Here -1 means the process was still running when the time ran out. The read end stays open
    // until the end of the test, because closing it would make the blocked write fail instead of
    // wait.
    EXPECT_EQ(waitExit(pid, 300ms), -1) << "the loop finished although its log was full";
    kill(pid, SIGTERM);
    // 128 + 15 = 143, which tells this forced end from the 0 of an orderly shutdown.
    EXPECT_EQ(waitExit(pid, 5s), 128 + SIGTERM);
    ::close(output[0]);
}

TEST(Varnel, QuietLogsOnlyWarningsAndWorse) {
    Varnel varnel({"--quiet"});
    ASSERT_TRUE(varnel.running());
    RawClient a(varnel.port());
    ASSERT_TRUE(joinRoom(a, "/?a"));
    a.sendAll(clientFrame(0x1, "hello"));
    EXPECT_EQ(readText(a), "hello");
    const std::string notFound = exchange(
        varnel.port(), "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(notFound.substr(0, notFound.find("\r\n")), "HTTP/1.1 404 Not Found");
    // Stopping first brings the shutdown lines under the check too: they, the join, the message
    // and the 404 must all leave the log empty.
    EXPECT_EQ(varnel.stop(SIGTERM), 0);
    EXPECT_EQ(varnel.log(), "");
}

// The reader of the log goes away (varnel PORT | head -1): the relay keeps serving and
// drops the lines it cannot write.
TEST(Varnel, ALostLogReaderDoesNotStopTheRelay) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    int port = 0;
    const pid_t pid = spawnListeningVarnel({}, "", output[1], port);
    ::close(output[1]);
    ASSERT_GT(pid, 0);
    char first = 0;
    // Reading one byte proves that logging had begun before the reader goes away. From then on a
    // write raises SIGPIPE, which ends a process by default, or fails with EPIPE.
    ASSERT_EQ(read(output[0], &first, 1), 1); // the log is being written
    ::close(output[0]);
    // Every exchange below logs lines into the closed pipe.
    for (int round = 0; round < 3; ++round) {
        // New clients in each round make connecting and joining part of what must still work.
        RawClient a(port), b(port);
        ASSERT_TRUE(joinRoom(a, "/?a"));
        ASSERT_TRUE(joinRoom(b, "/?a"));
        a.sendAll(clientFrame(0x1, "still here " + std::to_string(round)));
        EXPECT_EQ(readText(b), "still here " + std::to_string(round));
    }
    // A zero timeout only asks whether the process has ended; -1 means it is still running.
    EXPECT_EQ(waitExit(pid, 0ms), -1) << "varnel ended";
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid, 10s), 0);
}

TEST(Varnel, OptionMistakesAreRefusedWithExitStatus2) {
    // Each row pairs a command line with the exact first line of output it must produce, newline
    // included.
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"0", "--bogus"}, "varnel: unknown option '--bogus'\n"},
        {{"0", "--redis"}, "varnel: --redis needs a value\n"},
        {{"0", "--redis", "localhost"}, "varnel: --redis wants HOST:PORT, not 'localhost'\n"},
        {{"8080", "--workers", "2"},
         "varnel: --workers needs --redis: the workers share their rooms through Redis\n"},
        {{"8080", "--workers", "0", "--redis", "127.0.0.1:1"},
         "varnel: --workers wants a number from 1 to 256, not '0'\n"},
        {{"0", "--redis-queue", "0", "--redis", "127.0.0.1:1"},
         "varnel: --redis-queue wants a count, not '0'\n"},
    };
    const std::string log = "/tmp/varnel_test_options_" + std::to_string(getpid()) + ".log";
    for (const auto& row : cases) {
        const pid_t pid = spawnVarnel(row.arguments, log);
        EXPECT_EQ(waitExit(pid, 10s), 2) << row.message;
        const std::string output = readFile(log);
        // Keeps the first line with its newline, so later output is left open. With no newline at
        // all, npos + 1 wraps to 0 and the empty result fails the comparison.
        EXPECT_EQ(output.substr(0, output.find('\n') + 1), row.message);
    }
    unlink(log.c_str());
}

} // namespace
