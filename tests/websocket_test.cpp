// Both WebSocket protocols over real loopback sockets: the handshakes byte for byte, the
// origin, subprotocol and compression negotiation, the message flow and its limits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"
#include "support/WebSocketClient.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::ClientDeflate;
using test::RawClient;
using test::ServerFrame;
using test::ServerThread;
using test::tune;
using test::upgradeRequest;

// Records what the server tells it and, unless told otherwise, echoes every message.
class TestHandler : public WebSocket::Handler {
public:
    // Runs on the server thread, inside onConnect. These four settings have no lock, so a test
    // sets them before its client connects.
    std::function<void(WebSocket*)> connectAction;
    // When set, this replaces the echo for text; binary messages look only at echo.
    std::function<void(WebSocket*, const std::string&)> textAction;
    // An index into the list the client offers. A value outside the list, such as -1, chooses no
    // protocol.
    int64_t protocolChoice = 0;
    bool echo = true;

    void onConnect(WebSocket* connection) override {
        {
            // The lock covers the fields only and is released before connectAction runs. The mutex
            // is not recursive, so an action that used an accessor such as connects() would
            // otherwise block on it.
            std::lock_guard<std::mutex> lock(_mutex);
            ++_connects;
            _last = connection;
        }
        _changed.notify_all();
        if (connectAction)
            connectAction(connection);
    }
    void onData(WebSocket* connection, const char* text) override {
        // The message is recorded before it is answered. A test that has read the echo can
        // therefore look at messages() at once, without waiting.
        record("text:" + std::string(text));
        if (textAction)
            textAction(connection, text);
        else if (echo)
            connection->send(text);
    }
    void onData(WebSocket* connection, const uint8_t* data, size_t length) override {
        // Built with the length, so zero bytes stay in the record. The prefix keeps binary apart
        // from text.
        record("binary:" + std::string(reinterpret_cast<const char*>(data), length));
        if (echo)
            connection->send(data, length);
    }
    void onDisconnect(WebSocket*) override {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_disconnects;
        }
        _changed.notify_all();
    }
    // The method is const in the interface, so the mutex and _offered are mutable to let it record
    // what the client offered.
    int64_t chooseProtocol(const std::vector<std::string>& protocols) const override {
        std::lock_guard<std::mutex> lock(_mutex);
        _offered = protocols;
        return protocolChoice;
    }

    // Waits up to five seconds for at least this many connects and returns false when the time is
    // over. More than count passes as well, so tests that need an exact number compare it
    // afterwards.
    bool waitForConnects(int count) {
        return waitFor([&] { return _connects >= count; });
    }
    bool waitForMessages(size_t count) {
        return waitFor([&] { return _messages.size() >= count; });
    }
    bool waitForDisconnect() {
        return waitFor([&] { return _disconnects > 0; });
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }
    std::vector<std::string> offered() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _offered;
    }
    int connects() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _connects;
    }
    int disconnects() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _disconnects;
    }
    // The pointer is borrowed and onDisconnect does not clear it, so use it only while the client
    // of the test is still connected.
    WebSocket* last() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _last;
    }

private:
    // `condition` runs with the lock held: it reads the fields directly.
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(_mutex);
        // The condition is checked before the first sleep and after each wake-up, so an event that
        // came before the call is not missed.
        return _changed.wait_for(lock, std::chrono::seconds(5), condition);
    }
    void record(const std::string& message) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Changed under the lock that waitFor checks under, so a waiting test cannot miss the
            // message between its check and its sleep.
            _messages.push_back(message);
        }
        _changed.notify_all();
    }

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _messages;
    mutable std::vector<std::string> _offered;
    int _connects = 0;
    int _disconnects = 0;
    WebSocket* _last = nullptr;
};

// A server with the end point "/ws" (own origin only) and "/open" (every origin).
struct Fixture {
    // Starts a server with settings for one test. The handler is made before the server that
    // registers it and goes after it, as the order of the members decides.
    explicit Fixture(bool deflate = false, size_t clientBufferSize = 0,
                     bool trustForwardedProto = false)
        : handler(std::make_shared<TestHandler>()), server([&](Server& s) {
              s.addWebSocketHandler("/ws", handler, false);
              s.addWebSocketHandler("/open", handler, true);
              s.setPerMessageDeflateEnabled(deflate);
              // Zero leaves the server's own buffer size in place, so tests that don't pass a size
              // run with the default.
              if (clientBufferSize)
                  s.setClientBufferSize(clientBufferSize);
              if (trustForwardedProto)
                  tune(s, [](ServerOptions& o) { o.http.trustForwardedProto = true; });
          }) {}

    std::shared_ptr<TestHandler> handler;
    ServerThread server;
};

const std::string SampleKey = test::SampleWebSocketKey;
const std::string SampleAccept = test::SampleWebSocketAccept;

// Everything after the common headers of a 101 response (from "Upgrade:" on).
std::string afterCommonHeaders(const std::string& head) {
    auto found = head.find("\r\nUpgrade: ");
    // Skips the two bytes of the line break in front of "Upgrade:". A response without that header
    // gives an empty string, which then fails the comparison instead of throwing.
    return found == std::string::npos ? "" : head.substr(found + 2);
}

std::string statusLine(const std::string& response) {
    // Without a line break find() returns npos and substr() yields the whole response, so a
    // cut-off answer is shown in the failure.
    return response.substr(0, response.find("\r\n"));
}

// Upgrades `client` and returns the response head.
std::string handshake(RawClient& client, const std::string& path,
                      const std::string& extraHeaders = "") {
    client.sendAll(upgradeRequest(path, extraHeaders));
    return client.readUntil("\r\n\r\n");
}

// A client frame: always masked, as a browser sends it.
std::string frame(uint8_t firstByte, const std::string& payload) {
    // The first byte already holds FIN, the reserved bits and the opcode, so no further bits are
    // added. That lets a test send malformed frames: 0x01 is text without FIN, 0xC1 compressed
    // text.
    return test::clientFrame(firstByte, payload, 0);
}

std::string textFrame(const std::string& text) {
    return frame(0x81, text);
}

// ---------------------------------------------------------------------------------------
// Handshake

TEST(HybiHandshake, Versions8And13GetTheExact101Response) {
    for (const char* version : {"8", "13"}) {
        Fixture f;
        RawClient client(f.server.port());
        client.sendAll(upgradeRequest("/ws", "", version));
        const std::string head = client.readUntil("\r\n\r\n");
        EXPECT_EQ(statusLine(head), "HTTP/1.1 101 WebSocket Protocol Handshake") << version;
        // Comparing everything up to the blank line also rules out additional lines, such as a
        // subprotocol or an extension nobody asked for.
        EXPECT_EQ(afterCommonHeaders(head), "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                            "Sec-WebSocket-Accept: " +
                                                SampleAccept + "\r\n\r\n")
            << version;
        EXPECT_TRUE(f.handler->waitForConnects(1));
        // The log line says hybi-8 for version 13 as well.
        EXPECT_TRUE(
            f.server.logger().containsFragment("Got a hybi-8 websocket with key=" + SampleKey));
    }
}

TEST(HybiHandshake, OtherVersionsAreRefusedWith400) {
    for (const char* version : {"7", "14"}) {
        Fixture f;
        // A refused request gets a plain HTTP answer, and the error text in its body is checked
        // along with the status.
        const std::string response =
            test::exchange(f.server.port(), upgradeRequest("/ws", "", version));
        EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request") << version;
        EXPECT_NE(response.find("Invalid websocket version"), std::string::npos);
        EXPECT_EQ(response.find("Sec-WebSocket-Accept"), std::string::npos);
        f.server.stop(); // every connection is gone now
        EXPECT_EQ(f.handler->connects(), 0);
        // A handler that was not told of a connect must not be told of a disconnect either.
        EXPECT_EQ(f.handler->disconnects(), 0);
    }
}

TEST(HybiHandshake, OriginMustMatchTheHostUnlessTheEndPointAllowsEveryOrigin) {
    struct Case {
        const char* path;
        const char* headers;
        bool accepted;
    };
    // The comparison ignores case and covers the scheme as well as the host: https on this plain
    // server is refused. A request without an Origin header passes, but the literal "null" does
    // not.
    const Case cases[] = {
        {"/ws", "Origin: http://localhost\r\n", true},
        {"/ws", "Origin: HTTP://LocalHost\r\n", true},
        {"/ws", "", true},
        {"/ws", "Origin: http://evil.example\r\n", false},
        {"/ws", "Origin: https://localhost\r\n", false},
        {"/ws", "Origin: null\r\n", false},
        {"/open", "Origin: http://evil.example\r\n", true},
    };
    for (const auto& c : cases) {
        Fixture f;
        RawClient client(f.server.port());
        client.sendAll(upgradeRequest(c.path, c.headers));
        // An accepted connection stays open, so only the head is read. A refused one is closed by
        // the server, so reading to the end returns.
        const std::string head = c.accepted ? client.readUntil("\r\n\r\n") : client.readAll();
        if (c.accepted) {
            EXPECT_EQ(statusLine(head), "HTTP/1.1 101 WebSocket Protocol Handshake") << c.headers;
            EXPECT_TRUE(f.handler->waitForConnects(1));
        } else {
            EXPECT_EQ(statusLine(head), "HTTP/1.1 403 Forbidden") << c.headers;
            EXPECT_NE(head.find("Connection: close"), std::string::npos);
            // Stopping first makes the zeros below final: no late callback can change them after
            // the check.
            f.server.stop();
            EXPECT_EQ(f.handler->connects(), 0);
            EXPECT_EQ(f.handler->disconnects(), 0);
        }
    }
}

TEST(HybiHandshake, BehindATrustedProxyItsForwardedSchemeIsThePagesScheme) {
    struct Case {
        bool trusted;
        const char* headers;
        bool accepted;
    };
    // With trust, https from either header makes the https origin match and the http origin fail,
    // while a different host is still refused. Trust without a forwarded header leaves the scheme
    // at http. Without trust the header is ignored, so the same https origin that passed in the
    // first row is refused.
    const Case cases[] = {
        {true, "X-Forwarded-Proto: https\r\nOrigin: https://localhost\r\n", true},
        {true, "Forwarded: for=192.0.2.60;proto=https\r\nOrigin: https://localhost\r\n", true},
        {true, "Origin: http://localhost\r\n", true},
        {true, "X-Forwarded-Proto: https\r\nOrigin: http://localhost\r\n", false},
        {true, "X-Forwarded-Proto: https\r\nOrigin: https://evil.example\r\n", false},
        {false, "X-Forwarded-Proto: https\r\nOrigin: https://localhost\r\n", false},
    };
    for (const auto& c : cases) {
        Fixture f(false, 0, c.trusted);
        RawClient client(f.server.port());
        client.sendAll(upgradeRequest("/ws", c.headers));
        EXPECT_EQ(statusLine(client.readUntil("\r\n\r\n")),
                  c.accepted ? "HTTP/1.1 101 WebSocket Protocol Handshake"
                             : "HTTP/1.1 403 Forbidden")
            << c.trusted << " " << c.headers;
    }
}

TEST(HybiHandshake, SubprotocolIsTheOneTheHandlerChooses) {
    struct Case {
        int64_t choice;
        const char* header;
        const char* line; // null: no protocol line
    };
    // Choice 0 or 1 picks from the two offered names. Choice 2 is just past the end and gives no
    // line, the same as -1; with an empty header even 0 is past the end.
    const Case cases[] = {
        {0, "chat, superchat", "chat"},
        {1, "chat, superchat", "superchat"},
        {-1, "chat, superchat", nullptr},
        {2, "chat, superchat", nullptr},
        {0, "", nullptr},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Set before the client exists, because the server thread reads it during the handshake.
        f.handler->protocolChoice = c.choice;
        RawClient client(f.server.port());
        const std::string head =
            handshake(client, "/ws", std::string("Sec-WebSocket-Protocol: ") + c.header + "\r\n");
        std::string expected = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               SampleAccept + "\r\n";
        if (c.line)
            expected += std::string("Sec-WebSocket-Protocol: ") + c.line + "\r\n";
        EXPECT_EQ(afterCommonHeaders(head), expected + "\r\n") << c.choice << " " << c.header;
        EXPECT_TRUE(f.server.logger().containsFragment("Requested protocols:"));
        // An empty header must reach the handler as an empty list and not as a list with one empty
        // name.
        const std::vector<std::string> offered =
            *c.header ? std::vector<std::string>{"chat", "superchat"} : std::vector<std::string>{};
        EXPECT_EQ(f.handler->offered(), offered);
    }
}

TEST(HybiHandshake, DeflateIsNegotiatedOnlyWhenTheServerEnablesIt) {
    const std::string offer = "Sec-WebSocket-Extensions: permessage-deflate; "
                              "client_max_window_bits\r\n";
    for (bool enabled : {true, false}) {
        Fixture f(enabled);
        RawClient client(f.server.port());
        const std::string head = handshake(client, "/ws", offer);
        const bool hasLine =
            afterCommonHeaders(head).find("Sec-WebSocket-Extensions: permessage-deflate\r\n") !=
            std::string::npos;
        // The client makes the same offer both times. Only the server's setting decides, and a
        // server without compression still completes the handshake without the line.
        EXPECT_EQ(hasLine, enabled);
        // The extension line carries no parameters.
        EXPECT_EQ(head.find("client_max_window_bits"), std::string::npos);
        EXPECT_EQ(f.server.logger().containsFragment("Enabling per-message deflate"), enabled);
    }
}

TEST(HybiHandshake, HandlerSendingFromOnConnectIsFramedBehindTheResponse) {
    Fixture f;
    // The message is sent while the connection is only just being set up. The client must still
    // get the complete 101 head first, or it would read frame bytes as headers.
    f.handler->connectAction = [](WebSocket* ws) { ws->send("welcome"); };
    RawClient client(f.server.port());
    const std::string head = handshake(client, "/ws");
    ASSERT_EQ(statusLine(head), "HTTP/1.1 101 WebSocket Protocol Handshake");
    const ServerFrame welcome = test::readServerFrame(client);
    EXPECT_EQ(welcome.firstByte, 0x81);
    EXPECT_FALSE(welcome.masked);
    EXPECT_EQ(welcome.payload, "welcome");
}

// ---------------------------------------------------------------------------------------
// Messages

std::string pattern(size_t length) {
    std::string out(length, '\0');
    // The letters repeat every 26 bytes, so a lost or shifted part of a long payload shows up,
    // which a run of one letter would hide.
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>('a' + i % 26);
    return out;
}

TEST(HybiMessages, TextAndBinaryEchoAcrossTheLengthForms) {
    Fixture f;
    RawClient client(f.server.port());
    handshake(client, "/ws");
    // Incoming frames stay below the pending-input limit; the 64-bit length form is
    // exercised on the way out below.
    for (size_t length : {0, 1, 125, 126, 16000}) {
        // The lengths lie on both sides of the change at 126, where a 16-bit length field appears.
        // With 16000 bytes the frame has 8 header bytes, 16008 in all, and stays below 16384.
        const std::string payload = pattern(length);
        client.sendAll(frame(0x81, payload));
        const ServerFrame text = test::readServerFrame(client);
        EXPECT_EQ(text.firstByte, 0x81) << length;
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both long strings on a
        // mismatch.
        EXPECT_TRUE(text.payload == payload) << length;
        // Binary keeps every byte, zeros included.
        std::string binary = payload;
        if (!binary.empty())
            binary[0] = '\0';
        client.sendAll(frame(0x82, binary));
        const ServerFrame echoed = test::readServerFrame(client);
        EXPECT_EQ(echoed.firstByte, 0x82) << length;
        EXPECT_TRUE(echoed.payload == binary) << length;
    }
}

TEST(HybiMessages, OutgoingFramesUseTheShortestLengthForm) {
    Fixture f;
    // The client asks for a size by sending it as decimal text, so "65536" brings back a frame
    // with that many bytes.
    f.handler->textAction = [](WebSocket* ws, const std::string& text) {
        ws->send(pattern(std::stoul(text)));
    };
    RawClient client(f.server.port());
    handshake(client, "/ws");
    struct Case {
        size_t length;
        size_t headerSize;
    };
    for (const Case c : {Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
        client.sendAll(textFrame(std::to_string(c.length)));
        // Reads exactly as much as the expected header and payload need. A longer length form
        // would shift the payload and break the pattern comparison below.
        const std::string wire = client.readExactly(c.headerSize + c.length);
        ASSERT_EQ(wire.size(), c.headerSize + c.length);
        EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x81);
        EXPECT_TRUE(wire.substr(c.headerSize) == pattern(c.length)) << c.length;
        const uint8_t code = static_cast<uint8_t>(wire[1]);
        // The second byte is the length itself up to 125, 126 when two length bytes follow and 127
        // when eight follow. The whole byte is compared, so this also checks that the mask bit is
        // clear.
        EXPECT_EQ(code, c.headerSize == 2 ? c.length : c.headerSize == 4 ? 126u : 127u);
    }
}

TEST(HybiMessages, ThreeFramesInOneReadAreDeliveredInOrder) {
    Fixture f;
    f.handler->echo = false;
    RawClient client(f.server.port());
    handshake(client, "/ws");
    // One send puts all three frames in front of the server together, so it has to go on parsing
    // after the first message instead of waiting for more input.
    client.sendAll(textFrame("one") + textFrame("two") + textFrame("three"));
    // With the echo off there is nothing to read back, so the test waits on the handler before it
    // compares the list.
    ASSERT_TRUE(f.handler->waitForMessages(3));
    EXPECT_EQ(f.handler->messages(),
              (std::vector<std::string>{"text:one", "text:two", "text:three"}));
}

TEST(HybiMessages, FrameSplitAcrossReadsIsDeliveredOnceWhenComplete) {
    Fixture f;
    RawClient client(f.server.port());
    handshake(client, "/ws");
    const std::string whole = textFrame("split message");
    // Five bytes are the two header bytes and three of the four mask bytes, so the cut falls
    // before any payload.
    client.sendAll(whole.substr(0, 5));
    EXPECT_EQ(client.readFor(200ms), ""); // nothing delivered from half a frame
    EXPECT_TRUE(f.handler->messages().empty());
    client.sendAll(whole.substr(5));
    EXPECT_EQ(test::readServerFrame(client).payload, "split message");
    // Exactly one entry: the first part must not be delivered on its own and the message must not
    // come twice.
    EXPECT_EQ(f.handler->messages(), std::vector<std::string>{"text:split message"});
}

TEST(HybiMessages, TextIsCutAtAnEmbeddedZeroByte) {
    Fixture f;
    f.handler->echo = false;
    RawClient client(f.server.port());
    handshake(client, "/ws");
    // The length 5 keeps the zero in the frame. The text overload of onData gets no length, so the
    // handler sees "ab" and the rest is lost to it.
    client.sendAll(textFrame(std::string("ab\0cd", 5)));
    ASSERT_TRUE(f.handler->waitForMessages(1));
    EXPECT_EQ(f.handler->messages()[0], "text:ab");
}

TEST(HybiMessages, PingIsAnsweredBeforeLaterFramesAndPongIsIgnored) {
    Fixture f;
    RawClient client(f.server.port());
    handshake(client, "/ws");
    // A pong, a ping and a text in one send. The first thing read back is the pong for "abc", so
    // the unsolicited pong got no answer of its own.
    client.sendAll(frame(0x8A, "unsolicited") + frame(0x89, "abc") + textFrame("after"));
    const ServerFrame pong = test::readServerFrame(client);
    EXPECT_EQ(pong.firstByte, 0x8A);
    EXPECT_EQ(pong.payload, "abc");
    const ServerFrame text = test::readServerFrame(client);
    EXPECT_EQ(text.firstByte, 0x81);
    EXPECT_EQ(text.payload, "after");
    // Neither control frame may show up as a message.
    EXPECT_EQ(f.handler->messages(), std::vector<std::string>{"text:after"});
}

TEST(HybiMessages, CloseFrameShutsDownWithoutReplyAndDropsLaterFrames) {
    Fixture f;
    RawClient client(f.server.port());
    handshake(client, "/ws");
    // The two bytes are code 1000. The text behind the close frame arrives in the same send and
    // must still be thrown away.
    client.sendAll(frame(0x88, "\x03\xe8") + textFrame("too late"));
    // Empty output up to the end of the connection rules out both an echo of the text and a close
    // frame in reply.
    EXPECT_EQ(client.readAll(), "");
    EXPECT_TRUE(f.handler->waitForDisconnect());
    EXPECT_TRUE(f.handler->messages().empty());
    EXPECT_TRUE(f.server.logger().containsFragment("Received WebSocket close"));
}

TEST(HybiMessages, ProtocolErrorsCloseTheConnectionWithTheirLogLine) {
    struct Case {
        std::string bytes;
        const char* log;
    };
    // The first bytes in bits: 0x01 lacks FIN; 0xA1 has the reserved bit 0x20; 0x83 has the
    // undefined opcode 3; 0xC1 has the compression bit 0x40, which this fixture did not negotiate.
    const Case cases[] = {
        {frame(0x01, "no fin"), "Received hybi frame without FIN bit set - unsupported"},
        {frame(0xA1, "rsv2"), "Received hybi frame with reserved bits set - error"},
        {frame(0x83, "op3"), "Received hybi frame with unknown opcode 3"},
        {frame(0xC1, "deflated"), "Received deflated hybi frame but deflate wasn't negotiated"},
    };
    for (const auto& c : cases) {
        Fixture f;
        RawClient client(f.server.port());
        handshake(client, "/ws");
        // A valid frame follows the broken one. It must not be delivered, so parsing has to stop
        // at the error and not go on at the next frame.
        client.sendAll(c.bytes + textFrame("after"));
        EXPECT_TRUE(client.waitForClose()) << c.log;
        EXPECT_TRUE(f.server.logger().containsFragment(c.log)) << c.log;
        EXPECT_TRUE(f.handler->messages().empty()) << c.log;
    }
}

TEST(HybiMessages, PendingInputOf16384BytesIsToleratedAndOneMoreCloses) {
    // A single read takes at most 16384 bytes, so the first pass ends with exactly 16384
    // bytes of this frame pending.
    {
        Fixture f;
        f.handler->echo = false;
        RawClient client(f.server.port());
        handshake(client, "/ws");
        // The payload of 16484 bytes has 8 header bytes, 16492 in all. After a first read of 16384
        // the frame lacks 108 bytes, and the next read completes it.
        const std::string big = textFrame(std::string(16384 + 100, 'x'));
        client.sendAll(big);
        ASSERT_TRUE(f.handler->waitForMessages(1));
        // The 5 is the length of the "text:" prefix that the handler puts in front.
        EXPECT_EQ(f.handler->messages()[0].size(), 5 + 16384 + 100u);
        EXPECT_FALSE(f.server.logger().containsFragment("WebSocket message too long"));
    }
    {
        Fixture f;
        RawClient client(f.server.port());
        handshake(client, "/ws");
        const std::string big = textFrame(std::string(20000, 'x'));
        client.sendAll(big.substr(0, 16384));
        // This byte makes 16385 pending while the frame of 20008 is still incomplete, so the
        // connection is closed instead of waiting for the rest.
        client.sendAll(big.substr(16384, 1));
        EXPECT_TRUE(client.waitForClose());
        EXPECT_TRUE(f.server.logger().containsFragment("WebSocket message too long"));
        EXPECT_TRUE(f.handler->messages().empty());
    }
}

TEST(HybiMessages, SendFromAnotherThreadThrowsAndSendsNothing) {
    Fixture f;
    RawClient client(f.server.port());
    handshake(client, "/ws");
    // The pointer is stored in onConnect on the server thread. Without this wait last() could
    // still be null.
    ASSERT_TRUE(f.handler->waitForConnects(1));
    WebSocket* ws = f.handler->last();
    EXPECT_THROW(ws->send("from the wrong thread"), std::runtime_error);
    // The refusal names the call and the way to make it.
    EXPECT_TRUE(f.server.logger().containsFragment(
        ": send() runs on the server thread only; post it there with Server::execute()"));
    const uint8_t byte = 1;
    // The binary overload makes the same thread check as the text one.
    EXPECT_THROW(ws->send(&byte, 1), std::runtime_error);
    // The client is still connected and has received nothing, so the refused calls left no partial
    // frame behind.
    EXPECT_EQ(client.readFor(200ms), "");
    // The same send posted to the server thread goes out.
    f.server.runOnServer([&] { ws->send("posted"); });
    EXPECT_EQ(test::readServerFrame(client).payload, "posted");
}

TEST(HybiMessages, SendAfterTheApplicationClosedIsDroppedAndLogged) {
    Fixture f;
    f.handler->textAction = [](WebSocket* ws, const std::string&) {
        // After close() a text and a binary send are both dropped without throwing. Two different
        // log lines are expected for them below.
        ws->close();
        ws->send("after close");
        const uint8_t byte = 1;
        ws->send(&byte, 1);
    };
    RawClient client(f.server.port());
    handshake(client, "/ws");
    client.sendAll(textFrame("bye"));
    EXPECT_EQ(client.readAll(), "");
    EXPECT_TRUE(f.handler->waitForDisconnect());
    EXPECT_TRUE(f.server.logger().containsFragment("Server wrote to connection after closing it"));
    EXPECT_TRUE(f.server.logger().containsFragment("Client wrote to connection after closing it"));
}

// ---------------------------------------------------------------------------------------
// Compression

TEST(HybiDeflate, CompressedMessagesFlowBothWaysWithContextTakeover) {
    Fixture f(true);
    RawClient client(f.server.port());
    const std::string head =
        handshake(client, "/ws", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    ASSERT_NE(head.find("Sec-WebSocket-Extensions: permessage-deflate"), std::string::npos);
    // One object for the whole test: its two directions each keep their history from message to
    // message, as context takeover requires. A new one in the loop would fail once the server
    // refers back to earlier text.
    ClientDeflate zlib;
    for (int i = 0; i < 20; ++i) {
        // i % 3 gives three different sentences for i = 0, 1 and 2; from i = 3 on each one is an
        // exact repeat.
        const std::string message = "the same sentence, message number " + std::to_string(i % 3);
        client.sendAll(frame(0xC1, zlib.compress(message)));
        const ServerFrame echoed = test::readServerFrame(client);
        EXPECT_EQ(echoed.firstByte, 0xC1);
        EXPECT_EQ(zlib.decompress(echoed.payload), message);
        // Once the sentence has been seen, a repeat is sent as a reference back to it.
        if (i >= 3) {
            // The sentence has 35 characters, so a repeat must come back in fewer than 17 bytes.
            // This fails if the server resets its compressor between messages.
            EXPECT_LT(echoed.payload.size(), message.size() / 2);
        }
    }
    // A ping's pong is never compressed.
    client.sendAll(frame(0x89, "abc"));
    const ServerFrame pong = test::readServerFrame(client);
    // 0x8A has no compression bit, and the payload is readable as it is.
    EXPECT_EQ(pong.firstByte, 0x8A);
    EXPECT_EQ(pong.payload, "abc");
}

TEST(HybiDeflate, CorruptCompressedDataClosesTheConnection) {
    Fixture f(true);
    RawClient client(f.server.port());
    handshake(client, "/ws", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    // The low three bits of 0xFF announce a last block of the reserved type 3, so inflating fails
    // at the first byte.
    client.sendAll(frame(0xC1, "\xff\xff\xff"));
    EXPECT_TRUE(client.waitForClose());
    // -3 is zlib's Z_DATA_ERROR.
    EXPECT_TRUE(f.server.logger().containsFragment("Decompression error from zlib: -3"));
    EXPECT_TRUE(f.handler->messages().empty());
}

TEST(HybiDeflate, MessagesThatInflateBeyondTheClientBufferSizeAreRefused) {
    const size_t limit = 8192;
    Fixture f(true, limit);
    f.handler->echo = false;
    RawClient client(f.server.port());
    handshake(client, "/ws", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    ClientDeflate zlib;
    // Just under the limit passes; a small frame that inflates to 1 MB does not.
    client.sendAll(frame(0xC1, zlib.compress(std::string(limit - 100, 'a'))));
    // The message inflates to 8092 bytes. It must have been accepted before the next one goes out,
    // because that one is compressed with the same history.
    ASSERT_TRUE(f.handler->waitForMessages(1));
    const std::string bomb = zlib.compress(std::string(1 << 20, 'a'));
    // The frame stays well below the limit for pending input, so only its inflated size of 1048576
    // bytes can be the reason for the refusal.
    ASSERT_LT(bomb.size(), 4096u);
    client.sendAll(frame(0xC1, bomb));
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(
        f.server.logger().containsFragment("Decompressed message too large (limit 8192 bytes)"));
    // Still only the first message: nothing of the refused one was delivered, not even the part
    // below the limit.
    EXPECT_EQ(f.handler->messages().size(), 1u);
}

// A plain frame completes only while it fits in the input a connection holds at once (16384
// pending bytes and one read of 16384), so no compressed message may inflate beyond that
// either, however large the client buffer.
TEST(HybiDeflate, MessagesInflatingBeyondTheLargestPlainFrameAreRefused) {
    Fixture f(true);
    f.handler->echo = false;
    RawClient client(f.server.port());
    handshake(client, "/ws", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    ClientDeflate zlib;
    // 32768 is 16384 pending bytes plus one read of 16384. This size passes and the next message,
    // one byte larger, is refused.
    client.sendAll(frame(0xC2, zlib.compress(std::string(32768, 'a'))));
    ASSERT_TRUE(f.handler->waitForMessages(1));
    client.sendAll(frame(0xC2, zlib.compress(std::string(32769, 'a'))));
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(
        f.server.logger().containsFragment("Decompressed message too large (limit 32768 bytes)"));
    EXPECT_EQ(f.handler->messages().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Hixie-76

const std::string HixieKey1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
const std::string HixieKey2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";
// The third key is eight raw bytes sent after the blank line. No header announces them, so the
// server has to know that they follow.
const std::string HixieKey3 = "Tm[K T2u";
// The sixteen bytes depend on the three keys alone and not on path or origin, so each successful
// handshake here expects the same answer.
const std::string HixieAnswer = "fQJ,fN/4F4!~K~MH";

std::string hixieRequest(const std::string& path, const std::string& origin,
                         const std::string& extraHeaders = "") {
    // Ends at the blank line and leaves out the third key, so a test can split it or put messages
    // behind it. The host is fixed, which makes example.com the server's own origin.
    return "GET " + path +
           " HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n" +
           extraHeaders + "Origin: " + origin +
           "\r\nSec-WebSocket-Version: 0\r\nSec-WebSocket-Key1: " + HixieKey1 +
           "\r\nSec-WebSocket-Key2: " + HixieKey2 + "\r\n\r\n";
}

TEST(Hixie, WorkedExampleHandshakeWithKeyBytesSplitAcrossReads) {
    Fixture f;
    RawClient client(f.server.port());
    // The headers are complete but one key byte is missing. The server cannot compute its answer
    // yet and must not send the head early.
    client.sendAll(hixieRequest("/ws?room=1", "http://example.com") + HixieKey3.substr(0, 7));
    EXPECT_EQ(client.readFor(200ms), ""); // seven key bytes: nothing yet
    client.sendAll(HixieKey3.substr(7));
    const std::string head = client.readUntil("\r\n\r\n");
    EXPECT_EQ(statusLine(head), "HTTP/1.1 101 WebSocket Protocol Handshake");
    // The location is put together from the Host header and the request path, with the query
    // string kept.
    EXPECT_EQ(afterCommonHeaders(head),
              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Origin: http://example.com\r\n"
              "Sec-WebSocket-Location: ws://example.com/ws?room=1\r\n\r\n");
    // The answer follows the blank line as raw bytes, with no frame around it.
    EXPECT_EQ(client.readExactly(16), HixieAnswer);
    EXPECT_TRUE(f.server.logger().containsFragment(
        "Got a hixie websocket with key1=0x947fa63, key2=0xa5510d3"));
    EXPECT_TRUE(f.handler->waitForConnects(1));
}

TEST(Hixie, EndPointOpenToEveryOriginEchoesTheOrigin) {
    Fixture f;
    RawClient client(f.server.port());
    // The origin differs from the host, which "/ws" would refuse. The response must name the
    // client's origin and not the server's.
    client.sendAll(hixieRequest("/open", "http://elsewhere.example") + HixieKey3);
    const std::string head = client.readUntil("\r\n\r\n");
    EXPECT_EQ(afterCommonHeaders(head), "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Origin: http://elsewhere.example\r\n"
                                        "Sec-WebSocket-Location: ws://example.com/open\r\n\r\n");
    EXPECT_EQ(client.readExactly(16), HixieAnswer);
}

TEST(Hixie, BehindATrustedProxyTheOriginIsHttpsAndTheLocationWss) {
    Fixture f(false, 0, true);
    RawClient client(f.server.port());
    // The forwarded scheme counts twice: it makes the https origin match, and it turns ws into wss
    // in the location sent back.
    client.sendAll(hixieRequest("/ws", "https://example.com", "X-Forwarded-Proto: https\r\n") +
                   HixieKey3);
    const std::string head = client.readUntil("\r\n\r\n");
    EXPECT_EQ(afterCommonHeaders(head), "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Origin: https://example.com\r\n"
                                        "Sec-WebSocket-Location: wss://example.com/ws\r\n\r\n");
    EXPECT_EQ(client.readExactly(16), HixieAnswer);
}

// Upgrades a Hixie-76 client and reads the whole handshake answer.
void hixieHandshake(RawClient& client, const std::string& after = "") {
    // Whatever is passed in after goes out in the same send as the key bytes, to test input that
    // arrives before the handshake is finished.
    client.sendAll(hixieRequest("/ws", "http://example.com") + HixieKey3 + after);
    client.readUntil("\r\n\r\n");
    // Reading the answer off leaves the client at the first message byte. A failed ASSERT returns
    // only from this helper, so the calling test carries on.
    ASSERT_EQ(client.readExactly(16), HixieAnswer);
}

TEST(Hixie, MessagesAreFramedBothWays) {
    Fixture f;
    RawClient client(f.server.port());
    hixieHandshake(client);
    // Two messages (one empty) and the start of a third in one read, then its rest.
    client.sendAll(std::string("\x00one\xff\x00\xff\x00thr", 11));
    // Five bytes for "one" with its markers and two for the empty message. The unfinished third
    // message must not produce output yet.
    EXPECT_EQ(client.readExactly(7), std::string("\x00one\xff\x00\xff", 7));
    client.sendAll("ee\xff");
    // The two parts come back as one message, so the beginning was kept between the reads.
    EXPECT_EQ(client.readExactly(7), std::string("\x00three\xff", 7));
    // A zero byte inside a message ends the text the handler sees.
    client.sendAll(std::string("\x00"
                               "ab\x00"
                               "cd\xff",
                               7));
    // The literal is in pieces because \x takes in all hex digits that follow it, and "ab" would
    // become part of the number.
    EXPECT_EQ(client.readExactly(4), std::string("\x00"
                                                 "ab\xff",
                                                 4));
    EXPECT_EQ(f.handler->messages(),
              (std::vector<std::string>{"text:one", "text:", "text:three", "text:ab"}));
}

TEST(Hixie, MessageArrivingWithTheKeyBytesIsDeliveredAtOnce) {
    Fixture f;
    f.handler->echo = false;
    RawClient client(f.server.port());
    // The message is already in the input when the handshake ends and no further bytes follow, so
    // the server has to go on parsing without another read.
    hixieHandshake(client, std::string("\x00"
                                       "early\xff",
                                       7));
    ASSERT_TRUE(f.handler->waitForMessages(1));
    EXPECT_EQ(f.handler->messages(), std::vector<std::string>{"text:early"});
}

TEST(Hixie, BinarySendIsRefused) {
    Fixture f;
    f.handler->connectAction = [](WebSocket* ws) {
        const uint8_t data[2] = {1, 2};
        // The binary message is refused before anything is written: the client's first byte is the
        // 0x00 of the text that follows. The connection stays usable after the refusal.
        ws->send(data, 2);
        ws->send("text works");
    };
    RawClient client(f.server.port());
    hixieHandshake(client);
    // Twelve bytes are the start marker, ten characters and the end marker.
    EXPECT_EQ(client.readExactly(12), std::string("\x00text works\xff", 12));
    EXPECT_TRUE(f.server.logger().containsFragment("Hixie does not support binary"));
}

TEST(Hixie, StreamErrorsCloseTheConnection) {
    struct Case {
        std::string bytes;
        const char* log;
    };
    // Between messages only the start marker 0x00 is accepted. The first row begins with 255; in
    // the second a complete message is followed by "x", which is 120.
    const Case cases[] = {
        {std::string("\xff\x00", 2), "Error in WebSocket input stream (got 255)"},
        {std::string("\x00ok\xff"
                     "x",
                     5),
         "Error in WebSocket input stream (got 120)"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.handler->echo = false;
        RawClient client(f.server.port());
        hixieHandshake(client);
        client.sendAll(c.bytes);
        EXPECT_TRUE(client.waitForClose()) << c.log;
        EXPECT_TRUE(f.server.logger().containsFragment(c.log)) << c.log;
    }
}

TEST(Hixie, PendingInputBeyond16384BytesCloses) {
    {
        // 16384 bytes pending after the first read are tolerated; the end marker completes it.
        Fixture f;
        f.handler->echo = false;
        RawClient client(f.server.port());
        hixieHandshake(client);
        // The start marker and 16383 characters fill the first read exactly. The end marker is
        // byte 16385 and comes with the next read.
        client.sendAll(std::string(1, '\0') + std::string(16383, 'x') + "\xff");
        ASSERT_TRUE(f.handler->waitForMessages(1));
        EXPECT_EQ(f.handler->messages()[0].size(), 5 + 16383u);
    }
    {
        Fixture f;
        RawClient client(f.server.port());
        hixieHandshake(client);
        // Again 16384 bytes, but the byte that follows is not the end marker, so 16385 are pending
        // without a complete message and the connection is closed.
        client.sendAll(std::string(1, '\0') + std::string(16383, 'x'));
        client.sendAll("x");
        EXPECT_TRUE(client.waitForClose());
        EXPECT_TRUE(f.server.logger().containsFragment("WebSocket message too long"));
    }
}

} // namespace
} // namespace kestrune
