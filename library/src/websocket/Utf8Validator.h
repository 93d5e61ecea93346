// Utf8Validator: checks UTF-8 as it arrives, piece by piece (the fragments of one text
// message, or a close reason), and fails at the first byte that cannot belong to valid UTF-8:
// overlong forms, surrogates, code points above U+10FFFF and stray continuation bytes. Runs of
// ASCII are checked eight bytes at a time. One per message stream; any thread that owns it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::websocket {

class Utf8Validator {
public:
    // False once the bytes seen so far can no longer be the start of valid UTF-8; the
    // validator then stays failed until reset().
    bool feed(const uint8_t* data, size_t size);
    // True when what was fed ends on a character boundary (and nothing failed).
    bool complete() const { return !_failed && _needed == 0; }
    void reset() {
        _needed = 0;
        _low = 0x80;
        _high = 0xBF;
        _failed = false;
    }

    // One whole piece of text.
    static bool valid(const uint8_t* data, size_t size) {
        Utf8Validator validator;
        return validator.feed(data, size) && validator.complete();
    }

private:
    bool startSequence(uint8_t lead);

    // Continuation bytes still owed by the character in progress, and the range the next one
    // must fall in (narrower than 0x80-0xBF right after some lead bytes).
    uint8_t _needed = 0;
    uint8_t _low = 0x80;
    uint8_t _high = 0xBF;
    bool _failed = false;
};

} // namespace kestrune::websocket
