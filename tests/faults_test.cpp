// Faults over loopback: peers that reset or half-close at every stage, that leave in the
// middle of a file, that come and go a thousand times, that send every kind of malformed
// input the library refuses or random bytes after a handshake. Each must get its refusal or
// a closed connection, the server must keep answering everyone else, and no descriptor may
// stay behind (the sanitizer build adds leaks and memory errors to that).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "support/Loopback.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::LiveSetHandler;
using test::RawClient;
using test::ServerThread;

// The worked example of the Hixie-76 draft: the two keys, the 8 bytes after the headers and
// the answer they call for.
const std::string HixieKeys = "Sec-WebSocket-Key1: 18x 6]8vM;54 *(5:  {   U1]8  z [  8\r\n"
                              "Sec-WebSocket-Key2: 1_ tx7X d  <  nw  334J702) 7]o}` 0\r\n";
const std::string HixieKey3 = "Tm[K T2u";
const std::string HixieAnswer = "fQJ,fN/4F4!~K~MH";

std::string hixieUpgrade(const std::string& path, const std::string& extra = "") {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
           "Sec-WebSocket-Version: 0\r\n" +
           HixieKeys + extra + "\r\n";
}

// An upgrade request may carry a body. What follows the body in the same read (the Hixie-76
// key, the first frames) must be handled at once: the client waits for the handshake's
// answer, or for the answer to its first message, before it sends anything else.
TEST(Faults, BytesBehindTheBodyOfAnUpgradeAreHandledWithoutWaitingForMore) {
    auto handler = std::make_shared<LiveSetHandler>(LiveSetHandler::Mode::Echo);
    ServerThread server([&](Server& s) { s.addWebSocketHandler("/ws", handler, true); });

    RawClient hixie(server.port());
    hixie.sendAll(hixieUpgrade("/ws", "Content-Length: 5\r\n") + "hello" + HixieKey3);
    const std::string head = hixie.readUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 101 ");
    EXPECT_EQ(hixie.readExactly(16), HixieAnswer);

    RawClient hybi(server.port());
    hybi.sendAll(test::upgradeRequest("/ws", "Content-Length: 5\r\n") + "hello" +
                 test::clientFrame(0x1, "first"));
    EXPECT_EQ(hybi.readUntil("\r\n\r\n").substr(0, 13), "HTTP/1.1 101 ");
    std::string frames = hybi.readExactly(7);
    test::ServerFrame echo;
    ASSERT_TRUE(test::takeServerFrame(frames, echo));
    EXPECT_EQ(echo.payload, "first");
}

// Bytes that differ from position to position, so a misplaced block is noticed.
std::string knownBytes(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// Answers "/page" with "page", "/big" with 2 MiB and "/post" with the length of its body.
class FaultPages : public PageHandler {
public:
    std::shared_ptr<Response> handle(const Request& request) override {
        const std::string& uri = request.getRequestUri();
        if (uri == "/page")
            return Response::textResponse("page");
        if (uri == "/big")
            return Response::textResponse(std::string(2u << 20, 'b'));
        if (uri == "/post")
            return Response::textResponse(std::to_string(request.contentLength()));
        return Response::unhandled();
    }
};

// One server for a fault test: pages, an echoing end point at "/ws" that also takes
// compression, a static directory with an 8 MiB file, and the given client buffer size.
class FaultServer {
public:
    explicit FaultServer(size_t bufferLimit = Server::DefaultClientBufferSize)
        : _root(makeRoot()), handler(std::make_shared<LiveSetHandler>(LiveSetHandler::Mode::Echo)),
          server([this, bufferLimit](Server& s) {
              s.addPageHandler(std::make_shared<FaultPages>());
              s.addWebSocketHandler("/ws", handler, false);
              s.setPerMessageDeflateEnabled(true);
              s.setClientBufferSize(bufferLimit);
              s.setStaticPath(_root.c_str());
          }) {
        descriptorsBefore = test::countOpenDescriptors();
    }
    ~FaultServer() { std::system(("rm -rf '" + _root + "'").c_str()); }

    int port() const { return server.port(); }

    // Waits until every connection is gone from the server again.
    bool settled() {
        return test::waitUntil([&] { return test::countOpenDescriptors() == descriptorsBefore; },
                               20s);
    }
    bool stillServing() {
        RawClient client(port());
        client.sendAll("GET /page HTTP/1.1\r\n\r\n");
        return test::readHttpResponse(client).find("\r\n\r\npage") != std::string::npos;
    }
    // Library lines at Error or Severe; none of the faults here is the server's own.
    std::string errorLines() {
        std::string text;
        for (const auto& line : server.logger().lines()) {
            if (line.level >= Logger::Level::Error)
                text += line.message + "\n";
        }
        return text;
    }

    static const std::string& bigFile() {
        static const std::string content = knownBytes(8u << 20);
        return content;
    }

private:
    static std::string makeRoot() {
        char pattern[] = "/tmp/kestrune_faults_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        std::ofstream(std::string(pattern) + "/big.bin", std::ios::binary) << bigFile();
        return pattern;
    }

    std::string _root;

public:
    std::shared_ptr<LiveSetHandler> handler;
    ServerThread server;
    int descriptorsBefore = 0;
};

// A handler hears onDisconnect only of connections it heard onConnect of: a refused
// RFC 6455 handshake, or a Hixie-76 client that leaves before sending its key, produces
// neither.
TEST(Faults, HandshakesThatNeverCompleteReachNeitherOnConnectNorOnDisconnect) {
    FaultServer fixture;
    const std::string versionSeven = "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
                                     "Upgrade: websocket\r\nSec-WebSocket-Version: 7\r\n\r\n";
    const std::string foreign = test::upgradeRequest("/ws", "Origin: http://elsewhere\r\n");
    for (const std::string& refused : {versionSeven, foreign}) {
        RawClient client(fixture.port());
        client.sendAll(refused);
        EXPECT_EQ(client.readAll().substr(0, 10), "HTTP/1.1 4");
    }
    for (bool reset : {false, true}) {
        RawClient client(fixture.port());
        client.sendAll(hixieUpgrade("/ws") + HixieKey3.substr(0, 5));
        std::this_thread::sleep_for(20ms);
        if (reset)
            client.reset();
    }
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.handler->connects, 0);
    EXPECT_EQ(fixture.handler->disconnects, 0);

    // A Hixie-76 handshake that does complete is heard of both ways.
    {
        RawClient client(fixture.port());
        client.sendAll(hixieUpgrade("/ws") + HixieKey3);
        EXPECT_NE(client.readUntil(HixieAnswer).find(HixieAnswer), std::string::npos);
    }
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.handler->connects, 1);
    EXPECT_EQ(fixture.handler->disconnects, 1);
    EXPECT_EQ(fixture.handler->unpaired, 0);
}

} // namespace
} // namespace kestrune
