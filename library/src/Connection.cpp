// Connection lifecycle, buffered socket I/O and the Request view of a connection.
#include "Connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LogMessage.h"
#include "websocket/FrameFormat.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

// The most output capacity a connection keeps once everything queued has been sent.
constexpr size_t MaxIdleOutputCapacity = 65536;

// Stamps every line of one connection with the peer's address.
class PrefixWrapper : public Logger {
public:
    PrefixWrapper(const std::string& prefix, std::shared_ptr<Logger> logger)
        : _prefix(prefix), _logger(std::move(logger)) {}

    void log(Level level, const char* message) override {
        std::string line;
        line.reserve(_prefix.size() + strlen(message));
        line.append(_prefix).append(message);
        _logger->log(level, line.c_str());
    }

    bool wants(Level level) const override { return _logger->wants(level); }

private:
    std::string _prefix;
    std::shared_ptr<Logger> _logger;
};

} // namespace

Connection::Connection(std::shared_ptr<Logger> logger, ServerImpl& server, int fd,
                       const sockaddr_in& address)
    : _logger(std::make_shared<PrefixWrapper>(formatAddress(address) + " : ", std::move(logger))),
      _server(server), _fd(fd), _address(address), _writer(std::make_shared<Writer>(*this)) {}

Connection::~Connection() {
    _server.checkThread();
    finalise();
}

void Connection::finalise() {
    if (_response) {
        _response->cancel();
        _response.reset();
    }
    if (_writer) {
        _writer->detach();
        _writer.reset();
    }
    if (_webSocketHandler) {
        _webSocketHandler->onDisconnect(this);
        _webSocketHandler.reset();
    }
    if (_reportedHeld != 0) {
        _server.adjustHeldBytes(-static_cast<int64_t>(_reportedHeld));
        _reportedHeld = 0;
    }
    if (_fd != -1) {
        _server.remove(this);
        KESTRUNE_LOG(*_logger, Level::Debug, "Closing socket");
        ::close(_fd);
    }
    _fd = -1;
}

void Connection::close() {
    if (_hybiOpen && _closeHandshake) {
        close(hybi::close::Normal, "");
        return;
    }
    _shutdownByUser = true;
    closeInternal();
}

void Connection::closeWhenEmpty() {
    if (_outBuf.empty())
        closeInternal();
    else
        _closeOnEmpty = true;
}

void Connection::closeInternal() {
    _server.checkThread();
    // Frames deferred to the end of the pass would have been sent already without the
    // deferral: they still go out, as far as the socket takes them, before the shutdown.
    if (_flushDeferred && !closed()) {
        _flushDeferred = false;
        flush();
    }
    if (_fd != -1 && !_shutdown && ::shutdown(_fd, SHUT_RDWR) == -1)
        KESTRUNE_LOG(*_logger, Level::Warning, "Unable to shutdown socket : " << getLastError());
    _shutdown = true;
}

void Connection::handleDataReadyForRead() {
    if (closed() || _inputEnded)
        return;
    // Reads land in one block per thread and only the bytes read are appended: growing the
    // input by a whole block first zeroed 16 KiB for every read, and the capacity it left
    // behind stayed with every idle connection.
    thread_local uint8_t readBlock[ReadWriteBufferSize];
    const ssize_t result = ::read(_fd, readBlock, ReadWriteBufferSize);
    if (result == -1) {
        KESTRUNE_LOG(*_logger, Level::Warning, "Unable to read from socket : " << getLastError());
        return;
    }
    if (result == 0) {
        KESTRUNE_LOG(*_logger, Level::Debug, "Remote end closed connection");
        endOfInput();
        return;
    }
    _bytesReceived += static_cast<uint64_t>(result);
    _inBuf.insert(_inBuf.end(), readBlock, readBlock + result);
    handleNewData();
    // Input consumed: the storage goes back, so a connection waiting for its next request or
    // message holds none.
    if (_inBuf.empty())
        std::vector<uint8_t>().swap(_inBuf);
    reportHeld();
}

void Connection::endOfInput() {
    _inputEnded = true;
    const bool answering = _state == State::SENDING_RESPONSE_HEADERS ||
                           _state == State::SENDING_RESPONSE_BODY;
    // With nothing owed, or an answer not begun (an application's response still to come,
    // which a peer that has gone would never read), the connection ends at once, as always.
    if (_state == State::AWAITING_RESPONSE_BEGIN || (!answering && _outBuf.empty())) {
        closeInternal();
        return;
    }
    // The peer may only have stopped sending: the answer in progress and what is queued
    // still go out, then the connection closes. The socket stays readable at its end, so
    // reading stops, or every pass would wake up for it. A peer that has gone altogether
    // answers what is sent with a reset, which ends the connection.
    const bool watched = _registeredForWriteEvents ? _server.subscribeToWriteEvents(this)
                                                   : _server.unsubscribeFromWriteEvents(this);
    if (!watched || !flush()) {
        closeInternal();
        return;
    }
    closeOnceAnswered();
}

void Connection::closeOnceAnswered() {
    if (!_inputEnded || _handlingInput || closed())
        return;
    switch (_state) {
    case State::SENDING_RESPONSE_HEADERS:
    case State::SENDING_RESPONSE_BODY:
        return; // ends in endResponse(), which comes back here
    case State::AWAITING_RESPONSE_BEGIN:
        // A request behind the one answered, whose answer would come after the peer left.
        closeInternal();
        return;
    default:
        // Whatever input is left can never become a whole request or message.
        closeWhenEmpty();
    }
}

void Connection::handleDataReadyForWrite() {
    if (closed())
        return;
    if (!_fileTransfer.active())
        flush();
    else if (!sendFileBlocks()) {
        _fileTransfer.close();
        closeInternal();
    }
}

ssize_t Connection::safeSend(const void* data, size_t size) {
    if (_fd == -1 || _shutdown)
        return -1;
    const ssize_t sent = ::send(_fd, data, size, MSG_NOSIGNAL);
    if (sent == -1) {
        if (errno == EAGAIN)
            return 0;
        KESTRUNE_LOG(*_logger, Level::Warning,
                     "Unable to write to socket : " << getLastError()
                                                    << " - disabling further writes");
        closeInternal();
        return -1;
    }
    _bytesSent += static_cast<uint64_t>(sent);
    return sent;
}

bool Connection::write(const void* data, size_t size, bool flushIt) {
    if (closed() || _closeOnEmpty)
        return false;
    if (size > 0) {
        size_t sent = 0;
        if (_outBuf.empty() && flushIt) {
            const ssize_t result = safeSend(data, size);
            if (result == -1)
                return false;
            sent = static_cast<size_t>(result);
            if (sent == size)
                return true;
        }
        if (!admitToQueue(size - sent))
            return false;
        const auto* bytes = static_cast<const uint8_t*>(data);
        _outBuf.insert(_outBuf.end(), bytes + sent, bytes + size);
        reportHeld();
    }
    return flushIt ? flush() : true;
}

bool Connection::bufferLine(const char* line) {
    static const char crlf[] = {'\r', '\n'};
    if (!write(line, strlen(line), false))
        return false;
    return write(crlf, sizeof(crlf), false);
}

bool Connection::admitToQueue(size_t unsent) {
    const size_t newQueueSize = _outBuf.size() + unsent;
    const size_t limit = _server.clientBufferSize();
    if (newQueueSize < limit)
        return true;
    KESTRUNE_LOG(*_logger, Level::Warning,
                 "Closing connection: buffer size too large (" << newQueueSize << " >= " << limit
                                                               << ")");
    _closedAtOutputLimit = true;
    closeInternal();
    return false;
}

bool Connection::bufferLine(const std::string& line) {
    return bufferLine({std::string_view(line)});
}

bool Connection::bufferLine(std::initializer_list<std::string_view> pieces) {
    // Header lines are composed for every response; building each as a string first cost an
    // allocation and a copy per line.
    static const char crlf[] = {'\r', '\n'};
    if (closed() || _closeOnEmpty)
        return false;
    size_t size = sizeof(crlf);
    for (const std::string_view piece : pieces)
        size += piece.size();
    if (!admitToQueue(size))
        return false;
    for (const std::string_view piece : pieces) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
        _outBuf.insert(_outBuf.end(), bytes, bytes + piece.size());
    }
    _outBuf.insert(_outBuf.end(), crlf, crlf + sizeof(crlf));
    reportHeld();
    return true;
}

bool Connection::flush() {
    if (_outBuf.empty())
        return true;
    const ssize_t sent = safeSend(_outBuf.data(), _outBuf.size());
    if (sent == -1)
        return false;
    _outBuf.erase(_outBuf.begin(), _outBuf.begin() + sent);
    // A large response that had to be queued leaves its capacity behind; an idle keep-alive
    // connection should not hold on to megabytes of it.
    if (_outBuf.empty() && _outBuf.capacity() > MaxIdleOutputCapacity)
        std::vector<uint8_t>().swap(_outBuf);
    reportHeld();
    if (!updateWriteInterest())
        return false;
    if (_outBuf.empty() && !closed() && _closeOnEmpty && !_fileTransfer.active()) {
        KESTRUNE_LOG(*_logger, Level::Debug, "Ready for close, now empty");
        closeInternal();
    }
    return true;
}

bool Connection::updateWriteInterest() {
    const bool wanted = !_outBuf.empty() || _fileTransfer.active();
    if (wanted && !_registeredForWriteEvents) {
        if (!_server.subscribeToWriteEvents(this))
            return false;
        _registeredForWriteEvents = true;
    } else if (!wanted && _registeredForWriteEvents) {
        if (!_server.unsubscribeFromWriteEvents(this))
            return false;
        _registeredForWriteEvents = false;
    }
    return true;
}

void Connection::flushDeferred() {
    if (!_flushDeferred)
        return;
    _flushDeferred = false;
    if (!closed())
        flush();
}

void Connection::setLinger() {
    if (_fd == -1)
        return;
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 1;
    if (::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option)) == -1)
        KESTRUNE_LOG(*_logger, Level::Info, "Unable to set linger on socket");
}

Server& Connection::server() const {
    return _server.server();
}

std::shared_ptr<Credentials> Connection::credentials() const {
    _server.checkThread();
    return _request ? _request->credentials() : nullptr;
}

const std::string& Connection::getRequestUri() const {
    static const std::string empty;
    return _request ? _request->getRequestUri() : empty;
}

bool Connection::hasHeader(const std::string& name) const {
    return _request && _request->hasHeader(name);
}

std::string Connection::getHeader(const std::string& name) const {
    return _request ? _request->getHeader(name) : std::string();
}

} // namespace kestrune
