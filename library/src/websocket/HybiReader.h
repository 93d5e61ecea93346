// HybiReader: the receiving side of one RFC 6455 connection, kept by the connection for its
// whole life. Each read() runs a HybiPacketDecoder over the connection's input, inflates
// compressed frames, and reports text, binary, ping, pong and close frames and failures to a
// Sink; it never acts on them (the connection answers pings, logs and closes). The payload and
// inflate buffers live here and are reused from frame to frame, so a message costs no
// allocation once the buffers have grown to its size. Server thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrune/Logger.h"
#include "websocket/HybiPacketDecoder.h"
#include "websocket/ZlibContext.h"

namespace kestrune {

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
    };

    struct FailureReport {
        Failure failure;
        int zlibError = 0;
        size_t limit = 0;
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

    // Reports every complete frame at the start of `input`, in order, and returns how many
    // bytes they took (the caller drops them). Frames keep being reported whatever the Sink
    // does in between, up to a close or a failure.
    size_t read(const std::vector<uint8_t>& input, Sink& sink);

private:
    // Hands the frame to the sink; false when reading must stop.
    bool dispatch(HybiPacketDecoder::MessageState state, Message& message, Sink& sink);
    bool inflate(Message& message, Sink& sink);
    // Lets go of buffer capacity beyond what ordinary messages need, so one large message
    // does not pin its size for the rest of the connection.
    void trimBuffers();

    Logger& _logger;
    ZlibContext* _zlib = nullptr;
    size_t _inflateLimit = 0;
    size_t _pendingLimit = 0;
    std::vector<uint8_t> _payload;
    std::vector<uint8_t> _inflated;
};

} // namespace kestrune
