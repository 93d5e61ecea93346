#include "kestrune/StreamingResponse.h"

#include <algorithm>
#include <vector>

namespace kestrune {

namespace {

// Used when a subclass asks for blocks of 0 bytes: such reads never reach the end of the
// stream, so the copy loop would spin forever sending empty payloads.
constexpr size_t FallbackBlockSize = 16384;
// The most output a stream keeps waiting for the client: more is read only once the client
// has taken most of it.
constexpr size_t MaxQueuedBody = 256 * 1024;
// The most a stream produces in one turn before the other connections get theirs.
constexpr size_t MaxBytesPerTurn = 1024 * 1024;

} // namespace

void StreamingResponse::handle(std::shared_ptr<ResponseWriter> writer) {
    writer->begin(responseCode(), transferEncoding());
    for (const auto& entry : getHeaders())
        writer->header(entry.first, entry.second);

    if (!_cancelled) {
        _stream = getStream();
        _flush = flushEachBlock();
        size_t blockSize = getBufferSize();
        if (blockSize == 0)
            blockSize = FallbackBlockSize;
        _buffer.resize(blockSize);

        if (!_stream) {
            // No source is an empty body: the same final empty payload an empty stream gives.
            writer->payload(_buffer.data(), 0, _flush);
            _cancelled = true;
        }
    }
    _writer = std::move(writer);
    pump();
}

void StreamingResponse::pump() {
    // A connection that has gone (the peer left, or stopped reading until the output limit
    // closed it) takes nothing more: reading on would only burn the server thread.
    size_t turn = 0;
    // Room for one more block under the bound, so that pacing never meets the limit.
    const size_t bound = _writer->queueBound();
    const size_t queueAtMost =
        std::min(MaxQueuedBody, bound > _buffer.size() ? (bound - _buffer.size()) / 2 : 0);
    while (!_cancelled && _writer->isActive()) {
        // At least one block per turn, so a turn always gets on.
        if (_paced && turn > 0 &&
            (_writer->queuedBytes() >= queueAtMost || turn >= MaxBytesPerTurn)) {
            // The rest is read as the client takes what waits; a writer that cannot wait so
            // gets it all now.
            if (_writer->resumeWhenWritable([this] { pump(); }))
                return;
            _paced = false;
        }
        _stream->read(_buffer.data(), static_cast<std::streamsize>(_buffer.size()));
        const auto delivered = static_cast<size_t>(_stream->gcount());
        const bool atEnd = _stream->eof();
        const bool good = _stream->good();
        // A read that failed for another reason than the end of the data may have filled the
        // buffer only partly or with garbage, so its bytes are dropped.
        if (good || atEnd)
            _writer->payload(_buffer.data(), delivered, _flush);
        if (!good)
            _cancelled = true;
        turn += delivered;
    }
    // Single use: what it held goes with the end of the body.
    std::shared_ptr<ResponseWriter> writer = std::move(_writer);
    _stream.reset();
    std::vector<char>().swap(_buffer);
    writer->finish(keepConnectionAlive());
}

} // namespace kestrune
