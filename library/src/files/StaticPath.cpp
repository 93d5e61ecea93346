/*
 * Scans a URI path segment by segment for ".." and tells by extension which files clients may
 * keep.
 */
#include "files/StaticPath.h"

#include "http/ContentType.h"

namespace kestrune::files {

bool hasParentSegment(const std::string& uriPath) {
    size_t segmentStart = 0;
    for (;;) {
        size_t slash = uriPath.find('/', segmentStart);
        size_t segmentEnd = slash == std::string::npos ? uriPath.size() : slash;
        // Whole segments are compared, so "a/../b" and a final "/.." match while "a..b" and "..."
        // do not.
        if (uriPath.compare(segmentStart, segmentEnd - segmentStart, "..") == 0)
            return true;
        if (slash == std::string::npos)
            return false;
        segmentStart = slash + 1;
    }
}

bool isCacheable(const std::string& path) {
    const std::string ext = http::getExt(path);
    return ext == "mp3" || ext == "wav";
}

} // namespace kestrune::files
