// The server behind a PROXY protocol balancer, over loopback: a trusted balancer's header
// names the client for the handler, the log and the statistics; an untrusted peer, a
// malformed or over-long header, a late one, are refused with one Warning and nothing served;
// the header comes before TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef KESTRUNE_HAVE_TLS
#include <openssl/ssl.h>

#include "doubles/TlsPeer.h"
#endif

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

// Starts real servers on loopback ports picked by the system, plays the balancer with a RawClient,
// and compares the address that WhoIsCalling echoes with the one the header claimed. Binary
// headers come from version2, while version 1 headers are written out as text lines. The server
// loops on its own thread, so a test learns of its progress through the client's socket, the
// shared logger, or a task posted with execute. Log lines written by that thread are often awaited
// with eventually, as they may come later than the bytes the client sees.
const std::string AskWho = "GET /who HTTP/1.1\r\nHost: x\r\n\r\n";

// Answers with the client's address as the request sees it, and its IPv4 view.
class WhoIsCalling : public PageHandler {
public:
    std::shared_ptr<Response> handle(const Request& request) override {
        return Response::textResponse(request.remoteAddress().text() + " " +
                                      formatAddress(request.getRemoteAddress()));
    }
};

// Builds signature, command, family, a two-byte big-endian body length, then the body. The
// signature needs its explicit length of 12 because it contains a NUL, at which a plain C string
// would end. A 12-byte IPv4 block gives the length bytes 00 0C. The body must stay below 65536
// bytes, since higher bits of its size are dropped.
std::string version2(uint8_t command, uint8_t family, const std::string& body) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xFF);
    return header + body;
}

// 203.0.113.7:41000 -> 198.51.100.1:443
const std::string V2Ipv4Block("\xCB\x00\x71\x07\xC6\x33\x64\x01\xA0\x28\x01\xBB", 12);
// 2001:db8::7:41000 -> 2001:db8::1:443
const std::string V2Ipv6Block = std::string("\x20\x01\x0D\xB8", 4) + std::string(11, '\0') +
                                "\x07" + std::string("\x20\x01\x0D\xB8", 4) +
                                std::string(11, '\0') + "\x01" + std::string("\xA0\x28\x01\xBB", 4);

// A server whose balancers are `trusted`, looping on its own thread.
class Balanced {
public:
    // The order matters: options, clock and handler are in place before listen opens the port, and
    // the loop thread starts last, so it finds the server fully set up. The port is read after
    // listen because port 0 lets the system choose one.
    explicit Balanced(const std::string& trusted, bool tls = false) {
        ServerOptions options;
        EXPECT_TRUE(Network::parseList(trusted, options.listen.proxyProtocolNetworks));
#ifdef KESTRUNE_HAVE_TLS
        if (tls) {
            options.tls.certificateChainFile = certificate.chain();
            options.tls.privateKeyFile = certificate.key();
        }
#else
        (void)tls;
#endif
        EXPECT_TRUE(server.configure(options));
        // The loop thread calls this while the test thread may be moving the time, hence the
        // atomic behind it.
        ServerTestAccess::setClock(server, [this] { return _now.load(); });
        server.addPageHandler(std::make_shared<WhoIsCalling>());
        EXPECT_TRUE(server.listen("127.0.0.1", 0));
        port = server.boundPort();
        loop = std::thread([this] { server.loop(); });
    }
    // The loop must have ended before the members go: it uses the server, and destroying a
    // std::thread that is still joinable ends the process.
    ~Balanced() {
        server.terminate();
        loop.join();
    }

    // A reply without a blank line is returned whole, so a failed comparison shows what really
    // arrived.
    static std::string bodyOf(const std::string& reply) {
        const size_t body = reply.find("\r\n\r\n");
        return body == std::string::npos ? reply : reply.substr(body + 4);
    }
    size_t warnings() const {
        size_t count = 0;
        for (const auto& line : logger->lines())
            count += line.level == Level::Warning ? 1 : 0;
        return count;
    }
    // The statistics are read on the loop's thread, between its other work. The task may capture
    // the local promise by reference because get() blocks until the value is set.
    std::string document() {
        std::promise<std::string> done;
        server.execute([&] { done.set_value(ServerTestAccess::statsDocument(server)); });
        return done.get_future().get();
    }
    // Moving the time closes nothing by itself; the loop has to make another pass to notice it.
    void advanceClock(int seconds) {
        _now += seconds;
    }

#ifdef KESTRUNE_HAVE_TLS
    doubles::TestCertificate certificate;
#endif
    // Declared ahead of the server, which takes it in its initializer: members are initialized in
    // declaration order.
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    Server server{logger};
    int port = 0;
    std::thread loop;

private:
    // Stands still until advanceClock is called, so a slow test machine cannot make a timeout on
    // this clock pass.
    std::atomic<time_t> _now{1000000};
};

TEST(ProxyProtocol, ATrustedBalancersHeaderNamesTheClient) {
    const struct {
        const char* name;
        std::string header;
        std::string answer; // "" for the balancer's own address
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 198.51.100.1 41000 443\r\n",
         "203.0.113.7:41000 203.0.113.7:41000"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 41000 443\r\n",
         "[2001:db8::7]:41000 0.0.0.0:0"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
        {"v2 TCP4", version2(0x21, 0x11, V2Ipv4Block), "203.0.113.7:41000 203.0.113.7:41000"},
        {"v2 TCP6 with a TLV", version2(0x21, 0x21, V2Ipv6Block + std::string("\x01\x00\x02h2", 5)),
         "[2001:db8::7]:41000 0.0.0.0:0"},
        {"v2 LOCAL", version2(0x20, 0x00, ""), ""},
    };
    // One server takes all twelve exchanges, six headers sent in two ways, so the warning count at
    // the end covers every one of them.
    Balanced balanced("127.0.0.0/8, 10.0.0.0/8");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the request in the same packet, and with the request after it.
        for (const bool together : {true, false}) {
            RawClient client(balanced.port);
            ASSERT_TRUE(client.connected());
            const std::string self = peerName(client.fd());
            if (together) {
                client.sendAll(c.header + AskWho);
            } else {
                // The pause lets the server read the header alone and then wait for a request,
                // instead of finding both in one read.
                client.sendAll(c.header);
                std::this_thread::sleep_for(20ms);
                client.sendAll(AskWho);
            }
            const std::string answer = Balanced::bodyOf(readHttpResponse(client, 2s));
            // A header that names no client leaves the connection's own address, and on IPv4
            // loopback both views show it.
            EXPECT_EQ(answer, c.answer.empty() ? self + " " + self : c.answer);
            const std::string named = answer.substr(0, answer.find(' '));
            // Looked up while the client is still connected, so that its connection is there to be
            // listed.
            EXPECT_NE(balanced.document().find("\"addr\":\"" + named + "\""), std::string::npos);
            EXPECT_TRUE(eventually(
                [&] { return balanced.logger->containsFragment(named + " : Request: GET /who"); }));
        }
    }
    EXPECT_TRUE(balanced.logger->containsFragment("203.0.113.7:41000 : Accepted on descriptor"));
    EXPECT_TRUE(balanced.logger->containsFragment("(PROXY protocol version 2)"));
    EXPECT_EQ(balanced.warnings(), 0u);
}

TEST(ProxyProtocol, AHeaderInPiecesIsGatheredAndTheRequestServed) {
    Balanced balanced("127.0.0.1");
    RawClient client(balanced.port);
    ASSERT_TRUE(client.connected());
    const std::string header = version2(0x21, 0x21, V2Ipv6Block);
    // The 52 bytes go out as seven pieces of 7 and one of 3. The first ends inside the 12-byte
    // signature and the second between the family byte and the length, so the header has to be
    // resumed at awkward places.
    for (size_t at = 0; at < header.size(); at += 7) {
        client.sendAll(header.substr(at, 7));
        std::this_thread::sleep_for(2ms);
    }
    client.sendAll(AskWho);
    EXPECT_EQ(Balanced::bodyOf(readHttpResponse(client, 2s)), "[2001:db8::7]:41000 0.0.0.0:0");
}

TEST(ProxyProtocol, RefusalsCloseTheConnectionWithOneWarningAndServeNothing) {
    const std::string tooLong =
        version2(0x21, 0x11, V2Ipv4Block + "\x04\x10\x00" + std::string(4096, '\0'));
    // Each malformed header breaks one rule. The short version 1 line has five fields, the long
    // one runs to 134 bytes without a line end, and the bad TLV announces nine bytes with none
    // behind it. The untrusted cases expect the same warning whatever was sent, even for a bare
    // request.
    const struct {
        const char* name;
        const char* trusted;
        std::string bytes;
        const char* warning;
    } cases[] = {
        {"untrusted, well-formed v1", "10.0.0.0/8", "PROXY TCP4 203.0.113.7 198.51.100.1 1 2\r\n",
         "not from a network trusted to send the PROXY protocol"},
        {"untrusted, well-formed v2", "::1", version2(0x21, 0x11, V2Ipv4Block),
         "not from a network trusted to send the PROXY protocol"},
        {"untrusted, malformed", "192.0.2.0/24", "PROXY TCP4 nonsense\r\n",
         "not from a network trusted to send the PROXY protocol"},
        {"untrusted, no header", "192.0.2.0/24", "",
         "not from a network trusted to send the PROXY protocol"},
        {"trusted, no header", "127.0.0.1", "GET / HTTP/1.1\r\n\r\n",
         "bad PROXY protocol header (not a PROXY protocol header)"},
        {"trusted, malformed v1", "127.0.0.1", "PROXY TCP4 203.0.113.7 198.51.100.1 1\r\n",
         "bad PROXY protocol header (version 1 line does not have its six fields)"},
        {"trusted, v1 over 107 bytes", "127.0.0.1", "PROXY UNKNOWN " + std::string(120, 'x'),
         "bad PROXY protocol header (version 1 line longer than 107 bytes)"},
        {"trusted, malformed v2", "127.0.0.1",
         version2(0x21, 0x11, V2Ipv4Block + std::string("\x01\x00\x09", 3)),
         "bad PROXY protocol header (version 2 TLV runs past the header)"},
        {"trusted, over-long v2", "127.0.0.1", tooLong,
         "bad PROXY protocol header (version 2 header longer than this server takes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, because the warnings are counted over its whole log.
        Balanced balanced(c.trusted);
        RawClient client(balanced.port);
        ASSERT_TRUE(client.connected());
        client.sendAll(c.bytes);
        // A valid request follows the header, so a server that wrongly went on would have
        // something to answer.
        client.sendAll(AskWho);
        EXPECT_EQ(client.readAll(2s), "");
        EXPECT_TRUE(eventually([&] { return balanced.warnings() == 1; }));
        EXPECT_TRUE(balanced.logger->containsFragment(c.warning));
        EXPECT_FALSE(balanced.logger->containsFragment("Request: GET"));
        // Reaching one warning is not enough; the pause gives a second one time to show up.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(balanced.warnings(), 1u);
    }
}

TEST(ProxyProtocol, ABalancerThatSendsNoHeaderIsDroppedAfterTheLameTimeout) {
    Balanced balanced("127.0.0.1");
    RawClient client(balanced.port);
    ASSERT_TRUE(client.connected());
    // The start of a valid version 1 line, so the server cannot refuse it yet and has to wait for
    // more.
    client.sendAll("PROXY TCP4 ");
    // The clock may move only once the server is known to be waiting. Moved earlier, the
    // connection could be accepted at the later time and its ten seconds would start from there.
    ASSERT_TRUE(
        eventually([&] { return balanced.logger->containsFragment("waiting for its PROXY"); }));
    balanced.advanceClock(Server::DefaultLameConnectionTimeoutSeconds);
    // The sweep runs at the start of each pass; a posted no-op makes one.
    balanced.server.execute([] {});
    // The three seconds are real time, whereas the ten in the log message passed only on the
    // test's clock.
    EXPECT_TRUE(client.waitForClose(3s));
    EXPECT_TRUE(balanced.logger->containsFragment(
        "Closing connection: no PROXY protocol header after 10s"));
    EXPECT_EQ(balanced.warnings(), 1u);
}

TEST(ProxyProtocol, WithoutTrustedNetworksAHeaderIsJustBadInput) {
    ServerThread running(
        [](Server& server) { server.addPageHandler(std::make_shared<WhoIsCalling>()); });
    RawClient client(running.port());
    client.sendAll("PROXY TCP4 203.0.113.7 198.51.100.1 41000 443\r\n" + AskWho);
    const std::string reply = client.readFor(500ms);
    // Only the claimed address is ruled out; the form of the reply is left open, and an empty one
    // passes too.
    EXPECT_EQ(reply.find("203.0.113.7"), std::string::npos) << reply;
}

#ifdef KESTRUNE_HAVE_TLS
TEST(ProxyProtocol, TheHeaderComesBeforeTls) {
    Balanced balanced("127.0.0.1", true);
    RawClient client(balanced.port);
    ASSERT_TRUE(client.connected());
    client.sendAll("PROXY TCP6 2001:db8::7 2001:db8::1 41000 443\r\n");
    // Keeps the blocking handshake and reads from hanging the test: after five seconds without
    // data they fail.
    const timeval timeout{5, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client.fd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    SSL_write(ssl, AskWho.data(), static_cast<int>(AskWho.size()));
    std::string reply;
    char buffer[4096];
    // The reply may come in several reads, and a kept-alive connection would not end it, so the
    // last part of the expected body marks the end. A close, an error or the timeout breaks out,
    // and the comparison below then fails.
    while (reply.find("0.0.0.0:0") == std::string::npos) {
        const int got = SSL_read(ssl, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    // Freeing the session leaves the socket open, since SSL_set_fd does not take it over; the
    // RawClient still owns it.
    SSL_free(ssl);
    SSL_CTX_free(context);
    EXPECT_EQ(Balanced::bodyOf(reply), "[2001:db8::7]:41000 0.0.0.0:0");
}
#endif

} // namespace
} // namespace kestrune::test
