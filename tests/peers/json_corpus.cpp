// Writes seeded JSON values for independent parsers to check: one object per line, the value
// under "v" as kestrune's writer puts it, and what it was made from in hex beside it.
//   json_corpus COUNT SEED
// {"d":"<IEEE double, 16 hex digits>","v":<number or null>}
// {"f":"<IEEE float, 8 hex digits>","v":<number or null>}
// {"i":"<int64 in decimal>","v":<number>}   {"u":"<uint64 in decimal>","v":<number>}
// {"s":"<the bytes, hex>","v":"<string>"}   (bytes without NUL, often ill-formed UTF-8)
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "kestrune/Json.h"

namespace {

// Walks the bytes from first to last, or from last to first with bigEndian. On a little-endian
// machine that puts a number's top byte first, so the double 1.0 gives 3ff0000000000000; strings
// pass false and keep their order.
std::string hex(const void* data, size_t size, bool bigEndian) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        snprintf(pair, sizeof(pair), "%02x", bytes[bigEndian ? size - 1 - i : i]);
        text += pair;
    }
    return text;
}

// Picks the length from the value alone and checks nothing, so a surrogate such as 0xd800 comes
// out as the ill-formed bytes ed a0 80. A valid example: 0x2028 gives e2 80 a8.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Mostly text, with every kind of trouble mixed in: control characters, quotes, line
// separators, stray and truncated sequences, overlongs, surrogates, code points past U+10FFFF.
std::string randomBytes(std::mt19937_64& random) {
    std::string text;
    const int pieces = static_cast<int>(random() % 12);
    for (int i = 0; i < pieces; ++i) {
        switch (random() % 8) {
        case 0:
            // Gives 0x01 to 0x7f: the 1 keeps NUL out.
            text += static_cast<char>(1 + random() % 0x7f);
            break;
        case 1:
            // The literal holds eight characters, so the index never reaches its terminating NUL.
            text += "\"\\/\b\f\n\r\t"[random() % 8];
            break;
        case 2:
            // Spans 0x80 to 0x10ffff, surrogates included.
            appendUtf8(text, static_cast<uint32_t>(0x80 + random() % 0x10ff80));
            break;
        case 3:
            appendUtf8(text, 0x2028 + static_cast<uint32_t>(random() % 2));
            break;
        case 4:
            text += static_cast<char>(0x80 + random() % 0x80);
            break;
        case 5: {
            std::string sequence;
            appendUtf8(sequence, static_cast<uint32_t>(0x800 + random() % 0x10f800));
            // Codes from 0x800 up take three or four bytes, and the length kept runs from 1 to
            // size - 1, so the sequence always loses at least its last byte.
            text += sequence.substr(0, 1 + random() % (sequence.size() - 1));
            break;
        }
        case 6: {
            const char* const bad[] = {
                "\xc0\xaf",         "\xe0\x80\xaf",         "\xed\xa0\x80", "\xed\xbf\xbf",
                "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe",         "\xff"};
            text += bad[random() % 8];
            break;
        }
        default:
            text += "plain text ";
        }
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: json_corpus COUNT SEED\n");
        return 2;
    }
    const long count = std::atol(argv[1]);
    // The generator's sequence is fixed by the C++ standard, so a seed can be used again to get
    // the same draws.
    std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: the literal rounds to
    // 9007199254740992.
    const double specials[] = {0.0,
                               -0.0,
                               1.0,
                               0.1,
                               1e300,
                               5e-324,
                               2.2250738585072014e-308,
                               1.7976931348623157e308,
                               9007199254740993.0,
                               NAN,
                               INFINITY,
                               -INFINITY};
    std::ostringstream out;
    for (long i = 0; i < count; ++i) {
        out << '{';
        switch (i % 6) {
        case 0:
        case 1: {
            double value;
            // i / 6 counts the rounds. The first twelve (i below 72) use the table, the value on
            // one line and its negation on the next: i = 4 * 6 gives 1e300 and i = 25 gives
            // -1e300. Later rounds draw random bits.
            if (i / 6 < static_cast<long>(std::size(specials))) {
                value = i % 6 == 0 ? specials[i / 6] : -specials[i / 6];
            } else {
                // Any bit pattern may come up, NaNs, infinities and subnormals among them.
                const uint64_t bits = random();
                std::memcpy(&value, &bits, sizeof(value));
            }
            kestrune::jsonKeyPairToStream(out, "d", hex(&value, sizeof(value), true), "v", value);
            break;
        }
        case 2: {
            const auto bits = static_cast<uint32_t>(random());
            float value;
            std::memcpy(&value, &bits, sizeof(value));
            kestrune::jsonKeyPairToStream(out, "f", hex(&value, sizeof(value), true), "v", value);
            break;
        }
        case 3: {
            // The shift varies the magnitude, as unshifted draws would nearly all have 18 or 19
            // digits. The sign is kept on the usual compilers, so a shift by 63 leaves 0 or -1.
            // C++17 evaluates the left operand first, which fixes the order of the two draws.
            const auto value = static_cast<int64_t>(random()) >> (random() % 64);
            kestrune::jsonKeyPairToStream(out, "i", std::to_string(value), "v", value);
            break;
        }
        case 4: {
            // The shift is unsigned here: by 63 it leaves 0 or 1.
            const uint64_t value = random() >> (random() % 64);
            kestrune::jsonKeyPairToStream(out, "u", std::to_string(value), "v", value);
            break;
        }
        default: {
            const std::string bytes = randomBytes(random);
            kestrune::jsonKeyPairToStream(out, "s", hex(bytes.data(), bytes.size(), false), "v",
                                          bytes);
        }
        }
        out << "}\n";
    }
    std::cout << out.str();
    return 0;
}
