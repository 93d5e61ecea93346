// CrackedUri: a request target split into percent-decoded path components and query
// parameters. A value type owned by whoever builds it, safe to use on any thread; malformed
// input throws MalformedUri (a std::runtime_error) from the constructor.
#pragma once

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrune {

// What CrackedUri throws for a target it cannot take apart. A page handler that lets it pass
// answers the request with 500, or with 400 under Server::setStandardsMode (the client sent
// the bad target, not the server that failed).
class MalformedUri : public std::runtime_error {
public:
    // `what` names the fault and the offending text.
    explicit MalformedUri(const std::string& what) : std::runtime_error(what) {}
};

// A request target ("/a/b%20c?x=1&y") taken apart: path components split at '/' before
// decoding (so "%2F" stays inside its component), query parameters split at '&' and '=',
// each piece percent-decoded with '+' as a space. Immutable once built.
class CrackedUri {
public:
    // Throws MalformedUri when `uri` does not start with '/', has a truncated or
    // non-hexadecimal escape, or a query piece with two '='.
    explicit CrackedUri(const std::string& uri);

    // The decoded components: "/" gives none, "/a/" gives "a" and "".
    const std::vector<std::string>& path() const { return _path; }
    // Whether the query names the parameter (with or without a value).
    bool hasParam(const std::string& param) const;
    // The last occurrence in the query string, or `def`.
    std::string queryParam(const std::string& param, const std::string& def) const;
    // Every value of the name, last occurrence first.
    std::vector<std::string> allQueryParams(const std::string& param) const;
    // A copy without the first path component; one empty component when nothing is left.
    CrackedUri shift() const;

private:
    CrackedUri() = default;

    std::vector<std::string> _path;
    std::unordered_multimap<std::string, std::string> _queryParams;
};

} // namespace kestrune
