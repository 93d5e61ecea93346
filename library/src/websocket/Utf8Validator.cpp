#include "websocket/Utf8Validator.h"

#include <cstring>

#include "kestrune/StringUtil.h"

namespace kestrune::websocket {

namespace {

constexpr uint64_t HighBits = 0x8080808080808080ull;

} // namespace

bool Utf8Validator::startSequence(uint8_t lead) {
    _low = 0x80;
    _high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        _needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        _needed = 2;
        if (lead == 0xE0)
            _low = 0xA0; // below it the character would fit in two bytes
        else if (lead == 0xED)
            _high = 0x9F; // above it lie the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        _needed = 3;
        if (lead == 0xF0)
            _low = 0x90; // below it the character would fit in three bytes
        else if (lead == 0xF4)
            _high = 0x8F; // above it lies U+110000 and beyond
    } else {
        // 0x80-0xC1 (continuations, overlong two-byte leads) and 0xF5-0xFF never lead.
        return false;
    }
    return true;
}

bool Utf8Validator::feed(const uint8_t* data, size_t size) {
    if (_failed)
        return false;
    size_t i = 0;
    while (i < size) {
        if (_needed == 0) {
            // Most text is ASCII: skip it a word at a time.
            while (i + sizeof(uint64_t) <= size) {
                uint64_t word;
                memcpy(&word, data + i, sizeof(word));
                if (word & HighBits)
                    break;
                i += sizeof(word);
            }
            if (i == size)
                break;
            const uint8_t byte = data[i++];
            if (byte < 0x80)
                continue;
            if (!startSequence(byte)) {
                _failed = true;
                return false;
            }
            continue;
        }
        const uint8_t byte = data[i++];
        if (byte < _low || byte > _high) {
            _failed = true;
            return false;
        }
        _low = 0x80;
        _high = 0xBF;
        --_needed;
    }
    return true;
}

} // namespace kestrune::websocket

namespace kestrune {

bool isValidUtf8(const char* data, size_t length) {
    return websocket::Utf8Validator::valid(reinterpret_cast<const uint8_t*>(data), length);
}

} // namespace kestrune
