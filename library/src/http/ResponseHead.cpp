#include "http/ResponseHead.h"

#include <cstring>
#include <initializer_list>
#include <string>

namespace kestrune::http {

namespace {

// The block grows once for all the pieces, which are then copied in.
void append(std::vector<uint8_t>& block, std::initializer_list<std::string_view> pieces) {
    size_t total = 0;
    for (const std::string_view piece : pieces)
        total += piece.size();
    const size_t at = block.size();
    block.resize(at + total);
    uint8_t* out = block.data() + at;
    for (const std::string_view piece : pieces) {
        memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
}

// Copies `text` to `out` and returns where it ends. Names and values are mostly short: up to
// sixteen bytes go as two pieces that may overlap, with no call to memcpy's general loop.
uint8_t* put(uint8_t* out, std::string_view text) {
    const char* p = text.data();
    const size_t size = text.size();
    if (size >= 8 && size <= 16) {
        uint64_t first;
        uint64_t last;
        memcpy(&first, p, sizeof(first));
        memcpy(&last, p + size - 8, sizeof(last));
        memcpy(out, &first, sizeof(first));
        memcpy(out + size - 8, &last, sizeof(last));
    } else if (size >= 4 && size < 8) {
        uint32_t first;
        uint32_t last;
        memcpy(&first, p, sizeof(first));
        memcpy(&last, p + size - 4, sizeof(last));
        memcpy(out, &first, sizeof(first));
        memcpy(out + size - 4, &last, sizeof(last));
    } else if (size > 0 && size < 4) {
        out[0] = static_cast<uint8_t>(p[0]);
        out[size / 2] = static_cast<uint8_t>(p[size / 2]);
        out[size - 1] = static_cast<uint8_t>(p[size - 1]);
    } else if (size > 16) {
        memcpy(out, p, size);
    }
    return out + size;
}

} // namespace

void Http1Head::status(ResponseCode code) {
    // Nearly every answer is a 200: its line is copied whole.
    static constexpr std::string_view OkLine = "HTTP/1.1 200 OK\r\n";
    if (code == ResponseCode::Ok) {
        lines(OkLine);
        return;
    }
    const int value = static_cast<int>(code);
    if (value < 100 || value > 999) {
        // Not a status an HTTP/1.1 client knows, but sent as the application gave it.
        append(_block, {"HTTP/1.1 ", std::to_string(value), " ", ::name(code), "\r\n"});
        return;
    }
    const char digits[3] = {static_cast<char>('0' + value / 100),
                            static_cast<char>('0' + value / 10 % 10),
                            static_cast<char>('0' + value % 10)};
    append(_block,
           {"HTTP/1.1 ", std::string_view(digits, sizeof(digits)), " ", ::name(code), "\r\n"});
}

void Http1Head::field(std::string_view name, std::string_view value) {
    const HeaderLine line{name, value};
    fields(&line, 1);
}

void Http1Head::fields(const HeaderLine* lines, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += lines[i].name.size() + lines[i].value.size() + 4;
    const size_t at = _block.size();
    _block.resize(at + total);
    uint8_t* out = _block.data() + at;
    for (size_t i = 0; i < count; ++i) {
        out = put(out, lines[i].name);
        out[0] = ':';
        out[1] = ' ';
        out = put(out + 2, lines[i].value);
        out[0] = '\r';
        out[1] = '\n';
        out += 2;
    }
}

void Http1Head::lines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    _block.insert(_block.end(), bytes, bytes + text.size());
}

void Http1Head::end() {
    static constexpr uint8_t EmptyLine[] = {'\r', '\n'};
    _block.insert(_block.end(), EmptyLine, EmptyLine + sizeof(EmptyLine));
}

} // namespace kestrune::http
