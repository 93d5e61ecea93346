#include "websocket/Hybi.h"

#include <cctype>

#include "kestrune/StringUtil.h"

namespace kestrune::hybi {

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

std::vector<std::string> parseProtocolList(const std::string& header) {
    auto pieces = split(header, ',');
    for (auto& piece : pieces)
        piece = trimWhitespace(piece);
    return pieces;
}

} // namespace kestrune::hybi
