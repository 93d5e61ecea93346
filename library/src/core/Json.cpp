#include "kestrune/Json.h"

#include <cstdio>

namespace kestrune {

void EpochTimeAsLocal::jsonToStream(std::ostream& stream) const {
    stream << "new Date(" << static_cast<long long>(epochSeconds) * 1000 << ").toLocaleString()";
}

void jsonToStream(std::ostream& stream, const char* text) {
    stream << '"';
    for (const char* p = text; *p; ++p) {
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
                // Formatted apart from the stream: its base, fill, case and adjustment
                // flags belong to the caller and must neither shape this escape nor be
                // changed by it.
                char escape[8];
                snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(byte));
                stream << escape;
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
