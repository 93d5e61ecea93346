// RFC 4648 base64 with "=" padding and no line breaks; and the decoding of its URL-safe
// alphabet ("-" and "_"), padding optional, as HTTP2-Settings carries it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

std::string base64Encode(const void* data, size_t length);
// False when `text` is not base64url (a character outside the alphabet, a lone last one).
bool base64UrlDecode(std::string_view text, std::string& decoded);

} // namespace kestrune
