/*
 * Hands out a response body in order: each range's head, its file bytes, then the closing text.
 * fill() copies all three kinds into a buffer, while sendTo() passes file bytes straight to the
 * transport; both move the same position through advance(), so a caller can switch between them
 * mid-range. open() has to come before the ranges and the closing are set, since it clears them.
 */
#include "files/FileTransfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport/Transport.h"

namespace kestrune::files {

namespace {

// The most one sendfile() call is asked for; the kernel caps a call a little below 2 GiB.
constexpr int64_t MaxSendfileChunk = int64_t(1) << 30;

} // namespace

void FileTransfer::open(int fd) {
    close();
    _fd = fd;
}

void FileTransfer::close() {
    if (_fd != -1)
        ::close(_fd);
    _fd = -1;
    _ranges.clear();
    _next = 0;
    _headDone = 0;
    _closing.clear();
    _closingDone = 0;
    _bytesDone = 0;
    _direct = true;
}

void FileTransfer::addRange(int64_t start, int64_t end, std::string head) {
    // `end` is inclusive, so start == end is one byte. Stored ranges are therefore not empty.
    if (start <= end)
        _ranges.push_back({start, end, std::move(head)});
}

void FileTransfer::advance(int64_t count) {
    _bytesDone += static_cast<uint64_t>(count);
    Range& current = _ranges[_next];
    current.start += count;
    // For the range 0 to 9, a count of 4 moves start to 4 and a further 6 to 10, past the end, so
    // the next range begins with its head unsent.
    if (current.start > current.end) {
        ++_next;
        _headDone = 0;
    }
}

ssize_t FileTransfer::fill(void* buffer, size_t size) {
    auto* out = static_cast<char*>(buffer);
    size_t filled = 0;
    // Copies what is left of `text` from `*done` on, as far as the buffer goes.
    const auto copy = [&](const std::string& text, size_t& done) {
        const size_t count = std::min(text.size() - done, size - filled);
        memcpy(out + filled, text.data() + done, count);
        done += count;
        filled += count;
        _bytesDone += count;
    };
    while (filled < size && !finished()) {
        if (done()) {
            copy(_closing, _closingDone);
            continue;
        }
        const std::string& head = _ranges[_next].head;
        if (_headDone < head.size()) {
            copy(head, _headDone);
            continue;
        }
        const ssize_t got = readInto(out + filled, size - filled);
        // Bytes already copied are reported first; the position has not moved, so the next call
        // meets the failed read again.
        if (got <= 0)
            return filled > 0 ? static_cast<ssize_t>(filled) : got;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

ssize_t FileTransfer::sendTo(transport::Transport& transport, size_t most) {
    const Range& current = _ranges[_next];
    off_t offset = static_cast<off_t>(current.start);
    const int64_t wanted =
        std::min({current.end - current.start + 1, static_cast<int64_t>(most), MaxSendfileChunk});
    const ssize_t sent = transport.sendFileBytes(_fd, &offset, static_cast<size_t>(wanted));
    // Zero or -1 leaves the position alone, so the same bytes can be tried again or read by
    // fill().
    if (sent > 0)
        advance(sent);
    return sent;
}

ssize_t FileTransfer::readInto(void* buffer, size_t size) {
    const Range& current = _ranges[_next];
    const int64_t wanted = std::min(current.end - current.start + 1, static_cast<int64_t>(size));
    const ssize_t got =
        ::pread(_fd, buffer, static_cast<size_t>(wanted), static_cast<off_t>(current.start));
    if (got > 0)
        advance(got);
    return got;
}

bool FileTransfer::isSocketFailure(int error) {
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return true;
    default:
        return false;
    }
}

} // namespace kestrune::files
