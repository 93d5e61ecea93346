// The map of a request's header lines, and the hash behind it. Header names come from the
// network, so the hash is keyed with a secret seed: a client cannot choose names that all
// land in one bucket and turn each lookup into a walk of every line. The seed is drawn once per
// process from the system's random source and never changes. Letter case is folded the way
// CaseInsensitiveComparison folds it, so names that compare equal hash equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "kestrune/StringUtil.h"

namespace kestrune::http {

// SipHash-1-3 of the case-folded name.
class HeaderNameHash {
public:
    // Keyed with the process seed.
    HeaderNameHash();
    HeaderNameHash(uint64_t key0, uint64_t key1) : _key0(key0), _key1(key1) {}

    size_t operator()(const std::string& name) const;

private:
    uint64_t _key0;
    uint64_t _key1;
};

using HeaderMap =
    std::unordered_map<std::string, std::string, HeaderNameHash, CaseInsensitiveComparison>;

// An empty map sized for a typical request.
HeaderMap makeHeaderMap();

} // namespace kestrune::http
