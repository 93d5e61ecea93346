// ZlibContext: the permessage-deflate state of one WebSocket connection: a raw-deflate
// compressor and decompressor kept for the connection's life (context takeover both ways,
// unless the compressor was asked to start afresh with every message). Owned by its
// connection; server thread only. Empty until initialise().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrune {

class ZlibContext {
public:
    ZlibContext();
    ~ZlibContext();
    ZlibContext(const ZlibContext&) = delete;
    ZlibContext& operator=(const ZlibContext&) = delete;

    // Fresh streams with the given window sizes (9-15 bits); with `deflateNoContextTakeover`
    // each compressed message is independent of the ones before it. Throws
    // std::runtime_error when zlib refuses (the old streams are kept).
    void initialise(int deflateBits, int inflateBits, int memLevel,
                    bool deflateNoContextTakeover = false);
    bool initialised() const { return _impl != nullptr; }

    // Appends one compressed message, without the sync-flush tail, to `output`.
    // Throws std::runtime_error("error deflating message") on failure.
    void deflate(const uint8_t* input, size_t length, std::vector<uint8_t>& output);

    // Appends one decompressed message to `output`; `input` gains the 4-byte flush tail.
    // False with zlib's code in `zlibError` on corrupt data. A `maxOutput` other than 0 bounds
    // the message: inflating stops, with false and OutputTooLarge, once the output would
    // exceed it (a small frame can otherwise inflate to gigabytes).
    bool inflate(std::vector<uint8_t>& input, std::vector<uint8_t>& output, int& zlibError,
                 size_t maxOutput = 0);

    // zlibError value reported when the output limit of inflate() is exceeded.
    static constexpr int OutputTooLarge = -100;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace kestrune
