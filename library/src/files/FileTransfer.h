// FileTransfer: the body of a static-file response still to be sent: the open file and the
// byte ranges left, with the position in the current one. Each connection owns one for its
// whole life; it is active from the opening of a file until the last byte has left, and the
// connection asks it for the next piece each time the socket can take more, so a large file
// never sits in memory and a slow reader holds only its descriptor. Server thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

class Transport;

class FileTransfer {
public:
    struct Range {
        int64_t start;
        int64_t end;      // inclusive
        std::string head; // bytes to send in front of the range (a multipart part head)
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

    // Appends a range to send, within the file, with what goes in front of it; empty ranges
    // are skipped.
    void addRange(int64_t start, int64_t end, std::string head = {});
    // What goes after the last range (a multipart closing delimiter).
    void setClosing(std::string closing) { _closing = std::move(closing); }
    // Every byte of every range has gone.
    bool done() const { return _next == _ranges.size(); }

    // The head of the current range while it has not been written yet; null otherwise.
    const std::string* pendingHead() const {
        return !done() && !_headWritten && !_ranges[_next].head.empty() ? &_ranges[_next].head
                                                                        : nullptr;
    }
    void headWritten() { _headWritten = true; }
    bool closingPending() const { return !_closing.empty() && !_closingWritten; }
    const std::string& closing() const { return _closing; }
    void closingWritten() { _closingWritten = true; }
    uint64_t bytesDone() const { return _bytesDone; }

    // Sends up to `most` bytes of the current range straight from the page cache to the
    // transport's socket: the count sent, or -1 with errno (EAGAIN when the socket is full,
    // ENOSYS when it cannot send files so). Never raises SIGPIPE.
    ssize_t sendTo(Transport& transport, size_t most);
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
    bool _headWritten = false;
    std::string _closing;
    bool _closingWritten = false;
    uint64_t _bytesDone = 0;
    bool _direct = true;
};

} // namespace kestrune
