// RaiiFd: sole owner of one file descriptor, closed when the holder goes away.
// Not copyable; -1 means empty and closes nothing. Use it on one thread at a time.
#pragma once

#include <unistd.h>

namespace kestrune {

class RaiiFd {
public:
    explicit RaiiFd(int fd) : _fd(fd) {}
    ~RaiiFd() {
        if (_fd != -1)
            ::close(_fd);
    }
    RaiiFd(const RaiiFd&) = delete;
    RaiiFd& operator=(const RaiiFd&) = delete;

    bool ok() const { return _fd != -1; }
    operator int() const { return _fd; }

private:
    int _fd;
};

}  // namespace kestrune
