/*
 * Writes values to a stream as JSON text, with strings quoted and escaped on the way and no
 * intermediate copy. The time is the exception: it comes out as a JavaScript expression, so output
 * holding one has to be evaluated as script.
 */
#include "kestrune/Json.h"

#include <iomanip>

namespace kestrune {

void EpochTimeAsLocal::jsonToStream(std::ostream& stream) const {
    // Date takes milliseconds; the cast comes before the multiplication so that the product is at
    // least 64 bits wide.
    stream << "new Date(" << static_cast<long long>(epochSeconds) * 1000 << ").toLocaleString()";
}

void jsonToStream(std::ostream& stream, const char* text) {
    stream << '"';
    for (const char* p = text; *p; ++p) {
        // Unsigned, or UTF-8 bytes from 0x80 up could count as negative and be escaped as control
        // characters.
        const auto byte = static_cast<unsigned char>(*p);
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
            stream << '\\' << *p;
            break;
        default:
            if (byte < 0x20) {
                // Restore base and fill so numbers written afterwards stay decimal.
                const auto flags = stream.flags();
                const auto fill = stream.fill();
                stream << "\\u" << std::hex << std::setw(4) << std::setfill('0')
                       << static_cast<int>(byte);
                stream.flags(flags);
                stream.fill(fill);
            } else {
                stream << *p;
            }
        }
    }
    stream << '"';
}

void jsonToStream(std::ostream& stream, const std::string& text) {
    jsonToStream(stream, text.c_str());
}

void jsonToStream(std::ostream& stream, bool value) {
    stream << (value ? "true" : "false");
}

} // namespace kestrune
