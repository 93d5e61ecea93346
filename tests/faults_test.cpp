// Faults over loopback: peers that reset or half-close at every stage, that leave in the
// middle of a file, that come and go a thousand times, that send every kind of malformed
// input the library refuses or random bytes after a handshake. Each must get its refusal or
// a closed connection, the server must keep answering everyone else, and no descriptor may
// stay behind (the sanitizer build adds leaks and memory errors to that).
#include <gtest/gtest.h>

#include <string>

#include "FaultSupport.h"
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

} // namespace
} // namespace kestrune
