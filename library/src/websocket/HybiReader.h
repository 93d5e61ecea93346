// HybiReader: the receiving side of one RFC 6455 connection, kept by the connection for its
// whole life. Each read() runs a HybiPacketDecoder over the connection's input, inflates
// compressed frames, and reports text, binary, ping, pong and close frames and failures to a
// Sink; it never acts on them (the connection answers pings, logs and closes). The payload and
// inflate buffers live here and are reused from frame to frame, so a message costs no
// allocation once the buffers have grown to its size. Server thread only.
//
// Two rule sets. The classic one takes whole unfragmented frames only, as the decoder's
// decodeNextMessage() does. Full framing applies RFC 6455 in full: fragmented messages are
// reassembled (control frames may come between the fragments), frames and messages of any
// size up to the maximum message size are taken, client frames must be masked, control frames
// short and unfragmented, reserved bits and opcodes unused, and a close frame's payload is
// checked; each refusal comes with the close code to answer it with. UTF-8 validation of text
// messages (and close reasons) can be added to either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrune/Logger.h"
#include "websocket/HybiPacketDecoder.h"
#include "websocket/Utf8Validator.h"
#include "websocket/ZlibContext.h"

namespace kestrune::websocket {

class HybiReader {
public:
    // One frame's payload, unmasked and inflated. Valid only during the Sink call that gets
    // it. A text payload is followed by a NUL byte (not counted in `size`).
    struct Message {
        const uint8_t* data = nullptr;
        size_t size = 0;
        // Set when the frame was compressed: `size` is then the inflated size.
        bool inflated = false;
        size_t compressedSize = 0;
        // A close frame under full framing: its status code (NoStatus when it had none); the
        // payload is then the reason alone.
        uint16_t closeCode = 0;
    };

    enum class Failure {
        // The decoder refused a frame (and logged why).
        BadFrame,
        // A compressed frame on a connection that did not agree to compression.
        DeflateNotNegotiated,
        // A compressed message inflated beyond the inflate limit.
        InflatedTooLarge,
        // zlib could not inflate a message; `zlibError` holds its code.
        InflateError,
        // More than the pending limit of input is left waiting for the rest of a frame.
        TooMuchPending,
        // Full framing: a frame breaks a rule of RFC 6455; `reason` says which.
        ProtocolError,
        // Text (or a close reason) that is not UTF-8.
        InvalidUtf8,
        // Full framing: a message beyond the maximum message size (`limit`).
        MessageTooBig,
    };

    struct FailureReport {
        Failure failure;
        int zlibError = 0;
        size_t limit = 0;
        // The close status that answers it; 0 for the classic failures, which have none.
        uint16_t closeCode = 0;
        const char* reason = "";
    };

    class Sink {
    public:
        virtual void onText(const Message& message) = 0;
        virtual void onBinary(const Message& message) = 0;
        virtual void onPing(const Message& message) = 0;
        virtual void onPong(const Message& message) = 0;
        // The reader stops after a close or a failure: nothing that follows is reported.
        virtual void onClose(const Message& message) = 0;
        virtual void onFailure(const FailureReport& report) = 0;

    protected:
        ~Sink() = default;
    };

    explicit HybiReader(Logger& logger);

    // Compressed frames are refused until compression is agreed; from then on `zlib` (owned
    // by the caller, outliving the reader's use of it) inflates them.
    void enableInflate(ZlibContext& zlib) { _zlib = &zlib; }
    // The most bytes one compressed message may inflate to.
    void setInflateLimit(size_t bytes) { _inflateLimit = bytes; }
    // The most undecoded bytes that may wait for the rest of a frame after a read.
    void setPendingLimit(size_t bytes) { _pendingLimit = bytes; }
    size_t inflateLimit() const { return _inflateLimit; }
    // Full framing with messages of up to `maxMessageSize` bytes (reassembled and inflated
    // alike); the pending limit is raised to hold the largest frame that may come.
    void setFullFraming(size_t maxMessageSize);
    void setUtf8Validation(bool enabled) { _validateUtf8 = enabled; }
    bool fullFraming() const { return _fullFraming; }
    // What its buffers hold (a fragmented message's reassembly, the last payload and inflated
    // message), for the server's memory account.
    size_t heldBytes() const {
        return _payload.capacity() + _inflated.capacity() + _message.capacity();
    }
    // Whether a fragmented message is in progress, and how many have begun so far: the
    // deadline for finishing one goes by these.
    bool inMessage() const { return _inMessage; }
    uint64_t messagesBegun() const { return _messagesBegun; }

    // Reports every complete frame at the start of `input`, in order, and returns how many
    // bytes they took (the caller drops them). Frames keep being reported whatever the Sink
    // does in between, up to a close or a failure.
    size_t read(const std::vector<uint8_t>& input, Sink& sink);
    // After read(): how many more bytes the frame at the start of what was left needs, when
    // its header told (0 when unknown or nothing is left), so the caller can read that much
    // in one go.
    size_t bytesAwaited() const { return _awaited; }
    // Called once a second: buffers grown beyond what usual messages need are given up when
    // nothing has been read since the call before.
    void trimIdle();

private:
    // Each reports the frames of one pass; false when a close or failure ended reading.
    bool readClassic(HybiPacketDecoder& decoder, Sink& sink);
    bool readFull(HybiPacketDecoder& decoder, Sink& sink);
    // Full framing: false, after reporting, when a header alone breaks a rule.
    bool checkHeader(const HybiPacketDecoder::FrameHeader& header, Sink& sink);
    // Full framing: takes a whole frame; false when reading must stop.
    bool takeFrame(const HybiPacketDecoder::FrameHeader& header, Sink& sink);
    bool takeClose(Sink& sink);
    bool finishMessage(std::vector<uint8_t>& holder, Message message, Sink& sink);
    bool fail(Sink& sink, Failure failure, uint16_t closeCode, const char* reason,
              size_t limit = 0);

    // Hands the frame to the sink; false when reading must stop.
    bool dispatch(HybiPacketDecoder::MessageState state, Message& message, Sink& sink);
    bool inflate(Message& message, Sink& sink);

    Logger& _logger;
    ZlibContext* _zlib = nullptr;
    size_t _inflateLimit = 0;
    size_t _pendingLimit = 0;
    size_t _maxMessageSize = 0;
    std::vector<uint8_t> _payload;
    std::vector<uint8_t> _inflated;
    size_t _awaited = 0;
    // The flags side by side with the UTF-8 state, so that no padding comes between them.
    bool _fullFraming = false;
    bool _validateUtf8 = false;
    bool _readSinceTrim = false;

    // The fragmented message in progress (full framing): its fragments so far (compressed ones
    // as they came), its kind, and the UTF-8 check that runs over its text as it arrives.
    bool _inMessage = false;
    bool _messageIsText = false;
    bool _messageCompressed = false;
    Utf8Validator _utf8;
    uint64_t _messagesBegun = 0;
    std::vector<uint8_t> _message;
};

} // namespace kestrune::websocket
