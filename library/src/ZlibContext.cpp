// Placeholder: replaced by the real compression context.
#include "ZlibContext.h"

#include <stdexcept>

namespace kestrune {

struct ZlibContext::Impl {};

ZlibContext::ZlibContext() = default;
ZlibContext::~ZlibContext() = default;

// Always throws, so callers have to be ready for a context that cannot be set up.
void ZlibContext::initialise(int, int, int) {
    throw std::runtime_error("error initialising zlib deflater");
}

void ZlibContext::deflate(const uint8_t*, size_t, std::vector<uint8_t>&) {
    throw std::runtime_error("error deflating message");
}

// Failure is reported through the result and zlibError, not by an exception as above; both vectors
// stay untouched.
bool ZlibContext::inflate(std::vector<uint8_t>&, std::vector<uint8_t>&, int& zlibError, size_t) {
    zlibError = -3;
    return false;
}

}  // namespace kestrune
