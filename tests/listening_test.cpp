// Listening on addresses of both families over loopback: which sockets each form binds,
// which clients each serves, and how the server names the clients it serves (the request's
// address, the log prefix, the statistics document).
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/Connection.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "support/CapturingLogger.h"
#include "support/Loopback.h"
#include "support/ServerTestAccess.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Level = Logger::Level;
using Family = SocketAddress::Family;

// Answers with how the request sees its client: "<text> <family> <IPv4 view>".
class WhoIsCalling : public PageHandler {
public:
    std::shared_ptr<Response> handle(const Request& request) override {
        const SocketAddress address = request.remoteAddress();
        const char* family = address.family() == Family::IPv6   ? "v6"
                             : address.family() == Family::IPv4 ? "v4"
                                                                : "other";
        const sockaddr_in view = request.getRemoteAddress();
        return Response::textResponse(address.text() + " " + family + " " + formatAddress(view) +
                                      " " + std::to_string(view.sin_family));
    }
};

// A server on the listening sockets `listen` opens, run by loop() on its own thread.
class Listening {
public:
    // The options are applied before `listen` runs, since ipv6Only decides which sockets it opens.
    // When `listen` fails no thread is started and `listening` stays false, so a test must check
    // it before asking anything.
    explicit Listening(const std::function<bool(Server&)>& listen, bool ipv6Only = false) {
        ServerOptions options;
        options.listen.ipv6Only = ipv6Only;
        EXPECT_TRUE(server.configure(options));
        server.addPageHandler(std::make_shared<WhoIsCalling>());
        listening = listen(server);
        if (listening)
            loop = std::thread([this] { server.loop(); });
    }
    // terminate() has to come before join(), which would otherwise wait for a loop that nobody
    // told to stop. The thread is not joinable when listening failed.
    ~Listening() {
        if (loop.joinable()) {
            server.terminate();
            loop.join();
        }
    }

    // The answer to one request over `address`, the client's own name for its end written
    // PEER, or "refused".
    std::string ask(const SocketAddress& address) {
        RawClient client(address);
        if (!client.connected())
            return "refused";
        // Taken while the connection is open. The client's port differs from run to run, so
        // replacing the name with PEER is what allows the answer to be compared with a fixed text.
        const std::string name = peerName(client.fd());
        client.sendAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string reply = readHttpResponse(client);
        const size_t body = reply.find("\r\n\r\n");
        if (body == std::string::npos)
            return "no answer";
        std::string answer = reply.substr(body + 4);
        replace(answer, name, "PEER");
        // The log line is written on the server's thread, so it is waited for rather than looked
        // up once. Searching by this client's name keeps lines of earlier clients from satisfying
        // the check.
        EXPECT_TRUE(eventually([&] {
            return logger->containsFragment(name + " : Accepted on descriptor");
        })) << name;
        return answer;
    }

    // Declared before the server, because members are initialised in this order and the server's
    // initialiser uses it.
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    Server server{logger};
    bool listening = false;
    std::thread loop;
};

// Reads back the address the system gave a socket, which is how a port requested as 0 becomes
// known. The storage is large enough for either family; `length` goes in as the capacity and comes
// back as the size used.
SocketAddress boundAddressOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&address), length);
}

std::string listeningLine(const SocketAddress& bound) {
    return "Listening on http://" + bound.text() + "/";
}

TEST(Listening, EachAddressFormBindsAndServesItsFamilies) {
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 on this machine";
    const struct {
        const char* address;
        bool ipv6Only;
        std::vector<std::string> bound; // hosts, in order
        std::string overIpv4;           // the answer to a client of 127.0.0.1 (PEER: its name)
        std::string overIpv6;           // the answer to a client of ::1
    } cases[] = {
        {"0.0.0.0", false, {"0.0.0.0"}, "PEER v4 PEER 2", "refused"},
        {"127.0.0.1", false, {"127.0.0.1"}, "PEER v4 PEER 2", "refused"},
        {"::", false, {"::"}, "PEER v4 PEER 2", "PEER v6 0.0.0.0:0 10"},
        {"::", true, {"::"}, "refused", "PEER v6 0.0.0.0:0 10"},
        {"::1", false, {"::1"}, "refused", "PEER v6 0.0.0.0:0 10"},
        {"[::1]", false, {"::1"}, "refused", "PEER v6 0.0.0.0:0 10"},
        {"", false, {"::"}, "PEER v4 PEER 2", "PEER v6 0.0.0.0:0 10"},
        {"", true, {"::", "0.0.0.0"}, "PEER v4 PEER 2", "PEER v6 0.0.0.0:0 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.address + "'" + (c.ipv6Only ? " IPv6 only" : ""));
        Listening running([&](Server& server) { return server.listen(c.address, 0); }, c.ipv6Only);
        ASSERT_TRUE(running.listening);
        const auto bound = running.server.listeningAddresses();
        // Fatal on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(bound.size(), c.bound.size());
        // Port 0 lets the system choose, but sockets opened by one call must agree on the choice,
        // so the first one's port stands for the rest.
        const uint16_t port = bound[0].port();
        ASSERT_NE(port, 0);
        for (size_t i = 0; i < bound.size(); ++i) {
            EXPECT_EQ(bound[i].host(), c.bound[i]);
            EXPECT_EQ(bound[i].port(), port);
            EXPECT_TRUE(running.logger->contains(Level::Info, listeningLine(bound[i])));
        }
        EXPECT_EQ(running.server.boundPort(), port);
        // Both families are tried on the same port whatever was bound, since "refused" is an
        // expected answer too.
        const SocketAddress overIpv4 = SocketAddress::numeric("127.0.0.1", port);
        const SocketAddress overIpv6 = SocketAddress::numeric("::1", port);
        // The IPv4 view of an IPv4 client is the client; an IPv6 one has none (AF_INET6 = 10).
        EXPECT_EQ(running.ask(overIpv4), c.overIpv4);
        EXPECT_EQ(running.ask(overIpv6), c.overIpv6);
    }
}

TEST(Listening, AHostNameListensOnEachOfItsAddressesOnOnePort) {
    Listening running([](Server& server) { return server.listen("localhost", 0); });
    ASSERT_TRUE(running.listening);
    const auto bound = running.server.listeningAddresses();
    ASSERT_FALSE(bound.empty());
    bool hasIpv4 = false;
    for (const auto& address : bound) {
        EXPECT_EQ(address.port(), bound[0].port());
        hasIpv4 = hasIpv4 || address.host() == "127.0.0.1";
        EXPECT_NE(running.ask(address), "refused") << address.text();
    }
    EXPECT_TRUE(hasIpv4);
}

TEST(Listening, SeveralCallsAddSocketsAndAFailedOneLeavesNoneOfItsOwn) {
    // A socket of another program, without port sharing, holds a port.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 here means whichever port is free; the number is read back below.
    const SocketAddress any = SocketAddress::numeric("127.0.0.1", 0);
    ASSERT_EQ(::bind(holder, any.get(), any.length()), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    const int taken = boundAddressOf(holder).port();
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    // The loop never runs in this test; only the results of the calls, the log and the open
    // descriptors are examined.
    ASSERT_TRUE(server.startListening(INADDR_LOOPBACK, 0));
    const int port = server.boundPort();
    ASSERT_TRUE(server.listen("127.0.0.2:0"));
    // Counted after the two successful calls. Each failing call below must bring the count back to
    // this value, which shows that it closed whatever it had opened.
    const int descriptors = countOpenDescriptors();
    EXPECT_FALSE(server.listen("127.0.0.1", taken));
    EXPECT_TRUE(logger->containsFragment("Unable to bind socket to 127.0.0.1:" +
                                         std::to_string(taken) + ": (98) Address already in use"));
    EXPECT_EQ(countOpenDescriptors(), descriptors);
    // Three ways to fail before binding: an IPv6 address without brackets, where the port cannot
    // be told apart; a name under .invalid, which is reserved never to resolve; and a port above
    // 65535.
    for (const char* bad : {"::1:80", "nowhere.invalid:80", "1.2.3.4:99999"})
        EXPECT_FALSE(server.listen(bad)) << bad;
    EXPECT_TRUE(logger->contains(Level::Error, "Unable to listen on '::1:80': ADDRESS:PORT "
                                               "expected (IPv6 in brackets)"));
    EXPECT_TRUE(logger->containsFragment("Unable to listen on nowhere.invalid: "));
    // The port must be checked before it is narrowed to 16 bits, where 70000 would wrap to 4464
    // and be accepted.
    EXPECT_FALSE(server.listen("127.0.0.1", 70000));
    EXPECT_TRUE(logger->contains(Level::Error, "Invalid port: 70000"));
    EXPECT_EQ(countOpenDescriptors(), descriptors);
    // The start operations open the first socket only.
    EXPECT_FALSE(server.startListening(INADDR_LOOPBACK, 0));
    EXPECT_TRUE(logger->contains(Level::Error, "Server is already listening"));
    // Only the two successful calls count, in call order, and boundPort() still names the first
    // one's port.
    ASSERT_EQ(server.listeningAddresses().size(), 2u);
    EXPECT_EQ(server.listeningAddresses()[1].host(), "127.0.0.2");
    EXPECT_EQ(server.boundPort(), port);
    ::close(holder);
}

TEST(Listening, StatisticsAndLogNameAnIpv6ClientInBrackets) {
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 on this machine";
    Listening running([](Server& server) { return server.listen("::1", 0); });
    ASSERT_TRUE(running.listening);
    const SocketAddress address = running.server.listeningAddresses()[0];
    RawClient client(address);
    ASSERT_TRUE(client.connected());
    const std::string name = peerName(client.fd());
    // Makes sure the name has the bracketed form, so that finding it below proves the brackets are
    // there too.
    ASSERT_EQ(name.substr(0, 5), "[::1]");
    client.sendAll("GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the response ensures the request has been handled before the statistics are
    // taken. The client stays open meanwhile, so its connection can still be listed.
    readHttpResponse(client);
    std::string document;
    std::promise<void> done;
    // The statistics are gathered on the loop's thread, which owns the connections. The promise
    // hands the text back: `document` may be read here only once the future is ready.
    running.server.execute([&] {
        document = ServerTestAccess::statsDocument(running.server);
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_NE(document.find("\"addr\":\"" + name + "\""), std::string::npos) << document;
    // Every line of the connection starts with its peer's address.
    EXPECT_TRUE(eventually([&] {
        return running.logger->containsFragment(name + " : Request: GET /nothing-here HTTP/1.1");
    }));
}

TEST(Listening, APortInUseIsSharedOnlyWhenEveryServerAsksForIt) {
    // On Linux a port is shared only if each socket bound to it set SO_REUSEPORT beforehand, hence
    // success in the last row alone.
    const struct {
        const char* name;
        bool firstShares;
        bool secondShares;
        bool secondListens;
    } cases[] = {
        {"neither shares", false, false, false},
        {"only the first shares", true, false, false},
        {"only the second shares", false, true, false},
        {"both share", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new logger for each row, so that an error from an earlier row cannot be taken for one
        // of this row.
        auto logger = std::make_shared<CapturingLogger>();
        Server first(logger);
        Server second(logger);
        ServerOptions options;
        options.listen.reusePort = c.firstShares;
        ASSERT_TRUE(first.configure(options));
        options.listen.reusePort = c.secondShares;
        ASSERT_TRUE(second.configure(options));
        ASSERT_TRUE(first.listen("127.0.0.1", 0));
        const std::string port = std::to_string(first.boundPort());
        // The second server asks for the very port the system gave the first. The log check that
        // follows works both ways: the error must be there on refusal and absent when sharing
        // succeeds.
        EXPECT_EQ(second.startListening(INADDR_LOOPBACK, first.boundPort()), c.secondListens);
        // The Error names the address and the port, and says it is taken.
        EXPECT_EQ(logger->contains(Level::Error, "Unable to bind socket to 127.0.0.1:" + port +
                                                     ": (98) Address already in use; another "
                                                     "socket holds port " +
                                                     port),
                  !c.secondListens);
    }
}

TEST(Listening, NaglesAlgorithmIsOffForClientsOfBothFamilies) {
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 on this machine";
    Listening running([](Server& server) { return server.listen("::", 0); });
    ASSERT_TRUE(running.listening);
    const uint16_t port = running.server.boundPort();
    RawClient overIpv4(SocketAddress::numeric("127.0.0.1", port));
    RawClient overIpv6(SocketAddress::numeric("::1", port));
    ASSERT_TRUE(overIpv4.connected() && overIpv6.connected());
    std::vector<int> noDelay;
    // A client's connect can succeed before the server has accepted it, so the loop is asked again
    // until it knows both connections.
    ASSERT_TRUE(eventually([&] {
        std::promise<void> done;
        running.server.execute([&] {
            // Each attempt starts afresh; otherwise one connection seen twice would pass for two.
            noDelay.clear();
            for (Connection* connection : ServerTestAccess::connections(running.server)) {
                // Stays 0 if getsockopt fails, which then fails the checks below.
                int value = 0;
                socklen_t length = sizeof(value);
                ::getsockopt(connection->getFd(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
                noDelay.push_back(value);
            }
            done.set_value();
        });
        // Keeps `done` alive until the loop has used it, and keeps this thread from reading
        // `noDelay` while it is being filled.
        done.get_future().wait();
        return noDelay.size() == 2;
    }));
    EXPECT_NE(noDelay[0], 0);
    EXPECT_NE(noDelay[1], 0);
}

// In a network namespace of its own with four ephemeral ports, two of them held by IPv4
// listeners of another program: port 0 on every address, IPv6 apart, must land on a free one
// (the system's first choice for "::" may be one that "0.0.0.0" then cannot take). Run in a
// child, since the namespace is the process's.
int listenBesideTakenPorts() {
    // Creating a namespace needs a privilege the process may lack. Exit code 77 tells the parent
    // to skip instead of fail.
    if (::unshare(CLONE_NEWNET) != 0)
        return 77;
    // Any socket will do as a handle for interface requests; no traffic goes through it.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::snprintf(loopback.ifr_name, sizeof(loopback.ifr_name), "lo");
    // The loopback interface of a new namespace starts out down.
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0)
        return 77;
    ::close(control);
    // Both ends are inclusive, so the range is 40000 to 40003. The temporary stream closes at the
    // end of the statement, so the range has been written before any socket below is bound.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40003\n";
    std::vector<int> held;
    for (uint16_t port : {40000, 40001}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 1) != 0)
            return 10;
        // Never closed here; the descriptors keep their ports until the child exits.
        held.push_back(fd);
    }
    // Each round a new server; the system's choice among the three differs from round to round.
    for (int round = 0; round < 12; ++round) {
        auto logger = std::make_shared<CapturingLogger>();
        Server server(logger);
        ServerOptions options;
        options.listen.ipv6Only = true;
        if (!server.configure(options))
            return 11;
        // Adding the round to a distinct base keeps the exit codes apart: 25 is a failed listen in
        // round 5, 45 a wrong port in the same round.
        if (!server.listen("", 0))
            return 20 + round;
        const auto bound = server.listeningAddresses();
        // Only 40002 and 40003 are free, and both sockets must have the same one.
        if (bound.size() != 2 || bound[0].port() < 40002 || bound[1].port() != bound[0].port())
            return 40 + round;
        // Choosing again is normal operation, so a rejected port must not leave a Warning or
        // anything more severe in the log.
        for (const auto& line : logger->lines()) {
            if (line.level >= Level::Warning)
                return 60 + round;
        }
    }
    return 0;
}

TEST(Listening, PortZeroOnEveryAddressChoosesAgainWhenItsPortIsTakenForIpv4) {
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 on this machine";
    const pid_t child = ::fork();
    // _exit ends the child without running the exit handlers and buffer flushes it inherited from
    // the test program.
    if (child == 0)
        ::_exit(listenBesideTakenPorts());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to interpret.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1x: setup, 2x: listen failed in round x, 4x: wrong "
                                         "port, 6x: an Error line";
}

} // namespace
} // namespace kestrune::test
