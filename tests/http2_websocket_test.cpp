// WebSockets over HTTP/2 (RFC 8441), in memory: the setting and SETTINGS_ENABLE_CONNECT_PROTOCOL,
// the extended CONNECT handshake through the HTTP/1.1 upgrade's checks, RFC 6455 frames in DATA
// frames both ways, the close and shutdown paths, onDisconnect for resets and lost connections,
// flow control with a window smaller than a message, and what the keep-alive timeout and the
// statistics see. The peer is libnghttp2's client session over a memory pipe.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/Connection.h"
#include "doubles/Http2Peer.h"
#include "kestrune/WebSocket.h"
#include "support/CapturingLogger.h"
#include "support/Http2OverMemory.h"
#include "support/WebSocketClient.h"
#include "websocket/FrameFormat.h"

namespace kestrune {
namespace {

using doubles::Http2Peer;
namespace hybi = websocket::hybi;

// An echo end point that records what it hears; "chat" is its subprotocol.
class EchoHandler : public WebSocket::Handler {
public:
    // Records the request URI and the Host value as one string, so a test can check both at once:
    // a socket on /echo with the authority localhost gives "/echo|localhost".
    void onConnect(WebSocket* socket) override {
        ++connects;
        open.insert(socket);
        uris.push_back(socket->getRequestUri() + "|" + socket->getHeader("Host"));
    }
    // The text is recorded before the handler acts on it, so "close please" and "throw" also show
    // up in texts although neither is echoed. Both commands need an exact match. Strings are built
    // from pointer and length, so a message such as "a\0b" keeps its three bytes.
    void onText(WebSocket* socket, const char* text, size_t length) override {
        texts.emplace_back(text, length);
        if (std::string(text, length) == "close please")
            socket->close(1000, "asked");
        else if (std::string(text, length) == "throw")
            throw std::runtime_error("handler broke");
        else
            socket->sendText(text, length);
    }
    void onData(WebSocket* socket, const uint8_t* data, size_t length) override {
        binaries.emplace_back(reinterpret_cast<const char*>(data), length);
        socket->send(data, length);
    }
    // The leaving socket is erased from open before the loop, so the loop reaches just the sockets
    // that remain. erase returns 1 when onConnect had inserted the pointer; a second call for the
    // same socket, or one without onConnect, returns 0 and fails the expectation.
    void onDisconnect(WebSocket* socket) override {
        ++disconnects;
        EXPECT_EQ(open.erase(socket), 1u) << "onDisconnect without onConnect, or twice";
        // As a relay does: the others hear who left; this one is sent nothing more.
        socket->send("after the end");
        for (WebSocket* other : open)
            other->send("someone left");
    }
    // Returns an index into the client's own list, not a name, and -1 when nothing fits. For
    // "mqtt, chat" the result is 1; for "mqtt" alone it is -1, and the handshake then succeeds
    // without a subprotocol.
    int64_t chooseProtocol(const std::vector<std::string>& protocols) const override {
        for (size_t i = 0; i < protocols.size(); ++i) {
            if (protocols[i] == "chat")
                return static_cast<int64_t>(i);
        }
        return -1;
    }

    int connects = 0;
    int disconnects = 0;
    // Holds pointers that the handler does not own. An entry is there from onConnect until
    // onDisconnect, which is the span in which tests may use it through socket().
    std::set<WebSocket*> open;
    std::vector<std::string> uris;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
};

// The frames in a stream's DATA, as the client reads them.
std::vector<test::ServerFrame> framesOf(std::string bytes) {
    // Works on its own copy of the bytes, so a test can call it repeatedly on the same stream body
    // and get every complete frame since the stream began. That is why the counts in the tests
    // grow, from 4 to 5 for instance. A frame that has arrived in part ends the loop and is left
    // out.
    std::vector<test::ServerFrame> frames;
    test::ServerFrame frame;
    while (test::takeServerFrame(bytes, frame))
        frames.push_back(frame);
    return frames;
}

std::string closePayload(uint16_t code, const std::string& reason = "") {
    // RFC 6455 puts the status code first, in network byte order, and the reason after it. 1000 is
    // 0x03E8, so the payload begins with 0x03 and 0xE8. With an empty reason the payload is
    // exactly these two bytes.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

class Http2WebSocketTest : public test::Http2OverMemory {
protected:
    void SetUp() override {
        // Reads in event passes, as the server's loop runs them, and every byte must parse.
        pumpStyle.inEventPasses = true;
        pumpStyle.strictInput = true;
        pumpStyle.rounds = 100000;
        ServerOptions& settings = server.serverSettings;
        settings.http.h2c = true;
        settings.http.http2 = true;
        settings.webSocket.overHttp2 = true;
        settings.webSocket.closeHandshake = true;
        settings.webSocket.fullFraming = true;
        settings.webSocket.utf8Validation = true;
        // Capturing this rather than the pointer makes each lookup return whatever handler holds
        // at that moment, which HandshakeTable relies on when it installs a new one per case. The
        // end point arrives with its query string still attached, hence the "/echo?" prefix; a
        // null result means there is no such end point and leads to a 404.
        server.webSockets = [this](const char* endpoint) -> std::shared_ptr<WebSocket::Handler> {
            const std::string path(endpoint);
            if (path == "/echo" || path == "/open" || path.rfind("/echo?", 0) == 0)
                return handler;
            return nullptr;
        };
        // Lifts the origin check for /open alone, so the same foreign origin can be shown to fail
        // on /echo and pass on /open.
        server.crossOrigin = [](const std::string& endpoint) { return endpoint == "/open"; };
        // Time stands still unless a test changes now, so timeouts depend on the test's own steps
        // and not on how long it runs. Adding to now is not enough by itself: the tests then call
        // checkTimers with the new value.
        server.clock = [this] { return now; };
    }
    // The one open WebSocket, as its handler holds it.
    WebSocket* socket() {
        // EXPECT is used because ASSERT cannot return from a function with a result. With no
        // socket open the caller gets a null pointer and has to check for it. A test that opened
        // several sockets must wait until one is left before calling this.
        EXPECT_EQ(handler->open.size(), 1u);
        return handler->open.empty() ? nullptr : *handler->open.begin();
    }

    std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
    time_t now = 1000;
};

TEST_F(Http2WebSocketTest, ConnectProtocolIsAdvertisedOnlyWhenOnWithAnEndPoint) {
    struct Case {
        bool overHttp2;
        bool endPoints;
        bool advertised;
    };
    // The order of the cases matters: a case without end points clears server.webSockets and
    // nothing sets it again, so both cases that need end points come first.
    for (const Case& each : std::vector<Case>{{true, true, true},
                                              {false, true, false},
                                              {true, false, false},
                                              {false, false, false}}) {
        SCOPED_TRACE(std::to_string(each.overHttp2) + std::to_string(each.endPoints));
        server.serverSettings.webSocket.overHttp2 = each.overHttp2;
        if (!each.endPoints)
            server.webSockets = nullptr;
        // Every case needs a fresh connection and a fresh peer, because the server announces its
        // settings when a connection starts. The changes above must therefore be made before
        // open().
        delete connection;
        open();
        Http2Peer peer;
        pump(peer);
        const auto& settings = peer.serverSettings();
        // Looked up with find because a setting that was not sent must be told apart from one sent
        // with the value 0: when the feature is off, the entry has to be absent altogether.
        const auto found = settings.find(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL);
        EXPECT_EQ(found != settings.end(), each.advertised);
        if (found != settings.end()) {
            EXPECT_EQ(found->second, 1u);
        }
        // The other settings are as they were.
        EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
    }
}

TEST_F(Http2WebSocketTest, HandshakeTable) {
    using Fields = Http2Peer::Fields;
    // The order is relied on below: with() inserts at position 2, and one case overwrites the
    // field at index 3, which is :path.
    const Fields base = {{":method", "CONNECT"},      {":protocol", "websocket"},
                         {":scheme", "https"},        {":path", "/echo"},
                         {":authority", "localhost"}, {"sec-websocket-version", "13"}};
    auto without = [&](const std::string& name) {
        Fields fields;
        for (const auto& each : base) {
            if (each.first != name)
                fields.push_back(each);
        }
        return fields;
    };
    // Replaces a field if base has it and adds it otherwise. For ":path" the old entry is removed
    // and the new one goes in at index 2, ahead of :scheme. HTTP/2 treats a pseudo-header field
    // after a regular one as malformed, so appending it would test the wrong error.
    auto with = [&](const std::string& name, const std::string& value) {
        Fields fields = without(name);
        // Pseudo-header fields go first.
        if (name[0] == ':')
            fields.insert(fields.begin() + 2, {name, value});
        else
            fields.emplace_back(name, value);
        return fields;
    };
    struct Case {
        std::string name;
        Fields fields;
        int status;             // 0: the stream is reset instead
        std::string protocol;   // sec-websocket-protocol answered
        std::string extensions; // sec-websocket-extensions answered
        // The two switches default to true, so a row names them just where it turns something off.
        // Aggregate initialisation fills them in order: a row that disables deflate has to spell
        // out overHttp2 as well.
        bool overHttp2 = true;
        bool deflate = true;
    };
    // "<absent>" is what header() gives for a field that was not sent. Rows with a status other
    // than 200 leave both expected answers empty, since the loop moves on before comparing them.
    const std::vector<Case> cases = {
        {"accepted", base, 200, "<absent>", "<absent>"},
        {"setting off", base, 0, "", "", false},
        {"unknown end point", with(":path", "/nowhere"), 404, "", ""},
        {"query string", with(":path", "/echo?room=1"), 200, "<absent>", "<absent>"},
        {"no :path", without(":path"), 0, "", ""},
        {"no :scheme", without(":scheme"), 0, "", ""},
        {"no :authority", without(":authority"), 0, "", ""},
        {"another protocol", with(":protocol", "connect-udp"), 501, "", ""},
        {"plain CONNECT", {{":method", "CONNECT"}, {":authority", "example.org:443"}}, 501, "", ""},
        {"version 8", with("sec-websocket-version", "8"), 400, "", ""},
        {"no version", without("sec-websocket-version"), 426, "", ""},
        {"own origin", with("origin", "https://localhost"), 200, "<absent>", "<absent>"},
        {"origin in another letter case", with("origin", "HTTPS://LOCALHOST"), 200, "<absent>",
         "<absent>"},
        {"foreign origin", with("origin", "https://evil.example"), 403, "", ""},
        {"origin of the other scheme", with("origin", "http://localhost"), 403, "", ""},
        {"foreign origin, open end point",
         [&] {
             Fields fields = with("origin", "https://evil.example");
             // Index 3 is still :path here, because base has no origin field and with() therefore
             // only appended one at the end.
             fields[3].second = "/open";
             return fields;
         }(),
         200, "<absent>", "<absent>"},
        {"subprotocol chosen", with("sec-websocket-protocol", "mqtt, chat"), 200, "chat",
         "<absent>"},
        {"no subprotocol fits", with("sec-websocket-protocol", "mqtt"), 200, "<absent>",
         "<absent>"},
        {"deflate offered", with("sec-websocket-extensions", "permessage-deflate"), 200, "<absent>",
         "permessage-deflate"},
        {"deflate with parameters",
         with("sec-websocket-extensions",
              "permessage-deflate; client_max_window_bits; server_no_context_takeover"),
         200, "<absent>", "permessage-deflate; server_no_context_takeover"},
        {"deflate turned off", with("sec-websocket-extensions", "permessage-deflate"), 200,
         "<absent>", "<absent>", true, false},
        {"unknown extension", with("sec-websocket-extensions", "x-webkit-deflate-frame"), 200,
         "<absent>", "<absent>"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        server.serverSettings.webSocket.overHttp2 = each.overHttp2;
        server.serverSettings.webSocket.perMessageDeflate = each.deflate;
        server.serverSettings.webSocket.perMessageDeflateNegotiation = true;
        // A new handler per case starts connects at 0, so the checks below can ask for exactly 1
        // or 0 instead of keeping a running total.
        handler = std::make_shared<EchoHandler>();
        delete connection;
        open();
        Http2Peer peer;
        pump(peer);
        const int32_t id = peer.openStream(each.fields);
        pump(peer);
        const Http2Peer::Stream& stream = peer.stream(id);
        // A malformed request, or an extended CONNECT while the setting is off, gets no HTTP
        // answer at all: the stream is reset with PROTOCOL_ERROR. There is nothing more to check,
        // so the loop goes on to the next case.
        if (each.status == 0) {
            EXPECT_TRUE(stream.reset);
            EXPECT_EQ(stream.errorCode, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
            EXPECT_EQ(handler->connects, 0);
            continue;
        }
        EXPECT_EQ(stream.status, each.status);
        EXPECT_EQ(handler->connects, each.status == 200 ? 1 : 0);
        if (each.status != 200) {
            // The answer ended the server's side; the client's ending closes the stream.
            peer.end(id);
            pump(peer);
            EXPECT_TRUE(peer.stream(id).closed);
            continue;
        }
        EXPECT_FALSE(stream.closed);
        // RFC 8441 drops the Sec-WebSocket-Key and Sec-WebSocket-Accept exchange of HTTP/1.1. A
        // content-length would be wrong too, because the body of this response is the open-ended
        // flow of WebSocket frames.
        EXPECT_EQ(header(stream, "sec-websocket-accept"), "<absent>");
        EXPECT_EQ(header(stream, "content-length"), "<absent>");
        EXPECT_EQ(header(stream, "sec-websocket-protocol"), each.protocol);
        EXPECT_EQ(header(stream, "sec-websocket-extensions"), each.extensions);
        // The session runs: a text comes back.
        peer.send(id, test::clientFrame(hybi::OpText, "hi"));
        pump(peer);
        const auto frames = framesOf(peer.stream(id).body);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, hybi::OpText);
        // With permessage-deflate agreed, the server may send the echo compressed, so its payload
        // is compared just when no extension was answered. The opcode is the same either way.
        if (each.extensions == "<absent>") {
            EXPECT_EQ(frames[0].payload, "hi");
        }
    }
}

TEST_F(Http2WebSocketTest, ARequestThatEndsItsStreamGets400) {
    open();
    Http2Peer peer;
    pump(peer);
    // request() ends the client's side together with the headers, whereas openStream() and
    // connectWebSocket() leave it open. Without an open client side no WebSocket frame could ever
    // arrive, so the handshake is turned down before the handler hears of it.
    const int32_t id = peer.request("CONNECT", "/echo",
                                    {{":protocol", "websocket"}, {"sec-websocket-version", "13"}});
    pump(peer);
    EXPECT_EQ(peer.stream(id).status, 400);
    EXPECT_EQ(handler->connects, 0);
}

TEST_F(Http2WebSocketTest, FramesTravelBothWaysAndTheCloseEndsTheStream) {
    open();
    Http2Peer peer;
    pump(peer);
    const int32_t id = peer.connectWebSocket("/echo");
    pump(peer);
    ASSERT_EQ(peer.stream(id).status, 200);
    ASSERT_EQ(handler->connects, 1);
    EXPECT_EQ(handler->uris[0], "/echo|localhost");
    EXPECT_EQ(socket()->getHeader("sec-websocket-version"), "13");
    EXPECT_EQ(socket()->verb(), Request::Verb::WebSocket);
    // The statistics name the stream and its end point; the stream slot is held.
    const auto listed = connection->webSocketStreams();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, id);
    EXPECT_EQ(listed[0].second, "/echo");
    EXPECT_EQ(connection->openStreams(), 1u);

    // A text split across DATA frames, a fragmented binary with a ping between its fragments,
    // and a text with NUL bytes.
    const std::string text = test::clientFrame(hybi::OpText, "hello over a stream");
    // The cut falls inside the frame's header. A masked client frame with a 19-byte payload has 2
    // header bytes and 4 mask bytes, so 5 bytes end one short of the full mask. The server must
    // keep this partial header until the next DATA frame comes.
    peer.send(id, text.substr(0, 5));
    pump(peer);
    peer.send(id, text.substr(5));
    // The last argument supplies the top bits of the frame's first byte. 0x00 leaves FIN clear, so
    // the message stays open; the continuation's 0x80 sets FIN and completes it. RFC 6455 allows
    // control frames such as the ping in between.
    peer.send(id, test::clientFrame(hybi::OpBinary, "frag", 0x00));
    peer.send(id, test::clientFrame(hybi::OpPing, "p"));
    peer.send(id, test::clientFrame(hybi::OpContinuation, "mented", 0x80));
    peer.send(id, test::clientFrame(hybi::OpText, std::string("a\0b", 3)));
    pump(peer);
    EXPECT_EQ(handler->texts, (std::vector<std::string>{"hello over a stream", {"a\0b", 3}}));
    EXPECT_EQ(handler->binaries, std::vector<std::string>{"fragmented"});
    auto frames = framesOf(peer.stream(id).body);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].payload, "hello over a stream");
    // The pong comes ahead of the binary echo although the binary message began first: the ping is
    // answered on arrival, while onData runs only once the last fragment has completed
    // "fragmented".
    EXPECT_EQ(frames[1].opcode, hybi::OpPong);
    EXPECT_EQ(frames[1].payload, "p");
    EXPECT_EQ(frames[2].opcode, hybi::OpBinary);
    EXPECT_EQ(frames[2].payload, "fragmented");
    EXPECT_EQ(frames[3].payload, std::string("a\0b", 3));
    EXPECT_FALSE(frames[0].masked);

    // The client's close is echoed, then END_STREAM; the client ends its side and the stream
    // is gone: onDisconnect, once.
    peer.send(id, test::clientFrame(hybi::OpClose, closePayload(1000, "bye")));
    pump(peer);
    frames = framesOf(peer.stream(id).body);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[4].opcode, hybi::OpClose);
    // The echoed close carries the client's code but not its reason "bye". The handler is not told
    // yet, because the WebSocket lasts until the client has ended its side of the stream as well.
    EXPECT_EQ(frames[4].payload, closePayload(1000));
    EXPECT_EQ(handler->disconnects, 0);
    peer.end(id);
    pump(peer);
    EXPECT_TRUE(peer.stream(id).closed);
    EXPECT_FALSE(peer.stream(id).reset);
    EXPECT_EQ(handler->disconnects, 1);
    EXPECT_TRUE(connection->webSocketStreams().empty());
    // The connection goes on with other streams.
    EXPECT_FALSE(connection->closed());
    const int32_t next = peer.connectWebSocket("/echo");
    pump(peer);
    EXPECT_EQ(peer.stream(next).status, 200);
    EXPECT_EQ(handler->connects, 2);
}

TEST_F(Http2WebSocketTest, TheServerClosesFromTheHandlerAndFromPostedWork) {
    open();
    Http2Peer peer;
    pump(peer);
    const int32_t byHandler = peer.connectWebSocket("/echo");
    pump(peer);
    peer.send(byHandler, test::clientFrame(hybi::OpText, "close please"));
    pump(peer);
    auto frames = framesOf(peer.stream(byHandler).body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, hybi::OpClose);
    EXPECT_EQ(frames[0].payload, closePayload(1000, "asked"));
    // Nothing is delivered after the server's close; the client's close answer ends it.
    peer.send(byHandler, test::clientFrame(hybi::OpText, "late"));
    peer.send(byHandler, test::clientFrame(hybi::OpClose, closePayload(1000)));
    peer.end(byHandler);
    pump(peer);
    EXPECT_EQ(handler->texts, std::vector<std::string>{"close please"});
    EXPECT_TRUE(peer.stream(byHandler).closed);
    EXPECT_EQ(handler->disconnects, 1);

    // Posted work: send, ping and close(1001) outside any frame the client sent, within a
    // pass as Server::execute runs it; sends after the close go nowhere.
    const int32_t posted = peer.connectWebSocket("/echo");
    pump(peer);
    // Works because the first WebSocket has already disconnected, which leaves exactly one in the
    // handler's set.
    WebSocket* ws = socket();
    ASSERT_NE(ws, nullptr);
    server.beginPass();
    ws->send("from posted work");
    const uint8_t ping[] = {1, 2, 3};
    ws->ping(ping, sizeof(ping));
    ws->close(1001, "going");
    ws->send("after the close");
    server.endPass();
    pump(peer);
    frames = framesOf(peer.stream(posted).body);
    // Three frames for four calls: the text, the ping and the close. The send after close() adds
    // nothing to the stream and leaves a log entry instead.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, "from posted work");
    EXPECT_EQ(frames[1].opcode, hybi::OpPing);
    EXPECT_EQ(frames[2].payload, closePayload(1001, "going"));
    EXPECT_TRUE(logger->containsFragment("Server wrote to connection after closing it"));
    // The client never answers: the close timeout resets the stream.
    now += server.serverSettings.webSocket.closeTimeoutSeconds + 1;
    connection->checkTimers(now);
    pump(peer);
    EXPECT_TRUE(peer.stream(posted).reset);
    EXPECT_EQ(handler->disconnects, 2);
}

TEST_F(Http2WebSocketTest, ResetsGoAwayAndLostConnectionsDisconnect) {
    open();
    Http2Peer peer;
    pump(peer);
    const int32_t first = peer.connectWebSocket("/echo");
    const int32_t second = peer.connectWebSocket("/echo");
    const int32_t third = peer.connectWebSocket("/echo");
    pump(peer);
    ASSERT_EQ(handler->connects, 3);
    peer.resetStream(first);
    pump(peer);
    EXPECT_EQ(handler->disconnects, 1);
    // A client's GOAWAY concerns streams the server would open: these two go on.
    peer.rawFrame(NGHTTP2_GOAWAY, 0, 0, std::string("\0\0\0\0\0\0\0\0", 8));
    pump(peer);
    EXPECT_EQ(handler->disconnects, 1);
    peer.send(second, test::clientFrame(hybi::OpText, "still"));
    pump(peer);
    // The reset one's onDisconnect told the others; the reset one heard nothing more.
    const auto frames = framesOf(peer.stream(second).body);
    // The reset of the first stream comes before "still" is sent, so the notice from onDisconnect
    // precedes the echo in this body.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, "someone left");
    EXPECT_EQ(frames[1].payload, "still");
    EXPECT_TRUE(framesOf(peer.stream(first).body).empty());
    EXPECT_EQ(connection->webSocketStreams().size(), 2u);
    EXPECT_NE(third, second);
    // Connection loss: the rest hear onDisconnect as the connection goes; what their handlers
    // send meanwhile goes nowhere, quietly.
    delete connection;
    connection = nullptr;
    EXPECT_EQ(handler->disconnects, 3);
    EXPECT_TRUE(handler->open.empty());
    EXPECT_FALSE(logger->containsFragment("handler error"));
}

TEST_F(Http2WebSocketTest, ShutdownSends1001OnEveryWebSocketThenGoAway) {
    open();
    Http2Peer peer;
    pump(peer);
    const int32_t one = peer.connectWebSocket("/echo");
    const int32_t two = peer.connectWebSocket("/echo");
    pump(peer);
    connection->goingAway();
    // Taken as raw bytes because the peer's per-stream view would lose the order between frames of
    // different streams. Taking them removes them from the pipe, so they are handed to the peer by
    // hand further down.
    const std::string out = pipe->take();
    // Walk the frames: both closes go before the GOAWAY.
    size_t at = 0, closes = 0;
    bool goAwaySeen = false, closeAfterGoAway = false;
    while (out.size() - at >= 9) {
        const auto* head = reinterpret_cast<const uint8_t*>(out.data() + at);
        // An HTTP/2 frame header is 9 bytes: a 24-bit big-endian length, the type at index 3, the
        // flags and the stream id. The length leaves out the header itself. The close here is 2
        // header bytes, 2 code bytes and 20 of reason, so the length is 24 and the walk advances
        // by 33.
        const size_t length = (size_t(head[0]) << 16) | (size_t(head[1]) << 8) | head[2];
        if (head[3] == NGHTTP2_GOAWAY)
            goAwaySeen = true;
        // No messages were exchanged on these streams, so each DATA frame can be counted as a
        // close. The flag stays set once a DATA frame has followed a GOAWAY.
        if (head[3] == NGHTTP2_DATA) {
            ++closes;
            closeAfterGoAway = closeAfterGoAway || goAwaySeen;
        }
        at += 9 + length;
    }
    EXPECT_EQ(closes, 2u);
    EXPECT_TRUE(goAwaySeen);
    EXPECT_FALSE(closeAfterGoAway);
    peer.input(out);
    EXPECT_TRUE(peer.goAwayReceived());
    EXPECT_EQ(peer.goAwayCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    for (const int32_t id : {one, two}) {
        const auto frames = framesOf(peer.stream(id).body);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, closePayload(1001, "Server shutting down"));
    }
    delete connection;
    connection = nullptr;
    EXPECT_EQ(handler->disconnects, 2);
}

// With autoWindow off, the client grants new credit only through consume(), so the test decides
// when output may move. The options have to reach the peer at construction, before its settings
// are sent.
TEST_F(Http2WebSocketTest, AWindowSmallerThanAMessageHoldsItBackUntilTheClientReads) {
    Http2Peer::Options options;
    options.streamWindow = 16384;
    options.autoWindow = false;
    open();
    Http2Peer peer(options);
    pump(peer);
    const int32_t id = peer.connectWebSocket("/echo");
    pump(peer);
    // The client's window stays shut: a 200 KB echo waits in the stream's output.
    std::string message(200000, 'm');
    // A repeating alphabet instead of one letter lets the final comparison notice blocks that were
    // swapped or repeated. 16384 leaves a remainder of 4 when divided by 26, so neighbouring
    // window-sized blocks differ.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>('a' + i % 26);
    peer.send(id, test::clientFrame(hybi::OpBinary, message));
    pump(peer);
    ASSERT_EQ(handler->binaries.size(), 1u);
    EXPECT_LE(peer.stream(id).body.size(), 16384u);
    // At most 16384 bytes of an echo of about 200 KB have arrived, so the frame is incomplete and
    // framesOf finds none.
    EXPECT_TRUE(framesOf(peer.stream(id).body).empty());
    // The send timeout does not fire while output moves...
    for (int rounds = 0; rounds < 100 && framesOf(peer.stream(id).body).empty(); ++rounds) {
        peer.consume(id, peer.stream(id).body.size());
        pump(peer);
    }
    auto frames = framesOf(peer.stream(id).body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, message);
    // ...and a client that falls further behind than the client buffer is cut off.
    server.serverSettings.limits.clientBufferSize = 300000;
    peer.send(id, test::clientFrame(hybi::OpBinary, message));
    peer.send(id, test::clientFrame(hybi::OpBinary, message));
    pump(peer);
    EXPECT_TRUE(peer.stream(id).reset);
    EXPECT_TRUE(logger->containsFragment("buffer size too large"));
    EXPECT_EQ(handler->disconnects, 1);
    EXPECT_FALSE(connection->closed());
}

// The clock runs from 1000 to 1004, 1008 and 1011. By 1004 the 2-second keep-alive would have
// expired on an idle connection, yet just the 3-second ping is seen. By 1008 the unanswered ping
// has cost the stream. Three more idle seconds then exceed the keep-alive and bring the GOAWAY.
TEST_F(Http2WebSocketTest, KeepAliveWaitsWhileAWebSocketIsOpenAndPingsRunPerStream) {
    server.serverSettings.timeouts.keepAliveSeconds = 2;
    server.serverSettings.webSocket.pingIntervalSeconds = 3;
    open();
    Http2Peer peer;
    pump(peer);
    const int32_t id = peer.connectWebSocket("/echo");
    pump(peer);
    for (int second = 1; second <= 4; ++second) {
        now += 1;
        connection->checkTimers(now);
        pump(peer);
    }
    EXPECT_FALSE(connection->closed());
    EXPECT_FALSE(peer.goAwayReceived());
    auto frames = framesOf(peer.stream(id).body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, hybi::OpPing);
    // No pong: the stream is dropped, and only then does the idle connection time out.
    for (int second = 1; second <= 4; ++second) {
        now += 1;
        connection->checkTimers(now);
        pump(peer);
    }
    EXPECT_TRUE(peer.stream(id).reset);
    EXPECT_EQ(handler->disconnects, 1);
    for (int second = 1; second <= 3; ++second) {
        now += 1;
        connection->checkTimers(now);
        pump(peer);
    }
    EXPECT_TRUE(peer.goAwayReceived());
}

TEST_F(Http2WebSocketTest, AFaultyFrameOrAThrowingHandlerClosesWithItsCodeAndEndsTheStream) {
    // Caught whatever handlers.catchErrors says: it must not unwind through the other streams.
    server.serverSettings.handlers.catchErrors = false;
    open();
    Http2Peer peer;
    pump(peer);
    const int32_t id = peer.connectWebSocket("/echo");
    const int32_t throwing = peer.connectWebSocket("/echo");
    pump(peer);
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The message is refused before the
    // handler is called, which is why texts holds just "throw" from the other stream.
    peer.send(id, test::clientFrame(hybi::OpText, "\xff\xfe"));
    peer.send(throwing, test::clientFrame(hybi::OpText, "throw"));
    pump(peer);
    auto frames = framesOf(peer.stream(id).body);
    ASSERT_EQ(frames.size(), 1u);
    // Compares the 2-byte code alone, so a reason may follow it. The close for the throwing
    // handler is compared whole and has to carry no reason.
    EXPECT_EQ(frames[0].payload.substr(0, 2), closePayload(1007));
    EXPECT_EQ(handler->texts, std::vector<std::string>{"throw"});
    frames = framesOf(peer.stream(throwing).body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, closePayload(1011));
    EXPECT_TRUE(logger->containsFragment("handler error: handler broke"));
    // END_STREAM went with them; the client ending its side closes the stream.
    peer.end(id);
    peer.end(throwing);
    pump(peer);
    EXPECT_TRUE(peer.stream(id).closed);
    EXPECT_TRUE(peer.stream(throwing).closed);
    EXPECT_EQ(handler->disconnects, 2);
}

TEST_F(Http2WebSocketTest, AnInflatedMessageBeyondTheMemoryBudgetIsRefusedWith1013) {
    server.serverSettings.webSocket.perMessageDeflate = true;
    // 1 << 20 is 1048576, well above the 200000 bytes inflated later. The refusal therefore comes
    // from the memory budget and not from this limit.
    server.serverSettings.webSocket.maxInflatedSize = 1 << 20;
    open();
    Http2Peer peer;
    pump(peer);
    const int32_t id =
        peer.connectWebSocket("/echo", {{"sec-websocket-extensions", "permessage-deflate"}});
    pump(peer);
    ASSERT_EQ(header(peer.stream(id), "sec-websocket-extensions"), "permessage-deflate");
    // One compressor serves both messages. No context takeover limit was agreed, so a client may
    // refer back to earlier messages, and the order of compression has to match the order of
    // sending.
    test::ClientDeflate deflate;
    // 0xC0 is FIN (0x80) plus RSV1 (0x40), the bit by which permessage-deflate marks a message as
    // compressed.
    peer.send(id, test::clientFrame(hybi::OpText, deflate.compress("small"), 0xC0));
    pump(peer);
    ASSERT_EQ(handler->texts, std::vector<std::string>{"small"});
    // 200 KB of text inflated from a few hundred bytes, with a budget of 64 KB.
    server.serverSettings.limits.memoryBudget = 65536;
    peer.send(id,
              test::clientFrame(hybi::OpText, deflate.compress(std::string(200000, 'z')), 0xC0));
    pump(peer);
    EXPECT_EQ(handler->texts.size(), 1u);
    EXPECT_TRUE(logger->containsFragment("Refusing an inflated WebSocket message of 200000 bytes"));
    const auto frames = framesOf(peer.stream(id).body);
    // The first frame is the echo of "small" and the second is the close. The large message never
    // reached the handler, so it produced no echo of its own.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].opcode, hybi::OpClose);
    EXPECT_EQ(frames[1].payload, closePayload(1013));
}

} // namespace
} // namespace kestrune
