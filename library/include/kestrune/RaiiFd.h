// RaiiFd: sole owner of one file descriptor, closed when the holder goes away.
// Not copyable; -1 means empty and closes nothing. Use it on one thread at a time.
#pragma once

#include <unistd.h>

namespace kestrune {

// Closes its descriptor on destruction. Not copyable or movable: one owner, one scope.
class RaiiFd {
public:
    // Takes ownership of `fd` (-1 for none).
    explicit RaiiFd(int fd) : _fd(fd) {}
    ~RaiiFd() {
        if (_fd != -1)
            ::close(_fd);
    }
    RaiiFd(const RaiiFd&) = delete;
    RaiiFd& operator=(const RaiiFd&) = delete;

    // Whether it holds a descriptor.
    bool ok() const { return _fd != -1; }
    // The descriptor, still owned by this object: do not close it.
    operator int() const { return _fd; }

private:
    int _fd;
};

} // namespace kestrune
