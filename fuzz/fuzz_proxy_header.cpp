// PROXY protocol headers, whole and in pieces: the parser and the reader must agree, and
// neither may claim a byte beyond the header or the bound.
#include <cstddef>
#include <cstdint>

#include "proxy/ProxyHeader.h"

using namespace kestrune::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the size of the pieces the reader is fed.
    const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
    ++data;
    --size;
    const Result whole = parse(data, size);
    if (whole.status == Status::Complete &&
        (whole.header.length > size || whole.header.length > MaxHeaderLength))
        __builtin_trap();
    // Nothing waits for more once the bound is reached.
    if (whole.status == Status::Incomplete && size >= MaxHeaderLength)
        __builtin_trap();
    Reader reader;
    size_t at = 0;
    Status status = Status::Incomplete;
    while (status == Status::Incomplete && at < size) {
        const size_t length = size - at < piece ? size - at : piece;
        size_t consumed = 0;
        status = reader.feed(data + at, length, consumed);
        if (consumed > length)
            __builtin_trap();
        at += consumed;
        if (status == Status::Incomplete && consumed != length)
            __builtin_trap();
    }
    if (status != whole.status)
        __builtin_trap();
    if (status == Status::Complete &&
        (at != whole.header.length || reader.header().family != whole.header.family))
        __builtin_trap();
    return 0;
}
