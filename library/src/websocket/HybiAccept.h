// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key, used exactly as received.
#pragma once

#include <string>

namespace kestrune {

std::string getAcceptKey(const std::string& webSocketKey);

} // namespace kestrune
