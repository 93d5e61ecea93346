/*
 * Decides what a WebSocket handshake may agree on and how a failing session is closed, by turning
 * request headers, server settings and reader reports into return values or into calls on the
 * reader and session. The functions do not call one another, so the order is the caller's:
 * negotiateDeflate() has to run before deflateAnswer() can tell what was agreed. One failure
 * report serves both closeCodeFor(), which picks the code, and logFailure(), which writes the log
 * line.
 */
#include "connection/WebSocketRules.h"

#include <algorithm>

#include "core/LogMessage.h"
#include "kestrune/StringUtil.h"
#include "websocket/FrameFormat.h"
#include "websocket/Hybi.h"

namespace kestrune::connection::websocket_rules {

namespace {

using Level = Logger::Level;
using websocket::HybiReader;
using websocket::WebSocketSession;
namespace hybi = websocket::hybi;

// Compression parameters of every session that agrees on permessage-deflate. No offer
// parameter changes them, and both directions keep their context across messages.
constexpr int DeflateWindowBits = 15;
constexpr int InflateWindowBits = 15;
constexpr int DeflateMemLevel = 6;

} // namespace

const char ForeignOriginRefusal[] =
    "This WebSocket end point accepts connections from its own origin only";

bool originAccepted(ServerImpl& server, const Request& request, const std::string& scheme,
                    Logger& logger) {
    // The cross-origin permission is looked up by the request's URI, so it is granted per end
    // point, and it lets a foreign origin through without a log line.
    if (!request.hasHeader("Origin") || server.isCrossOriginAllowed(request.getRequestUri()))
        return true;
    const std::string origin = request.getHeader("Origin");
    if (caseInsensitiveSame(origin, scheme + "://" + request.getHeader("Host")))
        return true;
    KESTRUNE_LOG(logger, Level::Warning,
                 "Refusing WebSocket upgrade from foreign origin '" << origin << "'");
    return false;
}

void configureReader(HybiReader& reader, const ServerOptions& settings, size_t pendingLimit,
                     size_t classicLargestMessage) {
    reader.setPendingLimit(pendingLimit);
    // Without full framing this value does no more than cap inflation below; with it, the value is
    // replaced and becomes the reader's message bound too.
    size_t largestMessage = classicLargestMessage;
    if (settings.webSocket.fullFraming) {
        // A message may not outgrow the client buffer even when the settings allow it: a maximum
        // of 4 MiB with a buffer of 1 MiB gives 1 MiB, which also holds for the inflated size.
        largestMessage =
            std::min(settings.webSocket.maxMessageSize, settings.limits.clientBufferSize);
        reader.setFullFraming(largestMessage);
    }
    // Inflation has a bound of its own: a small frame may inflate a thousandfold.
    reader.setInflateLimit(std::min(
        {settings.webSocket.maxInflatedSize, largestMessage, settings.limits.clientBufferSize}));
    reader.setUtf8Validation(settings.webSocket.utf8Validation);
}

std::string chooseSubprotocol(const WebSocket::Handler& handler, const Request& request,
                              Logger& logger) {
    static const std::string protocolHeader("Sec-WebSocket-Protocol");
    if (!request.hasHeader(protocolHeader))
        return {};
    const auto protocols = hybi::parseProtocolList(request.getHeader(protocolHeader));
    KESTRUNE_LOG(logger, Level::Debug, "Requested protocols:");
    for (const auto& protocol : protocols)
        KESTRUNE_LOG(logger, Level::Debug, "  " << protocol);
    const int64_t index = handler.chooseProtocol(protocols);
    // The handler's index is checked before it is used, so a wrong one cannot read outside the
    // list: with two protocols offered, 0 and 1 choose one, while -1 and 2 mean no subprotocol.
    if (index < 0 || static_cast<uint64_t>(index) >= protocols.size())
        return {};
    const auto& chosen = protocols[static_cast<size_t>(index)];
    KESTRUNE_LOG(logger, Level::Debug, "Chose protocol " << chosen);
    return chosen;
}

void negotiateDeflate(WebSocketSession& session, const std::string& header,
                      const ServerOptions& settings, Logger& logger) {
    if (settings.webSocket.perMessageDeflateNegotiation) {
        const auto agreement = hybi::negotiatePerMessageDeflate(header);
        // A header with no acceptable offer is no error: the session is left as it was and the
        // handshake can go on uncompressed.
        if (!agreement)
            return;
        KESTRUNE_LOG(logger, Level::Info, "Enabling per-message deflate: " << agreement->response);
        // The agreement sets the window and context takeover for what the server sends; the
        // inflate window stays at 15 bits, the largest zlib has, so it can read data deflated with
        // any smaller window.
        session.enableDeflate(agreement->serverMaxWindowBits, InflateWindowBits, DeflateMemLevel,
                              agreement->serverNoContextTakeover, agreement->response);
        return;
    }
    // Without negotiation the offers are merely counted and their parameters play no part; a count
    // of 0 leaves the session uncompressed.
    const size_t offers = hybi::countPerMessageDeflateOffers(header);
    for (size_t i = 0; i < offers; ++i) {
        KESTRUNE_LOG(logger, Level::Info, "Enabling per-message deflate");
        session.enableDeflate(DeflateWindowBits, InflateWindowBits, DeflateMemLevel, false,
                              std::string());
    }
}

std::string deflateAnswer(const WebSocketSession& session) {
    // A session that holds no answer text of its own gets the bare extension name, without
    // parameters.
    return session.deflateAnswer().empty() ? std::string("permessage-deflate")
                                           : session.deflateAnswer();
}

uint16_t closeCodeFor(const HybiReader::FailureReport& report) {
    using Failure = HybiReader::Failure;
    // A code the reader has already chosen wins; 0 means it named none, and the kind of failure
    // decides.
    if (report.closeCode != 0)
        return report.closeCode;
    switch (report.failure) {
    case Failure::InflatedTooLarge:
    case Failure::TooMuchPending:
        return hybi::close::MessageTooBig;
    case Failure::InflateError:
        return hybi::close::InvalidPayload;
    default:
        return hybi::close::ProtocolError;
    }
}

void logFailure(Logger& logger, const HybiReader::FailureReport& report) {
    using Failure = HybiReader::Failure;
    switch (report.failure) {
    // A bad frame ends the session without a log line from here.
    case Failure::BadFrame:
        break;
    case Failure::DeflateNotNegotiated:
        KESTRUNE_LOG(logger, Level::Warning,
                     "Received deflated hybi frame but deflate wasn't negotiated");
        break;
    case Failure::InflatedTooLarge:
        KESTRUNE_LOG(logger, Level::Warning,
                     "Decompressed message too large (limit " << report.limit << " bytes)");
        break;
    case Failure::InflateError:
        KESTRUNE_LOG(logger, Level::Warning, "Decompression error from zlib: " << report.zlibError);
        break;
    case Failure::TooMuchPending:
        KESTRUNE_LOG(logger, Level::Warning, "WebSocket message too long");
        break;
    case Failure::ProtocolError:
    case Failure::InvalidUtf8:
        KESTRUNE_LOG(logger, Level::Warning,
                     "WebSocket protocol error: " << report.reason << " - closing with "
                                                  << report.closeCode);
        break;
    case Failure::MessageTooBig:
        KESTRUNE_LOG(logger, Level::Warning,
                     "WebSocket message too big (limit "
                         << report.limit << " bytes) - closing with " << report.closeCode);
        break;
    }
}

bool sendableCloseCode(uint16_t code) {
    // The gaps are deliberate: 1004 to 1006 and 1015 are reserved and must not appear in a close
    // frame. So 1000 and 3000 pass, while 1005, 1006 and 2999 do not.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

} // namespace kestrune::connection::websocket_rules
