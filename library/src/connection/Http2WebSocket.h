// Http2WebSocket: a WebSocket on an HTTP/2 stream after an extended CONNECT (RFC 8441). The
// RFC 6455 frames travel as the stream's DATA, through the same WebSocketSession (reader,
// deflate, close handshake, ping state, frame senders) and the same rules as on an HTTP/1.1
// connection; it is the WebSocket* the end point's handler gets. Owned by the stream that
// carries it (Http2Link's), which it reaches through Carrier: frame bytes go into the stream's
// output, the session's end is the stream's END_STREAM, and a session dropped is a reset.
// Input is handed in by the link outside nghttp2's callbacks, so handler code never runs
// inside them. Server thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/PageRequest.h"
#include "kestrune/Logger.h"
#include "kestrune/ServerImpl.h"
#include "kestrune/WebSocket.h"
#include "websocket/ByteSink.h"
#include "websocket/HybiReader.h"
#include "websocket/WebSocketSession.h"

namespace kestrune::connection {

struct ConnectionServices;

class Http2WebSocket final : public WebSocket,
                             private websocket::HybiReader::Sink,
                             private websocket::ByteSink {
public:
    // The stream under the session.
    class Carrier {
    public:
        // Queues frame bytes as the stream's DATA, sent once `complete` says a frame is whole;
        // false when they would take the stream's output past the client buffer (the carrier
        // has then logged it and reset the stream).
        virtual bool queue(const void* data, size_t size, bool complete) = 0;
        // END_STREAM once what is queued has gone.
        virtual void end() = 0;
        // RST_STREAM now.
        virtual void abort(uint32_t errorCode) = 0;
        // Each application call holds the stream (and so this object) until it returns, and
        // the link delivers no onDisconnect while one runs.
        virtual void enterCall() = 0;
        virtual void leaveCall() = 0;

    protected:
        ~Carrier() = default;
    };

    Http2WebSocket(ServerImpl& server, ConnectionServices& services, Logger& logger,
                   Carrier& carrier, PageRequest& request, std::shared_ptr<Handler> handler);
    ~Http2WebSocket() override;
    Http2WebSocket(const Http2WebSocket&) = delete;
    Http2WebSocket& operator=(const Http2WebSocket&) = delete;

    // The handshake's part: the session (for deflate), the reader configured, the handler.
    websocket::WebSocketSession& session() { return _session; }
    const Handler& handler() const { return *_handler; }

    // From the link. The 200 is on its way: onConnect.
    void connect();
    // The stream's DATA, read when the link next serves this stream (serveInput()).
    void received(const uint8_t* data, size_t size);
    void serveInput();
    // The peer sent END_STREAM: it sends nothing more.
    void peerEnded();
    // The stream is gone (closed, reset, GOAWAY, the connection lost): onDisconnect, once.
    void disconnect();
    // The once-a-second look: pings, the close wait, a fragmented message's deadline, and a
    // stream ended on our side that the peer does not end on its own.
    void checkTimers(time_t now);
    // Server shutdown: 1001 with the close handshake on.
    void goingAway();
    // What the session's buffers hold, for the memory account.
    size_t heldBytes() const { return _input.capacity() + _session.reader().heldBytes(); }
    bool connected() const { return _connected; }

    // Request: the extended CONNECT's.
    Server& server() const override { return _request.server(); }
    Verb verb() const override { return Verb::WebSocket; }
    std::shared_ptr<Credentials> credentials() const override { return _request.credentials(); }
    const sockaddr_in& getRemoteAddress() const override { return _request.getRemoteAddress(); }
    SocketAddress remoteAddress() const override { return _request.remoteAddress(); }
    const std::string& getRequestUri() const override { return _request.getRequestUri(); }
    size_t contentLength() const override { return 0; }
    const uint8_t* content() const override { return nullptr; }
    bool hasHeader(const std::string& name) const override { return _request.hasHeader(name); }
    std::string getHeader(const std::string& name) const override {
        return _request.getHeader(name);
    }

    // WebSocket
    using WebSocket::send;
    void send(const char* text) override;
    void send(const uint8_t* data, size_t length) override;
    void sendText(const char* text, size_t length) override;
    void close() override;
    void close(uint16_t code, const std::string& reason) override;
    void ping(const uint8_t* data, size_t length) override;

private:
    class Call;

    // websocket::HybiReader::Sink
    void onText(const websocket::HybiReader::Message& message) override;
    void onBinary(const websocket::HybiReader::Message& message) override;
    void onPing(const websocket::HybiReader::Message& message) override;
    void onPong(const websocket::HybiReader::Message& message) override;
    void onClose(const websocket::HybiReader::Message& message) override;
    void onFailure(const websocket::HybiReader::FailureReport& report) override;
    // ByteSink
    bool write(const void* data, size_t size, bool flush) override;
    // The link defers its sending to the end of the event pass itself: each frame is handed
    // over whole.
    bool deferFrame(size_t) override { return false; }

    // Whether a frame may still go: the session is connected, not ended, its close not sent.
    bool sendable(const char* what);
    void sendFrame(uint8_t opcode, const uint8_t* data, size_t length);
    void sendClose(uint16_t code, const std::string& reason);
    // False (the session closing with 1013) when the memory budget has no room for an
    // inflated message.
    bool admitsInflated(const websocket::HybiReader::Message& message);
    // The session is over on our side: END_STREAM after what is queued; the stream goes once
    // the peer ends its side too (or the close timeout after).
    void end();
    void abort(uint32_t errorCode);
    template <typename Function>
    void callHandler(Function function);
    void countSent(uint8_t opcode);
    void countReceived(uint8_t opcode);

    ServerImpl& _server;
    ConnectionServices& _services;
    Logger& _logger;
    Carrier& _carrier;
    PageRequest& _request;
    std::shared_ptr<Handler> _handler;
    websocket::WebSocketSession _session;
    // DATA not yet read, and what has come in all.
    std::vector<uint8_t> _input;
    uint64_t _received = 0;
    bool _connected = false;
    bool _readerStopped = false;
    bool _peerEnded = false;
    bool _ended = false;
    time_t _endedAt = 0;
    bool _aborted = false;
    bool _disconnected = false;
    bool _closedByUser = false;
};

} // namespace kestrune::connection
