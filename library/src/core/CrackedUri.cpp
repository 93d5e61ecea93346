#include "kestrune/CrackedUri.h"

#include <stdexcept>
#include <utility>

#include "kestrune/StringUtil.h"

namespace kestrune {

namespace {

// Percent-decoding with '+' as a space. Scanning resumes just after each decoded byte, so
// "%2541" yields "%41": text that only looks like an escape after decoding stays as it is.
std::string unescape(std::string piece) {
    for (auto& c : piece) {
        if (c == '+')
            c = ' ';
    }
    size_t position = piece.find('%');
    while (position != std::string::npos) {
        if (position + 2 >= piece.size())
            throw MalformedUri("Truncated uri: '" + piece + "'");
        const char high = piece[position + 1];
        const char low = piece[position + 2];
        if (hexDigitValue(high) < 0 || hexDigitValue(low) < 0)
            throw MalformedUri("Bad digit in uri: '" + piece + "'");
        piece.replace(position, 3, 1,
                      static_cast<char>(hexDigitValue(high) * 16 + hexDigitValue(low)));
        position = piece.find('%', position + 1);
    }
    return piece;
}

} // namespace

CrackedUri::CrackedUri(const std::string& uri) {
    if (uri.empty() || uri[0] != '/')
        throw MalformedUri("Malformed URI: '" + uri + "'");

    const size_t queryStart = uri.find('?');
    const std::string pathText =
        queryStart == std::string::npos ? uri.substr(1) : uri.substr(1, queryStart - 1);
    const std::string queryText =
        queryStart == std::string::npos ? std::string() : uri.substr(queryStart + 1);

    // Split before decoding, so an encoded '/' stays inside its component.
    for (const auto& piece : split(pathText, '/'))
        _path.push_back(unescape(piece));

    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& piece : split(queryText, '&')) {
        if (piece.empty())
            continue;
        std::vector<std::string> parts = split(piece, '=');
        for (auto& part : parts)
            part = unescape(part);
        if (parts.size() > 2)
            throw MalformedUri("Malformed URI, two many = in query: '" + uri + "'");
        params.emplace_back(std::move(parts[0]), parts.size() == 2 ? std::move(parts[1]) : "");
    }

    // Lookups must meet a name's values from its last occurrence to its first. The container
    // does not promise any order among equal keys by itself, so the values are placed
    // explicitly: latest first, each earlier one inserted right behind the one placed before
    // it. reserve() keeps the remembered iterators valid, as no insertion can rehash.
    _queryParams.reserve(params.size());
    std::unordered_map<std::string, decltype(_queryParams)::iterator> lastPlaced;
    for (auto entry = params.rbegin(); entry != params.rend(); ++entry) {
        auto placed = lastPlaced.find(entry->first);
        if (placed == lastPlaced.end()) {
            lastPlaced.emplace(entry->first, _queryParams.emplace(entry->first, entry->second));
        } else {
            placed->second = _queryParams.emplace_hint(placed->second, entry->first, entry->second);
        }
    }
}

bool CrackedUri::hasParam(const std::string& param) const {
    return _queryParams.find(param) != _queryParams.end();
}

std::string CrackedUri::queryParam(const std::string& param, const std::string& def) const {
    const auto range = _queryParams.equal_range(param);
    return range.first == range.second ? def : range.first->second;
}

std::vector<std::string> CrackedUri::allQueryParams(const std::string& param) const {
    std::vector<std::string> values;
    const auto range = _queryParams.equal_range(param);
    for (auto entry = range.first; entry != range.second; ++entry)
        values.push_back(entry->second);
    return values;
}

CrackedUri CrackedUri::shift() const {
    CrackedUri shifted;
    if (_path.size() < 2)
        shifted._path.emplace_back();
    else
        shifted._path.assign(_path.begin() + 1, _path.end());
    shifted._queryParams = _queryParams;
    return shifted;
}

} // namespace kestrune
