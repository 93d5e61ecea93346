#include "http/BodyCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef KESTRUNE_HAVE_BROTLI
#include <brotli/encode.h>
#endif

namespace kestrune::http {

namespace {

// Each block the coders ask for carries its size in front, so that what is freed can be
// subtracted (neither library passes the size back when it frees).
constexpr size_t BlockHeader = alignof(std::max_align_t);

// Output is produced in steps of this much room at the end of the caller's buffer.
constexpr size_t OutputStep = 16 * 1024;

// The smallest power of two, between `least` and `most`, whose window holds `size` bytes.
int windowBitsFor(int64_t size, int least, int most) {
    if (size < 0)
        return most;
    int bits = least;
    while (bits < most && (int64_t(1) << bits) < size)
        ++bits;
    return bits;
}

} // namespace

void* BodyCompressor::allocate(void* self, size_t size) {
    auto* compressor = static_cast<BodyCompressor*>(self);
    auto* block = static_cast<unsigned char*>(std::malloc(size + BlockHeader));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof(size));
    compressor->_stateBytes += size;
    return block + BlockHeader;
}

void BodyCompressor::release(void* self, void* address) {
    if (!address)
        return;
    auto* compressor = static_cast<BodyCompressor*>(self);
    auto* block = static_cast<unsigned char*>(address) - BlockHeader;
    size_t size = 0;
    std::memcpy(&size, block, sizeof(size));
    compressor->_stateBytes -= size;
    std::free(block);
}

bool BodyCompressor::brotliAvailable() {
#ifdef KESTRUNE_HAVE_BROTLI
    return true;
#else
    return false;
#endif
}

bool BodyCompressor::start(ContentCoding coding, int level, int64_t sizeHint) {
    end();
    _bytesIn = _bytesOut = 0;
    if (coding == ContentCoding::Gzip) {
        _zlib = new (std::nothrow) z_stream{};
        if (!_zlib)
            return false;
        _zlib->zalloc = [](void* self, unsigned items, unsigned size) {
            return allocate(self, size_t(items) * size);
        };
        _zlib->zfree = release;
        _zlib->opaque = this;
        // A window no larger than the body, and hash tables to match: a 2 KiB answer needs
        // a few KiB of state, not the quarter mebibyte of the largest window.
        const int windowBits = windowBitsFor(sizeHint, 9, 15);
        const int memLevel = std::max(1, 8 - (15 - windowBits));
        // 16 more window bits ask zlib for the gzip wrapper.
        if (deflateInit2(_zlib, std::clamp(level, 1, 9), Z_DEFLATED, 16 + windowBits, memLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            delete _zlib;
            _zlib = nullptr;
            return false;
        }
        _coding = coding;
        return true;
    }
#ifdef KESTRUNE_HAVE_BROTLI
    if (coding == ContentCoding::Brotli) {
        _brotli = BrotliEncoderCreateInstance(allocate, release, this);
        if (!_brotli)
            return false;
        BrotliEncoderSetParameter(_brotli, BROTLI_PARAM_QUALITY,
                                  static_cast<uint32_t>(std::clamp(level, 0, 11)));
        // A streamed body of unknown length gets a 256 KiB window, not brotli's 4 MiB.
        BrotliEncoderSetParameter(_brotli, BROTLI_PARAM_LGWIN,
                                  static_cast<uint32_t>(windowBitsFor(
                                      sizeHint, BROTLI_MIN_WINDOW_BITS, sizeHint < 0 ? 18 : 22)));
        BrotliEncoderSetParameter(_brotli, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
        if (sizeHint > 0)
            BrotliEncoderSetParameter(
                _brotli, BROTLI_PARAM_SIZE_HINT,
                static_cast<uint32_t>(std::min<int64_t>(sizeHint, int64_t(1) << 30)));
        _coding = coding;
        return true;
    }
#endif
    return false;
}

void BodyCompressor::end() {
    if (_zlib) {
        deflateEnd(_zlib);
        delete _zlib;
        _zlib = nullptr;
    }
#ifdef KESTRUNE_HAVE_BROTLI
    if (_brotli) {
        BrotliEncoderDestroyInstance(_brotli);
        _brotli = nullptr;
    }
#endif
    _coding = ContentCoding::Identity;
}

bool BodyCompressor::compress(const void* data, size_t size, Flush flush, std::string& out) {
    _bytesIn += size;
    const size_t before = out.size();
    bool ok = false;
    if (_coding == ContentCoding::Gzip)
        ok = compressGzip(data, size, flush, out);
    else if (_coding == ContentCoding::Brotli)
        ok = compressBrotli(data, size, flush, out);
    _bytesOut += out.size() - before;
    return ok;
}

bool BodyCompressor::compressGzip(const void* data, size_t size, Flush flush, std::string& out) {
    // zlib counts in unsigned int: a larger piece goes in several calls.
    const auto* next = static_cast<const unsigned char*>(data);
    size_t left = size;
    const int mode = flush == Flush::Finish ? Z_FINISH
                     : flush == Flush::Sync ? Z_SYNC_FLUSH
                                            : Z_NO_FLUSH;
    for (;;) {
        const size_t piece = std::min<size_t>(left, 1u << 30);
        _zlib->next_in = const_cast<unsigned char*>(next);
        _zlib->avail_in = static_cast<unsigned>(piece);
        const int pieceMode = piece == left ? mode : Z_NO_FLUSH;
        int result = Z_OK;
        do {
            const size_t used = out.size();
            out.resize(used + OutputStep);
            _zlib->next_out = reinterpret_cast<unsigned char*>(&out[used]);
            _zlib->avail_out = static_cast<unsigned>(OutputStep);
            result = deflate(_zlib, pieceMode);
            out.resize(used + OutputStep - _zlib->avail_out);
            if (result == Z_STREAM_ERROR)
                return false;
            // Room left over means zlib has said all it can for this mode.
        } while (_zlib->avail_out == 0 || (pieceMode == Z_FINISH && result != Z_STREAM_END));
        next += piece;
        left -= piece;
        if (left == 0)
            return true;
    }
}

bool BodyCompressor::compressBrotli(const void* data, size_t size, Flush flush, std::string& out) {
#ifdef KESTRUNE_HAVE_BROTLI
    const BrotliEncoderOperation operation = flush == Flush::Finish ? BROTLI_OPERATION_FINISH
                                             : flush == Flush::Sync ? BROTLI_OPERATION_FLUSH
                                                                    : BROTLI_OPERATION_PROCESS;
    size_t availableIn = size;
    const auto* nextIn = static_cast<const uint8_t*>(data);
    for (;;) {
        size_t availableOut = 0;
        if (!BrotliEncoderCompressStream(_brotli, operation, &availableIn, &nextIn, &availableOut,
                                         nullptr, nullptr))
            return false;
        // The coder's own output buffer is taken as it stands, without a copy into scratch.
        size_t produced = 0;
        const uint8_t* output = BrotliEncoderTakeOutput(_brotli, &produced);
        out.append(reinterpret_cast<const char*>(output), produced);
        if (availableIn == 0 && !BrotliEncoderHasMoreOutput(_brotli) &&
            (operation != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(_brotli)))
            return true;
    }
#else
    (void)data;
    (void)size;
    (void)flush;
    (void)out;
    return false;
#endif
}

} // namespace kestrune::http
