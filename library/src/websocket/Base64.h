// RFC 4648 base64 with "=" padding and no line breaks.
#pragma once

#include <cstddef>
#include <string>

namespace kestrune {

std::string base64Encode(const void* data, size_t length);

} // namespace kestrune
