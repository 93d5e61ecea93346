// Socket-free pieces of the RFC 6455 protocol, shared by the connection's handshake and
// sender and by the tests: the length field of outgoing frames, and the parsing of the
// extension and subprotocol offers of an upgrade request. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::hybi {

// The longest length field: the 127 code and a 64-bit length.
constexpr size_t MaxLengthFieldSize = 9;

// Writes the second header byte and any extended length of an unmasked frame carrying
// `length` payload bytes into `out`; returns how many bytes it wrote (1, 3 or 9).
size_t encodeLengthField(uint64_t length, uint8_t out[MaxLengthFieldSize]);

// How many ';'-separated pieces of a Sec-WebSocket-Extensions value name permessage-deflate
// (any letter case, leading white space ignored, trailing white space significant). The value
// is deliberately not split at ',': only a leading permessage-deflate offer is taken up, and
// no parameter of it is honoured.
size_t countPerMessageDeflateOffers(const std::string& header);

// The subprotocols of a Sec-WebSocket-Protocol value, split at ',' and trimmed, in the
// client's order; empty pieces are kept, an empty value gives none.
std::vector<std::string> parseProtocolList(const std::string& header);

} // namespace kestrune::hybi
