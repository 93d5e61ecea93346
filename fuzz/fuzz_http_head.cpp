// The request head parser alone, over a stream of pipelined requests. The first byte picks the
// parsing rules (bit 0: HTTP/1.0, 1: PATCH, 2: chunked framing, 3: strict framing), the second
// the size of each read (n % 64 + 1 bytes, whole stream from 192 on); the rest is the stream.
// Each head is parsed once as it arrives in reads, resuming its search where the last one
// stopped, and once from a fresh copy in one go: both must agree on the outcome, the lines
// reported and the framing found, and a complete head must end with its empty line. A chunked
// body is decoded the same two ways (in the reads as they come, and in one go), which must
// agree on the outcome, the bytes taken and the body, within the body limit.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/ChunkedBody.h"
#include "http/RequestHead.h"

namespace {

using namespace kestrune::http;

[[noreturn]] void violated(const char* what) {
    fprintf(stderr, "invariant violated: %s\n", what);
    abort();
}

class Recorder : public HeadSink {
public:
    void requestLine(const char* line) override { events += std::string("R") + line + '\n'; }
    void header(std::string_view name, std::string_view value) override {
        if (name.data()[name.size()] != 0 || value.data()[value.size()] != 0 ||
            name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
            violated("a header's views end at the NULs cut into the buffer");
        events += "H" + std::string(name) + ':' + std::string(value) + '\n';
    }
    std::string events;
};

struct Outcome {
    HeadResult result;
    RequestHead head;
    std::string events;
    std::string uri;
};

// Parses `bytes` in one call; when complete, `bytes` must hold a whole head.
Outcome parseOnce(std::vector<uint8_t> bytes, const HeadRules& rules) {
    Outcome outcome{};
    Recorder recorder;
    outcome.result = parseRequestHead(bytes.data(), bytes.size(), 0, rules, recorder, outcome.head);
    outcome.events = recorder.events;
    if (outcome.result.status == HeadStatus::Complete)
        outcome.uri = outcome.head.uri;
    return outcome;
}

constexpr size_t BodyLimit = 4096;

// Decodes a chunked body from the front of `bytes` in one call.
ChunkedBodyDecoder::Status decodeOnce(const std::vector<uint8_t>& bytes, size_t& consumed,
                                      std::vector<uint8_t>& body) {
    ChunkedBodyDecoder decoder;
    decoder.reset(BodyLimit);
    const auto status = decoder.decode(bytes.data(), bytes.size(), consumed);
    body = decoder.body();
    return status;
}

void compare(const Outcome& whole, const Outcome& pieces) {
    if (whole.result.status != pieces.result.status)
        violated("status differs between one read and many");
    if (whole.events != pieces.events)
        violated("reported lines differ between one read and many");
    if (whole.result.status == HeadStatus::Refused &&
        (whole.result.refusal.code != pieces.result.refusal.code ||
         strcmp(whole.result.refusal.reason, pieces.result.refusal.reason) != 0))
        violated("refusal differs between one read and many");
    if (whole.result.status == HeadStatus::Complete &&
        (whole.head.length != pieces.head.length || whole.uri != pieces.uri ||
         whole.head.verb != pieces.head.verb || whole.head.chunked != pieces.head.chunked ||
         whole.head.contentLength != pieces.head.contentLength))
        violated("head differs between one read and many");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    HeadRules rules;
    rules.acceptHttp10 = data[0] & 1;
    rules.acceptPatch = data[0] & 2;
    rules.acceptChunked = data[0] & 4;
    rules.strictFraming = data[0] & 8;
    const size_t chunk = data[1] >= 192 ? size : data[1] % 64 + 1;
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;

    std::vector<uint8_t> buffer;
    size_t offset = 0;
    size_t previousSize = 0;
    size_t bodyLeft = 0;
    bool chunked = false;
    ChunkedBodyDecoder decoder;
    // Everything handed to the decoder of the body in flight, for the one-go comparison.
    std::vector<uint8_t> chunkedInput;
    size_t chunkedTaken = 0;
    while (offset < streamSize) {
        const size_t take = std::min(chunk, streamSize - offset);
        buffer.insert(buffer.end(), stream + offset, stream + offset + take);
        offset += take;
        for (;;) {
            if (chunked) {
                chunkedInput.insert(chunkedInput.end(), buffer.begin(), buffer.end());
                size_t consumed = 0;
                const auto status = decoder.decode(buffer.data(), buffer.size(), consumed);
                if (consumed > buffer.size() || decoder.body().size() > BodyLimit)
                    violated("the chunked decoder took more than it was given or allowed");
                chunkedTaken += consumed;
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed));
                if (status == ChunkedBodyDecoder::Status::NeedMore) {
                    // What was not taken is handed again with the next read.
                    chunkedInput.resize(chunkedTaken);
                    break;
                }
                size_t onceConsumed = 0;
                std::vector<uint8_t> onceBody;
                const auto once = decodeOnce(chunkedInput, onceConsumed, onceBody);
                if (once != status)
                    violated("chunked outcome differs between one read and many");
                if (status != ChunkedBodyDecoder::Status::Complete)
                    return 0;
                if (onceConsumed != chunkedTaken || onceBody != decoder.body())
                    violated("chunked body differs between one read and many");
                chunked = false;
            }
            if (bodyLeft > 0) {
                const size_t skip = std::min(bodyLeft, buffer.size());
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(skip));
                bodyLeft -= skip;
                if (bodyLeft > 0)
                    break;
            }
            const std::vector<uint8_t> copy = buffer;
            Outcome pieces{};
            Recorder recorder;
            pieces.result = parseRequestHead(buffer.data(), buffer.size(), previousSize, rules,
                                             recorder, pieces.head);
            pieces.events = recorder.events;
            if (pieces.result.status == HeadStatus::NeedMore) {
                if (buffer.size() > MaxHeadSize)
                    violated("more than the head limit held without a refusal");
                previousSize = buffer.size();
                break;
            }
            previousSize = 0;
            if (pieces.result.status == HeadStatus::Complete) {
                pieces.uri = pieces.head.uri;
                const size_t length = pieces.head.length;
                if (length < 4 || length > copy.size() ||
                    memcmp(copy.data() + length - 4, "\r\n\r\n", 4) != 0)
                    violated("a complete head that does not end with its empty line");
                const char* uri = pieces.head.uri;
                if (uri < reinterpret_cast<const char*>(buffer.data()) ||
                    uri >= reinterpret_cast<const char*>(buffer.data() + length))
                    violated("the URI lies outside the head");
                compare(parseOnce(std::vector<uint8_t>(copy.begin(), copy.begin() + length), rules),
                        pieces);
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(length));
                bodyLeft = pieces.head.contentLength;
                if (pieces.head.chunked) {
                    chunked = true;
                    decoder.reset(BodyLimit);
                    chunkedInput.clear();
                    chunkedTaken = 0;
                }
                continue;
            }
            compare(parseOnce(copy, rules), pieces);
            return 0;
        }
    }
    return 0;
}
