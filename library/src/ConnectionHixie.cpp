// Placeholder: replaced by the Hixie-76 protocol.
#include "Connection.h"

namespace kestrune {

void Connection::handleWebSocketKey3() {
    closeInternal();
}

void Connection::handleHixieWebSocket() {
    closeInternal();
}

}  // namespace kestrune
