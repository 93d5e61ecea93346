// What a connection tells the access log and the metrics: one record per completed answer, one
// per WebSocket session at its end, and the connection's own end.
#include <string>

#include "connection/Connection.h"
#include "core/AccessLogLine.h"
#include "kestrune/Server.h"
#include "server/Metrics.h"

namespace kestrune {

namespace {

// The request method as it was on the wire, for the log; "-" when the head was refused.
const char* methodText(Request::Verb verb) {
    // A WebSocket upgrade arrives as a GET, and processHeaders changes its verb to WebSocket
    // afterwards, so both verbs give the same text here.
    switch (verb) {
    case Request::Verb::Get:
    case Request::Verb::WebSocket:
        return "GET";
    case Request::Verb::Put:
        return "PUT";
    case Request::Verb::Post:
        return "POST";
    case Request::Verb::Delete:
        return "DELETE";
    case Request::Verb::Head:
        return "HEAD";
    case Request::Verb::Options:
        return "OPTIONS";
    case Request::Verb::Patch:
        return "PATCH";
    case Request::Verb::Invalid:
        break;
    }
    return "-";
}

} // namespace

// Opens the record of an answer. Status 101 marks it as a WebSocket session, which
// exchangeCompleted then leaves alone until webSocketSessionEnded closes it.
void Connection::exchangeAnswered(int status) {
    connection::ExchangeLog& log = exchangeLog();
    // An answer that was never completed (cut short) is recorded before the next one.
    if (log.open && !log.webSocket)
        exchangeCompleted();
    log.open = true;
    log.headEnded = false;
    log.status = status;
    // The byte counter runs on across answers, so sizes are differences from this mark. With 1000
    // here, 1200 when the head ends and 1700 at completion, the metrics get 700 bytes and the log
    // line a body of 500.
    log.producedBefore = producedBytes();
    // Provisional: if the end of the head is never reported, the head's bytes count as body.
    log.bodyStart = log.producedBefore;
    if (status == static_cast<int>(ResponseCode::WebSocketProtocolHandshake)) {
        log.webSocket = true;
        if (server::Metrics* counters = metrics())
            counters->webSocketOpened();
    }
}

void Connection::exchangeHeadEnded() {
    connection::ExchangeLog& log = exchangeLog();
    // Only the first call per answer counts; a later one would move bodyStart forward and lose
    // body bytes from the log line.
    if (!log.open || log.headEnded)
        return;
    log.headEnded = true;
    log.bodyStart = producedBytes();
}

void Connection::exchangeCompleted() {
    connection::ExchangeLog& log = exchangeLog();
    // A repeated call finds the record closed and does nothing, so an answer is counted and logged
    // once.
    if (!log.open || log.webSocket)
        return;
    log.open = false;
    const uint64_t produced = producedBytes();
    if (server::Metrics* counters = metrics()) {
        // The request object outlives its answer and is renewed for the next head, so the pointer
        // alone does not show that this answer has a request. Without hasRequest the verb is
        // Invalid.
        counters->response(log.hasRequest && _request ? _request->verb() : Request::Verb::Invalid,
                           log.status, log.requestBytes, produced - log.producedBefore,
                           log.secondsSinceStart());
    }
    if (Logger* accessLog = _services.accessLogger())
        writeHttp1AccessLogLine(*accessLog, produced);
    // Cleared only after the log line, which reads it. Left set, a refused head that follows would
    // be logged with this request's method and target.
    log.hasRequest = false;
}

void Connection::webSocketSessionEnded() {
    connection::ExchangeLog& log = exchangeLog();
    // The open flag lets one session lower the metrics and write its line only once.
    if (!log.open || !log.webSocket)
        return;
    log.open = false;
    if (server::Metrics* counters = metrics())
        counters->webSocketClosed();
    if (Logger* accessLog = _services.accessLogger())
        writeHttp1AccessLogLine(*accessLog, producedBytes());
}

void Connection::writeHttp1AccessLogLine(Logger& accessLog, uint64_t produced) {
    connection::ExchangeLog& log = exchangeLog();
    const bool known = log.hasRequest && _request;
    // Without an exchange the digit is 1. That suits a session whose exchange keepOnlySessionLog
    // has dropped, as it does so only for minor version 1.
    const char protocol[] = {
        'H', 'T', 'T', 'P',
        '/', '1', '.', static_cast<char>('0' + (_exchange && _exchange->minorVersion == 0 ? 0 : 1)),
        0};
    writeAccessLogLine(accessLog, exchangeLog(), known ? _request.get() : nullptr, protocol,
                       produced - log.bodyStart);
}

void Connection::writeAccessLogLine(Logger& accessLog, const connection::ExchangeLog& exchange,
                                    PageRequest* request, std::string_view protocol,
                                    uint64_t bodyBytes) {
    const auto credentials = request ? request->credentials() : nullptr;
    // A Unix socket peer is logged under a fixed word instead of a host.
    const std::string remote = _origin.peer.family() == SocketAddress::Family::Unix
                                   ? "unix"
                                   : _origin.peer.address().host();
    const std::string referrer = request ? request->getHeader("Referer") : std::string();
    const std::string userAgent = request ? request->getHeader("User-Agent") : std::string();
    core::AccessLogEntry entry;
    entry.remote = remote;
    if (credentials)
        entry.user = credentials->username;
    entry.startSeconds = exchange.startedWall;
    entry.method = request ? methodText(request->verb()) : "-";
    entry.target = request ? std::string_view(request->getRequestUri()) : std::string_view("-");
    entry.protocol = request ? protocol : std::string_view("-");
    entry.status = exchange.status;
    entry.bodyBytes = bodyBytes;
    entry.referrer = referrer;
    entry.userAgent = userAgent;
    entry.seconds = exchange.secondsSinceStart();
    entry.webSocket = exchange.webSocket;
    entry.messagesIn = exchange.messagesIn;
    entry.messagesOut = exchange.messagesOut;
    std::string line;
    // The three lengths come from the client, so they are added to a base of 256: 40, 100 and 60
    // bytes reserve 456.
    line.reserve(256 + entry.target.size() + entry.userAgent.size() + entry.referrer.size());
    core::formatAccessLogLine(_origin.server.settings().accessLog.json
                                  ? core::AccessLogFormat::Json
                                  : core::AccessLogFormat::Combined,
                              entry, line);
    accessLog.log(Logger::Level::Access, line.c_str());
}

} // namespace kestrune
