// Validators of static files and the conditional requests that use them: a strong entity tag
// made from a file's identity, size and modification time, If-None-Match matching, and the
// HTTP date form of If-Modified-Since. Pure functions; safe on any thread.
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

// Whether an If-None-Match value ("*" or a comma-separated list of entity tags, weak ones
// included) names `tag`. The comparison is the weak one, as this header asks for.
bool noneMatchNames(const std::string& ifNoneMatch, const std::string& tag);

// Reads an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", or the obsolete RFC 850 and asctime
// forms) into seconds since the epoch. False for anything else.
bool parseHttpDate(const std::string& text, time_t& time);

} // namespace kestrune::http
