// FileTransfer: the body of a static-file response still to be sent: the open file and the
// byte ranges left, with the position in the current one. Each connection owns one for its
// whole life; it is active from the opening of a file until the last byte has left, and the
// connection asks it for the next piece each time the socket can take more, so a large file
// never sits in memory and a slow reader holds only its descriptor. Server thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

class FileTransfer {
public:
    struct Range {
        int64_t start;
        int64_t end; // inclusive
    };

    FileTransfer() = default;
    ~FileTransfer() { close(); }
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Takes ownership of `fd` (-1 leaves the transfer inactive), with no ranges yet.
    void open(int fd);
    // Closes the file and forgets the ranges; the storage is kept for the next transfer.
    void close();
    bool active() const { return _fd != -1; }
    int fd() const { return _fd; }

    // Appends a range to send, within the file; empty ones are skipped.
    void addRange(int64_t start, int64_t end);
    bool done() const { return _next == _ranges.size(); }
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

    int _fd = -1;
    // Reused from one transfer to the next, so serving a file allocates nothing here.
    std::vector<Range> _ranges;
    size_t _next = 0;
    uint64_t _bytesDone = 0;
    bool _direct = true;
};

} // namespace kestrune
