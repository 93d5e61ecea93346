// The RFC 6455 reader in memory: streams of client frames in, the events its sink hears out,
// with and without compression, under its inflate and pending limits, and fed at every split.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/CapturingLogger.h"
#include "support/WebSocketClient.h"
#include "websocket/HybiReader.h"
#include "websocket/ZlibContext.h"

namespace kestrune {
namespace {

using test::clientFrame;
using Failure = websocket::HybiReader::Failure;

// Writes every event as one line, so a stream's whole story compares as a list of strings.
class RecordingSink : public websocket::HybiReader::Sink {
public:
    // Filled in the order of the calls, so comparing the whole vector checks order and number of
    // events as well as their content.
    std::vector<std::string> events;

    void onText(const websocket::HybiReader::Message& m) override {
        // The terminator the connection hands on as a C string sits right behind the payload.
        EXPECT_EQ(m.data[m.size], 0);
        events.push_back(tag("text", m) +
                         std::string(reinterpret_cast<const char*>(m.data), m.size));
    }
    // Records the size instead of the bytes, which keeps the lines short for large payloads but
    // leaves binary content unchecked.
    void onBinary(const websocket::HybiReader::Message& m) override {
        events.push_back(tag("binary", m) + std::to_string(m.size));
    }
    void onPing(const websocket::HybiReader::Message& m) override {
        events.push_back(tag("ping", m) + text(m));
    }
    void onPong(const websocket::HybiReader::Message& m) override {
        events.push_back(tag("pong", m) + text(m));
    }
    void onClose(const websocket::HybiReader::Message& m) override {
        // A code of 0 is left out of the line, so a close in the default mode reads "close:" while
        // full framing gives "close(1005):" for an empty payload.
        const std::string code = m.closeCode ? "(" + std::to_string(m.closeCode) + ")" : "";
        events.push_back("close" + code + ":" + text(m));
    }
    void onFailure(const websocket::HybiReader::FailureReport& report) override {
        // Indexed by the numeric value of the failure, so the names must stay in the order of the
        // enum. A new enumerator needs its name here, or the lookup reads past the end of the
        // array.
        static const char* const names[] = {
            "bad frame",        "deflate not negotiated", "inflated too large", "inflate error",
            "too much pending", "protocol error",         "invalid utf-8",      "message too big"};
        std::string line = std::string("failure:") + names[static_cast<int>(report.failure)];
        // Failures without a close code, such as "bad frame", end after their name; a protocol
        // error becomes "failure:protocol error 1002".
        if (report.closeCode != 0)
            line += " " + std::to_string(report.closeCode);
        // The limit is written just for the three failures that are about a size, so the expected
        // strings of the others stay free of it.
        if (report.failure == Failure::InflatedTooLarge ||
            report.failure == Failure::TooMuchPending || report.failure == Failure::MessageTooBig)
            line += " " + std::to_string(report.limit);
        if (report.failure == Failure::InflateError)
            line += " " + std::to_string(report.zlibError);
        events.push_back(line);
    }

private:
    // Marks messages that arrived compressed, which lets a test tell them from plain ones with the
    // same text.
    static std::string tag(const char* kind, const websocket::HybiReader::Message& m) {
        return std::string(kind) + (m.inflated ? "(inflated):" : ":");
    }
    static std::string text(const websocket::HybiReader::Message& m) {
        return std::string(reinterpret_cast<const char*>(m.data), m.size);
    }
};

// A reader set up as the connection sets one up in default mode.
struct ReaderFixture {
    explicit ReaderFixture(bool deflate, size_t inflateLimit = 32768) : reader(logger) {
        reader.setPendingLimit(16384);
        reader.setInflateLimit(inflateLimit);
        if (deflate) {
            // The context is initialised before the reader is given it. Without deflate the reader
            // never gets one, and compressed frames must then fail.
            zlib.initialise(15, 15, 6);
            reader.enableInflate(zlib);
        }
    }

    // One read over `stream` as the only input; returns the bytes consumed.
    size_t readOnce(const std::string& stream) {
        // The input is copied into a vector of exactly the stream's length. Nothing is kept for a
        // second call, so a frame cut short here stays unread.
        const std::vector<uint8_t> input(stream.begin(), stream.end());
        return reader.read(input, sink);
    }

    // The declaration order matters: the reader is constructed from the logger, so the logger must
    // exist first. The reader is also destroyed before the zlib context it was handed.
    test::CapturingLogger logger;
    ZlibContext zlib;
    websocket::HybiReader reader;
    RecordingSink sink;
};

// 0xC0 is FIN (0x80) plus RSV1 (0x40), the mark of a compressed message. The deflater carries its
// context from call to call, so frames must be built in the order in which they are sent.
std::string compressed(test::ClientDeflate& deflater, uint8_t opcode, const std::string& text) {
    return clientFrame(opcode, deflater.compress(text), 0xC0);
}

TEST(HybiReader, FrameStreamsGiveTheirEvents) {
    const std::string hello = clientFrame(0x1, "hello");
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
        // Bytes the reader reports consumed; npos for the whole stream.
        size_t consumed;
    };
    const size_t All = std::string::npos;
    // The consumed column shows where a read stops: a bad first byte or a refused compressed frame
    // is not counted, and neither is anything behind a close. Three bytes of a compressed frame
    // are enough for its refusal. The pending limit counts header bytes too: 16384 bytes of an
    // unfinished frame may wait, 16385 may not.
    const Case cases[] = {
        {"two texts and a binary",
         hello + clientFrame(0x1, "") + clientFrame(0x2, "abc"),
         {"text:hello", "text:", "binary:3"},
         All},
        {"a frame cut short waits", hello + hello.substr(0, 4), {"text:hello"}, hello.size()},
        {"ping and pong in between",
         clientFrame(0x9, "p") + hello + clientFrame(0xA, "q"),
         {"ping:p", "text:hello", "pong:q"},
         All},
        {"unmasked frames are taken", std::string("\x81\x02hi", 4), {"text:hi"}, All},
        {"16-bit length", clientFrame(0x2, std::string(300, 'x')), {"binary:300"}, All},
        {"64-bit length", clientFrame(0x2, std::string(70000, 'x')), {"binary:70000"}, All},
        {"nothing after a close",
         clientFrame(0x8, "") + hello,
         {"close:"},
         clientFrame(0x8, "").size()},
        {"frame without FIN",
         hello + clientFrame(0x1, "part", 0x00),
         {"text:hello", "failure:bad frame"},
         hello.size()},
        {"reserved bit", clientFrame(0x1, "x", 0xA0), {"failure:bad frame"}, 0},
        // The decoder has taken the frame by the time it sees the opcode.
        {"unknown opcode", clientFrame(0x3, "x"), {"failure:bad frame"}, All},
        {"compressed without agreement, even before it is whole",
         hello + clientFrame(0x1, std::string(200, 'c'), 0xC0).substr(0, 3),
         {"text:hello", "failure:deflate not negotiated"},
         hello.size()},
        {"pending 16384 bytes is tolerated",
         clientFrame(0x2, std::string(20000, 'z')).substr(0, 16384),
         {},
         0},
        {"pending one byte more is not",
         clientFrame(0x2, std::string(20000, 'z')).substr(0, 16385),
         {"failure:too much pending 16384"},
         0},
    };
    for (const auto& c : cases) {
        // Each case starts with a new reader, since a close or a failure in one stream must not
        // reach the next.
        ReaderFixture f(false);
        const size_t consumed = f.readOnce(c.stream);
        EXPECT_EQ(f.sink.events, c.events) << c.name;
        EXPECT_EQ(consumed, c.consumed == All ? c.stream.size() : c.consumed) << c.name;
    }
}

TEST(HybiReader, CompressedFramesAreInflatedWithContextTakeover) {
    ReaderFixture f(true);
    test::ClientDeflate deflater;
    const std::string sentence = "the same sentence, over and over";
    // One statement per message: the compressor's context depends on their order.
    std::string stream = compressed(deflater, 0x1, sentence);
    stream += clientFrame(0x1, "plain");
    stream += compressed(deflater, 0x1, sentence);
    stream += compressed(deflater, 0x2, "bin");
    f.readOnce(stream);
    EXPECT_EQ(f.sink.events,
              (std::vector<std::string>{"text(inflated):" + sentence, "text:plain",
                                        "text(inflated):" + sentence, "binary(inflated):3"}));
}

TEST(HybiReader, InflationStopsAtTheLimitAndCorruptDataFails) {
    struct Case {
        const char* name;
        size_t limit;
        size_t messageSize;
        std::vector<std::string> events;
    };
    // The limit applies to the inflated size and is inclusive: 32768 bytes pass and 32769 fail.
    // The bomb is 16 MiB of one letter, which compresses to a tiny fraction of that. The event
    // names the limit, not the size reached.
    const Case cases[] = {
        {"at the limit", 32768, 32768, {"binary(inflated):32768"}},
        {"one byte beyond", 32768, 32769, {"failure:inflated too large 32768"}},
        {"a bomb", 32768, 16u << 20, {"failure:inflated too large 32768"}},
    };
    for (const auto& c : cases) {
        // Reader and deflater are both new for each case, so that their compression contexts start
        // out equal.
        ReaderFixture f(true, c.limit);
        test::ClientDeflate deflater;
        f.readOnce(compressed(deflater, 0x2, std::string(c.messageSize, 'a')));
        EXPECT_EQ(f.sink.events, c.events) << c.name;
    }
    ReaderFixture corrupt(true);
    // The low three bits of 0xff announce a final block of the reserved type 3, which zlib rejects
    // with Z_DATA_ERROR (-3). The valid frame behind it must leave no event, as a failure ends the
    // read.
    corrupt.readOnce(clientFrame(0x1, "\xff\xff\xff", 0xC0) + clientFrame(0x1, "never"));
    EXPECT_EQ(corrupt.sink.events, std::vector<std::string>{"failure:inflate error -3"});
}

// Frames keep coming whatever the sink does about the previous one: an application that closes
// its connection in a handler still hears the rest of that read, as it always has.
TEST(HybiReader, EventsAfterTheSinkClosedTheConnectionStillCome) {
    // The flag stays inside the sink and nothing passes it to the reader, so it is the sink's own
    // task to ignore events it no longer wants.
    class ClosingSink : public RecordingSink {
    public:
        void onText(const websocket::HybiReader::Message& m) override {
            RecordingSink::onText(m);
            closedByApplication = true;
        }
        bool closedByApplication = false;
    };
    // Built by hand because the fixture owns a plain RecordingSink; the pending limit is the same
    // as there.
    test::CapturingLogger logger;
    websocket::HybiReader reader(logger);
    reader.setPendingLimit(16384);
    ClosingSink sink;
    const std::string stream = clientFrame(0x1, "first") + clientFrame(0x1, "second");
    const std::vector<uint8_t> input(stream.begin(), stream.end());
    EXPECT_EQ(reader.read(input, sink), input.size());
    EXPECT_TRUE(sink.closedByApplication);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"text:first", "text:second"}));
}

// A stream of mixed frames, compressed ones among them, fed in two reads split at every offset
// and byte by byte, the way the connection feeds it: append, read, drop what was consumed.
TEST(HybiReader, EverySplitGivesTheSameEvents) {
    // The stream is compressed once and its bytes are reused for every split, so any difference in
    // events comes from the feeding alone.
    test::ClientDeflate reference;
    std::string stream = clientFrame(0x1, "one") + clientFrame(0x9, "ping") +
                         clientFrame(0x2, std::string(200, 'b'));
    stream += compressed(reference, 0x1, "squeezed words, squeezed words");
    stream += compressed(reference, 0x1, "squeezed words again");
    stream += clientFrame(0x8, "");
    std::vector<std::string> expected;
    {
        ReaderFixture whole(true);
        whole.readOnce(stream);
        expected = whole.sink.events;
        // One event for each of the six frames. Without this check a reader that failed early on
        // the whole stream would set a wrong expectation for all the splits.
        ASSERT_EQ(expected.size(), 6u);
    }
    // The cuts are end offsets in rising order, and the last must be the stream's size or the tail
    // is never fed. With cuts {5, size} the first read sees bytes 0 to 4 and the second gets the
    // rest appended. Each call uses a new fixture, because inflating has to start from an empty
    // context.
    auto feed = [&](const std::vector<size_t>& cuts) {
        ReaderFixture f(true);
        std::vector<uint8_t> buffer;
        size_t from = 0;
        for (size_t cut : cuts) {
            buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(from),
                          stream.begin() + static_cast<std::ptrdiff_t>(cut));
            from = cut;
            const size_t consumed = f.reader.read(buffer, f.sink);
            // The unconsumed bytes move to the front, so the next read meets the unfinished frame
            // at its first byte. Dropping fewer would repeat events, dropping more would lose the
            // start of a frame.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        }
        return f.sink.events;
    };
    // The two extremes are included: split 0 makes the first read run on an empty buffer, and a
    // split at the end appends nothing before the second read.
    for (size_t split = 0; split <= stream.size(); ++split)
        ASSERT_EQ(feed({split, stream.size()}), expected) << "split at " << split;
    std::vector<size_t> everyByte;
    // Starts at 1 because a cut is an end offset; every read then adds exactly one byte.
    for (size_t i = 1; i <= stream.size(); ++i)
        everyByte.push_back(i);
    EXPECT_EQ(feed(everyByte), expected);
}

// Full framing with a small maximum message size and UTF-8 validation, as standards mode sets
// a reader up (with its own maximum).
struct FullFixture : ReaderFixture {
    // The base constructor has already set the default mode's limits, and full framing is switched
    // on over them. The maximum then bounds inflated messages too: the tests see "inflated too
    // large 1000", not 32768.
    explicit FullFixture(bool deflate = false, size_t maxMessage = 1000) : ReaderFixture(deflate) {
        reader.setFullFraming(maxMessage);
        reader.setUtf8Validation(true);
    }
};

std::string closePayload(uint16_t code, const std::string& reason) {
    // The code goes first in network byte order: 1000 is 0x03E8 and becomes 0x03, 0xE8. The braces
    // matter, since they make a string of these two characters, where parentheses would take the
    // first as a repeat count.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

TEST(HybiReader, FullFramingFollowsRfc6455) {
    // In full framing a failure carries the close code for the peer: 1002 for protocol errors,
    // 1007 for bad UTF-8 and 1009 for size. The last is followed by the limit, here the fixture's
    // maximum of 1000.
    const std::string P = "failure:protocol error 1002";
    const std::string Utf8 = "failure:invalid utf-8 1007";
    const std::string TooBig = "failure:message too big 1009 1000";
    // One character of three bytes, so it can be cut after its first or second byte.
    const std::string euro = "\xe2\x82\xac";
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
    };
    // Cutting at 8 bytes leaves exactly the header: two bytes, a 16-bit length and the mask key.
    // Those refusals therefore happen before any payload arrives. The maximum holds for the whole
    // message: 600 + 401 = 1001 fails although both fragments are below 1000. Code 1005 is what
    // the sink hears for a close without payload, yet a peer that sends it breaks the protocol.
    const Case cases[] = {
        {"fragments with a ping between them",
         clientFrame(0x1, "Hel", 0x00) + clientFrame(0x9, "p") + clientFrame(0x0, "lo"),
         {"ping:p", "text:Hello"}},
        {"three binary fragments",
         clientFrame(0x2, "abc", 0x00) + clientFrame(0x0, "def", 0x00) + clientFrame(0x0, "ghi"),
         {"binary:9"}},
        {"a character split across fragments",
         clientFrame(0x1, euro.substr(0, 1), 0x00) + clientFrame(0x0, euro.substr(1)),
         {"text:" + euro}},
        {"unmasked frame", std::string("\x81\x02hi", 4), {P}},
        {"continuation outside a message", clientFrame(0x0, "x"), {P}},
        {"new message inside a fragmented one",
         clientFrame(0x1, "a", 0x00) + clientFrame(0x1, "b"),
         {P}},
        {"fragmented ping", clientFrame(0x9, "x", 0x00), {P}},
        {"ping of 126 bytes, refused from its header",
         clientFrame(0x9, std::string(126, 'p')).substr(0, 8),
         {P}},
        {"reserved bit 2", clientFrame(0x1, "x", 0xA0), {P}},
        {"opcode 3", clientFrame(0x3, "x"), {P}},
        {"opcode 11", clientFrame(0xB, "x"), {P}},
        {"compressed without agreement", clientFrame(0x1, "x", 0xC0), {P}},
        {"frame over the maximum, refused from its header",
         clientFrame(0x2, std::string(1001, 'b')).substr(0, 8),
         {TooBig}},
        {"fragments adding up to more than the maximum",
         clientFrame(0x2, std::string(600, 'b'), 0x00) + clientFrame(0x0, std::string(401, 'b')),
         {TooBig}},
        {"exactly the maximum", clientFrame(0x2, std::string(1000, 'b')), {"binary:1000"}},
        {"bad UTF-8 fails before the message ends",
         clientFrame(0x1, "ok", 0x00) + clientFrame(0x0, "\xff", 0x00),
         {Utf8}},
        {"text ending inside a character", clientFrame(0x1, euro.substr(0, 2)), {Utf8}},
        {"binary is not checked", clientFrame(0x2, "\xff"), {"binary:1"}},
        {"close with a code and reason",
         clientFrame(0x8, closePayload(1000, "bye")) + clientFrame(0x1, "x"),
         {"close(1000):bye"}},
        {"close without a payload", clientFrame(0x8, ""), {"close(1005):"}},
        {"close code from the private range",
         clientFrame(0x8, closePayload(4999, "")),
         {"close(4999):"}},
        {"close with one byte", clientFrame(0x8, "\x03"), {P}},
        {"close code 999", clientFrame(0x8, closePayload(999, "")), {P}},
        {"close code 1005", clientFrame(0x8, closePayload(1005, "")), {P}},
        {"close code 2999", clientFrame(0x8, closePayload(2999, "")), {P}},
        {"close reason not UTF-8", clientFrame(0x8, closePayload(1000, "\xc0")), {Utf8}},
    };
    for (const auto& c : cases) {
        // A failed stream or an open fragmented message would change how the next case is read, so
        // no reader is reused.
        FullFixture f;
        f.readOnce(c.stream);
        EXPECT_EQ(f.sink.events, c.events) << c.name;
    }
}

TEST(HybiReader, FullFramingTakesFramesBeyondTheClassicPendingLimit) {
    // The maximum is 1048576 bytes here, because the fixture's usual 1000 would refuse the frame
    // from its header.
    FullFixture f(false, 1u << 20);
    const std::string big = clientFrame(0x2, std::string(300000, 'b'));
    std::vector<uint8_t> buffer(big.begin(), big.begin() + 200000);
    // 200000 waiting bytes are far more than the 16384 set by the base fixture, yet the reader
    // reports no failure. It consumes nothing, so the caller has to keep the whole part.
    EXPECT_EQ(f.reader.read(buffer, f.sink), 0u);
    EXPECT_TRUE(f.sink.events.empty());
    // Nothing was consumed, so nothing is erased and the rest goes directly behind the first part.
    buffer.insert(buffer.end(), big.begin() + 200000, big.end());
    EXPECT_EQ(f.reader.read(buffer, f.sink), big.size());
    EXPECT_EQ(f.sink.events, std::vector<std::string>{"binary:300000"});
}

TEST(HybiReader, FullFramingInflatesFragmentedMessagesWithinTheMaximum) {
    FullFixture f(true);
    test::ClientDeflate deflater;
    // The message is compressed as a whole and then cut, so neither fragment can be inflated as a
    // message of its own.
    const std::string compressedText = deflater.compress("fragmented and compressed");
    // RSV1 (0x40) goes on the first fragment alone, without FIN; the continuation carries FIN and
    // no reserved bit, and the message still counts as inflated.
    std::string stream = clientFrame(0x1, compressedText.substr(0, 5), 0x40) +
                         clientFrame(0x0, compressedText.substr(5));
    // Compressed after the first message with the same deflater, in stream order. The frame itself
    // is small; it is the inflated size of 1001 that breaks the maximum of 1000.
    stream += clientFrame(0x2, deflater.compress(std::string(1001, 'z')), 0xC0);
    f.readOnce(stream);
    EXPECT_EQ(f.sink.events, (std::vector<std::string>{"text(inflated):fragmented and compressed",
                                                       "failure:inflated too large 1000"}));
    // Compression is enabled on this reader, so the refusal comes from RSV1 on a ping and not from
    // a missing agreement.
    FullFixture control(true);
    control.readOnce(clientFrame(0x9, "x", 0xC0));
    EXPECT_EQ(control.sink.events, std::vector<std::string>{"failure:protocol error 1002"});
}

TEST(HybiReader, ClassicFramingWithUtf8ValidationRefusesBadText) {
    ReaderFixture f(false);
    f.reader.setUtf8Validation(true);
    // The three bytes encode the surrogate U+D800, which UTF-8 forbids although the bit pattern is
    // that of a three-byte character. The good text before it is still delivered, and the failure
    // carries 1007 even without full framing.
    f.readOnce(clientFrame(0x1, "fine") + clientFrame(0x1, "\xed\xa0\x80"));
    EXPECT_EQ(f.sink.events, (std::vector<std::string>{"text:fine", "failure:invalid utf-8 1007"}));
}

} // namespace
} // namespace kestrune
