// Requests: the input dispatch by state, what to do with a head the parser (http/RequestHead)
// has read in place inside the input buffer (refusal pages, upgrades, expectations, whether
// the connection is kept), body buffering (whole or chunked) and the hand-over to the page
// handlers.
#include <cassert>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <strings.h>

#include "connection/Connection.h"
#include "connection/Http2Link.h"

#include "core/BufferPool.h"
#include "core/LogMessage.h"
#include "http/ContentType.h"
#include "http/Embedded.h"
#include "http/RequestHead.h"
#include "kestrune/CrackedUri.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "websocket/Base64.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

// Values of these headers carry secrets: the header log line shows the name only.
constexpr const char* SensitiveHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie"};
constexpr const char RedactedValue[] = "[redacted]";

bool hasConnectionType(const std::string& connection, const std::string& type) {
    for (const auto& item : split(connection, ',')) {
        size_t start = 0;
        while (start < item.size() && isspace(static_cast<unsigned char>(item[start])))
            ++start;
        if (caseInsensitiveSame(item.substr(start), type))
            return true;
    }
    return false;
}

bool isSensitiveHeader(const char* name) {
    for (const char* sensitive : SensitiveHeaders) {
        if (strcasecmp(name, sensitive) == 0)
            return true;
    }
    return false;
}

// Logs the lines of a request head as the parser meets them and collects its header lines,
// in storage lent by the server's pool when it has some.
class HeadCollector final : public http::HeadSink {
public:
    HeadCollector(Logger& logger, http::HeaderList& headers, core::BufferPool* pool,
                  size_t bufferSize)
        : _logger(logger), _headers(headers), _pool(pool), _bufferSize(bufferSize) {}

    void requestLine(const char* line) override {
        KESTRUNE_LOG(_logger, Level::Access, "Request: " << line);
        _headers.clear();
        if (_pool)
            _pool->lend(_headers.storage());
        // The head is somewhere in the buffer: the lines fit in about its size.
        _headers.reserve(std::min(_bufferSize, http::MaxHeadSize));
        _logHeaders = _logger.wants(Level::Debug);
    }

    void header(std::string_view name, std::string_view value) override {
        if (_logHeaders) {
            KESTRUNE_LOG(_logger, Level::Debug,
                         "Key: " << name << " || "
                                 << (isSensitiveHeader(name.data()) ? RedactedValue : value));
        }
        // Every line is kept; lookups find the first of a name.
        _headers.add(name, value);
    }

private:
    Logger& _logger;
    http::HeaderList& _headers;
    core::BufferPool* _pool;
    size_t _bufferSize;
    bool _logHeaders = false;
};

std::string valueOf(const http::HeaderList& headers, std::string_view name) {
    std::string_view value;
    return headers.find(name, value) ? std::string(value) : std::string();
}

} // namespace

void Connection::handleNewData() {
    // Requests already buffered are parsed in a loop rather than by recursion, so a read full
    // of pipelined requests cannot exhaust the stack.
    if (_transport.closingWhenEmpty()) {
        // Only the queued answer is still to go out; what else the peer sends is dropped, so a
        // peer that sends without reading cannot grow the buffer.
        _inBuf.clear();
        return;
    }
    if (!_http2 && _requestHeads == 0 && _state == State::READING_HEADERS && !beginHttp2IfAsked())
        return;
    if (_http2) {
        _http2->receive(_inBuf);
        return;
    }
    _handlingInput = true;
    for (bool more = true; more && !closed();) {
        more = false;
        switch (_state) {
        case State::READING_HEADERS:
            more = handleHeaders() && !_http2;
            break;
        case State::READING_WEBSOCKET_KEY3:
            handleWebSocketKey3();
            break;
        case State::HANDLING_HIXIE_WEBSOCKET:
            handleHixieWebSocket();
            break;
        case State::HANDLING_HYBI_WEBSOCKET:
            handleHybiWebSocket();
            break;
        case State::BUFFERING_POST_DATA:
            more = handleBufferingPostData();
            break;
        case State::AWAITING_RESPONSE_BEGIN:
        case State::SENDING_RESPONSE_HEADERS:
        case State::SENDING_RESPONSE_BODY:
            // Input waits until the response is over; the wait is bounded like any request.
            if (_inBuf.size() > MaxHeadersSize + _origin.server.clientBufferSize()) {
                KESTRUNE_LOG(_peerLogger, Level::Warning,
                             "Closing connection: too much input while a response is pending");
                closeInternal();
            }
            break;
        case State::INVALID:
        default:
            assert(false && "input dispatch in an impossible state");
            closeInternal();
            break;
        }
    }
    _handlingInput = false;
    // What followed an "Upgrade: h2c" request (the client's preface) is HTTP/2's.
    if (_http2 && !_inBuf.empty())
        _http2->receive(_inBuf);
    closeOnceAnswered();
}

void Connection::checkDeadlines(time_t now) {
    const TimeoutOptions& limits = _origin.server.settings().timeouts;
    if (_http2 && !closed())
        _http2->checkDeadlines(now); // the flood intervals run on this clock too
    if (!connection::RequestDeadlines::anySet(limits) || closed())
        return;
    // Output waiting on a peer that stopped reading holds the descriptor, the queue and any
    // open file. The close is at once: a peer that takes nothing would not take an error
    // page or a close frame either. A stream waiting for writability to produce more waits
    // on the peer too, even when the socket took all it had produced.
    const bool outputWaits = _transport.queuedBytes() != 0 || fileActive() || resumePending();
    if (_sendDeadline.expired(outputWaits, bytesSent(), now, limits.sendSeconds)) {
        KESTRUNE_LOG(_peerLogger, Level::Info,
                     "Closing connection: nothing could be sent for " << limits.sendSeconds
                                                                      << " s");
        countTimeout(server::TimeoutKind::Send);
        closeFor(server::CloseReason::Timeout);
        return;
    }
    if (_transport.closingWhenEmpty() || _http2)
        return;
    using Phase = connection::RequestDeadlines::Phase;
    Phase phase = Phase::Elsewhere;
    if (_state == State::BUFFERING_POST_DATA)
        phase = Phase::Body;
    else if (_state == State::READING_HEADERS && !_inBuf.empty())
        phase = Phase::Head;
    else if (_state == State::READING_HEADERS && _requestHeads > 0 && !outputWaits)
        phase = Phase::Idle; // before the first request, the lame timeout keeps watch; an
                             // answer still leaving is not idleness
    switch (_deadlines.observe(phase, _requestHeads, now, limits)) {
    case Phase::Head:
        KESTRUNE_LOG(_peerLogger, Level::Info,
                     "Closing connection: no complete request head within "
                         << limits.requestHeaderSeconds << " s");
        countTimeout(server::TimeoutKind::RequestHead);
        noteCloseReason(server::CloseReason::Timeout);
        sendError(ResponseCode::RequestTimeout, "The request head did not arrive in time");
        break;
    case Phase::Body:
        KESTRUNE_LOG(_peerLogger, Level::Info,
                     "Closing connection: no complete request body within "
                         << limits.requestBodySeconds << " s");
        countTimeout(server::TimeoutKind::RequestBody);
        noteCloseReason(server::CloseReason::Timeout);
        sendError(ResponseCode::RequestTimeout, "The request body did not arrive in time");
        break;
    case Phase::Idle:
        KESTRUNE_LOG(_peerLogger, Level::Debug,
                     "Closing idle keep-alive connection after " << limits.keepAliveSeconds
                                                                 << " s");
        countTimeout(server::TimeoutKind::KeepAlive);
        closeFor(server::CloseReason::Timeout);
        break;
    case Phase::Elsewhere:
        break;
    }
}

void Connection::startExchange() {
    _exchange = connection::makeExchange(_services.exchanges);
}

void Connection::shedIdleExchange() {
    // An answer not yet recorded stays for the next one (or the close) to record, and an
    // HTTP/1.0 client's version stays for the answer to a head that cannot be read: with
    // either, the exchange is kept.
    if (!_exchange || _exchange->log.open || _exchange->response || _exchange->minorVersion != 1)
        return;
    detachWriter();
    _exchange.reset();
    reportHeld();
}

void Connection::keepOnlySessionLog() {
    // The upgrade's exchange is over once its answer has gone; only its log stays, for the
    // session's line. (An HTTP/1.0 upgrade keeps it: the line names the version.)
    if (!_exchange || !_exchange->log.webSocket || _exchange->response ||
        _exchange->minorVersion != 1 || fileActive() || resumePending())
        return;
    _sessionLog = std::make_unique<connection::ExchangeLog>(_exchange->log);
    detachWriter();
    _exchange.reset();
}

void Connection::parseBufferedInput() {
    if (!_handlingInput && !_inBuf.empty() && _state == State::READING_HEADERS && !closed())
        handleNewData();
}

bool Connection::handleHeaders() {
    // The input loop comes back here after every request: with nothing left there is no head
    // to look for.
    if (_inBuf.empty()) {
        _headBytesSeen = 0;
        return false;
    }
    connection::ExchangeLog& log = exchangeLog();
    http::HeaderList headers;
    core::BufferPool* pool = _services.bufferPool();
    HeadCollector collector(_peerLogger, headers, pool, _inBuf.size());
    http::RequestHead head;
    const size_t size = _inBuf.size();
    // The first look at a new head starts the exchange's clock.
    if (_headBytesSeen == 0 && size != 0)
        log.requestStarted(_services.now());
    const HttpOptions& options = _origin.server.settings().http;
    const http::HeadResult result = http::parseRequestHead(_inBuf.data(), size, _headBytesSeen,
                                                           headRules(options), collector, head);
    if (result.status == http::HeadStatus::NeedMore) {
        _headBytesSeen = size;
        return false;
    }
    _headBytesSeen = 0;
    ++_requestHeads;
    log.requestBytes = head.length;
    bool carryOn = false;
    if (result.status == http::HeadStatus::Refused) {
        if (options.strictParsing) {
            KESTRUNE_LOG(_peerLogger, Level::Warning,
                         "Refusing request: " << result.refusal.reason);
        }
        // A head too big to find its end in is not dropped: the error page closes the
        // connection once it has gone, and what else arrives is discarded until then.
        const bool sent = sendError(result.refusal.code, result.refusal.reason);
        if (head.length == 0)
            return false;
        carryOn = sent;
    } else {
        carryOn = processHeaders(head, headers);
    }
    // Whatever storage the lines (or the request they replaced) had goes back to the pool.
    if (pool) {
        headers.clear();
        pool->reclaim(headers.storage());
    }
    if (!carryOn) {
        closeInternal();
        return false;
    }
    _inBuf.erase(_inBuf.begin(), _inBuf.begin() + static_cast<ptrdiff_t>(head.length));
    // After an error page or a response that closes the connection nothing more is parsed:
    // no handler should run for a request whose answer can never be sent.
    return !closed() && !_transport.closingWhenEmpty();
}

void Connection::adoptRequest(const char* uri, Request::Verb verb, http::HeaderList& headers) {
    exchangeLog().hasRequest = true;
    if (_request) {
        _request->renew(uri, verb, headers);
        return;
    }
    _request = std::make_unique<PageRequest>(_origin, uri, verb, std::move(headers));
    headers = http::HeaderList();
}

bool Connection::processHeaders(const http::RequestHead& head, http::HeaderList& headers) {
    connection::Exchange& current = exchange();
    Request::Verb verb = head.verb;
    const char* uri = head.uri;
    std::string_view connectionHeader;
    std::string_view upgradeHeader;
    const bool hasConnection = headers.find("Connection", connectionHeader);
    const bool hasUpgrade = headers.find("Upgrade", upgradeHeader);
    const HttpOptions& options = _origin.server.settings().http;
    current.start(head.minorVersion,
                  closesAfterResponse(head.minorVersion,
                                      hasConnection ? std::string(connectionHeader) : std::string(),
                                      options));
    if (options.h2cUpgrade && hasConnection && hasUpgrade && !isTls() && _requestHeads == 1 &&
        caseInsensitiveSame(trimWhitespace(std::string(upgradeHeader)), "h2c") &&
        hasConnectionType(std::string(connectionHeader), "Upgrade") &&
        hasConnectionType(std::string(connectionHeader), "HTTP2-Settings") &&
        headers.contains("HTTP2-Settings") && head.minorVersion == 1 && !head.chunked &&
        head.contentLength == 0)
        return upgradeToHttp2(head, headers);
    if (hasConnection && hasUpgrade &&
        hasConnectionType(std::string(connectionHeader), "Upgrade") &&
        caseInsensitiveSame(std::string(upgradeHeader), "websocket")) {
        KESTRUNE_LOG(_peerLogger, Level::Info, "Websocket request for " << uri << "'");
        if (verb != Request::Verb::Get)
            return sendBadRequest("Non-GET WebSocket request");
        // RFC 6455 asks for HTTP/1.1 at least, and a body would be read as the first frames.
        if (options.strictUpgrade && head.minorVersion == 0)
            return refuseRequest("WebSocket upgrade in an HTTP/1.0 request");
        if (options.strictUpgrade && (head.chunked || head.contentLength > 0))
            return refuseRequest("WebSocket upgrade with a body");
        // Only checked here: the handler is bound once the handshake goes ahead, so one that
        // never hears onConnect is never told onDisconnect either.
        if (!_origin.server.getWebSocketHandler(uri)) {
            KESTRUNE_LOG(_peerLogger, Level::Warning,
                         "Couldn't find WebSocket end point for '" << uri << "'");
            // The not-found answer looks at the current request (an upgrade to an embedded
            // resource gets that resource), not at the one before it on this connection.
            adoptRequest(uri, verb, headers);
            return send404();
        }
        verb = Request::Verb::WebSocket;
        if (_origin.server.settings().webSocket.perMessageDeflate &&
            headers.contains("Sec-WebSocket-Extensions"))
            parsePerMessageDeflateHeader(valueOf(headers, "Sec-WebSocket-Extensions"));
    }

    adoptRequest(uri, verb, headers);

    const size_t limit = _origin.server.clientBufferSize();
    const bool hasBody = head.chunked || _request->contentLength() > 0;
    bool expectsContinue = false;
    if (options.expectContinue && head.minorVersion >= 1 && _request->hasHeader("Expect")) {
        // An HTTP/1.0 client knows no expectations; an HTTP/1.1 one waits for our word
        // before it sends the body, or for our refusal.
        if (!caseInsensitiveSame(trimWhitespace(_request->getHeader("Expect")), "100-continue"))
            return sendError(ResponseCode::ExpectationFailed, "Unsupported expectation");
        if (_request->contentLength() > limit)
            return sendError(ResponseCode::PayloadTooLarge, "Content length too long");
        expectsContinue = hasBody;
    }
    if (_request->contentLength() > limit) {
        return options.payloadTooLarge413
                   ? sendError(ResponseCode::PayloadTooLarge, "Content length too long")
                   : sendBadRequest("Content length too long");
    }
    if (_request->contentLength() > 0 && !_services.admitsBody(_request->contentLength())) {
        KESTRUNE_LOG(_peerLogger, Level::Warning,
                     "Refusing a body of " << _request->contentLength()
                                           << " bytes: the server's memory budget is spent");
        if (server::Metrics* counters = metrics())
            counters->memoryRefusal();
        return sendError(ResponseCode::ServiceUnavailable, "The server is busy; try again later");
    }
    if (!hasBody)
        return handlePageRequest();
    // A client that has sent body bytes already is not waiting for the interim answer.
    if (expectsContinue && _inBuf.size() == head.length && !sendContinue())
        return false;
    if (head.chunked) {
        if (!current.chunkedBody)
            current.chunkedBody = std::make_unique<http::ChunkedBodyDecoder>();
        current.chunkedBody->reset(limit);
    }
    current.readingChunked = head.chunked;
    setState(State::BUFFERING_POST_DATA);
    return true;
}

http::HeadRules Connection::headRules(const HttpOptions& options) {
    http::HeadRules rules;
    rules.acceptHttp10 = options.http10;
    rules.acceptPatch = options.patch;
    rules.acceptChunked = options.chunkedRequests;
    rules.strictFraming = options.strictParsing;
    rules.requireHost = options.requireHost;
    rules.acceptAbsoluteForm = options.absoluteForm;
    return rules;
}

bool Connection::closesAfterResponse(int minorVersion, const std::string& connection,
                                     const HttpOptions& options) {
    // "keep-alive, close" asks for both; close wins.
    if (minorVersion == 0)
        return !hasConnectionType(connection, "keep-alive") ||
               (options.honourConnectionClose && hasConnectionType(connection, "close"));
    return options.honourConnectionClose && hasConnectionType(connection, "close");
}

bool Connection::refuseRequest(const std::string& reason) {
    KESTRUNE_LOG(_peerLogger, Level::Warning, "Refusing request: " << reason);
    return sendBadRequest(reason);
}

bool Connection::upgradeToHttp2(const http::RequestHead& head, http::HeaderList& headers) {
#ifdef KESTRUNE_HAVE_HTTP2
    std::string settings;
    if (!base64UrlDecode(valueOf(headers, "HTTP2-Settings"), settings))
        return sendBadRequest("Bad HTTP2-Settings");
    static const char* const Methods[][2] = {
        {"Get", "GET"},       {"Head", "HEAD"},       {"Post", "POST"},  {"Put", "PUT"},
        {"Delete", "DELETE"}, {"Options", "OPTIONS"}, {"Patch", "PATCH"}};
    http2::RequestHead request;
    for (const auto& method : Methods) {
        if (strcmp(Request::name(head.verb), method[0]) == 0)
            request.method = method[1];
    }
    request.scheme = "http";
    request.path = head.uri;
    request.endStream = true;
    headers.forEach([&request](std::string_view name, std::string_view value) {
        if (caseInsensitiveSame(std::string(name), "Host"))
            request.authority = std::string(value);
        else if (!caseInsensitiveSame(std::string(name), "Connection") &&
                 !caseInsensitiveSame(std::string(name), "Upgrade") &&
                 !caseInsensitiveSame(std::string(name), "HTTP2-Settings"))
            request.fields.push_back(http2::Field{std::string(name), std::string(value)});
    });
    KESTRUNE_LOG(_peerLogger, Level::Access, "Response: HTTP/1.1 101 Switching Protocols");
    static const char Switching[] =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
    if (!write(Switching, sizeof(Switching) - 1, false))
        return false;
    _http2 = std::make_unique<connection::Http2Link>(*this);
    if (!_http2->startUpgraded(settings, request)) {
        _http2.reset();
        return false;
    }
    return true;
#else
    (void)head;
    (void)headers;
    return false;
#endif
}

bool Connection::sendContinue() {
    KESTRUNE_LOG(_peerLogger, Level::Access, "Response: HTTP/1.1 100 Continue");
    http::Http1Head head(_transport.block());
    head.status(ResponseCode::Continue);
    queueHead(head);
    return flush();
}

bool Connection::handleChunkedBody(bool& complete) {
    connection::Exchange& current = exchange();
    complete = false;
    size_t consumed = 0;
    const auto status = current.chunkedBody->decode(_inBuf.data(), _inBuf.size(), consumed);
    _inBuf.erase(_inBuf.begin(), _inBuf.begin() + static_cast<ptrdiff_t>(consumed));
    if (status == http::ChunkedBodyDecoder::Status::NeedMore ||
        status == http::ChunkedBodyDecoder::Status::Complete) {
        // A chunked body announces no length to weigh up front: each chunk is weighed as it
        // comes, with what the body holds so far counted.
        reportHeld();
        if (!_services.admitsBody(0)) {
            KESTRUNE_LOG(_peerLogger, Level::Warning,
                         "Refusing a chunked body at " << current.chunkedBody->heldBytes()
                                                       << " bytes: the server's memory budget "
                                                          "is spent");
            return sendError(ResponseCode::ServiceUnavailable,
                             "The server is busy; try again later");
        }
    }
    switch (status) {
    case http::ChunkedBodyDecoder::Status::NeedMore:
        return true;
    case http::ChunkedBodyDecoder::Status::Complete:
        _request->setContent(std::move(current.chunkedBody->body()));
        complete = true;
        return true;
    case http::ChunkedBodyDecoder::Status::TooLarge:
        return _origin.server.settings().http.payloadTooLarge413
                   ? sendError(ResponseCode::PayloadTooLarge, current.chunkedBody->reason())
                   : sendBadRequest(current.chunkedBody->reason());
    case http::ChunkedBodyDecoder::Status::Malformed:
        break;
    }
    return sendBadRequest(current.chunkedBody->reason());
}

bool Connection::handleBufferingPostData() {
    connection::Exchange& current = exchange();
    if (current.readingChunked) {
        bool complete = false;
        if (!handleChunkedBody(complete)) {
            closeInternal();
            return false;
        }
        if (!complete)
            return false;
        current.readingChunked = false;
    } else if (!_request->consumeContent(_inBuf)) {
        return false;
    }
    setState(State::READING_HEADERS);
    if (!handlePageRequest()) {
        closeInternal();
        return false;
    }
    // Answered at once (a file, an embedded resource, an error page): the body is no longer
    // needed. A response still in flight releases it when it ends.
    if (!current.response)
        _request->releaseContent();
    // What follows the body is dealt with at once, not only when more bytes arrive: a
    // pipelined request's client may be waiting for this answer before sending anything
    // else, and after an upgrade that carried a body the Hixie-76 key or the first frames
    // may already be here, with the client waiting for the handshake's answer.
    return !closed() && !_transport.closingWhenEmpty();
}

bool Connection::handlePageRequest() {
    // Embedded resources are answered before any page handler, but only once a body the
    // request carries has been taken off the input: left there, it would be parsed as the
    // next request.
    const Request::Verb verb = _request->verb();
    exchangeLog().requestBytes += _request->contentLength();
    if (verb == Request::Verb::Get || verb == Request::Verb::Head) {
        const std::string& uri = _request->getRequestUri();
        if (const EmbeddedContent* content = findServedEmbeddedContent(uri)) {
            if (verb == Request::Verb::Get)
                return sendData(contentTypeFor(uri), content->data, content->length);
            return sendHeader(contentTypeFor(uri), content->length);
        }
    }

    std::shared_ptr<Response> response;
    try {
        response = _origin.server.handle(*_request);
    } catch (const MalformedUri& e) {
        if (_origin.server.settings().http.malformedUriBadRequest)
            return refuseRequest(e.what());
        KESTRUNE_LOG(_peerLogger, Level::Error, "page error: " << e.what());
        return sendISE(e.what());
    } catch (const std::exception& e) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "page error: " << e.what());
        return sendISE(e.what());
    } catch (...) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "page error: (unknown)");
        return sendISE("(unknown)");
    }
    if (response == Response::unhandled() && _request->verb() == Request::Verb::WebSocket) {
        const std::string uri = _request->getRequestUri();
        auto handler = _origin.server.getWebSocketHandler(uri.c_str());
        const std::string versionText = _request->getHeader("Sec-WebSocket-Version");
        int webSocketVersion = 0;
        try {
            webSocketVersion = std::stoi(versionText, nullptr, 10);
        } catch (const std::logic_error&) {
            KESTRUNE_LOG(_peerLogger, Level::Warning,
                         "Invalid Sec-WebSocket-Version '" << versionText << "'");
            return sendError(ResponseCode::UpgradeRequired,
                             "Invalid Sec-WebSocket-Version received");
        }
        if (!handler) {
            KESTRUNE_LOG(_peerLogger, Level::Warning,
                         "Couldn't find WebSocket end point for '" << uri << "'");
            return send404();
        }
        // A Hixie-76 handshake goes on only once the key has come; the handler is bound
        // there, right before its onConnect, so a client that leaves without sending the key
        // causes no onDisconnect of a connection the handler never heard of.
        if (webSocketVersion == 0) {
            setState(State::READING_WEBSOCKET_KEY3);
            return true;
        }
        _webSocketHandler = std::move(handler);
        return handleHybiHandshake(webSocketVersion, _request->getHeader("Sec-WebSocket-Key"));
    }
    return sendResponse(response);
}

} // namespace kestrune
