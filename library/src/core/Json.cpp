#include "kestrune/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrune {

namespace {

// The length of the well-formed UTF-8 sequence at `p`, or, for an ill-formed one, the
// negated length of its maximal subpart (at least 1): the bytes one U+FFFD replaces.
int utf8Sequence(const unsigned char* p) {
    const unsigned char lead = p[0];
    int length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // overlong
        else if (lead == 0xed)
            high = 0x9f; // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90; // overlong
        else if (lead == 0xf4)
            high = 0x8f; // above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // A NUL ends the text and fails the range check too.
        if (p[i] < low || p[i] > high)
            return -i;
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

void writeEscape(std::ostream& stream, unsigned code) {
    // Formatted apart from the stream: its base, fill, case and adjustment flags belong to
    // the caller and must neither shape this escape nor be changed by it.
    char escape[8];
    snprintf(escape, sizeof(escape), "\\u%04x", code);
    stream << escape;
}

template <typename T>
void writeWithToChars(std::ostream& stream, T value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    stream.write(text, result.ptr - text);
}

template <typename T>
void writeFloating(std::ostream& stream, T value) {
    if (!std::isfinite(value)) {
        stream << "null";
        return;
    }
    writeWithToChars(stream, value);
}

} // namespace

void EpochTimeAsLocal::jsonToStream(std::ostream& stream) const {
    stream << "new Date(" << static_cast<long long>(epochSeconds) * 1000 << ").toLocaleString()";
}

void jsonToStream(std::ostream& stream, const char* text) {
    stream << '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // Bytes that need nothing are written in runs.
    const unsigned char* run = p;
    const auto flush = [&] {
        if (p != run)
            stream.write(reinterpret_cast<const char*>(run), p - run);
    };
    while (*p) {
        const unsigned char byte = *p;
        if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
            ++p;
            continue;
        }
        if (byte >= 0x80) {
            const int length = utf8Sequence(p);
            // U+2028 and U+2029 end a line in a script, though JSON allows them.
            const bool lineSeparator =
                length == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9);
            if (length > 0 && !lineSeparator) {
                p += length;
                continue;
            }
            flush();
            if (lineSeparator) {
                writeEscape(stream, p[2] == 0xa8 ? 0x2028 : 0x2029);
                p += 3;
            } else {
                stream << "\\ufffd";
                p += -length;
            }
            run = p;
            continue;
        }
        flush();
        switch (byte) {
        case '\b':
            stream << "\\b";
            break;
        case '\t':
            stream << "\\t";
            break;
        case '\n':
            stream << "\\n";
            break;
        case '\f':
            stream << "\\f";
            break;
        case '\r':
            stream << "\\r";
            break;
        case '"':
        case '\\':
            stream << '\\' << static_cast<char>(byte);
            break;
        default:
            writeEscape(stream, byte);
        }
        run = ++p;
    }
    flush();
    stream << '"';
}

void jsonToStream(std::ostream& stream, const std::string& text) {
    jsonToStream(stream, text.c_str());
}

void jsonToStream(std::ostream& stream, bool value) {
    stream << (value ? "true" : "false");
}

void jsonNumberToStream(std::ostream& stream, long long value) {
    writeWithToChars(stream, value);
}

void jsonNumberToStream(std::ostream& stream, unsigned long long value) {
    writeWithToChars(stream, value);
}

void jsonNumberToStream(std::ostream& stream, float value) {
    writeFloating(stream, value);
}

void jsonNumberToStream(std::ostream& stream, double value) {
    writeFloating(stream, value);
}

void jsonNumberToStream(std::ostream& stream, long double value) {
    writeFloating(stream, value);
}

} // namespace kestrune
