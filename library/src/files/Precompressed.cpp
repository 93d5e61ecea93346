/*
 * Tries the .br and .gz siblings of a path in the client's order and returns the first that opens,
 * is a regular file and is no older than the original. A sibling that fails a check after opening
 * is closed and the next one tried; when none passes, the default result with fd -1 goes back.
 */
#include "files/Precompressed.h"

#include <unistd.h>

namespace kestrune::files {

namespace {

bool notOlder(const struct stat& sibling, const struct stat& original) {
    if (sibling.st_mtim.tv_sec != original.st_mtim.tv_sec)
        return sibling.st_mtim.tv_sec > original.st_mtim.tv_sec;
    return sibling.st_mtim.tv_nsec >= original.st_mtim.tv_nsec;
}

} // namespace

PrecompressedFile openPrecompressedSibling(const std::string& path, const struct stat& original,
                                           const http::AcceptedCodings& accepted,
                                           const std::function<int(const std::string&)>& open) {
    using http::ContentCoding;
    struct Candidate {
        ContentCoding coding;
        const char* suffix;
    };
    Candidate order[2] = {{ContentCoding::Brotli, ".br"}, {ContentCoding::Gzip, ".gz"}};
    if (accepted.gzip > accepted.brotli)
        std::swap(order[0], order[1]);
    for (const Candidate& candidate : order) {
        const uint16_t weight = accepted.weight(candidate.coding);
        // A tie with identity still allows the sibling. At gzip 1000, br 500 and identity 800,
        // gzip is tried first and br is skipped.
        if (weight == 0 || weight < accepted.identity)
            continue;
        const int fd = open(path + candidate.suffix);
        if (fd == -1)
            continue;
        PrecompressedFile found;
        if (::fstat(fd, &found.status) == 0 && S_ISREG(found.status.st_mode) &&
            notOlder(found.status, original)) {
            found.fd = fd;
            found.coding = candidate.coding;
            return found;
        }
        ::close(fd);
    }
    return {};
}

} // namespace kestrune::files
