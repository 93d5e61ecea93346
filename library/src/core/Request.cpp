/*
 * Maps verbs to display labels and HTTP method tokens to verbs. The two spellings differ ("Get"
 * against "GET"), so a label from name() does not parse back through verb().
 */
#include "kestrune/Request.h"

#include <cstring>

namespace kestrune {

const char* Request::name(Verb verb) {
    switch (verb) {
    case Verb::Invalid:
        return "Invalid";
    case Verb::WebSocket:
        return "WebSocket";
    case Verb::Get:
        return "Get";
    case Verb::Put:
        return "Put";
    case Verb::Post:
        return "Post";
    case Verb::Delete:
        return "Delete";
    case Verb::Head:
        return "Head";
    case Verb::Options:
        return "Options";
    case Verb::Patch:
        return "Patch";
    }
    return "???";
}

Request::Verb Request::verb(const char* method) {
    static const struct {
        const char* token;
        Verb verb;
    } methods[] = {{"GET", Verb::Get},       {"PUT", Verb::Put},   {"POST", Verb::Post},
                   {"DELETE", Verb::Delete}, {"HEAD", Verb::Head}, {"OPTIONS", Verb::Options}};
    // Checked first because strcmp() needs a real string.
    if (method == nullptr)
        return Verb::Invalid;
    for (const auto& entry : methods) {
        // The match is exact and case-sensitive, so "get" falls through to Invalid.
        if (strcmp(method, entry.token) == 0)
            return entry.verb;
    }
    return Verb::Invalid;
}

} // namespace kestrune
