// Request parsing: the input dispatch by state, the request line and headers (parsed in place
// inside the input buffer), body buffering and the hand-over to the page handlers.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <strings.h>

#include "Connection.h"
#include "ContentType.h"
#include "Embedded.h"
#include "LogMessage.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

constexpr const char EndOfHeaders[] = "\r\n\r\n";
constexpr size_t EndOfHeadersLength = 4;

// Values of these headers carry secrets: the header log line shows the name only.
constexpr const char* SensitiveHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie"};
constexpr const char RedactedValue[] = "[redacted]";

// Cuts the line starting at `first` at its CR LF (written over with a NUL) and moves `first`
// past it. Only positions before last - 1 are considered, so the LF is always inside the
// block. Null, with `first` unchanged, when there is no complete line.
char* extractLine(uint8_t*& first, uint8_t* last, char** colon) {
    for (uint8_t* p = first; p + 1 < last; ++p) {
        if (colon && *colon == nullptr && *p == ':')
            *colon = reinterpret_cast<char*>(p);
        if (p[0] == '\r' && p[1] == '\n') {
            *p = 0;
            char* line = reinterpret_cast<char*>(first);
            first = p + 2;
            return line;
        }
    }
    return nullptr;
}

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

// A Content-Length the body length cannot be taken from: no digits, or beyond int.
bool hasUnreadableContentLength(const HeaderMap& headers) {
    const auto found = headers.find("Content-Length");
    if (found == headers.end())
        return false;
    try {
        (void)std::stoi(found->second);
        return false;
    } catch (const std::logic_error&) {
        return true;
    }
}

} // namespace

void Connection::handleNewData() {
    // Requests already buffered are parsed in a loop rather than by recursion, so a read full
    // of pipelined requests cannot exhaust the stack.
    if (_closeOnEmpty) {
        // Only the queued answer is still to go out; what else the peer sends is dropped, so a
        // peer that sends without reading cannot grow the buffer.
        _inBuf.clear();
        return;
    }
    _handlingInput = true;
    for (bool more = true; more && !closed();) {
        more = false;
        switch (_state) {
        case State::READING_HEADERS:
            more = handleHeaders();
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
            if (_inBuf.size() > MaxHeadersSize + _server.clientBufferSize()) {
                KESTRUNE_LOG(*_logger, Level::Warning,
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
    closeOnceAnswered();
}

void Connection::checkDeadlines(time_t now, const DeadlineSettings& limits) {
    if (closed() || _closeOnEmpty)
        return;
    using Phase = RequestDeadlines::Phase;
    Phase phase = Phase::Elsewhere;
    if (_state == State::BUFFERING_POST_DATA)
        phase = Phase::Body;
    else if (_state == State::READING_HEADERS && !_inBuf.empty())
        phase = Phase::Head;
    else if (_state == State::READING_HEADERS && _requestHeads > 0)
        phase = Phase::Idle; // before the first request, the lame timeout keeps watch
    switch (_deadlines.observe(phase, _requestHeads, now, limits)) {
    case Phase::Head:
        KESTRUNE_LOG(*_logger, Level::Info,
                     "Closing connection: no complete request head within "
                         << limits.headerSeconds << " s");
        sendError(ResponseCode::RequestTimeout, "The request head did not arrive in time");
        break;
    case Phase::Body:
        KESTRUNE_LOG(*_logger, Level::Info,
                     "Closing connection: no complete request body within " << limits.bodySeconds
                                                                             << " s");
        sendError(ResponseCode::RequestTimeout, "The request body did not arrive in time");
        break;
    case Phase::Idle:
        KESTRUNE_LOG(*_logger, Level::Debug,
                     "Closing idle keep-alive connection after " << limits.idleSeconds << " s");
        closeInternal();
        break;
    case Phase::Elsewhere:
        break;
    }
}

void Connection::parseBufferedInput() {
    if (!_handlingInput && !_inBuf.empty() && _state == State::READING_HEADERS && !closed())
        handleNewData();
}

bool Connection::handleHeaders() {
    if (_inBuf.size() < EndOfHeadersLength)
        return false;
    // Resume where the previous search stopped (less the three bytes a terminator split across
    // reads may have left behind): a peer sending one byte at a time costs linear work.
    const size_t from = std::min(_headerSearchStart, _inBuf.size());
    const uint8_t* begin = _inBuf.data();
    const uint8_t* end = begin + _inBuf.size();
    const uint8_t* found =
        std::search(begin + from, end, EndOfHeaders, EndOfHeaders + EndOfHeadersLength);
    if (found == end) {
        _headerSearchStart = _inBuf.size() - (EndOfHeadersLength - 1);
        if (_inBuf.size() > MaxHeadersSize)
            sendUnsupportedError("Headers too big");
        return false;
    }
    _headerSearchStart = 0;
    ++_requestHeads;
    const size_t position = static_cast<size_t>(found - begin);
    if (!processHeaders(&_inBuf[0], &_inBuf[position + 2])) {
        closeInternal();
        return false;
    }
    _inBuf.erase(_inBuf.begin(), _inBuf.begin() + static_cast<ptrdiff_t>(position + 4));
    // After an error page or a response that closes the connection nothing more is parsed:
    // no handler should run for a request whose answer can never be sent.
    return !closed() && !_closeOnEmpty;
}

bool Connection::processHeaders(uint8_t* first, uint8_t* last) {
    char* requestLine = extractLine(first, last, nullptr);
    assert(requestLine != nullptr);
    KESTRUNE_LOG(*_logger, Level::Access, "Request: " << requestLine);

    const char* method = shift(requestLine);
    if (method == nullptr)
        return sendBadRequest("Malformed request line");
    Request::Verb verb = Request::verb(method);
    if (verb == Request::Verb::Invalid)
        return sendBadRequest("Malformed request line");
    const char* requestUri = shift(requestLine);
    if (requestUri == nullptr)
        return sendBadRequest("Malformed request line");
    const char* protocol = shift(requestLine);
    if (protocol == nullptr)
        return sendBadRequest("Malformed request line");
    if (strcmp(protocol, "HTTP/1.1") != 0)
        return sendUnsupportedError("Unsupported HTTP version");
    if (*requestLine != 0)
        return sendBadRequest("Trailing crap after http version");

    HeaderMap headers = PageRequest::makeHeaderMap();
    const bool logHeaders = _logger->wants(Level::Debug);
    while (first < last) {
        char* colon = nullptr;
        char* line = extractLine(first, last, &colon);
        assert(line != nullptr);
        if (colon == nullptr)
            return sendBadRequest("Malformed header");
        *colon = 0;
        char* value = skipWhitespace(colon + 1);
        if (logHeaders) {
            KESTRUNE_LOG(*_logger, Level::Debug,
                         "Key: " << line << " || "
                                 << (isSensitiveHeader(line) ? RedactedValue : value));
        }
        headers.emplace(line, value);
    }

    // The body of a request with a transfer coding cannot be delimited here; reading on would
    // take the body for the next request.
    if (headers.find("Transfer-Encoding") != headers.end())
        return sendUnsupportedError("Transfer-Encoding not supported");
    if (hasUnreadableContentLength(headers))
        return sendBadRequest("Malformed content length");

    const std::string uri(requestUri);
    const auto connectionHeader = headers.find("Connection");
    const auto upgradeHeader = headers.find("Upgrade");
    if (connectionHeader != headers.end() && upgradeHeader != headers.end() &&
        hasConnectionType(connectionHeader->second, "Upgrade") &&
        caseInsensitiveSame(upgradeHeader->second, "websocket")) {
        KESTRUNE_LOG(*_logger, Level::Info, "Websocket request for " << uri << "'");
        if (verb != Request::Verb::Get)
            return sendBadRequest("Non-GET WebSocket request");
        // Only checked here: the handler is bound once the handshake goes ahead, so one that
        // never hears onConnect is never told onDisconnect either.
        if (!_server.getWebSocketHandler(uri.c_str())) {
            KESTRUNE_LOG(*_logger, Level::Warning,
                         "Couldn't find WebSocket end point for '" << uri << "'");
            // The not-found answer looks at the current request (an upgrade to an embedded
            // resource gets that resource), not at the one before it on this connection.
            _request = std::make_unique<PageRequest>(_address, uri, _server.server(), verb,
                                                     std::move(headers));
            return send404();
        }
        verb = Request::Verb::WebSocket;
        if (_server.server().getPerMessageDeflateEnabled()) {
            const auto extensions = headers.find("Sec-WebSocket-Extensions");
            if (extensions != headers.end())
                parsePerMessageDeflateHeader(extensions->second);
        }
    }

    _request =
        std::make_unique<PageRequest>(_address, uri, _server.server(), verb, std::move(headers));

    if (_request->contentLength() > _server.clientBufferSize())
        return sendBadRequest("Content length too long");
    if (_request->contentLength() > 0 && !_server.admitsBody(_request->contentLength())) {
        KESTRUNE_LOG(*_logger, Level::Warning,
                     "Refusing a body of " << _request->contentLength()
                                           << " bytes: the server's memory budget is spent");
        return sendError(ResponseCode::ServiceUnavailable,
                         "The server is busy; try again later");
    }
    if (_request->contentLength() == 0)
        return handlePageRequest();
    _state = State::BUFFERING_POST_DATA;
    return true;
}

bool Connection::handleBufferingPostData() {
    if (!_request->consumeContent(_inBuf))
        return false;
    _state = State::READING_HEADERS;
    if (!handlePageRequest()) {
        closeInternal();
        return false;
    }
    // Answered at once (a file, an embedded resource, an error page): the body is no longer
    // needed. A response still in flight releases it when it ends.
    if (!_response)
        _request->releaseContent();
    // What follows the body is dealt with at once, not only when more bytes arrive: a
    // pipelined request's client may be waiting for this answer before sending anything
    // else, and after an upgrade that carried a body the Hixie-76 key or the first frames
    // may already be here, with the client waiting for the handshake's answer.
    return !closed() && !_closeOnEmpty;
}

bool Connection::handlePageRequest() {
    // Embedded resources are answered before any page handler, but only once a body the
    // request carries has been taken off the input: left there, it would be parsed as the
    // next request.
    const Request::Verb verb = _request->verb();
    if (verb == Request::Verb::Get || verb == Request::Verb::Head) {
        const std::string& uri = _request->getRequestUri();
        if (const EmbeddedContent* content = findServedEmbeddedContent(uri)) {
            if (verb == Request::Verb::Get)
                return sendData(getContentType(uri), content->data, content->length);
            return sendHeader(getContentType(uri), content->length);
        }
    }

    std::shared_ptr<Response> response;
    try {
        response = _server.handle(*_request);
    } catch (const std::exception& e) {
        KESTRUNE_LOG(*_logger, Level::Error, "page error: " << e.what());
        return sendISE(e.what());
    } catch (...) {
        KESTRUNE_LOG(*_logger, Level::Error, "page error: (unknown)");
        return sendISE("(unknown)");
    }
    const std::string uri = _request->getRequestUri();
    if (response == Response::unhandled() && _request->verb() == Request::Verb::WebSocket) {
        auto handler = _server.getWebSocketHandler(uri.c_str());
        const std::string versionText = _request->getHeader("Sec-WebSocket-Version");
        int webSocketVersion = 0;
        try {
            webSocketVersion = std::stoi(versionText, nullptr, 10);
        } catch (const std::logic_error&) {
            KESTRUNE_LOG(*_logger, Level::Warning,
                         "Invalid Sec-WebSocket-Version '" << versionText << "'");
            return sendError(ResponseCode::UpgradeRequired,
                             "Invalid Sec-WebSocket-Version received");
        }
        if (!handler) {
            KESTRUNE_LOG(*_logger, Level::Warning,
                         "Couldn't find WebSocket end point for '" << uri << "'");
            return send404();
        }
        // A Hixie-76 handshake goes on only once the key has come; the handler is bound
        // there, right before its onConnect, so a client that leaves without sending the key
        // causes no onDisconnect of a connection the handler never heard of.
        if (webSocketVersion == 0) {
            _state = State::READING_WEBSOCKET_KEY3;
            return true;
        }
        _webSocketHandler = std::move(handler);
        return handleHybiHandshake(webSocketVersion, _request->getHeader("Sec-WebSocket-Key"));
    }
    return sendResponse(response);
}

} // namespace kestrune
