#include "http/ResponseHead.h"

#include <cstdio>

namespace kestrune::http {

namespace {

void append(std::vector<uint8_t>& block, std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    block.insert(block.end(), bytes, bytes + text.size());
}

} // namespace

void Http1Head::status(ResponseCode code) {
    char number[16];
    const int length = snprintf(number, sizeof(number), "%d", static_cast<int>(code));
    append(_block, "HTTP/1.1 ");
    append(_block, std::string_view(number, static_cast<size_t>(length)));
    append(_block, " ");
    append(_block, ::name(code));
    append(_block, "\r\n");
}

void Http1Head::field(std::string_view name, std::string_view value) {
    appendLine(_block, name, value);
}

void Http1Head::end() {
    append(_block, "\r\n");
}

void Http1Head::appendLine(std::vector<uint8_t>& block, std::string_view name,
                           std::string_view value) {
    append(block, name);
    append(block, ": ");
    append(block, value);
    append(block, "\r\n");
}

} // namespace kestrune::http
