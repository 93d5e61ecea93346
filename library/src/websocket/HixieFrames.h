// The Hixie-76 message framing (0x00, UTF-8 text, 0xFF), for the connection's sender and its
// receive loop: the two markers, and a splitter that cuts the complete frames out of an input
// buffer in place. Socket-free; server thread (the buffer's owner) only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::websocket::hixie {

constexpr uint8_t FrameStart = 0x00;
constexpr uint8_t FrameEnd = 0xFF;

// Walks the frames at the start of a buffer. Each text is handed over where it lies: its end
// marker is overwritten with a NUL, so the buffer is changed and must outlive the texts.
class FrameSplitter {
public:
    enum class Result {
        // text() holds the next message.
        Text,
        // The rest is the start of a frame whose end has not arrived (or nothing).
        NeedMore,
        // badByte() stands where a frame should start.
        BadFrame,
    };

    FrameSplitter(uint8_t* data, size_t size) : _data(data), _size(size) {}

    Result next();
    const char* text() const { return _text; }
    size_t textLength() const { return _textLength; }
    uint8_t badByte() const { return _badByte; }
    // Bytes taken by the frames returned so far; the caller drops them.
    size_t consumed() const { return _position; }

private:
    uint8_t* _data;
    size_t _size;
    size_t _position = 0;
    const char* _text = nullptr;
    size_t _textLength = 0;
    uint8_t _badByte = 0;
};

} // namespace kestrune::websocket::hixie
