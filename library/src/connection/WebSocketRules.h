// WebSocketRules: the decisions an RFC 6455 session takes the same way whatever carries it,
// the HTTP/1.1 connection after its upgrade or an HTTP/2 stream after an extended CONNECT
// (RFC 8441): the handshake's origin check, subprotocol choice and permessage-deflate
// agreement, the reader's limits, and the close codes the session sends. Stateless; server
// thread only (they read the live settings and log on the caller's logger).
#pragma once

#include <cstdint>
#include <string>

#include "kestrune/Logger.h"
#include "kestrune/Request.h"
#include "kestrune/ServerImpl.h"
#include "kestrune/WebSocket.h"
#include "websocket/HybiReader.h"
#include "websocket/WebSocketSession.h"

namespace kestrune::connection::websocket_rules {

// The answer's text to an upgrade from a foreign page (403).
extern const char ForeignOriginRefusal[];

// Whether the upgrade `request` may reach its end point: a browser always names the page's
// origin, and an end point registered for its own pages only must not serve a page from
// elsewhere; a client that names no origin is no browser and is let through. `scheme`
// ("http" or "https") and the request's Host (HTTP/2: :authority) make the server's own
// origin. A refusal is logged at Warning.
bool originAccepted(ServerImpl& server, const Request& request, const std::string& scheme,
                    Logger& logger);

// The reader's bounds and checks as the settings ask: the pending limit, full framing with its
// message bound, the inflate bound and UTF-8 validation. `pendingLimit` is the classic
// framing's bound on undecoded input.
void configureReader(websocket::HybiReader& reader, const ServerOptions& settings,
                     size_t pendingLimit, size_t classicLargestMessage);

// The subprotocol the handler picks from the request's Sec-WebSocket-Protocol; empty for none.
std::string chooseSubprotocol(const WebSocket::Handler& handler, const Request& request,
                              Logger& logger);

// permessage-deflate for the offers in `header` (a Sec-WebSocket-Extensions value), as the
// settings negotiate it; the session is left without compression when none is agreed. The
// caller checks webSocket.perMessageDeflate. Throws when zlib refuses.
void negotiateDeflate(websocket::WebSocketSession& session, const std::string& header,
                      const ServerOptions& settings, Logger& logger);

// The Sec-WebSocket-Extensions answer for a session that deflates.
std::string deflateAnswer(const websocket::WebSocketSession& session);

// The close code a reader failure is answered with, and its log line.
uint16_t closeCodeFor(const websocket::HybiReader::FailureReport& report);
void logFailure(Logger& logger, const websocket::HybiReader::FailureReport& report);

// Whether an application may send `code` in a close frame (RFC 6455 section 7.4).
bool sendableCloseCode(uint16_t code);

} // namespace kestrune::connection::websocket_rules
