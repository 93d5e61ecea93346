#include "kestrune/StreamingResponse.h"

#include <vector>

namespace kestrune {

namespace {

// Used when a subclass asks for blocks of 0 bytes: such reads never reach the end of the
// stream, so the copy loop would spin forever sending empty payloads.
constexpr size_t FallbackBlockSize = 16384;

} // namespace

void StreamingResponse::handle(std::shared_ptr<ResponseWriter> writer) {
    writer->begin(responseCode(), transferEncoding());
    for (const auto& entry : getHeaders())
        writer->header(entry.first, entry.second);

    if (!_cancelled) {
        std::shared_ptr<std::istream> stream = getStream();
        const bool flush = flushEachBlock();
        size_t blockSize = getBufferSize();
        if (blockSize == 0)
            blockSize = FallbackBlockSize;
        std::vector<char> buffer(blockSize);

        if (!stream) {
            // No source is an empty body: the same final empty payload an empty stream gives.
            writer->payload(buffer.data(), 0, flush);
            _cancelled = true;
        }
        // A connection that has gone (the peer left, or stopped reading until the output
        // limit closed it) takes nothing more: reading on would only burn the server thread.
        while (!_cancelled && writer->isActive()) {
            stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto delivered = static_cast<size_t>(stream->gcount());
            const bool atEnd = stream->eof();
            const bool good = stream->good();
            // A read that failed for another reason than the end of the data may have filled
            // the buffer only partly or with garbage, so its bytes are dropped.
            if (good || atEnd)
                writer->payload(buffer.data(), delivered, flush);
            if (!good)
                _cancelled = true;
        }
    }

    writer->finish(keepConnectionAlive());
}

} // namespace kestrune
