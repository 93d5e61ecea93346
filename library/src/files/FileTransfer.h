// FileTransfer: the body of a static-file response still to be sent: the open file and the
// byte ranges left, with the position in the current one. Each connection owns one for its
// whole life; it is active from the opening of a file until the last byte has left, and the
// connection pulls the next body bytes from it each time the socket can take more (fill(),
// part heads and closing included, or sendTo() straight from the page cache where the socket
// can), so a large file never sits in memory and a slow reader holds only its descriptor.
// Any framing can pull from it: HTTP/1.1 writes the bytes as they are, a framing with data
// frames of its own wraps them. Server thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::transport {
class Transport;
}

namespace kestrune::files {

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

    // Every byte of the body, the closing included, has been handed out.
    bool finished() const { return done() && _closingDone == _closing.size(); }
    // Body bytes handed out so far: part heads, file bytes and the closing.
    uint64_t bytesDone() const { return _bytesDone; }

    // Fills `buffer` with the next body bytes, at most `size`: the part head of a range not
    // begun, the range's bytes, the closing after the last range. The count, 0 when the file
    // ended before its range did, -1 with errno on a read error. Not called once finished().
    ssize_t fill(void* buffer, size_t size);
    // Whether the next body bytes are file bytes, which sendTo() may send.
    bool atFileBytes() const { return !done() && _headDone == _ranges[_next].head.size(); }

    // Sends up to `most` bytes of the current range straight from the page cache to the
    // transport's socket: the count sent, or -1 with errno (EAGAIN when the socket is full,
    // ENOSYS when it cannot send files so). Never raises SIGPIPE.
    ssize_t sendTo(transport::Transport& transport, size_t most);
    // Whether sendTo() may be tried; false once the kernel said it cannot send this file so.
    bool canSendDirectly() const { return _direct; }
    void stopSendingDirectly() { _direct = false; }

    // Failures of a direct send that are the socket's (the peer is gone), not the file's.
    static bool isSocketFailure(int error);

private:
    void advance(int64_t count);
    // Reads up to `size` bytes of the current range into `buffer` and counts them as done:
    // the count, 0 when the file ended early, -1 with errno on a read error.
    ssize_t readInto(void* buffer, size_t size);

    int _fd = -1;
    // Reused from one transfer to the next, so serving a file allocates nothing here.
    std::vector<Range> _ranges;
    size_t _next = 0;
    // How much of the current range's head, and of the closing, has been handed out.
    size_t _headDone = 0;
    std::string _closing;
    size_t _closingDone = 0;
    uint64_t _bytesDone = 0;
    bool _direct = true;
};

} // namespace kestrune::files
