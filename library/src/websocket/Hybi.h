// Socket-free pieces of the RFC 6455 opening handshake, shared by the connection and the
// tests: the parsing of the extension and subprotocol offers of an upgrade request.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::hybi {

// How many ';'-separated pieces of a Sec-WebSocket-Extensions value name permessage-deflate
// (any letter case, leading white space ignored, trailing white space significant). The value
// is deliberately not split at ',': only a leading permessage-deflate offer is taken up, and
// no parameter of it is honoured.
size_t countPerMessageDeflateOffers(const std::string& header);

// The subprotocols of a Sec-WebSocket-Protocol value, split at ',' and trimmed, in the
// client's order; empty pieces are kept, an empty value gives none.
std::vector<std::string> parseProtocolList(const std::string& header);

} // namespace kestrune::hybi
