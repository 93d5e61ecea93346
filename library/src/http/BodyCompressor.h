// BodyCompressor: codes one response body as it is produced, gzip through zlib or br through
// brotli, so a streamed or chunked body is compressed piece by piece and never held whole.
// One per response in flight (made at its head, ended with its last byte), owned by whoever
// sends the body; server thread only. Every byte of the coder's state is allocated through
// it and counted (stateBytes()), so a memory budget can see what compression holds. Output is
// bytes only: how they are framed on the wire (chunks, frames) is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/ContentCoding.h"

struct z_stream_s;
struct BrotliEncoderStateStruct;

namespace kestrune::http {

class BodyCompressor {
public:
    // How much of what was given so far must come out now.
    enum class Flush {
        // As the coder sees fit: small pieces may stay inside it.
        None,
        // Everything given so far, decodable by the client at once (a streamed page's flush).
        Sync,
        // Everything, and the end of the coded stream.
        Finish
    };

    // The gzip level (1 to 9) and the br quality (0 to 11) by default.
    static constexpr int DefaultGzipLevel = 6;
    static constexpr int DefaultBrotliQuality = 4;

    BodyCompressor() = default;
    ~BodyCompressor() { end(); }
    BodyCompressor(const BodyCompressor&) = delete;
    BodyCompressor& operator=(const BodyCompressor&) = delete;

    // Whether br was built in (Debian's libbrotli-dev); without it only gzip is offered.
    static bool brotliAvailable();

    // Starts a coded stream; `level` is clamped to the coding's range. `sizeHint`, the body's
    // length when known (-1 otherwise), lets a small body get a small window and so a small
    // state. False when the coder could not be made (no memory, br not built in).
    bool start(ContentCoding coding, int level, int64_t sizeHint);
    // Codes `size` bytes and appends what comes out to `out`. False when the coder failed
    // (the stream is then unusable; end() it).
    bool compress(const void* data, size_t size, Flush flush, std::string& out);
    // Frees the coder's state; the compressor may start() again.
    void end();
    bool active() const { return _coding != ContentCoding::Identity; }
    ContentCoding coding() const { return _coding; }

    // Bytes the coder's state holds now.
    size_t stateBytes() const { return _stateBytes; }
    // Bytes given and bytes produced since start().
    uint64_t bytesIn() const { return _bytesIn; }
    uint64_t bytesOut() const { return _bytesOut; }

private:
    static void* allocate(void* self, size_t size);
    static void release(void* self, void* address);
    bool compressGzip(const void* data, size_t size, Flush flush, std::string& out);
    bool compressBrotli(const void* data, size_t size, Flush flush, std::string& out);

    ContentCoding _coding = ContentCoding::Identity;
    z_stream_s* _zlib = nullptr;
    BrotliEncoderStateStruct* _brotli = nullptr;
    size_t _stateBytes = 0;
    uint64_t _bytesIn = 0;
    uint64_t _bytesOut = 0;
};

} // namespace kestrune::http
