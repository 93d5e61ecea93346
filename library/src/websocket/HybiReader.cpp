#include "websocket/HybiReader.h"

#include "websocket/FrameFormat.h"

namespace kestrune::websocket {

namespace {

using MessageState = HybiPacketDecoder::MessageState;
using FrameState = HybiPacketDecoder::FrameState;
using FrameHeader = HybiPacketDecoder::FrameHeader;

// Buffer capacity kept between messages: enough for every message of the usual sizes, little
// enough that thousands of connections which once saw a large message hold no memory for it.
constexpr size_t RetainedCapacity = 65536;

void trim(std::vector<uint8_t>& buffer) {
    if (buffer.capacity() > RetainedCapacity)
        std::vector<uint8_t>().swap(buffer);
}

// The codes a peer may send (RFC 6455 section 7.4): the defined ones that mean something on
// the wire, those registered with IANA since (1012-1014), and the ranges for libraries and
// applications. 1004-1006 and 1015 must never appear in a frame.
bool validCloseCode(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

} // namespace

HybiReader::HybiReader(Logger& logger) : _logger(logger) {}

void HybiReader::setFullFraming(size_t maxMessageSize) {
    _fullFraming = true;
    _maxMessageSize = maxMessageSize;
    _inflateLimit = maxMessageSize;
    // The decoder needs a whole frame in the buffer; the largest allowed one must fit.
    _pendingLimit = maxMessageSize + hybi::MaxHeaderSize;
}

void HybiReader::trimIdle() {
    // Large buffers are kept while messages keep coming (a stream of large messages would
    // otherwise allocate and fault in its buffers for every one), and given up once a sweep
    // finds no read since the one before.
    if (_readSinceTrim) {
        _readSinceTrim = false;
        return;
    }
    if (!_inMessage)
        trim(_message);
    trim(_payload);
    trim(_inflated);
}

size_t HybiReader::read(const std::vector<uint8_t>& input, Sink& sink) {
    HybiPacketDecoder decoder(_logger, input);
    const bool more = _fullFraming ? readFull(decoder, sink) : readClassic(decoder, sink);
    const size_t consumed = decoder.numBytesDecoded();
    _readSinceTrim = true;
    _awaited = 0;
    if (!more)
        return consumed;
    // Only full framing reads on past a frame's header, and only it takes frames larger than
    // one read.
    if (_fullFraming && input.size() > consumed)
        _awaited = decoder.bytesMissing();
    if (input.size() - consumed > _pendingLimit)
        sink.onFailure({Failure::TooMuchPending, 0, _pendingLimit});
    return consumed;
}

bool HybiReader::readClassic(HybiPacketDecoder& decoder, Sink& sink) {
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
                return false;
            }
            // Only a complete frame has a payload to inflate; feeding an incomplete one would
            // insert an empty block into the stream.
            if (state != MessageState::NoMessage && state != MessageState::Error &&
                !inflate(message, sink))
                return false;
        }
        if (state == MessageState::NoMessage)
            return true;
        if (!dispatch(state, message, sink))
            return false;
    }
}

bool HybiReader::dispatch(MessageState state, Message& message, Sink& sink) {
    switch (state) {
    case MessageState::TextMessage: {
        if (_validateUtf8 && !Utf8Validator::valid(message.data, message.size))
            return fail(sink, Failure::InvalidUtf8, hybi::close::InvalidPayload,
                        "text message is not UTF-8");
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

bool HybiReader::fail(Sink& sink, Failure failure, uint16_t closeCode, const char* reason,
                      size_t limit) {
    FailureReport report{failure};
    report.closeCode = closeCode;
    report.reason = reason;
    report.limit = limit;
    sink.onFailure(report);
    return false;
}

bool HybiReader::readFull(HybiPacketDecoder& decoder, Sink& sink) {
    for (;;) {
        FrameHeader header;
        const auto state = decoder.decodeNextFrame(header, _payload);
        if (state == FrameState::NeedMore)
            return true;
        // The header alone is enough to refuse most frames, so a frame that breaks a rule is
        // refused before the rest of it is waited for.
        if (!checkHeader(header, sink))
            return false;
        if (state == FrameState::HeaderOnly)
            return true;
        if (!takeFrame(header, sink))
            return false;
    }
}

bool HybiReader::checkHeader(const FrameHeader& header, Sink& sink) {
    auto protocolError = [&](const char* reason) {
        return fail(sink, Failure::ProtocolError, hybi::close::ProtocolError, reason);
    };
    if (!header.masked)
        return protocolError("client frame without a mask");
    if (header.rsv2 || header.rsv3)
        return protocolError("frame with reserved bits set");
    const uint8_t opcode = header.opcode;
    if (opcode >= hybi::FirstControlOpcode) {
        if (opcode != hybi::OpClose && opcode != hybi::OpPing && opcode != hybi::OpPong)
            return protocolError("frame with an unknown opcode");
        if (!header.fin)
            return protocolError("fragmented control frame");
        if (header.length > hybi::MaxControlPayload)
            return protocolError("control frame longer than 125 bytes");
        if (header.rsv1)
            return protocolError("compressed control frame");
        return true;
    }
    if (opcode == hybi::OpContinuation) {
        if (!_inMessage)
            return protocolError("continuation frame outside a fragmented message");
        if (header.rsv1)
            return protocolError("compression bit on a continuation frame");
    } else if (opcode == hybi::OpText || opcode == hybi::OpBinary) {
        if (_inMessage)
            return protocolError("new message inside a fragmented one");
        if (header.rsv1 && _zlib == nullptr)
            return protocolError("compressed frame but compression was not agreed");
    } else {
        return protocolError("frame with an unknown opcode");
    }
    const size_t soFar = opcode == hybi::OpContinuation ? _message.size() : 0;
    if (header.length > _maxMessageSize || header.length > _maxMessageSize - soFar)
        return fail(sink, Failure::MessageTooBig, hybi::close::MessageTooBig, "message too big",
                    _maxMessageSize);
    return true;
}

bool HybiReader::takeFrame(const FrameHeader& header, Sink& sink) {
    Message message;
    message.data = _payload.data();
    message.size = _payload.size();
    switch (header.opcode) {
    case hybi::OpPing:
        sink.onPing(message);
        return true;
    case hybi::OpPong:
        sink.onPong(message);
        return true;
    case hybi::OpClose:
        return takeClose(sink);
    default:
        break;
    }

    if (header.opcode != hybi::OpContinuation) {
        _messageIsText = header.opcode == hybi::OpText;
        _messageCompressed = header.rsv1;
        _utf8.reset();
        // A whole message in one frame is handed over from where it was unmasked.
        if (header.fin && !_messageCompressed)
            return finishMessage(_payload, message, sink);
        _inMessage = true;
        ++_messagesBegun;
        _message.clear();
    }
    // Uncompressed text is checked fragment by fragment, so a bad byte fails at once.
    if (_messageIsText && !_messageCompressed && _validateUtf8 &&
        !_utf8.feed(_payload.data(), _payload.size()))
        return fail(sink, Failure::InvalidUtf8, hybi::close::InvalidPayload,
                    "text message is not UTF-8");
    _message.insert(_message.end(), _payload.begin(), _payload.end());
    if (!header.fin)
        return true;
    _inMessage = false;
    message.data = _message.data();
    message.size = _message.size();
    if (!_messageCompressed)
        return finishMessage(_message, message, sink);

    // A compressed message is one deflate stream across its fragments: it is inflated whole.
    _payload.swap(_message);
    if (!inflate(message, sink))
        return false;
    return finishMessage(_inflated, message, sink);
}

bool HybiReader::finishMessage(std::vector<uint8_t>& holder, Message message, Sink& sink) {
    if (!_messageIsText) {
        sink.onBinary(message);
        return true;
    }
    if (_validateUtf8) {
        // Fragments were checked as they came; a single frame or an inflated message is
        // checked here in one go. Either way the text must end on a whole character.
        if (&holder != &_message)
            _utf8.feed(message.data, message.size);
        if (!_utf8.complete())
            return fail(sink, Failure::InvalidUtf8, hybi::close::InvalidPayload,
                        "text message is not UTF-8");
    }
    holder.push_back(0);
    message.data = holder.data();
    sink.onText(message);
    return true;
}

bool HybiReader::takeClose(Sink& sink) {
    Message message;
    message.closeCode = hybi::close::NoStatus;
    if (_payload.size() == 1)
        return fail(sink, Failure::ProtocolError, hybi::close::ProtocolError,
                    "close frame with a one-byte payload");
    if (_payload.size() >= 2) {
        const auto code = static_cast<uint16_t>((_payload[0] << 8) | _payload[1]);
        if (!validCloseCode(code))
            return fail(sink, Failure::ProtocolError, hybi::close::ProtocolError,
                        "close frame with an invalid status code");
        message.closeCode = code;
        message.data = _payload.data() + 2;
        message.size = _payload.size() - 2;
        if (_validateUtf8 && !Utf8Validator::valid(message.data, message.size))
            return fail(sink, Failure::InvalidUtf8, hybi::close::InvalidPayload,
                        "close reason is not UTF-8");
    }
    sink.onClose(message);
    return false;
}

} // namespace kestrune::websocket
