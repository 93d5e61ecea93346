#include "kestrune/BufferedLogger.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/PipeSignal.h"

namespace kestrune {

namespace {

// How long a non-blocking descriptor that stays full may hold up a flush before the block is
// dropped: the server thread must not stall on a reader that has stopped reading.
constexpr int FullDescriptorWaitMillis = 1000;

} // namespace

BufferedLogger::BufferedLogger(Level minLevelToLog, int fd, size_t blockSize)
    : _minLevelToLog(minLevelToLog), _fd(fd), _blockSize(blockSize > 0 ? blockSize : 1) {
    _block.reserve(_blockSize);
}

BufferedLogger::~BufferedLogger() {
    flush();
    if (_ownsFd)
        ::close(_fd);
}

namespace {

int openForAppending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

} // namespace

std::shared_ptr<BufferedLogger> BufferedLogger::openFile(const std::string& path,
                                                         Level minLevelToLog, bool levelPrefix) {
    const int fd = openForAppending(path);
    if (fd == -1)
        return nullptr;
    auto logger = std::make_shared<BufferedLogger>(minLevelToLog, fd);
    logger->_path = path;
    logger->_ownsFd = true;
    logger->_levelPrefix = levelPrefix;
    return logger;
}

bool BufferedLogger::reopen() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_ownsFd)
        return false;
    writeHeld();
    const int fd = openForAppending(_path);
    if (fd == -1)
        return false;
    ::close(_fd);
    _fd = fd;
    return true;
}

void BufferedLogger::log(Level level, const char* message) {
    if (level < _minLevelToLog)
        return;
    const char* name = _levelPrefix ? levelToString(level) : "";
    const size_t nameLength = strlen(name);
    const size_t prefixLength = _levelPrefix ? nameLength + 2 : 0;
    const size_t messageLength = strlen(message);
    const size_t lineLength = prefixLength + messageLength + 1;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_block.size() + lineLength > _blockSize)
        writeHeld();
    if (_levelPrefix) {
        _block.append(name, nameLength);
        _block.append(": ", 2);
    }
    _block.append(message, messageLength);
    _block.push_back('\n');
    // A line longer than a block goes out on its own rather than growing the block for good.
    if (_block.size() > _blockSize) {
        writeHeld();
        _block.shrink_to_fit();
        _block.reserve(_blockSize);
    }
}

void BufferedLogger::flush() {
    std::lock_guard<std::mutex> lock(_mutex);
    writeHeld();
}

uint64_t BufferedLogger::droppedBytes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _droppedBytes;
}

uint64_t BufferedLogger::droppedLines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _droppedLines;
}

void BufferedLogger::writeHeld() {
    if (_block.empty())
        return;
    // Text the application printed through stdio before these lines comes first.
    if (_fd == STDOUT_FILENO)
        fflush(stdout);
    const size_t written = writeAll(_block.data(), _block.size());
    if (written < _block.size()) {
        _droppedBytes += _block.size() - written;
        // Every line ends in a line feed, so the lost ones are the feeds not written.
        for (size_t i = written; i < _block.size(); ++i)
            _droppedLines += _block[i] == '\n';
    }
    _block.clear();
}

size_t BufferedLogger::writeAll(const char* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t result =
            files::withoutPipeSignal([&] { return ::write(_fd, data + written, size - written); });
        if (result > 0) {
            written += static_cast<size_t>(result);
            continue;
        }
        if (result == -1 && errno == EINTR)
            continue;
        if (result == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{_fd, POLLOUT, 0};
            if (::poll(&writable, 1, FullDescriptorWaitMillis) > 0)
                continue;
        }
        break; // the rest of the block is lost; what was written stays written
    }
    return written;
}

} // namespace kestrune
