/*
 * Moves bytes between a connection and its test through two strings in a shared MemoryPipe: reads
 * take from the front of the inbound one, writes and file sends append to the outbound one. Both
 * sending calls first pass through room(), which counts the call, applies the faults and measures
 * the free capacity. Failures are reported as the system calls do it, by -1 or false with errno
 * set.
 */
#include "doubles/MemorySocket.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrune::doubles {

std::string MemoryPipe::take() {
    std::string taken;
    taken.swap(outbound);
    return taken;
}

// The faults are checked before the data, so a failing read leaves queued inbound bytes untouched.
// An empty pipe gives 0 after endInput() or shutdown(), and EAGAIN otherwise.
ssize_t MemorySocket::read(void* buffer, size_t size) {
    MemoryPipe& pipe = *_pipe;
    ++pipe.readCalls;
    if (pipe.closed || pipe.readsBeforeFailure == 0) {
        errno = pipe.closed ? EBADF : pipe.readError;
        return -1;
    }
    // A call that then ends in EAGAIN has used up one of the permitted reads too.
    if (pipe.readsBeforeFailure > 0)
        --pipe.readsBeforeFailure;
    if (pipe.inbound.empty()) {
        if (pipe.inputEnded || pipe.shutDown)
            return 0;
        errno = EAGAIN;
        return -1;
    }
    const size_t count = std::min(size, pipe.inbound.size());
    memcpy(buffer, pipe.inbound.data(), count);
    pipe.inbound.erase(0, count);
    return static_cast<ssize_t>(count);
}

bool MemorySocket::room(size_t& available) {
    MemoryPipe& pipe = *_pipe;
    ++pipe.writeCalls;
    if (pipe.closed) {
        errno = EBADF;
        return false;
    }
    if (pipe.writesBeforeFailure == 0 || pipe.shutDown) {
        // A shut-down socket refuses writes as the kernel does.
        errno = pipe.shutDown ? EPIPE : pipe.writeError;
        return false;
    }
    if (pipe.writesBeforeFailure > 0)
        --pipe.writesBeforeFailure;
    // The inner minimum keeps the unsigned subtraction from wrapping when a test lowers the
    // capacity under what is already held: capacity 10 with 12 bytes queued leaves 0, hence
    // EAGAIN.
    available = pipe.capacity - std::min(pipe.capacity, pipe.outbound.size());
    if (available == 0) {
        errno = EAGAIN;
        return false;
    }
    return true;
}

ssize_t MemorySocket::write(const void* data, size_t size) {
    size_t available = 0;
    if (!room(available))
        return -1;
    const size_t count = std::min(size, available);
    _pipe->outbound.append(static_cast<const char*>(data), count);
    return static_cast<ssize_t>(count);
}

ssize_t MemorySocket::sendFile(int file, off_t* offset, size_t count) {
    // Refused before room(), so this call neither counts as a write nor brings a write fault
    // nearer.
    if (!_pipe->sendFileSupported) {
        errno = ENOSYS;
        return -1;
    }
    size_t available = 0;
    if (!room(available))
        return -1;
    // Like the kernel, one call moves at most a bounded amount.
    std::vector<char> block(std::min({count, available, size_t(1) << 20}));
    // pread leaves the file's own position alone; only the caller's offset moves, and only by what
    // was really read. At the end of the file the result is 0.
    const ssize_t got = ::pread(file, block.data(), block.size(), *offset);
    if (got <= 0)
        return got;
    _pipe->outbound.append(block.data(), static_cast<size_t>(got));
    *offset += got;
    return got;
}

bool MemorySocket::shutdown() {
    if (_pipe->shutdownError != 0) {
        errno = _pipe->shutdownError;
        return false;
    }
    _pipe->shutDown = true;
    return true;
}

bool MemorySocket::setLinger(int seconds) {
    _pipe->lingerSeconds = seconds;
    return true;
}

} // namespace kestrune::doubles
