// The connection's transport: buffered writes over its socket, the write-interest switch, the
// end-of-pass deferral and the shutdown.
#include "transport/Transport.h"

#include "core/BufferPool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/LogMessage.h"
#include "http/ErrorPage.h"
#include "kestrune/StringUtil.h"

namespace kestrune::transport {

namespace {

using Level = Logger::Level;

// The most output capacity a connection keeps once everything queued has been sent.
constexpr size_t MaxIdleOutputCapacity = 65536;
// The most output held back for the end of an event pass.
constexpr size_t MaxDeferredOutput = 65536;

// What a client that sent plain HTTP to the TLS port is told, as nginx tells it, so that a
// person who typed http:// sees why instead of an empty reply.
std::string plainHttpRefusal() {
    const std::string document = http::errorDocument(
        {}, ResponseCode::BadRequest, "plain HTTP request sent to an HTTPS port", true);
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n" + document;
}
} // namespace

Transport::Transport(TransportHost& host, Logger& logger, std::unique_ptr<Socket> socket)
    : _host(host), _logger(logger), _socket(std::move(socket)) {}

Transport::Input Transport::read(std::vector<uint8_t>& input, size_t step) {
    // Reads land in one block per thread and only the bytes read are appended: growing the
    // input by a whole block first zeroed 16 KiB for every read, and the capacity it left
    // behind stayed with every idle connection. A large step is read in place: the bytes are
    // awaited, so the storage is needed anyway.
    thread_local uint8_t readBlock[ReadWriteBufferSize];
    const size_t at = input.size();
    // A TLS read gives at most one record whatever the room: it goes through the block.
    const bool inPlace = step > ReadWriteBufferSize && !_socket->isTls();
    if (inPlace)
        input.resize(at + step);
    const ssize_t result = inPlace ? _socket->read(input.data() + at, step)
                                   : _socket->read(readBlock, ReadWriteBufferSize);
    if (inPlace)
        input.resize(at + static_cast<size_t>(std::max<ssize_t>(result, 0)));
    if (result == -1) {
        const int error = errno;
        // A TLS handshake may have to write before it can read on.
        updateWriteInterest();
        if (error == EPROTO && _socket->isTls()) {
            KESTRUNE_LOG(_logger, Level::Warning, _socket->failure());
            if (_socket->sawPlainHttp() && _host.answersPlainHttpOnTls())
                _socket->answerInPlainText(plainHttpRefusal());
            return Input::Failed;
        }
        // Readiness without a whole TLS record is the normal course of a handshake or of a
        // record split across segments, not a failure.
        if (error == EAGAIN && _socket->isTls())
            return Input::None;
        errno = error;
        KESTRUNE_LOG(_logger, Level::Warning, "Unable to read from socket : " << getLastError());
        return Input::None;
    }
    if (result == 0)
        return Input::End;
    _bytesReceived += static_cast<uint64_t>(result);
    if (!inPlace)
        input.insert(input.end(), readBlock, readBlock + result);
    return Input::Data;
}

ssize_t Transport::send(const void* data, size_t size) {
    if (closed())
        return -1;
    const ssize_t sent = _socket->write(data, size);
    if (sent == -1) {
        if (errno == EAGAIN)
            return 0;
        KESTRUNE_LOG(_logger, Level::Warning,
                     "Unable to write to socket : " << getLastError()
                                                    << " - disabling further writes");
        shutdown();
        return -1;
    }
    _bytesSent += static_cast<uint64_t>(sent);
    return sent;
}

bool Transport::write(const void* data, size_t size, bool flushIt) {
    if (!acceptsOutput())
        return false;
    if (size > 0) {
        size_t sent = 0;
        if (_queue.empty() && flushIt) {
            const ssize_t result = send(data, size);
            if (result == -1)
                return false;
            sent = static_cast<size_t>(result);
            if (sent == size)
                return updateWriteInterest();
        }
        if (!admitToQueue(size - sent))
            return false;
        const auto* bytes = static_cast<const uint8_t*>(data);
        _queue.insert(_queue.end(), bytes + sent, bytes + size);
        reportQueue();
    }
    return flushIt ? flush() : true;
}

bool Transport::writeFrame(const void* header, size_t headerSize, const void* payload,
                           size_t payloadSize, bool flushIt) {
    if (!acceptsOutput())
        return false;
    if (!admitToQueue(headerSize + payloadSize))
        return false;
    const auto* head = static_cast<const uint8_t*>(header);
    const auto* body = static_cast<const uint8_t*>(payload);
    _queue.insert(_queue.end(), head, head + headerSize);
    _queue.insert(_queue.end(), body, body + payloadSize);
    reportQueue();
    return flushIt ? flush() : true;
}

std::vector<uint8_t>& Transport::block() {
    if (!acceptsOutput()) {
        thread_local std::vector<uint8_t> discarded;
        discarded.clear();
        return discarded;
    }
    if (_queue.capacity() == 0) {
        if (core::BufferPool* pool = _host.bufferPool())
            pool->lend(_queue);
    }
    return _queue;
}

bool Transport::commitBlock() {
    if (!acceptsOutput())
        return false;
    if (!admitToQueue(0))
        return false;
    reportQueue();
    return true;
}

bool Transport::admitToQueue(size_t unsent) {
    // Storage for the queue comes from the server's pool when the queue has none.
    if (_queue.capacity() == 0) {
        if (core::BufferPool* pool = _host.bufferPool())
            pool->lend(_queue);
    }
    const size_t newQueueSize = _queue.size() + unsent;
    const size_t limit = _host.outputLimit();
    if (newQueueSize < limit)
        return true;
    KESTRUNE_LOG(_logger, Level::Warning,
                 "Closing connection: buffer size too large (" << newQueueSize << " >= " << limit
                                                               << ")");
    _closedAtOutputLimit = true;
    shutdown();
    return false;
}

bool Transport::flush() {
    if (_queue.empty())
        return updateWriteInterest();
    const ssize_t sent = send(_queue.data(), _queue.size());
    if (sent == -1)
        return false;
    _queue.erase(_queue.begin(), _queue.begin() + sent);
    // Drained: the storage goes back to the server's pool, so an idle connection holds none and
    // the next one to queue takes it. Without a pool only a large queue's storage goes: an idle
    // keep-alive connection should not hold on to megabytes of it.
    if (_queue.empty()) {
        if (core::BufferPool* pool = _host.bufferPool())
            pool->reclaim(_queue);
        else if (_queue.capacity() > MaxIdleOutputCapacity)
            std::vector<uint8_t>().swap(_queue);
    }
    reportQueue();
    if (!updateWriteInterest())
        return false;
    if (_queue.empty() && !closed() && _closeOnEmpty && !_moreToSend) {
        KESTRUNE_LOG(_logger, Level::Debug, "Ready for close, now empty");
        shutdown();
    }
    return true;
}

bool Transport::updateWriteInterest() {
    // A socket of its own may wait for writability with nothing queued (a TLS handshake).
    const bool wanted = !closed() && (!_queue.empty() || _moreToSend || _socket->wantsWritable());
    if (wanted == _watchingWrites)
        return true;
    if (!_host.watchWritable(wanted))
        return false;
    _watchingWrites = wanted;
    return true;
}

ssize_t Transport::sendFileBytes(int file, off_t* offset, size_t count) {
    if (closed()) {
        errno = EPIPE;
        return -1;
    }
    if (!_socket->canSendFiles()) {
        errno = ENOSYS;
        return -1;
    }
    const ssize_t sent = _socket->sendFile(file, offset, count);
    if (sent > 0)
        _bytesSent += static_cast<uint64_t>(sent);
    return sent;
}

bool Transport::setMoreToSend(bool more) {
    _moreToSend = more;
    if (!more && _queue.empty() && _closeOnEmpty && !closed()) {
        KESTRUNE_LOG(_logger, Level::Debug, "Ready for close, now empty");
        shutdown();
    }
    return updateWriteInterest();
}

bool Transport::renewInterest() {
    return _host.watchWritable(_watchingWrites);
}

bool Transport::deferFrame(size_t length) {
    // Handlers often send several frames to one connection in one pass (an echo of every
    // frame of a read, a relay fanning several messages out): deferring the send to the end
    // of the pass puts them in one system call. Only a bounded amount waits, well below the
    // client-buffer limit, so held-back frames never count against a client as if its kernel
    // had refused them.
    const size_t bound = std::min(MaxDeferredOutput, _host.outputLimit() / 2);
    if (_queue.size() + length < bound) {
        if (_flushDeferred)
            return true;
        if (_host.deferFlush()) {
            _flushDeferred = true;
            return true;
        }
        return false;
    }
    // Too much to hold back: what waits goes now, as it would have without the deferral, and
    // this frame meets the output state it would have met.
    if (_flushDeferred) {
        _flushDeferred = false;
        flush();
    }
    return false;
}

void Transport::flushDeferred() {
    if (!_flushDeferred)
        return;
    _flushDeferred = false;
    if (!closed())
        flush();
}

void Transport::closeWhenEmpty() {
    if (_queue.empty() && !_moreToSend)
        shutdown();
    else
        _closeOnEmpty = true;
}

void Transport::shutdown() {
    _host.checkThread("closeInternal");
    // Frames deferred to the end of the pass would have been sent already without the
    // deferral: they still go out, as far as the socket takes them, before the shutdown.
    if (_flushDeferred && !closed()) {
        _flushDeferred = false;
        flush();
    }
    if (_open && !_shutdown && !_socket->shutdown()) {
        // Under TLS the close_notify written just before may have met the peer's reset: the
        // peer went first, which is no fault of ours.
        const Level level = errno == ENOTCONN && _socket->isTls() ? Level::Debug : Level::Warning;
        KESTRUNE_LOG(_logger, level, "Unable to shutdown socket : " << getLastError());
    }
    _shutdown = true;
}

void Transport::setLinger() {
    if (_open && !_socket->setLinger(1))
        KESTRUNE_LOG(_logger, Level::Info, "Unable to set linger on socket");
}

void Transport::reportQueue() {
    if (_queue.size() == _reportedQueue)
        return;
    _host.adjustHeldBytes(static_cast<int64_t>(_queue.size()) -
                          static_cast<int64_t>(_reportedQueue));
    _reportedQueue = _queue.size();
}

void Transport::release() {
    if (_reportedQueue != 0) {
        _host.adjustHeldBytes(-static_cast<int64_t>(_reportedQueue));
        _reportedQueue = 0;
    }
    if (!_open)
        return;
    _host.releasing();
    KESTRUNE_LOG(_logger, Level::Debug, "Closing socket");
    _socket->close();
    _open = false;
}

} // namespace kestrune::transport
