// Placeholder: replaced by the RFC 6455 protocol.
#include "Connection.h"

namespace kestrune {

bool Connection::handleHybiHandshake(int, const std::string&) {
    return sendBadRequest("Invalid websocket version");
}

void Connection::parsePerMessageDeflateHeader(const std::string&) {}

void Connection::handleHybiWebSocket() {
    closeInternal();
}

void Connection::send(const char*) {}

void Connection::send(const uint8_t*, size_t) {}

}  // namespace kestrune
