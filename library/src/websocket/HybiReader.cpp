#include "websocket/HybiReader.h"

namespace kestrune {

namespace {

using MessageState = HybiPacketDecoder::MessageState;

// Buffer capacity kept between messages: enough for every message of the usual sizes, little
// enough that thousands of connections which once saw a large message hold no memory for it.
constexpr size_t RetainedCapacity = 65536;

void trim(std::vector<uint8_t>& buffer) {
    if (buffer.capacity() > RetainedCapacity)
        std::vector<uint8_t>().swap(buffer);
}

} // namespace

HybiReader::HybiReader(Logger& logger) : _logger(logger) {}

size_t HybiReader::read(const std::vector<uint8_t>& input, Sink& sink) {
    HybiPacketDecoder decoder(_logger, input);
    for (;;) {
        bool deflateNeeded = false;
        const auto state = decoder.decodeNextMessage(_payload, deflateNeeded);
        Message message;
        message.data = _payload.data();
        message.size = _payload.size();
        if (deflateNeeded) {
            // Refused even before the whole frame is there: the peer is speaking an extension
            // that was never agreed to.
            if (_zlib == nullptr) {
                sink.onFailure({Failure::DeflateNotNegotiated});
                return decoder.numBytesDecoded();
            }
            // Only a complete frame has a payload to inflate; feeding an incomplete one would
            // insert an empty block into the stream.
            if (state != MessageState::NoMessage && state != MessageState::Error &&
                !inflate(message, sink))
                return decoder.numBytesDecoded();
        }
        if (state == MessageState::NoMessage)
            break;
        if (!dispatch(state, message, sink))
            return decoder.numBytesDecoded();
    }

    const size_t consumed = decoder.numBytesDecoded();
    trimBuffers();
    if (input.size() - consumed > _pendingLimit)
        sink.onFailure({Failure::TooMuchPending, 0, _pendingLimit});
    return consumed;
}

bool HybiReader::dispatch(MessageState state, Message& message, Sink& sink) {
    switch (state) {
    case MessageState::TextMessage: {
        // The terminator goes behind the payload, where the handler expects a C string.
        std::vector<uint8_t>& holder = message.inflated ? _inflated : _payload;
        holder.push_back(0);
        message.data = holder.data();
        sink.onText(message);
        return true;
    }
    case MessageState::BinaryMessage:
        sink.onBinary(message);
        return true;
    case MessageState::Ping:
        sink.onPing(message);
        return true;
    case MessageState::Pong:
        sink.onPong(message);
        return true;
    case MessageState::Close:
        sink.onClose(message);
        return false;
    case MessageState::Error:
    case MessageState::NoMessage:
        break;
    }
    sink.onFailure({Failure::BadFrame});
    return false;
}

bool HybiReader::inflate(Message& message, Sink& sink) {
    const size_t compressedSize = _payload.size();
    _inflated.clear();
    int zlibError = 0;
    // Bounded: a few kilobytes of deflate can expand to gigabytes.
    if (!_zlib->inflate(_payload, _inflated, zlibError, _inflateLimit)) {
        if (zlibError == ZlibContext::OutputTooLarge)
            sink.onFailure({Failure::InflatedTooLarge, zlibError, _inflateLimit});
        else
            sink.onFailure({Failure::InflateError, zlibError, _inflateLimit});
        return false;
    }
    message.data = _inflated.data();
    message.size = _inflated.size();
    message.inflated = true;
    message.compressedSize = compressedSize;
    return true;
}

void HybiReader::trimBuffers() {
    trim(_payload);
    trim(_inflated);
}

} // namespace kestrune
