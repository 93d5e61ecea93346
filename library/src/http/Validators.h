// Validators of static files and the conditional requests that use them: a strong entity tag
// made from a file's identity, size and modification time, If-None-Match and If-Range
// matching, and the HTTP date form of If-Modified-Since. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kestrune::http {

// What identifies one version of a file: its inode, size and modification time.
struct FileVersion {
    uint64_t inode;
    uint64_t size;
    int64_t modifiedSeconds;
    int64_t modifiedNanoseconds;
};

// A quoted strong entity tag: a file keeps it exactly as long as it keeps its inode, size and
// modification time (to the nanosecond).
std::string entityTag(const FileVersion& file);
// The tag of a coded form of the representation `tag` names ("\"x\"" with "gzip" gives
// "\"x-gzip\""): a body coded on the fly is another representation, with a tag of its own.
std::string codedEntityTag(const std::string& tag, const char* coding);

// Whether an If-None-Match value ("*" or a comma-separated list of entity tags, weak ones
// included) names `tag`. The comparison is the weak one, as this header asks for.
bool noneMatchNames(const std::string& ifNoneMatch, const std::string& tag);

// Reads an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", or the obsolete RFC 850 and asctime
// forms) into seconds since the epoch. False for anything else.
bool parseHttpDate(const std::string& text, time_t& time);

// Whether an If-Range value still names the version of the file about to be served, so that
// the request's Range may be honoured; when it does not, the client holds the start of another
// version and needs the whole file. An entity tag matches only by the strong comparison: it is
// `entityTag` exactly (empty when the response carries none, which no tag matches), and a weak
// tag never matches. An HTTP date matches only when it is exactly `lastModified` and that is at
// least a second before `now`: a file changed within the current second may change again
// within it under the same date. Anything else (an unparseable date, an empty value) does not
// match.
bool ifRangeMatches(const std::string& ifRange, const std::string& entityTag, time_t lastModified,
                    time_t now);

} // namespace kestrune::http
