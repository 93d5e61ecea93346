#include "websocket/ZlibContext.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace kestrune {

namespace {

constexpr size_t StagingBufferSize = 16384;

// The empty stored block a sync flush ends with. Senders strip it from every message and
// receivers put it back, so inflate sees a complete flush point.
constexpr uint8_t FlushTail[4] = {0x00, 0x00, 0xff, 0xff};

// The largest window raw deflate uses (15 bits).
constexpr unsigned MaxWindowBytes = 32768;

constexpr size_t MaxInputSlice = size_t(1) << 30;

} // namespace

struct ZlibContext::Impl {
    Impl(int deflateBits, int inflateBits, int memLevel, bool deflateNoContextTakeover);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void deflate(const uint8_t* input, size_t length, std::vector<uint8_t>& output);
    bool inflate(std::vector<uint8_t>& input, std::vector<uint8_t>& output, int& zlibError,
                 size_t maxOutput);
    bool restartInflaterKeepingWindow();

    z_stream deflateStream;
    z_stream inflateStream;
    bool streamsInitialised;
    bool resetDeflater;
    uint8_t buffer[StagingBufferSize];
};

ZlibContext::Impl::Impl(int deflateBits, int inflateBits, int memLevel,
                        bool deflateNoContextTakeover) {
    streamsInitialised = false;
    resetDeflater = deflateNoContextTakeover;
    memset(&deflateStream, 0, sizeof(deflateStream));
    deflateStream.zalloc = Z_NULL;
    deflateStream.zfree = Z_NULL;
    deflateStream.opaque = Z_NULL;
    // Negative window bits: raw deflate, no zlib header or trailer.
    if (deflateInit2(&deflateStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -deflateBits, memLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("error initialising zlib deflater");

    memset(&inflateStream, 0, sizeof(inflateStream));
    inflateStream.zalloc = Z_NULL;
    inflateStream.zfree = Z_NULL;
    inflateStream.opaque = Z_NULL;
    inflateStream.next_in = Z_NULL;
    inflateStream.avail_in = 0;
    if (inflateInit2(&inflateStream, -inflateBits) != Z_OK) {
        deflateEnd(&deflateStream);
        throw std::runtime_error("error initialising zlib inflater");
    }
    streamsInitialised = true;
}

ZlibContext::Impl::~Impl() {
    if (streamsInitialised) {
        deflateEnd(&deflateStream);
        inflateEnd(&inflateStream);
    }
}

void ZlibContext::Impl::deflate(const uint8_t* input, size_t length, std::vector<uint8_t>& output) {
    // Only what this call appends is considered: the caller may pass a vector that already
    // holds bytes of its own.
    const size_t start = output.size();
    // zlib counts input in 32-bit units; a larger message goes in slices, each flushed, so
    // none of it is silently cut off.
    size_t remaining = length;
    while (remaining != 0) {
        const size_t slice = remaining < MaxInputSlice ? remaining : MaxInputSlice;
        deflateStream.next_in = const_cast<Bytef*>(input + (length - remaining));
        deflateStream.avail_in = static_cast<uInt>(slice);
        do {
            deflateStream.next_out = buffer;
            deflateStream.avail_out = StagingBufferSize;
            const int result = ::deflate(&deflateStream, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR)
                throw std::runtime_error("error deflating message");
            output.insert(output.end(), buffer,
                          buffer + (StagingBufferSize - deflateStream.avail_out));
        } while (deflateStream.avail_out == 0);
        remaining -= slice;
    }

    const size_t produced = output.size() - start;
    if (produced > 4 && memcmp(output.data() + output.size() - 4, FlushTail, 4) == 0)
        output.resize(output.size() - 4);
    else
        output.push_back(0x00);
    // Kept otherwise: later messages may refer back to this one.
    if (resetDeflater && deflateReset(&deflateStream) != Z_OK)
        throw std::runtime_error("error deflating message");
}

bool ZlibContext::Impl::restartInflaterKeepingWindow() {
    // A peer may end a message with a final block. The next message then starts a new
    // deflate stream that may still refer back to earlier data, so the window survives the
    // reset instead of being thrown away with it.
    uint8_t window[MaxWindowBytes];
    uInt windowLength = sizeof(window);
    if (inflateGetDictionary(&inflateStream, window, &windowLength) != Z_OK)
        return false;
    if (inflateReset(&inflateStream) != Z_OK)
        return false;
    if (windowLength != 0 && inflateSetDictionary(&inflateStream, window, windowLength) != Z_OK)
        return false;
    return true;
}

bool ZlibContext::Impl::inflate(std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                                int& zlibError, size_t maxOutput) {
    input.insert(input.end(), FlushTail, FlushTail + sizeof(FlushTail));
    inflateStream.next_in = input.data();
    inflateStream.avail_in = static_cast<uInt>(input.size());

    size_t produced = 0;
    bool restarted = false;
    for (;;) {
        inflateStream.next_out = buffer;
        inflateStream.avail_out = StagingBufferSize;
        const int result = ::inflate(&inflateStream, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            zlibError = result;
            return false;
        }
        const size_t chunk = StagingBufferSize - inflateStream.avail_out;
        // Checked before the bytes are kept, so a compressed bomb costs at most the limit.
        if (maxOutput != 0 && chunk > maxOutput - produced) {
            zlibError = OutputTooLarge;
            return false;
        }
        output.insert(output.end(), buffer, buffer + chunk);
        produced += chunk;

        if (result == Z_STREAM_END) {
            // Each restart copies the whole window. One per message serves peers that end
            // every message with a final block; a message packed with tiny final blocks
            // would otherwise cost a window copy for every two bytes it carries.
            if (restarted) {
                zlibError = Z_DATA_ERROR;
                return false;
            }
            restarted = true;
            if (!restartInflaterKeepingWindow()) {
                zlibError = Z_STREAM_ERROR;
                return false;
            }
            // The tail appended above only makes sense inside a stream that goes on; after a
            // final block it would start a stored block that swallows the next message.
            // Anything beyond it is a new stream from the peer.
            if (inflateStream.avail_in <= sizeof(FlushTail))
                return true;
            continue;
        }
        if (inflateStream.avail_out != 0)
            return true;
    }
}

ZlibContext::ZlibContext() = default;
ZlibContext::~ZlibContext() = default;

void ZlibContext::initialise(int deflateBits, int inflateBits, int memLevel,
                             bool deflateNoContextTakeover) {
    // Built before the old streams go, so a refusal leaves the context as it was.
    auto fresh =
        std::make_unique<Impl>(deflateBits, inflateBits, memLevel, deflateNoContextTakeover);
    _impl = std::move(fresh);
}

void ZlibContext::deflate(const uint8_t* input, size_t length, std::vector<uint8_t>& output) {
    if (!_impl)
        throw std::runtime_error("error deflating message");
    _impl->deflate(input, length, output);
}

bool ZlibContext::inflate(std::vector<uint8_t>& input, std::vector<uint8_t>& output, int& zlibError,
                          size_t maxOutput) {
    if (!_impl) {
        zlibError = Z_STREAM_ERROR;
        return false;
    }
    return _impl->inflate(input, output, zlibError, maxOutput);
}

} // namespace kestrune
