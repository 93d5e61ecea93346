// Connection lifecycle, its socket events and the Request view of a connection.
#include "connection/Connection.h"

#include "core/BufferPool.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "connection/Http2Link.h"
#include "core/LogMessage.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "transport/PosixSocket.h"
#include "websocket/FrameFormat.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

// Stamps every line of one connection with the peer's address.

} // namespace

Connection::Connection(std::shared_ptr<Logger> logger, ServerImpl& server,
                       connection::ConnectionServices& services,
                       std::unique_ptr<transport::Socket> socket, const SocketAddress& address)
    : _peerLogger(std::move(logger), _origin.peer), _origin{core::PeerAddress(address), server},
      _services(services), _transport(*this, _peerLogger, std::move(socket)) {}

Connection::Connection(std::shared_ptr<Logger> logger, ServerImpl& server,
                       connection::ConnectionServices& services, int fd,
                       const SocketAddress& address)
    : Connection(std::move(logger), server, services, std::make_unique<transport::PosixSocket>(fd),
                 address) {}

void Connection::PeerLogger::log(Level level, const char* message) {
    if (!_prefix)
        _prefix = std::make_unique<std::string>(_address.address().text() + " : ");
    const std::string& prefix = *_prefix;
    // Most lines fit on the stack: composing them costs no allocation.
    const size_t length = strlen(message);
    char line[512];
    if (prefix.size() + length < sizeof(line)) {
        memcpy(line, prefix.data(), prefix.size());
        memcpy(line + prefix.size(), message, length + 1);
        _logger->log(level, line);
        return;
    }
    std::string longLine;
    longLine.reserve(prefix.size() + length);
    longLine.append(prefix).append(message, length);
    _logger->log(level, longLine.c_str());
}

Connection::~Connection() {
    _origin.server.checkThread();
    finalise();
}

bool Connection::watchWritable(bool watch) {
    return watch ? _origin.server.subscribeToWriteEvents(this)
                 : _origin.server.unsubscribeFromWriteEvents(this);
}

bool Connection::deferFlush() {
    return _services.deferFlush(this);
}

core::BufferPool* Connection::bufferPool() {
    return _services.bufferPool();
}

size_t Connection::outputLimit() const {
    return _origin.server.settings().limits.clientBufferSize;
}

bool Connection::answersPlainHttpOnTls() const {
    return _origin.server.settings().tls.answerPlainHttp;
}

void Connection::adjustHeldBytes(int64_t delta) {
    _services.adjustHeldBytes(delta);
}

void Connection::checkThread(const char* operation) const {
    _origin.server.checkThread(operation);
}

void Connection::releasing() {
    _origin.server.remove(this);
}

void Connection::finalise() {
    // The streams' responses are cancelled and their writers detached first.
    _http2.reset();
    if (_exchange) {
        _exchange->resume = nullptr;
        if (_exchange->response) {
            _exchange->response->cancel();
            _exchange->response.reset();
        }
    }
    detachWriter();
    if (_webSocketHandler) {
        _webSocketHandler->onDisconnect(this);
        _webSocketHandler.reset();
    }
    // An answer cut short is recorded with what of it was produced.
    if (_sessionLog || (_exchange && _exchange->log.webSocket))
        webSocketSessionEnded();
    else if (_exchange)
        exchangeCompleted();
    if (server::Metrics* counters = metrics()) {
        counters->connectionClosed(_closeReason);
        if (isTls())
            counters->tlsHandshake(_transport.handshakeFinished());
    }
    if (_reportedHeld != 0) {
        _services.adjustHeldBytes(-static_cast<int64_t>(_reportedHeld));
        _reportedHeld = 0;
    }
    _transport.release();
}

bool Connection::transitionAllowed(State from, State to) {
    if (from == to)
        return true;
    switch (from) {
    case State::READING_HEADERS:
        // A body to read, an answer to wait for or a file being sent, or an upgrade.
        return to == State::BUFFERING_POST_DATA || to == State::AWAITING_RESPONSE_BEGIN ||
               to == State::SENDING_RESPONSE_BODY || to == State::READING_WEBSOCKET_KEY3 ||
               to == State::HANDLING_HYBI_WEBSOCKET;
    case State::BUFFERING_POST_DATA:
        return to == State::READING_HEADERS;
    case State::AWAITING_RESPONSE_BEGIN:
        return to == State::SENDING_RESPONSE_HEADERS || to == State::READING_HEADERS;
    case State::SENDING_RESPONSE_HEADERS:
        return to == State::SENDING_RESPONSE_BODY || to == State::READING_HEADERS;
    case State::SENDING_RESPONSE_BODY:
        return to == State::READING_HEADERS;
    case State::READING_WEBSOCKET_KEY3:
        return to == State::HANDLING_HIXIE_WEBSOCKET;
    case State::HANDLING_HIXIE_WEBSOCKET:
    case State::HANDLING_HYBI_WEBSOCKET:
    case State::INVALID:
        break;
    }
    return false;
}

void Connection::setState(State next) {
    assert(transitionAllowed(_state, next) && "connection state change that cannot happen");
    _state = next;
}

void Connection::checkTimers(time_t now) {
    if (_webSocket) {
        // Storage a stream of large messages kept is given up once they stop.
        _webSocket->reader().trimIdle();
        if (_inBuf.empty() && _inBuf.capacity() > core::BufferPool::MaxKeptCapacity) {
            if (_largeInputUsed)
                _largeInputUsed = false;
            else
                std::vector<uint8_t>().swap(_inBuf);
        }
        keepOnlySessionLog();
        reportHeld();
    } else if (waitsForNextRequest()) {
        shedIdleExchange();
    }
    checkWebSocketTimers(now);
    checkDeadlines(now);
}

void Connection::close() {
    if (closeHandshakeOn()) {
        close(websocket::hybi::close::Normal, "");
        return;
    }
    _shutdownByUser = true;
    closeInternal();
}

void Connection::handleDataReadyForRead() {
    // A TLS socket may hold decrypted input no readiness event will announce: it is read on
    // until none is left.
    do {
        if (closed() || _inputEnded)
            return;
        if (core::BufferPool* pool = _services.bufferPool())
            pool->lend(_inBuf);
        const transport::Transport::Input input = _transport.read(_inBuf, readStep());
        if (input != transport::Transport::Input::Data)
            releaseEmptyInput();
        switch (input) {
        case transport::Transport::Input::None:
            return;
        case transport::Transport::Input::End:
            KESTRUNE_LOG(_peerLogger, Level::Debug, "Remote end closed connection");
            endOfInput();
            return;
        case transport::Transport::Input::Failed:
            closeFor(server::CloseReason::Error);
            return;
        case transport::Transport::Input::Data:
            break;
        }
        handleNewData();
        releaseEmptyInput();
        reportHeld();
    } while (_transport.hasBufferedInput());
}

size_t Connection::readStep() const {
    // A WebSocket frame whose header said it is large is read in steps as large as what is
    // missing of it (bounded), not a block at a time with an event for each.
    if (!_webSocket || _state != State::HANDLING_HYBI_WEBSOCKET)
        return 0;
    const size_t awaited = _webSocket->reader().bytesAwaited();
    if (awaited <= ReadWriteBufferSize)
        return 0;
    const size_t bound = _origin.server.clientBufferSize();
    const size_t room = bound > _inBuf.size() ? bound - _inBuf.size() : 0;
    return std::min({awaited, room, LargestReadStep});
}

void Connection::releaseEmptyInput() {
    // Input consumed: the storage goes back, so a connection waiting for its next request or
    // message holds none, and the next connection to read takes it instead of allocating.
    if (!_inBuf.empty())
        return;
    // The storage a large WebSocket message grew is kept for the next one, until a sweep
    // finds it unused (checkTimers()).
    if (_webSocket && _inBuf.capacity() > core::BufferPool::MaxKeptCapacity) {
        _largeInputUsed = true;
        return;
    }
    if (core::BufferPool* pool = _services.bufferPool())
        pool->reclaim(_inBuf);
    else
        std::vector<uint8_t>().swap(_inBuf);
}

void Connection::endOfInput() {
    _inputEnded = true;
    const bool answering =
        _state == State::SENDING_RESPONSE_HEADERS || _state == State::SENDING_RESPONSE_BODY;
    // With nothing owed, or an answer not begun (an application's response still to come,
    // which a peer that has gone would never read), the connection ends at once, as always.
    if (_state == State::AWAITING_RESPONSE_BEGIN || (!answering && _transport.queuedBytes() == 0)) {
        closeInternal();
        return;
    }
    // The peer may only have stopped sending: the answer in progress and what is queued
    // still go out, then the connection closes. The socket stays readable at its end, so
    // reading stops, or every pass would wake up for it. A peer that has gone altogether
    // answers what is sent with a reset, which ends the connection.
    if (!_transport.renewInterest() || !flush()) {
        closeInternal();
        return;
    }
    closeOnceAnswered();
}

void Connection::closeOnceAnswered() {
    if (!_inputEnded || _handlingInput || closed())
        return;
    switch (_state) {
    case State::SENDING_RESPONSE_HEADERS:
    case State::SENDING_RESPONSE_BODY:
        return; // ends in endResponse(), which comes back here
    case State::AWAITING_RESPONSE_BEGIN:
        // A request behind the one answered, whose answer would come after the peer left.
        closeInternal();
        return;
    default:
        // Whatever input is left can never become a whole request or message.
        closeWhenEmpty();
    }
}

void Connection::handleDataReadyForWrite() {
    if (closed())
        return;
    if (_http2) {
        flush();
        _http2->pump();
        if (_transport.readWaitsForWritable())
            handleDataReadyForRead();
        return;
    }
    if (!fileActive()) {
        flush();
        resumeResponse();
    } else if (!sendFileBlocks()) {
        exchange().file().close();
        closeInternal();
        return;
    }
    if (_transport.readWaitsForWritable())
        handleDataReadyForRead();
}

void Connection::resumeResponse() {
    if (!resumePending() || closed() ||
        _transport.queuedBytes() >=
            std::min(ResumeResponseBelow, _origin.server.clientBufferSize() / 4))
        return;
    std::function<void()> resume = std::move(exchange().resume);
    exchange().resume = nullptr;
    _transport.setMoreToSend(false);
    resume();
}

void Connection::flushDeferred() {
    if (_http2)
        _http2->pump();
    _transport.flushDeferred();
}

size_t Connection::heldStreamBytes() const {
    return _http2 ? _http2->heldBytes() : 0;
}

size_t Connection::openStreams() const {
    return _http2 ? _http2->openStreams() : 0;
}

std::vector<std::pair<int32_t, std::string>> Connection::webSocketStreams() const {
    return _http2 ? _http2->webSocketStreams() : std::vector<std::pair<int32_t, std::string>>();
}

bool Connection::beginHttp2IfAsked() {
#ifdef KESTRUNE_HAVE_HTTP2
    const HttpOptions& options = _origin.server.settings().http;
    bool asked = false;
    if (isTls()) {
        asked = options.http2 && _transport.applicationProtocol() == "h2";
    } else if (options.h2c) {
        static constexpr char Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        const size_t compared = std::min(_inBuf.size(), sizeof(Preface) - 1);
        asked = memcmp(_inBuf.data(), Preface, compared) == 0;
        // The first bytes could still become the preface, or an HTTP/1.1 request ("P...").
        if (asked && compared < sizeof(Preface) - 1)
            return false;
    }
    if (!asked)
        return true;
    KESTRUNE_LOG(_peerLogger, Level::Debug, "Speaking HTTP/2");
    _http2 = std::make_unique<connection::Http2Link>(*this);
    if (!_http2->start()) {
        _http2.reset();
        closeInternal();
        return false;
    }
    if (!_transport.adequateForHttp2()) {
        KESTRUNE_LOG(_peerLogger, Level::Warning,
                     "Ending HTTP/2 connection: its TLS cipher is one HTTP/2 forbids");
        _http2->refuseInsecure();
        _inBuf.clear();
        return false;
    }
#endif
    return true;
}

Server& Connection::server() const {
    return _origin.server.server();
}

std::shared_ptr<Credentials> Connection::credentials() const {
    _origin.server.checkThread();
    return _request ? _request->credentials() : nullptr;
}

const std::string& Connection::getRequestUri() const {
    static const std::string empty;
    return _request ? _request->getRequestUri() : empty;
}

bool Connection::hasHeader(const std::string& name) const {
    return _request && _request->hasHeader(name);
}

std::string Connection::getHeader(const std::string& name) const {
    return _request ? _request->getHeader(name) : std::string();
}

} // namespace kestrune
