/*
 * Composes an HTTP/1.1 response head as bytes appended to a vector that the caller owns. The bytes
 * land in call order, so status() comes first, then field(), fields() and lines() in whatever mix
 * the answer needs, and end() last. A single field goes through fields(), and the 200 status line
 * goes through lines(). The order of the calls is not checked here.
 */
#include "http/ResponseHead.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "http/CopyBytes.h"

namespace kestrune::http {

namespace {

// The block grows once for all the pieces, which are then copied in.
void append(std::vector<uint8_t>& block, std::initializer_list<std::string_view> pieces) {
    // The pieces must not view the block itself, since the resize below may move its bytes.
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

uint8_t* put(uint8_t* out, std::string_view text) {
    return copyBytes(out, text.data(), text.size());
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
    // The digits come out from the left: 404 gives 404 / 100 = 4, then 40 % 10 = 0, then 404 % 10
    // = 4. The range check above keeps each of them a single digit.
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
    // The 4 stands for the colon, the space, CR and LF: "Age" with "10" takes 3 + 2 + 4 = 9 bytes.
    // The sum must match what the loop below writes, as that loop checks no bounds.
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
