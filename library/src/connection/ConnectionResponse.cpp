// Response writing through the connection's ResponseWriter, the status line and common
// headers, in-memory answers, error pages and the not-found answer.
#include <strings.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "connection/Connection.h"

#include "core/BufferPool.h"
#include "core/CurrentTime.h"
#include "core/LogMessage.h"
#include "http/ContentType.h"
#include "http/Embedded.h"
#include "http/ErrorPage.h"
#include "http/ResponseHead.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

constexpr const char LiveStatsPath[] = "/_livestats.js";
constexpr const char StatsPagePath[] = "/_stats.html";
// The Prometheus text exposition format's media type.

// The embedded page template, or an empty view for the built-in page.
std::string_view errorPageTemplate() {
    const EmbeddedContent* page = findEmbeddedContent("/_error.html");
    return page ? std::string_view(page->data, page->length) : std::string_view();
}

bool isHead(const std::unique_ptr<PageRequest>& request) {
    return request && request->verb() == Request::Verb::Head;
}

#if defined(__SSE2__)
// Bit i set where byte i of the sixteen is a CR or an LF.
int lineBreakMask(__m128i bytes) {
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
}

__m128i loadWord(const char* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

__m128i loadQuarter(const char* p) {
    int32_t piece;
    memcpy(&piece, p, sizeof(piece));
    return _mm_cvtsi32_si128(piece);
}

// Header names and values are mostly short: sixteen bytes are tested at a time, and a text
// shorter than that as two pieces that may overlap (the first and the last eight, or four,
// bytes), so that no byte outside it is read and no loop runs.
inline bool hasLineBreak(std::string_view text) {
    const char* p = text.data();
    const size_t size = text.size();
    if (size >= 16) {
        const char* last = p + size - 16;
        for (; p < last; p += 16) {
            if (lineBreakMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) != 0)
                return true;
        }
        return lineBreakMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last))) != 0;
    }
    if (size >= 8)
        return lineBreakMask(_mm_unpacklo_epi64(loadWord(p), loadWord(p + size - 8))) != 0;
    if (size >= 4)
        return lineBreakMask(_mm_unpacklo_epi32(loadQuarter(p), loadQuarter(p + size - 4))) != 0;
    for (size_t i = 0; i < size; ++i) {
        if (p[i] == '\r' || p[i] == '\n')
            return true;
    }
    return false;
}
#else
inline bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}
#endif

bool anyLineBreak(const HeaderLine* lines, size_t count) {
    bool found = false;
    for (size_t i = 0; i < count; ++i)
        found |= hasLineBreak(lines[i].name) | hasLineBreak(lines[i].value);
    return found;
}

bool sameName(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() &&
           strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

// The lines every answer carries after its status line (Connection::addCommonFields()), as
// one block: composed again only when the Date text changes (once a second per thread) or
// the origin setting does, and copied into each head whole.
class CommonFieldLines {
public:
    template <typename Compose>
    std::string_view lines(const std::string& allowOrigin, Compose compose) {
        time_t second;
        core::currentWebtime(second);
        if (second != _second || allowOrigin != _allowOrigin) {
            std::vector<uint8_t> block;
            http::Http1Head head(block);
            compose(head);
            _lines.assign(block.begin(), block.end());
            _allowOrigin = allowOrigin;
            _second = second;
        }
        return _lines;
    }

private:
    time_t _second = -1;
    std::string _allowOrigin;
    std::string _lines;
};

} // namespace

bool Connection::Writer::sendsErrorsAsBuilt() const {
    return _connection && _connection->_origin.server.settings().http.handlerErrorsAsBuilt;
}

void Connection::Writer::begin(ResponseCode responseCode, TransferEncoding encoding) {
    if (_connection)
        _connection->begin(responseCode, encoding);
}

void Connection::Writer::header(const std::string& name, const std::string& value) {
    if (_connection)
        _connection->header(name, value);
}

void Connection::Writer::headers(const HeaderLine* lines, size_t count) {
    if (_connection)
        _connection->headers(lines, count);
}

void Connection::Writer::payload(const void* data, size_t size, bool flush) {
    if (_connection)
        _connection->payload(data, size, flush);
}

void Connection::Writer::finish(bool keepConnectionAlive) {
    if (_connection)
        _connection->finish(keepConnectionAlive);
}

size_t Connection::Writer::queuedBytes() const {
    return _connection ? _connection->_transport.queuedBytes() : 0;
}

size_t Connection::Writer::queueBound() const {
    return _connection ? _connection->_origin.server.clientBufferSize() : 0;
}

bool Connection::Writer::resumeWhenWritable(std::function<void()> resume) {
    if (!_connection || !_connection->_transport.acceptsOutput())
        return false;
    _connection->exchange().resume = std::move(resume);
    // Writability is watched even with nothing queued: the turn may have ended on its quota.
    _connection->_transport.setMoreToSend(true);
    return true;
}

bool Connection::Writer::isActive() const {
    return _connection != nullptr && _connection->_transport.acceptsOutput();
}

void Connection::Writer::error(ResponseCode responseCode, const std::string& message) {
    if (_connection)
        _connection->error(responseCode, message);
}

bool Connection::sendResponse(std::shared_ptr<Response> response) {
    connection::Exchange& current = exchange();
    if (response == Response::unhandled()) {
        const bool sent = sendStaticData();
        if (sent && current.closeAfterResponse)
            closeWhenEmpty();
        return sent;
    }
    assert(!current.response && "a response is already in progress");
    setState(State::AWAITING_RESPONSE_BEGIN);
    current.response = response;
    // Every byte this connection has produced so far; what lies beyond it is this response's.
    const uint64_t producedBefore = _transport.bytesSent() + _transport.queuedBytes();
    // `response` keeps the object alive even when it finishes (and is released) inside handle.
    try {
        response->handle(writer());
    } catch (const std::exception& e) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "page error: " << e.what());
        return abandonResponse(*response, producedBefore, e.what());
    } catch (...) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "page error: (unknown)");
        return abandonResponse(*response, producedBefore, "(unknown)");
    }
    return true;
}

bool Connection::abandonResponse(Response& response, uint64_t producedBefore,
                                 const std::string& error) {
    connection::Exchange& current = exchange();
    // The exception must not leave the event loop: the server thread serves every other
    // connection too. The response is stopped and forgotten first, so nothing it still holds
    // (the writer, posted work) can add to what follows.
    response.cancel();
    const bool ownResponse = current.response.get() == &response;
    if (ownResponse)
        current.endResponse();
    if (!ownResponse || !_transport.acceptsOutput()) {
        // It finished before throwing, or the connection is already on its way out.
        closeWhenEmpty();
        return true;
    }
    setState(State::READING_HEADERS);
    // Header lines it began are only queued while none of them has reached the socket: they
    // are taken back and a 500 goes out in their place. Once bytes of it have left, the client
    // has a partial answer that only the end of the connection can tell it about.
    if (_transport.bytesSent() > producedBefore) {
        closeInternal();
        return false;
    }
    _transport.takeBackQueued(static_cast<size_t>(producedBefore - _transport.bytesSent()));
    return sendISE(error);
}

void Connection::begin(ResponseCode responseCode, TransferEncoding encoding) {
    connection::Exchange& current = exchange();
    _origin.server.checkThread();
    if (_state != State::AWAITING_RESPONSE_BEGIN) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "begin() called when in wrong state");
        return;
    }
    setState(State::SENDING_RESPONSE_HEADERS);
    // The head grows in the output over the application's calls and is queued as one block
    // when it ends (endHeaders()).
    http::Http1Head head(_transport.block());
    startHead(head, responseCode);
    // An HTTP/1.0 client knows no chunked coding: the body goes to it as it is, and the end of
    // the connection marks its end.
    if (encoding == TransferEncoding::Chunked && current.minorVersion == 0) {
        encoding = TransferEncoding::Raw;
        current.closeAfterResponse = true;
    }
    current.encoding = encoding;
    if (encoding == TransferEncoding::Chunked)
        head.field("Transfer-encoding", "chunked");
    beginCoding(responseCode);
}

const std::string& Connection::contentTypeFor(const std::string& path) const {
    return _origin.server.settings().http.modernContentTypes ? http::getModernContentType(path)
                                                             : http::getContentType(path);
}

void Connection::endHeaders() {
    connection::Exchange& current = exchange();
    chooseCoding();
    // An HTTP/1.0 client keeps the connection only when told so, and can find the end of a
    // body only from its length or from the end of the connection.
    if (current.minorVersion == 0 && !current.lengthFieldSent)
        current.closeAfterResponse = true;
    http::Http1Head head(_transport.block());
    if (!current.connectionFieldSent) {
        if (current.closeAfterResponse)
            head.field("Connection", "close");
        else if (current.minorVersion == 0)
            head.field("Connection", "keep-alive");
    }
    queueHead(head);
}

const char* Connection::connectionValue() const {
    return _exchange && _exchange->closeAfterResponse ? "close" : "keep-alive";
}

void Connection::header(const std::string& name, const std::string& value) {
    const HeaderLine line{name, value};
    headers(&line, 1);
}

void Connection::headers(const HeaderLine* lines, size_t count) {
    _origin.server.checkThread();
    if (_state != State::SENDING_RESPONSE_HEADERS) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "header() called when in wrong state");
        return;
    }
    http::Http1Head head(_transport.block());
    // Most answers have nothing to note of their lines (no coding to choose, a connection an
    // HTTP/1.1 client keeps) and no line break in them: the lines go in as they are.
    const connection::Exchange& current = exchange();
    const bool notesLines = (current.codingChoice && current.codingChoice->candidate) ||
                            current.closeAfterResponse || current.minorVersion == 0;
    if (!notesLines && !anyLineBreak(lines, count)) {
        head.fields(lines, count);
        return;
    }
    // The lines admitted go into the head a few at a time, the block grown once for each few.
    constexpr size_t Batch = 16;
    HeaderLine admitted[Batch];
    while (count > 0) {
        size_t taken = 0;
        for (; count > 0 && taken < Batch; ++lines, --count) {
            if (admitHeader(lines->name, lines->value, admitted[taken]))
                ++taken;
        }
        head.fields(admitted, taken);
    }
}

bool Connection::admitHeader(std::string_view name, std::string_view value, HeaderLine& line) {
    // A line break would let text the application took from a client (a cookie, a redirect
    // target) end the header block early and forge headers or a whole response.
    if (hasLineBreak(name) || hasLineBreak(value)) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "header() refused: line break in name or value");
        return false;
    }
    connection::Exchange& current = exchange();
    // Without a coding to choose (compression off, or no candidate) there is nothing to note.
    if (current.codingChoice && current.codingChoice->candidate && keepCodingHeader(name, value))
        return false;
    line = {name, value};
    // Only a connection that is to close, or an HTTP/1.0 client, needs to know what the
    // response says of the connection and of its length.
    if (current.closeAfterResponse || current.minorVersion == 0) {
        if (sameName(name, "Content-Length")) {
            current.lengthFieldSent = true;
        } else if (sameName(name, "Connection")) {
            current.connectionFieldSent = true;
            // The response may have been written for a client that keeps the connection;
            // this one asked for it to end, or cannot keep it.
            if (current.closeAfterResponse)
                line.value = "close";
        }
    }
    return true;
}

void Connection::payload(const void* data, size_t size, bool flush) {
    connection::Exchange& current = exchange();
    _origin.server.checkThread();
    if (_state == State::SENDING_RESPONSE_HEADERS) {
        endHeaders();
        setState(State::SENDING_RESPONSE_BODY);
    } else if (_state != State::SENDING_RESPONSE_BODY) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "payload() called when in wrong state");
        return;
    }
    // The answer to HEAD has headers only; body bytes would be read as the next response.
    if (isHead(_request)) {
        if (flush)
            this->flush();
        return;
    }
    if (current.compressor) {
        writeCoded(data, size, flush, false);
    } else {
        if (size != 0 && current.encoding == TransferEncoding::Chunked)
            writeChunkHeader(size);
        write(data, size, flush);
    }
    if (_transport.takeOutputLimitClosure()) {
        // The client buffer also bounds a body the application produces faster than the
        // client reads it; say which setting that is, once.
        KESTRUNE_LOG(_peerLogger, Level::Error,
                     "Response body cut off: the client buffer limit of "
                         << _origin.server.clientBufferSize()
                         << " bytes was reached before the client read it "
                            "(Server::setClientBufferSize raises it)");
    }
}

void Connection::writeChunkHeader(size_t size) {
    connection::Exchange& current = exchange();
    // The CR LF ending the previous chunk's data goes in front of the next size line.
    char text[32];
    const int length =
        snprintf(text, sizeof(text), "%s%zx\r\n", current.chunks ? "\r\n" : "", size);
    ++current.chunks;
    write(text, static_cast<size_t>(length), false);
}

void Connection::writeLastChunk() {
    connection::Exchange& current = exchange();
    // The last chunk, its CR LF before it when a chunk came before, and no trailers.
    static const char last[] = "\r\n0\r\n\r\n";
    const size_t skip = current.chunks ? 0 : 2;
    write(last + skip, sizeof(last) - 1 - skip, false);
    ++current.chunks;
}

void Connection::finish(bool keepConnectionAlive) {
    connection::Exchange& current = exchange();
    _origin.server.checkThread();
    if (_state == State::SENDING_RESPONSE_HEADERS) {
        endHeaders();
    } else if (_state != State::SENDING_RESPONSE_BODY) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "finish() called when in wrong state");
        return;
    }
    if (current.compressor)
        writeCoded(nullptr, 0, false, true);
    if (current.encoding == TransferEncoding::Chunked && !isHead(_request)) {
        writeLastChunk();
    }
    flush();
    if (!keepConnectionAlive || current.closeAfterResponse)
        closeWhenEmpty();
    endResponse();
}

void Connection::endResponse() {
    endCoding();
    exchangeCompleted();
    setState(State::READING_HEADERS);
    exchange().endResponse();
    // The request stays for the statistics and the credentials, but its body has served its
    // purpose: kept until the next request, every idle keep-alive client would pin one.
    if (_request) {
        _request->releaseContent();
        // Nothing reads an HTTP request's header lines after its response (a WebSocket,
        // which keeps them, never gets here): their storage goes to the next request.
        http::HeaderList& lines = _request->headerLines();
        lines.clear();
        if (core::BufferPool* pool = _services.bufferPool())
            pool->reclaim(lines.storage());
        else
            lines.release();
    }
    reportHeld();
    // A response finished later (from posted work) leaves pipelined input waiting.
    parseBufferedInput();
    closeOnceAnswered();
}

void Connection::error(ResponseCode responseCode, const std::string& message) {
    _origin.server.checkThread();
    if (_state != State::AWAITING_RESPONSE_BEGIN) {
        KESTRUNE_LOG(_peerLogger, Level::Error, "error() called when in wrong state");
        return;
    }
    if (isOk(responseCode))
        KESTRUNE_LOG(_peerLogger, Level::Error, "error() called with a non-error code");
    if (responseCode != ResponseCode::NotFound) {
        sendError(responseCode, message);
        return;
    }
    send404();
    // send404 may have answered with an embedded resource or the statistics document, a
    // normal response that keeps the connection: this response is then over.
    if (!closed() && !_transport.closingWhenEmpty())
        endResponse();
}

void Connection::startHead(http::Http1Head& head, ResponseCode code) {
    KESTRUNE_LOG(_peerLogger, Level::Access,
                 "Response: HTTP/1.1 " << static_cast<int>(code) << " " << ::name(code));
    exchangeAnswered(static_cast<int>(code));
    head.status(code);
    thread_local CommonFieldLines common;
    head.lines(common.lines(_origin.server.settings().http.allowOrigin,
                            [this](http::ResponseHeadSink& fields) { addCommonFields(fields); }));
}

void Connection::addCommonFields(http::ResponseHeadSink& head) const {
    head.field("Server", ServerVersion);
    head.field("Date", core::currentWebtime());
    const std::string& allowOrigin = _origin.server.settings().http.allowOrigin;
    if (!allowOrigin.empty())
        head.field("Access-Control-Allow-Origin", allowOrigin);
}

bool Connection::queueHead(http::Http1Head& head) {
    head.end();
    const bool queued = _transport.commitBlock();
    exchangeHeadEnded();
    return queued;
}

void Connection::contentHead(ResponseCode code, const std::string& contentType, size_t size) {
    http::Http1Head head(_transport.block());
    startHead(head, code);
    head.field("Content-Type", contentType);
    head.field("Content-Length", std::to_string(size));
    head.field("Connection", connectionValue());
    queueHead(head);
}

bool Connection::sendHeader(const std::string& contentType, size_t size) {
    contentHead(ResponseCode::Ok, contentType, size);
    const bool sent = flush();
    exchangeCompleted();
    if (exchange().closeAfterResponse)
        closeWhenEmpty();
    return sent;
}

bool Connection::sendData(const std::string& contentType, const char* data, size_t size) {
    contentHead(ResponseCode::Ok, contentType, size);
    const bool sent = write(data, size, true);
    exchangeCompleted();
    if (exchange().closeAfterResponse)
        closeWhenEmpty();
    return sent;
}

bool Connection::sendError(ResponseCode code, const std::string& body, std::string_view extraName,
                           std::string_view extraValue) {
    assert(_state != State::HANDLING_HIXIE_WEBSOCKET);
    const bool modern = _origin.server.settings().http.modernErrorPages;
    const std::string document =
        http::errorDocument(errorPageTemplate(), code, http::htmlEscape(body), modern);
    http::Http1Head head(_transport.block());
    startHead(head, code);
    if (modern)
        head.field("Content-Type", "text/html; charset=utf-8");
    if (!extraName.empty())
        head.field(extraName, extraValue);
    head.field("Content-Length", std::to_string(document.size()));
    head.field("Connection", "close");
    queueHead(head);
    write(document.data(), document.size(), false);
    exchangeCompleted();
    if (!flush())
        return false;
    closeWhenEmpty();
    return true;
}

bool Connection::sendBadRequest(const std::string& reason) {
    return sendError(ResponseCode::BadRequest, reason);
}

bool Connection::sendUnsupportedError(const std::string& reason) {
    return sendError(ResponseCode::NotImplemented, reason);
}

bool Connection::sendISE(const std::string& error) {
    return sendError(ResponseCode::InternalServerError, error);
}

const EmbeddedContent* Connection::findServedEmbeddedContent(const std::string& uri) const {
    // The statistics page is useless without its document, and both show every peer.
    if (uri == StatsPagePath && !_origin.server.settings().http.statisticsEnabled)
        return nullptr;
    return findEmbeddedContent(uri);
}

bool Connection::servesMetricsPage(const std::string& uri) const {
    const MetricsOptions& metrics = _origin.server.settings().metrics;
    if (!metrics.enabled || uri.compare(0, uri.find('?'), metrics.path) != 0)
        return false;
    return _origin.peer.family() == SocketAddress::Family::Unix ||
           anyContains(metrics.allowedNetworks, _origin.peer.address());
}

bool Connection::send404() {
    const std::string& uri = getRequestUri();
    const bool head = isHead(_request);
    if (const EmbeddedContent* content = findServedEmbeddedContent(uri)) {
        if (head)
            return sendHeader(contentTypeFor(uri), content->length);
        return sendData(contentTypeFor(uri), content->data, content->length);
    }
    if (servesMetricsPage(uri)) {
        const std::string document = _services.metricsDocument();
        if (head)
            return sendHeader(server::MetricsContentType, document.size());
        return sendData(server::MetricsContentType, document.data(), document.size());
    }
    if (uri == LiveStatsPath && _origin.server.settings().http.statisticsEnabled) {
        const std::string document = _origin.server.getStatsDocument();
        if (head)
            return sendHeader("text/javascript", document.size());
        return sendData("text/javascript", document.data(), document.size());
    }
    return sendError(ResponseCode::NotFound, "Unable to find resource for: " + uri);
}

} // namespace kestrune
