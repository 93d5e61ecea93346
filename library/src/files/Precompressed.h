// Precompressed siblings of static files: "app.js.br" and "app.js.gz" next to "app.js", made
// ahead of time (at best quality, once), served in place of the file to a client that accepts
// their coding, as long as they are not older than the file itself. Server thread only; the
// descriptor found is the caller's.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "http/ContentCoding.h"

namespace kestrune::files {

struct PrecompressedFile {
    // -1 when no sibling is to be served.
    int fd = -1;
    http::ContentCoding coding = http::ContentCoding::Identity;
    // The sibling's own status: its size, and its identity for the entity tag.
    struct stat status {};
};

// The sibling of `path` to serve for a client accepting `accepted`: tried in the client's
// order of preference (br before gzip when it weighs them alike), and only while it prefers
// the coding to the file as it is. A sibling counts when it is a regular file modified no
// earlier than `original`; `open` opens a path (with the caller's confinement) or gives -1.
PrecompressedFile openPrecompressedSibling(const std::string& path, const struct stat& original,
                                           const http::AcceptedCodings& accepted,
                                           const std::function<int(const std::string&)>& open);

} // namespace kestrune::files
