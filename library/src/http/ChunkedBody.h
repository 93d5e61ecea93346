// The decoder of a request body sent in chunked transfer coding. Owned by the connection for
// the body in flight; bytes go in as they arrive, decoded body bytes collect in body(). Chunk
// extensions are skipped and trailer lines read and dropped. Every part has a bound: the body
// by the caller's limit, a size line by MaxChunkLineSize, the trailers by MaxTrailerSize. Never
// touches a socket; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::http {

// The longest chunk-size line (size and extensions) accepted.
constexpr size_t MaxChunkLineSize = 4096;
// The most bytes of trailer lines accepted after the last chunk.
constexpr size_t MaxTrailerSize = 65536;

class ChunkedBodyDecoder {
public:
    enum class Status { NeedMore, Complete, Malformed, TooLarge };

    // Starts a new body of at most `limit` decoded bytes.
    void reset(size_t limit);

    // Decodes from the front of [data, data + size) and sets `consumed` to the bytes taken;
    // bytes after a complete body are left alone. Once Malformed or TooLarge, stays so.
    Status decode(const uint8_t* data, size_t size, size_t& consumed);

    std::vector<uint8_t>& body() { return _body; }
    // What the decoded body holds, for the server's memory account.
    size_t heldBytes() const { return _body.capacity(); }
    // Why the body was refused (static storage); empty while it was not.
    const char* reason() const { return _reason; }

private:
    enum class Part { SizeLine, Data, DataEnd, Trailer, Done };

    Status fail(Status status, const char* reason);
    // One size line, complete in [line, end), its CR LF excluded.
    Status readSizeLine(const uint8_t* line, const uint8_t* end);

    Part _part = Part::SizeLine;
    uint64_t _left = 0;
    size_t _limit = 0;
    size_t _trailerBytes = 0;
    Status _failed = Status::NeedMore;
    const char* _reason = "";
    std::vector<uint8_t> _body;
};

} // namespace kestrune::http
