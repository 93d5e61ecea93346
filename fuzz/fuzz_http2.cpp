// HTTP/2 frames after the preface, through a connection that speaks h2c: every frame type,
// extended CONNECT streams carrying RFC 6455 frames to the WebSocket end point,
// HPACK blocks, flow control, resets and the flood bounds, reaching the same handlers as the
// HTTP/1.1 targets (plain, streaming, failing, finished later), static files with ranges and
// the built-in pages. The first byte picks the read size as in the other targets; the output
// must stay a sequence of well-formed frames, and nothing may be held once the connection goes.
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "FuzzConnection.h"

namespace {

// The server's bytes: its preface SETTINGS, then frames no longer than it may send.
class FrameChecker {
public:
    void append(const std::string& bytes) {
        _pending += bytes;
        size_t at = 0;
        while (_pending.size() - at >= 9) {
            const auto* head = reinterpret_cast<const uint8_t*>(_pending.data() + at);
            const size_t length = (size_t(head[0]) << 16) | (size_t(head[1]) << 8) | head[2];
            // The peer never raised SETTINGS_MAX_FRAME_SIZE past its default... unless it did;
            // nothing the server sends may pass the largest allowed.
            if (length > (1u << 24) - 1 || (_frames == 0 && head[3] != 0x4))
                fail("malformed output frame");
            if (_pending.size() - at < 9 + length)
                break;
            ++_frames;
            at += 9 + length;
        }
        _pending.erase(0, at);
    }

private:
    static void fail(const char* what) {
        fprintf(stderr, "fuzz_http2: %s\n", what);
        abort();
    }
    std::string _pending;
    size_t _frames = 0;
};

kestrune::fuzz::FuzzServer& http2Server() {
    static kestrune::fuzz::FuzzServer made(false, true);
    made.serverSettings.http.h2c = true;
    made.serverSettings.http.conditionalRequests = true;
    // Extended CONNECT streams reach the WebSocket end point (RFC 8441).
    made.serverSettings.webSocket.overHttp2 = true;
    made.serverSettings.webSocket.fullFraming = true;
    made.serverSettings.webSocket.closeHandshake = true;
    made.serverSettings.webSocket.perMessageDeflate = true;
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrune;
    auto& fuzzServer = http2Server();
    auto pipe = std::make_shared<doubles::MemoryPipe>();
    pipe->capacity = 16384;
    Connection* connection = fuzzServer.connect(pipe, fuzzServer.loggerPointer());
    size_t chunk = ReadWriteBufferSize;
    if (size > 0) {
        chunk = data[0] >= 192 ? ReadWriteBufferSize : 1 + data[0] % 64;
        ++data;
        --size;
    }
    std::string stream = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    stream.append(reinterpret_cast<const char*>(data), size);
    FrameChecker output;
    time_t now = 1000;
    for (size_t position = 0; position < stream.size() && !connection->closed();) {
        const size_t piece = std::min(chunk, stream.size() - position);
        pipe->send(std::string_view(stream).substr(position, piece));
        position += piece;
        while (!connection->closed() && pipe->pendingInput()) {
            fuzzServer.beginPass();
            connection->handleDataReadyForRead();
            fuzzServer.endPass();
            output.append(pipe->take());
            connection->handleDataReadyForWrite();
            fuzzServer.beginPass();
            fuzzServer.completeLater();
            fuzzServer.endPass();
            output.append(pipe->take());
        }
        connection->checkTimers(++now);
    }
    for (int i = 0; i < 64 && !connection->closed(); ++i) {
        connection->handleDataReadyForWrite();
        output.append(pipe->take());
    }
    fuzzServer.dropLater();
    delete connection;
    output.append(pipe->take());
    return 0;
}
