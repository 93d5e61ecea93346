// WebSocketSession: one RFC 6455 session from its handshake on: the frame reader, the
// permessage-deflate context, the close handshake with its deadline, the ping state and the
// frame senders, which write to a ByteSink. Made by the connection when it recognises the
// upgrade (a plain HTTP connection makes none, so it holds no reader and no zlib state) and
// dropped with the connection; the connection keeps the policy (what each message, close or
// failure is answered with, when the socket goes) and calls in. Socket-free: the same session
// runs over an HTTP/2 stream (connection/Http2WebSocket, RFC 8441), made with the stream. Times are
// whole seconds of the server's clock, handed in. Server thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "kestrune/Logger.h"
#include "websocket/ByteSink.h"
#include "websocket/HybiReader.h"
#include "websocket/ZlibContext.h"

namespace kestrune::websocket {

class WebSocketSession {
public:
    WebSocketSession(Logger& logger, ByteSink& sink)
        : _logger(logger), _sink(sink), _reader(logger) {}
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    HybiReader& reader() { return _reader; }
    const HybiReader& reader() const { return _reader; }

    // permessage-deflate, agreed with these parameters: the context is made, the reader
    // inflates from now on and data frames are compressed. `answer` is the extension's
    // negotiated answer (empty for the classic one). Throws when zlib refuses (nothing is
    // enabled then).
    void enableDeflate(int deflateBits, int inflateBits, int memLevel, bool noContextTakeover,
                       std::string answer);
    bool deflates() const { return _deflate; }
    const std::string& deflateAnswer() const;

    // The handshake's answer is on its way: the session is open, with the close handshake or
    // without it (a setting read once, here).
    void open(bool closeHandshake) {
        _open = true;
        _closeHandshake = closeHandshake;
    }
    bool isOpen() const { return _open; }
    bool closeHandshake() const { return _open && _closeHandshake; }
    // The server's close frame has gone out: nothing but the client's close is waited for.
    bool closeSent() const { return _closeSent; }

    // One whole frame (FIN set); text and binary frames compressed when deflate is on.
    void sendFrame(uint8_t opcode, const uint8_t* data, size_t length);
    // The close frame (no payload for NoStatus; the reason cut to fit, never inside a
    // character), and the wait for the client's until `now` + `timeoutSeconds`.
    void sendClose(uint16_t code, const std::string& reason, time_t now, int timeoutSeconds);
    void pongReceived() { _pingSentAt = 0; }

    enum class Timer {
        None,
        CloseTimedOut,   // the client did not answer the close frame in time
        PongMissing,     // the ping sent after an idle interval got no pong within another
        MessageTimedOut, // a fragmented message was not finished within `messageSeconds`
    };
    // The once-a-second look: `received` counts the bytes read so far, `pingInterval` (0: no
    // pings) and `messageSeconds` (0: no deadline for a fragmented message) are read live.
    // Sends the ping itself when one is due.
    Timer checkTimers(time_t now, uint64_t received, int pingInterval, int messageSeconds = 0);

private:
    Logger& _logger;
    ByteSink& _sink;
    HybiReader _reader;
    ZlibContext _zlib;
    // The Sec-WebSocket-Extensions answer agreed under RFC 7692 negotiation; none for the
    // classic answer (most sessions have no deflate at all, so it is not kept inline).
    std::unique_ptr<const std::string> _deflateAnswer;
    bool _deflate = false;
    bool _open = false;
    bool _closeHandshake = false;
    bool _closeSent = false;
    time_t _closeDeadline = 0;
    // Pings: the input count at the last look, when it last changed, and when the
    // unanswered ping went out (0: none outstanding).
    uint64_t _pingSeenBytes = 0;
    time_t _idleSince = 0;
    time_t _pingSentAt = 0;
    // The fragmented message being watched (by the reader's count) and when it was first seen.
    uint64_t _watchedMessage = 0;
    time_t _messageSince = 0;
};

} // namespace kestrune::websocket
