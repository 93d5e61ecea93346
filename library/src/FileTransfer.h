// FileTransfer: the body of a static-file response still to be sent: the open file and the
// byte ranges left, with the position in the current one. The connection owns it from the
// moment the headers are queued until the last byte has left, and asks it for the next piece
// each time the socket can take more, so a large file never sits in memory and a slow reader
// holds only its descriptor. Server thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>

namespace kestrune {

class FileTransfer {
public:
    struct Range {
        int64_t start;
        int64_t end; // inclusive
    };

    // Takes ownership of `fd` (closed by the destructor, also when it is -1 nothing is done).
    explicit FileTransfer(int fd) : _fd(fd) {}
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    int fd() const { return _fd; }
    // The ranges to send, in order, each within the file.
    void setRanges(std::list<Range> ranges);

    bool done() const { return _ranges.empty(); }
    uint64_t bytesDone() const { return _bytesDone; }

    // Sends up to `most` bytes of the current range straight from the page cache to `socket`:
    // the count sent, or -1 with errno (EAGAIN when the socket is full). Never raises SIGPIPE.
    ssize_t sendTo(int socket, size_t most);
    // Whether sendTo() may be tried; false once the kernel said it cannot send this file so.
    bool canSendDirectly() const { return _direct; }
    void stopSendingDirectly() { _direct = false; }

    // Reads up to `size` bytes of the current range into `buffer` and counts them as done:
    // the count, 0 when the file ended early, -1 with errno on a read error.
    ssize_t readInto(void* buffer, size_t size);

    // Failures of a direct send that are the socket's (the peer is gone), not the file's.
    static bool isSocketFailure(int error);

private:
    void advance(int64_t count);

    int _fd;
    std::list<Range> _ranges;
    uint64_t _bytesDone = 0;
    bool _direct = true;
};

} // namespace kestrune
