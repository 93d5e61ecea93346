// Socket-free pieces of the RFC 6455 opening handshake, shared by the connection and the
// tests: the parsing of the extension and subprotocol offers of an upgrade request.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::websocket::hybi {

// How many ';'-separated pieces of a Sec-WebSocket-Extensions value name permessage-deflate
// (any letter case, leading white space ignored, trailing white space significant). The value
// is deliberately not split at ',': only a leading permessage-deflate offer is taken up, and
// no parameter of it is honoured.
size_t countPerMessageDeflateOffers(const std::string& header);

// What a server agrees to of a permessage-deflate offer, and the extension value to answer
// with.
struct DeflateAgreement {
    bool serverNoContextTakeover = false;
    bool clientNoContextTakeover = false;
    // The window the server's compressor may use.
    int serverMaxWindowBits = 15;
    std::string response;
};

// RFC 7692 negotiation: the first permessage-deflate offer in a Sec-WebSocket-Extensions value
// (offers separated by ',', parameters by ';', values optionally quoted) that this server
// accepts; nullopt when there is none. An offer with an unknown or repeated parameter, or a
// value out of range, is declined, as RFC 7692 asks.
std::optional<DeflateAgreement> negotiatePerMessageDeflate(const std::string& header);

// The subprotocols of a Sec-WebSocket-Protocol value, split at ',' and trimmed, in the
// client's order; empty pieces are kept, an empty value gives none.
std::vector<std::string> parseProtocolList(const std::string& header);

} // namespace kestrune::websocket::hybi
