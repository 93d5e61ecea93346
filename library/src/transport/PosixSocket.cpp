// The POSIX socket: plain system calls on the descriptor.
#include "transport/PosixSocket.h"

#include "files/PipeSignal.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::transport {

ssize_t PosixSocket::read(void* buffer, size_t size) {
    return ::read(_fd, buffer, size);
}

ssize_t PosixSocket::write(const void* data, size_t size) {
    return ::send(_fd, data, size, MSG_NOSIGNAL);
}

ssize_t PosixSocket::sendFile(int file, off_t* offset, size_t count) {
    return sendFileWithoutSignal(_fd, file, offset, count);
}

bool PosixSocket::shutdown() {
    return ::shutdown(_fd, SHUT_RDWR) == 0;
}

bool PosixSocket::setLinger(int seconds) {
    linger option{};
    option.l_onoff = 1;
    option.l_linger = seconds;
    return ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option)) == 0;
}

void PosixSocket::close() {
    if (_fd != -1)
        ::close(_fd);
    _fd = -1;
}

ssize_t sendFileWithoutSignal(int socket, int file, off_t* offset, size_t count) {
    // sendfile() has no MSG_NOSIGNAL: a peer that has gone away must not end the process.
    return files::withoutPipeSignal([&] { return ::sendfile(socket, file, offset, count); });
}

} // namespace kestrune::transport
