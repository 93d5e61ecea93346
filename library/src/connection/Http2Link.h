// Http2Link: a connection that speaks HTTP/2. It owns the connection's http2::Session and one
// Stream per request in flight (its request, the application's response, its ResponseWriter
// and its body source), feeds the session what the connection read and sends what the
// session produces through the connection's transport. Made by the connection when ALPN chose
// h2 or a plaintext client opened with the preface, and dropped with it. Policy (which
// answer, which limits) follows the connection's HTTP/1.1 rules where they carry over: the
// page handlers, the error pages, the embedded resources and the static files. Server thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/BodyCompressor.h"
#include "http2/Session.h"

namespace kestrune {
class Connection;
}

namespace kestrune::connection {

#ifdef KESTRUNE_HAVE_HTTP2
class Http2Link final : private http2::SessionEvents, private http2::FrameSink {
public:
    class Stream;

    explicit Http2Link(Connection& connection);
    ~Http2Link() override;
    Http2Link(const Http2Link&) = delete;
    Http2Link& operator=(const Http2Link&) = delete;

    // Starts the session (the server's SETTINGS); false after an Error line.
    bool start();
    // Feeds the session everything in `input`, which is left empty.
    void receive(std::vector<uint8_t>& input);
    // Sends what the session has, as far as the socket takes it; closes the connection once
    // the session is over. Called by the connection (never from inside an application call):
    // the WebSockets whose streams have gone hear onDisconnect here.
    void pump();
    // After "Upgrade: h2c": the session starts with the client's HTTP2-Settings (decoded),
    // and `request` is stream 1. False after an Error line.
    bool startUpgraded(const std::string& settings, http2::RequestHead& request);
    // The TLS under it is too weak for HTTP/2: GOAWAY with INADEQUATE_SECURITY, then the end.
    void refuseInsecure();
    // Server shutdown: GOAWAY naming the last stream taken; those streams may finish.
    void goingAway();
    // Per stream: the body and send timeouts; for the connection, the keep-alive timeout
    // while no stream is open.
    void checkDeadlines(time_t now);
    // What this connection's HTTP/2 holds: request bodies, response bytes the streams wait to
    // send, and nghttp2's own memory (streams, HPACK tables, queued frames).
    size_t heldBytes() const { return _heldBody + _heldOutput + _heldCoding + _session.memory(); }
    size_t openStreams() const { return _streams.size(); }
    // The streams that carry a WebSocket, with their end point.
    std::vector<std::pair<int32_t, std::string>> webSocketStreams() const;

    // From a stream's writer (or its own answers).
    void submit(Stream& stream);
    void bodyMoved(Stream& stream);
    void finished(Stream& stream);
    void resetStream(Stream& stream, uint32_t code);

private:
    // SessionEvents
    void onRequest(int32_t id, http2::RequestHead& head) override;
    void onBody(int32_t id, const uint8_t* data, size_t size) override;
    void onRequestEnd(int32_t id) override;
    void onStreamClosed(int32_t id, uint32_t errorCode) override;
    // FrameSink
    void put(const uint8_t* data, size_t size) override;

    Stream* find(int32_t id);
    // The request is whole: the page handlers, then static files and the built-in pages.
    void dispatch(Stream& stream);
    void serve(Stream& stream);
    // A complete answer from memory: status, the common fields, these fields and the body.
    void answer(Stream& stream, int status, std::vector<http2::Field> fields, std::string body);
    void answerError(Stream& stream, int status, const std::string& message);
    void answerNotFound(Stream& stream);
    bool answerFile(Stream& stream);
    std::vector<http2::Field> commonFields(int status) const;
    // Compression of a handler's answer (its fields as set): the coding's fields, and the
    // stream's compressor started when its body is to be coded.
    void chooseCoding(Stream& stream);
    // Body bytes of a handler's answer, coded when so chosen, queued on the stream within the
    // client buffer (beyond it the stream is reset).
    void queueBody(Stream& stream, const void* data, size_t size,
                   http::BodyCompressor::Flush flush);
    // The held bytes follow the stream's coder state; endCoding() counts and frees it.
    void noteCoding(Stream& stream);
    void endCoding(Stream& stream);
    // The stream is over: its metrics and its access log line.
    void record(Stream& stream);
    // Asks for a pump at the end of the event pass (or sends now when there is none).
    void schedule();
    void sendFrames();
    // An extended CONNECT for a WebSocket (RFC 8441): the end point, then the page handlers
    // (as on HTTP/1.1, they see the upgrade first), then acceptWebSocket().
    void startWebSocket(Stream& stream, const http2::RequestHead& head);
    void acceptWebSocket(Stream& stream);
    // After a receive: each WebSocket stream that was accepted or got DATA is served (onConnect,
    // its frames), outside nghttp2's callbacks.
    void serveWebSockets();
    // onDisconnect for the WebSockets whose streams have gone, unless an application call is
    // running (the next pump delivers them).
    void deliverDisconnects();
    void recountHeld(Stream& stream);
    void updateHeld();

    Connection& _connection;
    http2::Session _session;
    // Shared so that a writer's call keeps its stream while the stream closes under it.
    std::map<int32_t, std::shared_ptr<Stream>> _streams;
    size_t _heldBody = 0;
    size_t _heldOutput = 0;
    size_t _heldCoding = 0;
    // What a coder gave for the body, before it is queued on its stream.
    std::string _coded;
    bool _pumping = false;
    bool _receiving = false;
    // The time of the last sweep: the flood counters' intervals and the streams' deadlines
    // are measured on it.
    time_t _clock = 0;
    // When the last stream closed (for the keep-alive timeout), and whether any came.
    time_t _idleSince = 0;
    uint64_t _streamsSeen = 0;
    // WebSocket streams to serve after this receive, streams gone whose WebSocket has not
    // heard onDisconnect yet, and the depth of application calls into WebSockets running now.
    std::vector<int32_t> _webSocketsToServe;
    std::vector<int32_t> _webSocketsServing;
    std::vector<std::shared_ptr<Stream>> _closedWebSockets;
    int _callDepth = 0;
    // Set while the link is destroyed: nothing more is queued or sent.
    bool _dying = false;
};
#else
// Without libnghttp2 no connection makes one; the connection's calls compile all the same.
class Http2Link {
public:
    void receive(std::vector<uint8_t>& input) { input.clear(); }
    void pump() {}
    void goingAway() {}
    void refuseInsecure() {}
    void checkDeadlines(time_t) {}
    size_t heldBytes() const { return 0; }
    size_t openStreams() const { return 0; }
    std::vector<std::pair<int32_t, std::string>> webSocketStreams() const { return {}; }
};
#endif

} // namespace kestrune::connection
