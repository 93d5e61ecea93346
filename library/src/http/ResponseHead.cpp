#include "http/ResponseHead.h"

#include <cstring>
#include <initializer_list>
#include <string>

namespace kestrune::http {

namespace {

void append(std::vector<uint8_t>& block, std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
        block.insert(block.end(), bytes, bytes + piece.size());
    }
}

} // namespace

void Http1Head::status(ResponseCode code) {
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
    appendLine(_block, name, value);
}

void Http1Head::end() {
    append(_block, {"\r\n"});
}

void Http1Head::appendLine(std::vector<uint8_t>& block, std::string_view name,
                           std::string_view value) {
    append(block, {name, ": ", value, "\r\n"});
}

} // namespace kestrune::http
