// Connection: one accepted socket and its state machine (HTTP requests and responses, static
// files, and the two WebSocket protocols). Created and deleted only by the Server, used only
// on the server thread. It owns its transport (the socket, the output queue and the close
// flags, reached through TransportHost), its input buffer, its current request, the Exchange
// in flight, the WebSocketSession from an RFC 6455 upgrade on, and its deadlines (all run by
// checkTimers() from the server's sweep, on the server's clock), and keeps the policy: which
// answer, which log line, when to close. Its state changes only through setState(). Closing
// only shuts the socket down, and the hang-up that follows makes the server delete the
// object.
//
// The member definitions are split by concern: Connection.cpp (lifecycle and I/O events),
// ConnectionRequest.cpp (request parsing), ConnectionResponse.cpp (response writing, common
// headers, error pages), ConnectionStatic.cpp (static files), ConnectionHybi.cpp and
// ConnectionHixie.cpp (the WebSocket protocols).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection/ConnectionServices.h"
#include "connection/Exchange.h"
#include "connection/ExchangeLog.h"
#include "connection/RequestDeadlines.h"
#include "connection/SendDeadline.h"
#include "core/BufferPool.h"
#include "core/PageRequest.h"
#include "core/PeerAddress.h"
#include "files/FileTransfer.h"
#include "http/BodyCompressor.h"
#include "http/ChunkedBody.h"
#include "http/ContentCoding.h"
#include "http/Embedded.h"
#include "http/RangeParser.h"
#include "http/RequestHead.h"
#include "http/ResponseHead.h"
#include "kestrune/Logger.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseWriter.h"
#include "kestrune/Server.h"
#include "kestrune/ServerImpl.h"
#include "kestrune/WebSocket.h"
#include "server/Metrics.h"
#include "transport/Socket.h"
#include "transport/Transport.h"
#include "transport/TransportHost.h"
#include "websocket/HybiReader.h"
#include "websocket/WebSocketSession.h"

namespace kestrune {

// The most bytes held while the end of a request's header block has not been seen.
constexpr size_t MaxHeadersSize = http::MaxHeadSize;
// The most undecoded bytes a WebSocket connection may hold between reads.
constexpr size_t MaxWebsocketMessageSize = 16384;
// The most one read takes while a large WebSocket frame is awaited.
constexpr size_t LargestReadStep = 1024 * 1024;
// In default mode a frame completes only while it fits in the input a connection may hold
// at once: the pending bound left after one pass plus the next read. A compressed message may
// inflate to no more than that, as a larger plain one could never have been delivered.
constexpr size_t MaxUncompressedFrame = MaxWebsocketMessageSize + ReadWriteBufferSize;
// A response waiting for its output to drain (ResponseWriter::resumeWhenWritable) is resumed
// once less than this is queued.
constexpr size_t ResumeResponseBelow = 65536;
// The Server header's value.
constexpr const char ServerVersion[] = "1.4.4";

namespace connection {
class Http2Link;
}

class Connection : public WebSocket,
                   private websocket::HybiReader::Sink,
                   private transport::TransportHost {
public:
    enum class State {
        INVALID = 0,
        READING_HEADERS = 1,
        READING_WEBSOCKET_KEY3 = 2,
        HANDLING_HIXIE_WEBSOCKET = 3,
        HANDLING_HYBI_WEBSOCKET = 4,
        BUFFERING_POST_DATA = 5,
        AWAITING_RESPONSE_BEGIN = 6,
        SENDING_RESPONSE_HEADERS = 7,
        SENDING_RESPONSE_BODY = 8,
    };

    using Range = http::ByteRange;

    // The ResponseWriter handed to every response of this connection; inert once detached.
    class Writer : public ResponseWriter {
    public:
        explicit Writer(Connection& connection) : _connection(&connection) {}
        void detach() { _connection = nullptr; }

        void begin(ResponseCode responseCode, TransferEncoding encoding) override;
        void header(const std::string& name, const std::string& value) override;
        void headers(const HeaderLine* lines, size_t count) override;
        void payload(const void* data, size_t size, bool flush) override;
        void finish(bool keepConnectionAlive) override;
        void error(ResponseCode responseCode, const std::string& message) override;
        // False also once the connection has shut down or only drains its last answer:
        // nothing written from then on would reach the peer.
        bool isActive() const override;
        bool sendsErrorsAsBuilt() const override;
        size_t queuedBytes() const override;
        size_t queueBound() const override;
        bool resumeWhenWritable(std::function<void()> resume) override;

    private:
        Connection* _connection;
    };

    // `server` and `services` belong to the server, which outlives the connection.
    Connection(std::shared_ptr<Logger> logger, ServerImpl& server,
               connection::ConnectionServices& services, std::unique_ptr<transport::Socket> socket,
               const SocketAddress& address);
    // A connection over a POSIX socket descriptor, which it then owns.
    Connection(std::shared_ptr<Logger> logger, ServerImpl& server,
               connection::ConnectionServices& services, int fd, const SocketAddress& address);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Request
    Server& server() const override;
    Verb verb() const override { return Verb::WebSocket; }
    std::shared_ptr<Credentials> credentials() const override;
    const sockaddr_in& getRemoteAddress() const override { return _origin.peer.ipv4View(); }
    SocketAddress remoteAddress() const override { return _origin.peer.address(); }
    const std::string& getRequestUri() const override;
    size_t contentLength() const override { return 0; }
    const uint8_t* content() const override { return nullptr; }
    bool hasHeader(const std::string& name) const override;
    std::string getHeader(const std::string& name) const override;

    // WebSocket
    using WebSocket::send;
    void send(const char* text) override;
    void send(const uint8_t* data, size_t length) override;
    void sendText(const char* text, size_t length) override;
    void close() override;
    void close(uint16_t code, const std::string& reason) override;
    void ping(const uint8_t* data, size_t length) override;

    // Socket events, called by the server's dispatch.
    void handleDataReadyForRead();
    void handleDataReadyForWrite();

    // Called by the server's once-a-second sweep with its clock: every deadline of the
    // connection. A WebSocket's close wait and pings; a request head or body that has taken
    // longer than allowed (answered 408, then closed); a keep-alive connection idle too long;
    // output that has not moved for the send timeout.
    void checkTimers(time_t now);

    // The bytes this connection holds: queued output, unparsed input, the request's body, the
    // state of the compressor of the answer in flight.
    size_t heldBytes() const { return _transport.queuedBytes() + heldInputBytes(); }
    // Ends the connection at once, dropping what is queued (the memory budget's last resort).
    void closeNow() { closeFor(server::CloseReason::MemoryBudget); }
    // Ends it for `reason` (a timeout the server noticed).
    void closeBecause(server::CloseReason reason) { closeFor(reason); }
    // The reason the metrics will give for the end of this connection, when it comes; the
    // first reason noted stands.
    void noteCloseReason(server::CloseReason reason) {
        if (_closeReason == server::CloseReason::Normal)
            _closeReason = reason;
    }

    // Server shutdown: a WebSocket with the close handshake sends its 1001 close frame.
    void goingAway();
    // The peer has shut its sending side down: nothing more is read from the socket.
    bool inputEnded() const { return _inputEnded; }

    void setLinger() { _transport.setLinger(); }
    bool closed() const { return _transport.closed(); }
    void closeWhenEmpty() { _transport.closeWhenEmpty(); }

    int getFd() const { return _transport.fd(); }
    bool isTls() const { return _transport.isTls(); }
    size_t inputBufferSize() const { return _inBuf.size(); }
    size_t outputBufferSize() const { return _transport.queuedBytes(); }
    uint64_t bytesReceived() const { return _transport.bytesReceived(); }
    uint64_t bytesSent() const { return _transport.bytesSent(); }
    State state() const { return _state; }
    bool hasRequest() const { return _request != nullptr; }

    // Buffered output. write() sends at once when nothing is queued and flushing was asked
    // for, queueing only what the kernel refused; false when the data was not accepted or the
    // flush failed (the connection has then logged the cause).
    bool write(const void* data, size_t size, bool flushIt) {
        return _transport.write(data, size, flushIt);
    }
    bool flush() { return _transport.flush(); }
    // Watches writability exactly while output is queued or a file is being sent; false when
    // the server could not change the subscription.
    bool updateWriteInterest() { return _transport.setMoreToSend(fileActive()); }
    // The end of the event pass during which this connection deferred its sending.
    void flushDeferred();
    // "h2" or "http/1.1", and the HTTP/2 streams open, for the statistics page.
    const char* protocolName() const { return _http2 ? "h2" : "http/1.1"; }
    size_t openStreams() const;
    // The WebSockets on this connection's HTTP/2 streams, by stream, with their end point.
    std::vector<std::pair<int32_t, std::string>> webSocketStreams() const;

    // Response path, reached through the Writer.
    void begin(ResponseCode responseCode, TransferEncoding encoding);
    void header(const std::string& name, const std::string& value);
    // Several lines with one check of the thread and the state.
    void headers(const HeaderLine* lines, size_t count);
    void payload(const void* data, size_t size, bool flush);
    void finish(bool keepConnectionAlive);
    void error(ResponseCode responseCode, const std::string& message);

private:
    friend class ConnectionTestAccess;
    friend class connection::Http2Link;

    // Before the first request: whether ALPN or the preface asks for HTTP/2, which then
    // starts. False while the start of the input may still turn out to be the preface.
    bool beginHttp2IfAsked();

    void finalise();

    // The exchange, made when first needed: at a request's first byte, or at an answer the
    // connection gives without one.
    connection::Exchange& exchange() {
        if (__builtin_expect(!_exchange, 0))
            startExchange();
        return *_exchange;
    }
    // Out of line, so that exchange() inlines to a test of the pointer.
    [[gnu::noinline]] void startExchange();
    // What the send deadline and the write interest ask of the exchange, without making one.
    bool fileActive() const { return _exchange && _exchange->fileActive(); }
    bool resumePending() const { return _exchange && _exchange->resume != nullptr; }
    // A connection waiting for its next request gives up its exchange and its response writer
    // (an idle keep-alive connection holds neither); the next request makes them again.
    void shedIdleExchange();
    // A WebSocket whose upgrade is over keeps of its exchange only the log of its session.
    void keepOnlySessionLog();
    // The access log's and the metrics' notes: of the exchange in flight, or of the WebSocket
    // session once its upgrade's exchange is gone.
    connection::ExchangeLog& exchangeLog() { return _sessionLog ? *_sessionLog : exchange().log; }
    // Served a request, has sent all of its answer and has no more input.
    bool waitsForNextRequest() const {
        return _state == State::READING_HEADERS && _requestHeads > 0 && _inBuf.empty() && !_http2 &&
               !closed() && !_transport.closingWhenEmpty() && _transport.queuedBytes() == 0 &&
               !fileActive() && !resumePending();
    }
    // The writer handed to the responses of this connection's exchange, made for the first;
    // part of the exchange, and inert once detached (the exchange dropped, or the connection
    // gone), whoever still holds it.
    const std::shared_ptr<ResponseWriter>& writer() {
        connection::Exchange& current = exchange();
        if (!current.writer)
            current.writer = std::make_shared<Writer>(*this);
        return current.writer;
    }
    void detachWriter() {
        if (!_exchange || !_exchange->writer)
            return;
        static_cast<Writer&>(*_exchange->writer).detach();
        _exchange->writer.reset();
    }

    // TransportHost: the transport's requests, answered with the server, naming this
    // connection there.
    bool watchWritable(bool watch) override;
    bool deferFlush() override;
    core::BufferPool* bufferPool() override;
    size_t outputLimit() const override;
    bool answersPlainHttpOnTls() const override;
    void adjustHeldBytes(int64_t delta) override;
    void checkThread(const char* operation) const override;
    void releasing() override;
    // The one way the state changes; asserts that the connection may go from its state to
    // `next`.
    void setState(State next);
    static bool transitionAllowed(State from, State to);
    // Unparsed input, the request's body (whole or being decoded from chunks), the WebSocket
    // reader's buffers, the compressor's state and the HTTP/2 streams'.
    size_t heldInputBytes() const {
        // Large input storage counts whole: a WebSocket keeps it between large messages.
        const size_t input = _inBuf.capacity() > core::BufferPool::MaxKeptCapacity
                                 ? _inBuf.capacity()
                                 : _inBuf.size();
        return input + (_request ? _request->heldBytes() : 0) + heldStreamBytes() +
               (_exchange ? _exchange->heldBytes() : 0) +
               (_webSocket ? _webSocket->reader().heldBytes() : 0);
    }
    size_t heldStreamBytes() const;
    // Brings the server's total of held bytes up to date with this connection's input.
    void reportHeld() {
        const size_t held = heldInputBytes();
        if (held != _reportedHeld) {
            _services.adjustHeldBytes(static_cast<int64_t>(held) -
                                      static_cast<int64_t>(_reportedHeld));
            _reportedHeld = held;
        }
    }
    void closeInternal() { _transport.shutdown(); }
    // closeInternal() for a reason the metrics count apart from an ordinary end.
    void closeFor(server::CloseReason reason) {
        noteCloseReason(reason);
        closeInternal();
    }
    server::Metrics* metrics() const { return _services.metrics(); }
    void countTimeout(server::TimeoutKind kind) {
        if (server::Metrics* counters = metrics())
            counters->timeout(kind);
    }
    // The access log and the metrics: an answer's status is given, its head has ended, it
    // is complete (once; later calls do nothing), and the WebSocket session has ended.
    void exchangeAnswered(int status);
    void exchangeHeadEnded();
    void exchangeCompleted();
    void webSocketSessionEnded();
    // Bytes this connection has produced, sent or queued.
    uint64_t producedBytes() const { return _transport.bytesSent() + _transport.queuedBytes(); }
    // Writes the access log line of the HTTP/1.x exchange just completed.
    void writeHttp1AccessLogLine(Logger& accessLog, uint64_t produced);
    // The access log line of one exchange (an HTTP/1.x one or an HTTP/2 stream): `request`
    // is null for a head refused before it became a request.
    void writeAccessLogLine(Logger& accessLog, const connection::ExchangeLog& exchange,
                            PageRequest* request, std::string_view protocol, uint64_t bodyBytes);
    // The peer sent its last byte: stop reading, answer what is owed, then close.
    void endOfInput();
    // Gives the input buffer's storage back (to the server's pool) once it is empty.
    void releaseEmptyInput();
    // How much the next read may take beyond one block (0 for one block).
    size_t readStep() const;
    // The RFC 6455 session, made at the first need (the upgrade).
    websocket::WebSocketSession& webSocket();
    // An RFC 6455 session from its handshake on (onConnect included), with the close
    // handshake on, and once its close frame has gone.
    bool hybiOpen() const;
    bool closeHandshakeOn() const;
    bool closeSent() const;
    // Once input has ended and no answer is in progress, closes when the output has gone.
    void closeOnceAnswered();

    // Request parsing.
    void handleNewData();
    // Parses input that arrived while a response was in progress, once it is over.
    void parseBufferedInput();
    // True when a request was consumed and parsing should go on with what follows it.
    bool handleHeaders();
    // The policy for a parsed head: upgrade recognition, the body, the hand-over.
    bool processHeaders(const http::RequestHead& head, http::HeaderList& headers);
    // Makes the parsed head the connection's current request, renewing the object of the one
    // before; `headers` is left holding the old lines' storage, cleared.
    void adoptRequest(const char* uri, Request::Verb verb, http::HeaderList& headers);
    bool handleBufferingPostData();
    // Decodes what has arrived of a chunked body; false when it was refused and the error
    // page could not be sent. `complete` tells that the body is in the request.
    bool handleChunkedBody(bool& complete);
    static http::HeadRules headRules(const HttpOptions& options);
    static bool closesAfterResponse(int minorVersion, const std::string& connection,
                                    const HttpOptions& options);
    // "Upgrade: h2c": 101, then HTTP/2 with this request as stream 1. False when the
    // connection is to close.
    bool upgradeToHttp2(const http::RequestHead& head, http::HeaderList& headers);
    // The interim answer to "Expect: 100-continue".
    bool sendContinue();
    bool handlePageRequest();
    // The HTTP deadlines of checkTimers().
    void checkDeadlines(time_t now);

    // Responses.
    bool sendResponse(std::shared_ptr<Response> response);
    // After `response` threw from handle(): a 500 when none of its bytes has been sent, else
    // the end of the connection. `producedBefore` counts the bytes sent or queued before it.
    // Refuses (and closes on) an inflated message the memory budget has no room for.
    bool admitsInflated(const websocket::HybiReader::Message& message);
    // Runs a WebSocket handler call. With handlers.catchErrors an exception is
    // logged and ends this connection alone (1011); otherwise it leaves loop().
    template <typename Call>
    void callHandler(Call call) {
        if (!_origin.server.settings().handlers.catchErrors) {
            call();
            return;
        }
        try {
            call();
        } catch (const std::exception& e) {
            handlerFailed(e.what());
        } catch (...) {
            handlerFailed("(unknown)");
        }
    }
    void handlerFailed(const char* what);
    // Calls the response's resume once its output has drained enough.
    void resumeResponse();
    bool abandonResponse(Response& response, uint64_t producedBefore, const std::string& error);
    void writeChunkHeader(size_t size);
    // The chunked body's end: the last chunk, no trailers.
    void writeLastChunk();
    // The empty line ending a response's headers, after "Connection: close" when the
    // connection is to close and the response did not say so itself.
    void endHeaders();
    // The Connection field's value in the library's own complete answers.
    const char* connectionValue() const;
    const std::string& contentTypeFor(const std::string& path) const;
    // The response in flight is over: back to reading requests, the body released.
    void endResponse();
    // Heads are composed in the output and queued as one block (http/ResponseHead.h):
    // startHead() gives the status and the fields of every answer (addCommonFields(): Server,
    // Date, Access-Control-Allow-Origin, for HTTP/2 streams too; composed once a second for
    // HTTP/1.1) and logs the status line; queueHead() ends the head and queues it.
    void startHead(http::Http1Head& head, ResponseCode code);
    void addCommonFields(http::ResponseHeadSink& head) const;
    // One line of a handler's answer, checked and noted (coding, framing): false when it is
    // refused or kept back, else `line` is what goes into the head.
    bool admitHeader(std::string_view name, std::string_view value, HeaderLine& line);
    bool queueHead(http::Http1Head& head);
    // A complete answer's head: the status, Content-Type, Content-Length and Connection.
    void contentHead(ResponseCode code, const std::string& contentType, size_t size);
    bool sendHeader(const std::string& contentType, size_t size);
    bool sendData(const std::string& contentType, const char* data, size_t size);
    // `extraName`, when not empty, names one more header field (a 416's Content-Range).
    bool sendError(ResponseCode code, const std::string& body, std::string_view extraName = {},
                   std::string_view extraValue = {});
    // A 400 for a request standards mode refuses, logged once at Warning as the parser's are.
    bool refuseRequest(const std::string& reason);
    bool sendBadRequest(const std::string& reason);
    bool sendUnsupportedError(const std::string& reason);
    bool sendISE(const std::string& error);
    bool send404();
    // The embedded resource served at `uri`, if any (the statistics page only while the
    // statistics are on).
    const EmbeddedContent* findServedEmbeddedContent(const std::string& uri) const;
    // Whether `uri` is the metrics page, on, and this peer may read it.
    bool servesMetricsPage(const std::string& uri) const;

    // Response compression (ConnectionCompression.cpp). A handler's answer: begin() reads
    // what the client accepts, header() keeps back what the choice depends on, endHeaders()
    // chooses and writes the coding's headers, payload() and finish() code the body.
    void beginCoding(ResponseCode code);
    // True when the header was taken (kept back, to be written by chooseCoding()).
    bool keepCodingHeader(std::string_view name, std::string_view value);
    void chooseCoding();
    // Codes a piece of body and writes what comes out (chunked when so framed); `last` ends
    // the coded stream.
    void writeCoded(const void* data, size_t size, bool flush, bool last);
    // The compressor has done its work: counted, and its state given back.
    void endCoding();
    // The helpers HTTP/1.1 and HTTP/2 streams share. Starts `compressor` for `coding`; false
    // (logged) when it cannot be made.
    bool startCompressor(std::unique_ptr<http::BodyCompressor>& compressor,
                         http::ContentCoding coding, int64_t sizeHint);
    // Counts what `compressor` did and frees it.
    void endCompressor(std::unique_ptr<http::BodyCompressor>& compressor);
    // A Content-Length value as a number; -1 when empty or not a plain decimal.
    static int64_t declaredLength(const std::string& text);
    // What the client's Accept-Encoding allows, or nothing when compression is off.
    http::AcceptedCodings acceptedCodings(PageRequest* request) const;
    // The coding of a handler's answer to `request`, from the fields it set (`contentLength`
    // empty when it set none).
    http::CompressionDecision decideCoding(PageRequest& request, int status,
                                           std::string_view contentType,
                                           const std::string& contentLength,
                                           bool handlerEncoding) const;
    // A static file's coding: a precompressed sibling opened into `file` in place of the
    // file (`st` then describes it), or the coding to apply on the fly; Identity for the file
    // as it is. `vary` tells whether the answer depends on Accept-Encoding.
    http::ContentCoding chooseStaticCoding(PageRequest& request, files::FileTransfer& file,
                                           const std::string& path, struct stat& st,
                                           bool& precompressed, bool& vary);
    // The coding's fields of a static file's head, and the framing of a body coded on the
    // fly (chunked, or ended by the close for HTTP/1.0).
    void addStaticCodingFields(http::ResponseHeadSink& head, http::ContentCoding coding,
                               bool onTheFly, bool vary);

    // Static files.
    bool sendStaticData();
    // Sends what the socket takes of the file being served (up to a turn's worth), and ends
    // the response once all of it has gone. False when the transfer failed (logged).
    bool sendFileBlocks();
    // The headers and the start of the body for the file just opened into the exchange.
    bool answerWithOpenFile(const std::string& path);
    bool parseRanges(const std::string& header, std::list<Range>& ranges) const;
    bool parseRange(const std::string& rangeText, Range& range) const;
    std::list<Range> processRangesForStaticData(http::Http1Head& head,
                                                const std::list<Range>& ranges, long fileSize);
    // Whether the request's validators say the client holds the file as it is.
    bool notModified(const std::string& tag, time_t modified) const;
    bool sendNotModified(const std::string& tag, time_t modified, const std::string& path);
    // Cache-Control and its companions for a file; `revalidated` when it carries an ETag.
    void addCachingFields(http::ResponseHeadSink& head, const std::string& path, bool revalidated);

    // Whether the client's pages came over https: this connection is TLS, or a proxy the
    // server trusts says so (Server::setTrustForwardedProto). Needs the request.
    bool pagesAreHttps() const;

    // RFC 6455.
    bool handleHybiHandshake(int webSocketVersion, const std::string& webSocketKey);
    // The subprotocol the handler picks, as Sec-WebSocket-Protocol (both protocols).
    void pickProtocol(http::ResponseHeadSink& head);
    void parsePerMessageDeflateHeader(const std::string& header);
    void handleHybiWebSocket();
    // What the RFC 6455 reader found: the connection's answer to each.
    void onText(const websocket::HybiReader::Message& message) override;
    void onBinary(const websocket::HybiReader::Message& message) override;
    void onPing(const websocket::HybiReader::Message& message) override;
    void onPong(const websocket::HybiReader::Message& message) override;
    void onClose(const websocket::HybiReader::Message& message) override;
    void onFailure(const websocket::HybiReader::FailureReport& report) override;
    void logInflation(const websocket::HybiReader::Message& message);
    // The close handshake: queues the close frame (no payload for NoStatus) and starts the
    // wait for the client's.
    void sendClose(uint16_t code, const std::string& reason);
    void sendHybi(uint8_t opcode, const uint8_t* data, size_t length);
    // Counts a message or control frame sent, for the metrics and the session's log line.
    void countSent(uint8_t opcode);

    // Hixie-76.
    void handleWebSocketKey3();
    void handleHixieWebSocket();

    // The WebSocket timers of checkTimers().
    void checkWebSocketTimers(time_t now);

    void handleWebSocketTextMessage(const char* text, size_t length);
    void handleWebSocketBinaryMessage(const uint8_t* data, size_t size);

    // The connection's log: the server's, each line prefixed with the peer's address. The
    // prefix is composed at the first line logged, so a connection that logs nothing (an idle
    // one on a quiet server) holds no text for it.
    class PeerLogger final : public Logger {
    public:
        PeerLogger(std::shared_ptr<Logger> logger, const core::PeerAddress& address)
            : _logger(std::move(logger)), _address(address) {}
        void log(Level level, const char* message) override;
        bool wants(Level level) const override { return _logger->wants(level); }

    private:
        std::shared_ptr<Logger> _logger;
        const core::PeerAddress& _address;
        // Composed at the first line: most connections log none.
        std::unique_ptr<std::string> _prefix;
    };
    // Logging from const members composes the prefix: logically const.
    mutable PeerLogger _peerLogger;
    // The peer and the server, which the requests refer to.
    core::RequestOrigin _origin;
    connection::ConnectionServices& _services;
    transport::Transport _transport;
    std::vector<uint8_t> _inBuf;
    std::shared_ptr<WebSocket::Handler> _webSocketHandler;
    std::unique_ptr<PageRequest> _request;
    // Made at the upgrade: an HTTP connection has no use for it.
    std::unique_ptr<websocket::WebSocketSession> _webSocket;
    // The input size at the last look for the end of an incomplete head (0 when none).
    size_t _headBytesSeen = 0;
    // The requests and answers in flight; none while the connection idles between requests
    // (see shedIdleExchange()).
    connection::ExchangeHolder _exchange;
    // A WebSocket session's log, once its upgrade's exchange is dropped.
    std::unique_ptr<connection::ExchangeLog> _sessionLog;
    // heldInputBytes() as last reported to the server's total (the transport reports its
    // queue itself).
    size_t _reportedHeld = 0;
    // Request heads completed on this connection, and how long its current phase has lasted.
    uint64_t _requestHeads = 0;
    connection::RequestDeadlines _deadlines;
    // How long output has waited without moving.
    connection::SendDeadline _sendDeadline;
    // The small fields side by side, so that no padding comes between them.
    // Changed only by setState().
    State _state{State::READING_HEADERS};
    // Why the connection ends, for the metrics.
    server::CloseReason _closeReason = server::CloseReason::Normal;
    bool _shutdownByUser = false;
    // Set while handleNewData() runs, so a response finishing inside it does not re-enter it.
    bool _handlingInput = false;
    // Set at the end of the peer's input; see endOfInput().
    bool _inputEnded = false;
    // The large input storage of a WebSocket was used since the last sweep.
    bool _largeInputUsed = false;
    // Made when the connection turns to HTTP/2; it then has every request.
    std::unique_ptr<connection::Http2Link> _http2;
};

} // namespace kestrune
