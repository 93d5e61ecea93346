#include "websocket/Hybi.h"

#include <cctype>

#include "kestrune/StringUtil.h"

namespace kestrune::websocket::hybi {

size_t countPerMessageDeflateOffers(const std::string& header) {
    size_t count = 0;
    for (const auto& piece : split(header, ';')) {
        size_t start = 0;
        while (start < piece.size() && isspace(static_cast<unsigned char>(piece[start])))
            ++start;
        if (caseInsensitiveSame(piece.substr(start), "permessage-deflate"))
            ++count;
    }
    return count;
}

namespace {

// A window-bits value: 8 to 15 in decimal, without sign or leading zero; 0 when invalid.
int windowBits(std::string value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 2 || value[0] == '0')
        return 0;
    int bits = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return 0;
        bits = bits * 10 + (c - '0');
    }
    return bits >= 8 && bits <= 15 ? bits : 0;
}

std::optional<DeflateAgreement> acceptOffer(const std::string& offer) {
    const auto pieces = split(offer, ';');
    if (pieces.empty() || !caseInsensitiveSame(trimWhitespace(pieces[0]), "permessage-deflate"))
        return std::nullopt;
    DeflateAgreement agreement;
    bool seenServerTakeover = false, seenClientTakeover = false;
    bool seenServerBits = false, seenClientBits = false;
    int serverBits = 0;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string piece = trimWhitespace(pieces[i]);
        const size_t equals = piece.find('=');
        const std::string name = trimWhitespace(piece.substr(0, equals));
        const bool hasValue = equals != std::string::npos;
        const std::string value = hasValue ? trimWhitespace(piece.substr(equals + 1)) : "";
        if (name == "server_no_context_takeover" && !hasValue && !seenServerTakeover) {
            seenServerTakeover = agreement.serverNoContextTakeover = true;
        } else if (name == "client_no_context_takeover" && !hasValue && !seenClientTakeover) {
            seenClientTakeover = agreement.clientNoContextTakeover = true;
        } else if (name == "server_max_window_bits" && hasValue && !seenServerBits) {
            seenServerBits = true;
            serverBits = windowBits(value);
            if (serverBits == 0)
                return std::nullopt;
        } else if (name == "client_max_window_bits" && !seenClientBits) {
            // Without a value the client only says it understands the parameter; the server
            // inflates with the largest window, so it never needs to limit the client's.
            seenClientBits = true;
            if (hasValue && windowBits(value) == 0)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // zlib's raw deflate has no 8-bit window (deflateInit2 refuses -8, and older versions
    // silently use 9). Answering 9 would let this server use a window larger than the client
    // asked to keep, which its inflater may not be able to follow; RFC 7692 says to decline an
    // offer the server cannot honour, so the client's next offer (if any) is tried.
    if (serverBits == 8)
        return std::nullopt;
    agreement.response = "permessage-deflate";
    if (agreement.serverNoContextTakeover)
        agreement.response += "; server_no_context_takeover";
    if (agreement.clientNoContextTakeover)
        agreement.response += "; client_no_context_takeover";
    if (serverBits != 0) {
        agreement.serverMaxWindowBits = serverBits;
        agreement.response += "; server_max_window_bits=" + std::to_string(serverBits);
    }
    return agreement;
}

} // namespace

std::optional<DeflateAgreement> negotiatePerMessageDeflate(const std::string& header) {
    for (const auto& offer : split(header, ',')) {
        if (auto agreement = acceptOffer(offer))
            return agreement;
    }
    return std::nullopt;
}

std::vector<std::string> parseProtocolList(const std::string& header) {
    auto pieces = split(header, ',');
    for (auto& piece : pieces)
        piece = trimWhitespace(piece);
    return pieces;
}

} // namespace kestrune::websocket::hybi
