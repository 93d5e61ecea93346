/*
 * Makes entity tags from file versions and compares the validators of a request with them.
 * noneMatchNames() drops the weakness marker on both sides before comparing, while
 * ifRangeMatches() refuses weak tags and turns to parseHttpDate() for a value that does not look
 * like a tag. The functions share no state.
 */
#include "http/Validators.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace kestrune::http {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The opaque part of an entity tag, its "W/" weakness marker dropped.
std::string opaqueTag(std::string tag) {
    if (tag.compare(0, 2, "W/") == 0)
        tag.erase(0, 2);
    return tag;
}

} // namespace

std::string codedEntityTag(const std::string& tag, const char* coding) {
    // A value without a closing quote, the empty one included, comes back unchanged.
    if (tag.size() < 2 || tag.back() != '"')
        return tag;
    return tag.substr(0, tag.size() - 1) + "-" + coding + "\"";
}

std::string entityTag(const FileVersion& file) {
    const unsigned long long nanoseconds =
        static_cast<unsigned long long>(file.modifiedSeconds) * 1000000000ull +
        static_cast<unsigned long long>(file.modifiedNanoseconds);
    // Three 64-bit numbers take at most 16 hex digits each, which with two quotes, two dashes and
    // the final null makes 53 bytes.
    char text[80];
    snprintf(text, sizeof(text), "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(file.inode),
             static_cast<unsigned long long>(file.size), nanoseconds);
    return text;
}

bool noneMatchNames(const std::string& ifNoneMatch, const std::string& tag) {
    const std::string wanted = opaqueTag(tag);
    size_t i = 0;
    while (i < ifNoneMatch.size()) {
        while (i < ifNoneMatch.size() && (isBlank(ifNoneMatch[i]) || ifNoneMatch[i] == ','))
            ++i;
        if (i >= ifNoneMatch.size())
            break;
        if (ifNoneMatch[i] == '*')
            return true;
        // An entity tag is W/ (maybe) and a quoted string without inner quotes.
        size_t start = i;
        if (ifNoneMatch.compare(i, 2, "W/") == 0)
            i += 2;
        // A malformed entry ends the search without a match; the tags before it have been compared
        // by then.
        if (i >= ifNoneMatch.size() || ifNoneMatch[i] != '"')
            return false;
        const size_t close = ifNoneMatch.find('"', i + 1);
        if (close == std::string::npos)
            return false;
        // The start still lies before a W/ that was skipped, so opaqueTag() sees the whole tag and
        // drops the marker.
        if (opaqueTag(ifNoneMatch.substr(start, close + 1 - start)) == wanted)
            return true;
        i = close + 1;
    }
    return false;
}

bool parseHttpDate(const std::string& text, time_t& time) {
    static const char* const forms[] = {
        "%a, %d %b %Y %H:%M:%S GMT", // the preferred form
        "%A, %d-%b-%y %H:%M:%S GMT", // RFC 850
        "%a %b %e %H:%M:%S %Y",      // asctime()
    };
    for (const char* form : forms) {
        // Cleared for each form, so that a failed attempt leaves no fields behind for the next.
        struct tm parts {};
        const char* end = strptime(text.c_str(), form, &parts);
        // strptime() can succeed with text left over, so a form counts only when it used up the
        // whole string.
        if (end != nullptr && *end == 0) {
            // timegm() reads the fields as UTC, whatever the time zone of the process.
            time = timegm(&parts);
            return true;
        }
    }
    return false;
}

bool ifRangeMatches(const std::string& ifRange, const std::string& entityTag, time_t lastModified,
                    time_t now) {
    size_t first = 0;
    size_t last = ifRange.size();
    while (first < last && isBlank(ifRange[first]))
        ++first;
    while (last > first && isBlank(ifRange[last - 1]))
        --last;
    const std::string value = ifRange.substr(first, last - first);
    // Entity tags start with a quote, or with "W/" when weak; dates start with a day name.
    if (value.compare(0, 1, "\"") == 0 || value.compare(0, 2, "W/") == 0)
        return !entityTag.empty() && value == entityTag && entityTag.compare(0, 2, "W/") != 0;
    time_t date = 0;
    return parseHttpDate(value, date) && date == lastModified && lastModified < now;
}

} // namespace kestrune::http
