/*
 * Cuts text messages out of the buffer, one for each next() call, and moves past a frame only once
 * its end marker has been found.
 */
#include "websocket/HixieFrames.h"

#include <cstring>

namespace kestrune::websocket::hixie {

FrameSplitter::Result FrameSplitter::next() {
    if (_position >= _size)
        return Result::NeedMore;
    if (_data[_position] != FrameStart) {
        _badByte = _data[_position];
        return Result::BadFrame;
    }
    uint8_t* text = _data + _position + 1;
    const size_t searchable = _size - _position - 1;
    auto* end = static_cast<uint8_t*>(memchr(text, FrameEnd, searchable));
    if (end == nullptr)
        return Result::NeedMore;
    *end = 0;
    _text = reinterpret_cast<const char*>(text);
    // For 00 48 69 FF at position 0 the length is 2 and the position becomes 4.
    _textLength = static_cast<size_t>(end - text);
    _position = static_cast<size_t>(end - _data) + 1;
    return Result::Text;
}

} // namespace kestrune::websocket::hixie
