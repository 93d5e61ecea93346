// The RFC 6455 reader on its own, fed the way a connection feeds it (append a read, let the
// reader report, drop what it consumed), with its invariants checked after every read: it
// consumes no more than it was given, reports nothing after a close or a failure, leaves no
// more than its pending limit waiting, hands texts over NUL-terminated and inflates no message
// beyond its limit. Input: settings byte (bit 0: compression agreed; bit 1: full framing with
// UTF-8 validation, messages up to the inflate limit), chunk-size byte (n % 64 + 1 bytes per
// read below 192, everything at once from 192 on), then the client's frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kestrune/Logger.h"
#include "websocket/HybiReader.h"
#include "websocket/Utf8Validator.h"
#include "websocket/ZlibContext.h"

namespace {

using kestrune::websocket::HybiReader;

constexpr size_t PendingLimit = 16384;
constexpr size_t InflateLimit = 32768;

[[noreturn]] void violated(const char* what) {
    fprintf(stderr, "invariant violated: %s\n", what);
    abort();
}

class SilentLogger : public kestrune::Logger {
public:
    void log(Level, const char*) override {}
    bool wants(Level) const override { return false; }
};

class CheckingSink : public kestrune::websocket::HybiReader::Sink {
public:
    bool ended = false;

    bool validateUtf8 = false;

    void onText(const kestrune::websocket::HybiReader::Message& m) override {
        check(m);
        if (m.data[m.size] != 0)
            violated("text without its terminator");
        if (validateUtf8 && !kestrune::websocket::Utf8Validator::valid(m.data, m.size))
            violated("text that is not UTF-8 delivered");
    }
    void onBinary(const kestrune::websocket::HybiReader::Message& m) override { check(m); }
    void onPing(const kestrune::websocket::HybiReader::Message& m) override { check(m); }
    void onPong(const kestrune::websocket::HybiReader::Message& m) override { check(m); }
    void onClose(const kestrune::websocket::HybiReader::Message& m) override {
        check(m);
        ended = true;
    }
    void onFailure(const kestrune::websocket::HybiReader::FailureReport&) override {
        if (ended)
            violated("failure reported after the end");
        ended = true;
    }

private:
    void check(const kestrune::websocket::HybiReader::Message& m) {
        if (ended)
            violated("event reported after a close or failure");
        if ((m.inflated || validateUtf8) && m.size > InflateLimit)
            violated("message inflated beyond the limit");
        // Touch every byte, so the sanitizer sees a payload that is not where it claims.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < m.size; ++i)
            sum = static_cast<uint8_t>(sum + m.data[i]);
        (void)sum;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static SilentLogger logger;
    kestrune::ZlibContext zlib;
    kestrune::websocket::HybiReader reader(logger);
    reader.setPendingLimit(PendingLimit);
    reader.setInflateLimit(InflateLimit);
    if (data[0] & 1) {
        zlib.initialise(15, 15, 6);
        reader.enableInflate(zlib);
    }
    const bool full = (data[0] & 2) != 0;
    if (full) {
        reader.setFullFraming(InflateLimit);
        reader.setUtf8Validation(true);
    }
    const size_t pendingLimit = full ? InflateLimit + 14 : PendingLimit;
    const size_t chunk = data[1] >= 192 ? size : data[1] % 64 + 1;
    CheckingSink sink;
    sink.validateUtf8 = full;
    std::vector<uint8_t> buffer;
    for (size_t offset = 2; offset < size && !sink.ended;) {
        const size_t take = chunk < size - offset ? chunk : size - offset;
        buffer.insert(buffer.end(), data + offset, data + offset + take);
        offset += take;
        const size_t consumed = reader.read(buffer, sink);
        if (consumed > buffer.size())
            violated("consumed more than the input");
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (!sink.ended && buffer.size() > pendingLimit)
            violated("more than the pending limit left waiting without a failure");
    }
    return 0;
}
