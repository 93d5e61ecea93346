/*
 * Checks a per-message compression context by driving one as the sender and another as the peer,
 * comparing exact compressed bytes as well as restored text. A context keeps its compression
 * window from one message to the next, so a receiver has to be initialised first and then fed the
 * messages in the order the sender produced them. Tests about independent cases build a new
 * context for each case so that no history carries over. Compression failures surface as
 * exceptions, decompression failures as a false return plus an error code.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "websocket/ZlibContext.h"

namespace kestrune {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The connection's parameters: 32 KiB windows both ways, memory level 6.
void initialiseForConnection(ZlibContext& context) {
    // The first argument sets the compressor's window and the second the decompressor's, both as
    // powers of two: 2^15 = 32768 bytes.
    context.initialise(15, 15, 6);
}

Bytes deflateMessage(ZlibContext& context, const Bytes& message) {
    Bytes output;
    context.deflate(message.data(), message.size(), output);
    return output;
}

// Inflates a copy of `compressed`, so the 4 bytes inflate appends do not leak into the next
// use of the same bytes.
bool inflateMessage(ZlibContext& context, Bytes compressed, Bytes& output, int& error,
                    size_t maxOutput = 0) {
    // A maxOutput of 0 means no limit, which is why it serves as the default.
    return context.inflate(compressed, output, error, maxOutput);
}

// Deterministic data: text drawn from a small alphabet compresses; `random` bytes do not.
Bytes generated(size_t length, bool random, uint32_t seed = 12345) {
    Bytes data(length);
    uint32_t state = seed;
    for (auto& byte : data) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same sequence on every
        // platform. Text of two lengths from the same seed shares its beginning.
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short cycles.
        // The remainder by 12 stays within the twelve characters and does not reach the string's
        // terminator.
        byte = random ? static_cast<uint8_t>(state >> 24)
                      : static_cast<uint8_t>("abcdefgh ij\n"[(state >> 24) % 12]);
    }
    return data;
}

const Bytes Hello = bytesOf("Hello");

TEST(ZlibContext, CompressesWithContextTakeoverLikeThePublishedExamples) {
    ZlibContext sender;
    initialiseForConnection(sender);
    const Bytes first = deflateMessage(sender, Hello);
    const Bytes second = deflateMessage(sender, Hello);
    // The low bit of 0xf2 is 0 for a non-final block and the next two bits select the fixed
    // Huffman codes. Five 8-bit literals and a 7-bit end marker bring the total to 50 bits; the
    // 3-bit header of an empty stored block makes 53, padded to 56, or 7 bytes. That block's
    // length fields, 00 00 ff ff, are the tail left out of the message.
    EXPECT_EQ(Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), first);
    // With the first message in the window, this is a literal "H" followed by a match of length 4
    // at distance 5, which copies "ello" from the earlier "Hello".
    EXPECT_EQ(Bytes({0xf2, 0x00, 0x11, 0x00, 0x00}), second);

    ZlibContext peer;
    initialiseForConnection(peer);
    for (const Bytes* message : {&first, &second}) {
        Bytes output;
        int error = 0;
        ASSERT_TRUE(inflateMessage(peer, *message, output, error));
        EXPECT_EQ(Hello, output);
    }

    // Without the first message the second refers back to a window never seen.
    ZlibContext fresh;
    initialiseForConnection(fresh);
    Bytes output;
    int error = 0;
    // The distance of 5 reaches back past the single "H" produced so far, so zlib rejects it.
    EXPECT_FALSE(inflateMessage(fresh, second, output, error));
    EXPECT_EQ(Z_DATA_ERROR, error);
}

TEST(ZlibContext, EmptyMessageIsTheSingleByteZero) {
    ZlibContext sender;
    initialiseForConnection(sender);
    ZlibContext receiver;
    initialiseForConnection(receiver);

    // On a fresh compressor and on one with history alike.
    for (const Bytes& before : {Bytes(), Hello}) {
        if (!before.empty()) {
            Bytes output;
            int error = 0;
            ASSERT_TRUE(inflateMessage(receiver, deflateMessage(sender, before), output, error));
        }
        // Flushing nothing gives an empty stored block, 00 00 00 ff ff, of which only the leading
        // 00 remains without the tail. The pass with history matters because zlib's deflate makes
        // no progress on a second sync flush in a row without new input.
        const Bytes empty = deflateMessage(sender, Bytes());
        EXPECT_EQ(Bytes({0x00}), empty);
        Bytes output;
        int error = 0;
        ASSERT_TRUE(inflateMessage(receiver, empty, output, error));
        EXPECT_TRUE(output.empty());
    }

    // The stream goes on after empty messages.
    Bytes output;
    int error = 0;
    ASSERT_TRUE(inflateMessage(receiver, deflateMessage(sender, Hello), output, error));
    EXPECT_EQ(Hello, output);
}

TEST(ZlibContext, DeflateAppendsAndLeavesBytesAlreadyInOutputAlone) {
    // The vector already ends like a flush tail; only the bytes deflate adds may be trimmed.
    const Bytes existing = {0x81, 0x00, 0x00, 0xff, 0xff};
    ZlibContext sender;
    initialiseForConnection(sender);

    Bytes output = existing;
    // A null pointer is acceptable together with a length of 0.
    sender.deflate(nullptr, 0, output);
    EXPECT_EQ(Bytes({0x81, 0x00, 0x00, 0xff, 0xff, 0x00}), output);

    // The same stream continues, but only an empty message preceded this one, so the window holds
    // nothing to refer to and "Hello" comes out in its long form.
    output = existing;
    sender.deflate(Hello.data(), Hello.size(), output);
    EXPECT_EQ(Bytes({0x81, 0x00, 0x00, 0xff, 0xff, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}),
              output);
}

TEST(ZlibContext, MessagesOfEverySizeSurviveARoundTripInSequence) {
    const struct {
        const char* what;
        Bytes message;
    } cases[] = {
        {"one byte", Bytes{0x41}},
        {"empty", Bytes()},
        {"one staging buffer less one", generated(16383, false)},
        {"one staging buffer", generated(16384, false)},
        {"text inflating past the staging buffer", generated(100000, false)},
        {"incompressible, deflating past the staging buffer", generated(40000, true, 7)},
        {"repeat of earlier text", generated(100000, false)},
    };
    ZlibContext sender;
    initialiseForConnection(sender);
    ZlibContext receiver;
    initialiseForConnection(receiver);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes compressed = deflateMessage(sender, c.message);
        // Recorded before the call, since inflate lengthens its input vector.
        const size_t compressedSize = compressed.size();
        Bytes output = {0xaa}; // inflate appends after what is there
        int error = 0;
        ASSERT_TRUE(receiver.inflate(compressed, output, error));
        EXPECT_EQ(compressedSize + 4, compressed.size());
        // Fatal on a mismatch, because the comparison below would otherwise read beyond the end of
        // output.
        ASSERT_EQ(c.message.size() + 1, output.size());
        EXPECT_EQ(0xaa, output[0]);
        EXPECT_TRUE(std::equal(c.message.begin(), c.message.end(), output.begin() + 1));
    }
}

TEST(ZlibContext, InflateAppendsTheFlushTailToItsInput) {
    ZlibContext receiver;
    initialiseForConnection(receiver);
    Bytes input = {0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00};
    Bytes output;
    int error = 0;
    ASSERT_TRUE(receiver.inflate(input, output, error));
    EXPECT_EQ(Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00, 0x00, 0xff, 0xff}), input);
}

TEST(ZlibContext, CorruptDataIsADataError) {
    // The two low type bits above the final bit are 11 in both 0xff and 0x07, a type the format
    // reserves. In the stored block the length is 5, so its complement should read 0xfffa rather
    // than 0.
    const struct {
        const char* what;
        Bytes input;
    } cases[] = {
        {"reserved block type", Bytes{0xff}},
        {"reserved block type, final", Bytes{0x07, 0x12, 0x34}},
        {"stored block lengths that disagree", Bytes{0x00, 0x05, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZlibContext receiver;
        initialiseForConnection(receiver);
        Bytes input = c.input;
        Bytes output;
        int error = 0;
        EXPECT_FALSE(receiver.inflate(input, output, error));
        EXPECT_EQ(Z_DATA_ERROR, error);
        // Pins the number as well as the name, so callers may compare against either.
        EXPECT_EQ(-3, error);
        // The tail is appended even when decompression fails.
        EXPECT_EQ(c.input.size() + 4, input.size());
    }
}

TEST(ZlibContext, MessageEndingWithAFinalBlockDoesNotEndTheStream) {
    // A peer may close each message with a final block instead of a sync flush. The
    // messages after it must still arrive, and may still refer back to it.
    const Bytes finalHello = {0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00};
    // 0xf3 is 0xf2 with the final bit set. In the last case the extra 00 is a stored block header,
    // which the appended 00 00 ff ff completes as an empty block.
    const struct {
        const char* what;
        Bytes next;
    } cases[] = {
        {"self-contained message", {0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}},
        {"message referring back", {0xf2, 0x00, 0x11, 0x00, 0x00}},
        {"another final block", finalHello},
        {"final block and an empty stored block header",
         {0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZlibContext receiver;
        initialiseForConnection(receiver);
        Bytes output;
        int error = 0;
        ASSERT_TRUE(inflateMessage(receiver, finalHello, output, error));
        EXPECT_EQ(Hello, output);
        // The second pass makes each message follow itself. For the one referring back, distance 5
        // then lands on the "Hello" it produced in the first pass.
        for (int i = 0; i < 2; ++i) {
            // Inflate appends, so the previous text has to go before the comparison.
            output.clear();
            ASSERT_TRUE(inflateMessage(receiver, c.next, output, error)) << error;
            EXPECT_EQ(Hello, output);
        }
    }
}

TEST(ZlibContext, DataAfterAFinalBlockContinuesWithTheSameWindow) {
    ZlibContext receiver;
    initialiseForConnection(receiver);
    Bytes output;
    int error = 0;
    // The final block ends within the seventh byte and the next block starts on the byte after it.
    // Its match at distance 5 crosses the boundary, so the window must survive the restart.
    ASSERT_TRUE(inflateMessage(
        receiver, {0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0xf2, 0x00, 0x11, 0x00, 0x00}, output,
        error))
        << error;
    EXPECT_EQ(bytesOf("HelloHello"), output);
}

TEST(ZlibContext, SecondFinalBlockInOneMessageIsRefused) {
    ZlibContext receiver;
    initialiseForConnection(receiver);
    Bytes output;
    int error = 0;
    // 03 00 is an empty final block: 3 header bits and a 7-bit end marker, padded to two bytes.
    // Three of them are packed into one message here, whereas one final block per message is
    // accepted above.
    EXPECT_FALSE(inflateMessage(receiver, {0x03, 0x00, 0x03, 0x00, 0x03, 0x00}, output, error));
    EXPECT_EQ(Z_DATA_ERROR, error);
}

TEST(ZlibContext, OutputLimitStopsADecompressionBomb) {
    constexpr size_t Inflated = 8 * 1024 * 1024;
    Bytes bomb;
    {
        ZlibContext sender;
        initialiseForConnection(sender);
        const Bytes zeros(Inflated, 0);
        bomb = deflateMessage(sender, zeros);
    }
    // Deflate shrinks by at most about 1032 to 1, so 8 MiB of zeros needs roughly 8 KB.
    ASSERT_LT(bomb.size(), 20000u); // the point of a bomb: tiny on the wire

    const struct {
        size_t limit;
        bool accepted;
    } cases[] = {
        {0, true}, // no limit
        {Inflated, true}, {Inflated + 1, true}, {Inflated - 1, false}, {1024 * 1024, false},
        {1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // The bomb was compressed as a first message, so each limit is tried on a receiver with an
        // empty window.
        ZlibContext receiver;
        initialiseForConnection(receiver);
        Bytes output;
        int error = 0;
        const bool accepted = inflateMessage(receiver, bomb, output, error, c.limit);
        EXPECT_EQ(c.accepted, accepted);
        if (c.accepted) {
            EXPECT_EQ(Inflated, output.size());
        } else {
            EXPECT_EQ(ZlibContext::OutputTooLarge, error);
            EXPECT_LE(output.size(), c.limit);
            // A limit just under the full size may legitimately fill nearly 8 MiB, so capacity is
            // checked only for limits up to 2 MiB. There it has to stay below 4 MiB, showing that
            // inflation stopped early.
            if (c.limit <= Inflated / 4) {
                EXPECT_LT(output.capacity(), Inflated / 2); // nowhere near all of it
            }
        }
    }
}

TEST(ZlibContext, OutputLimitCountsOnlyThisMessage) {
    ZlibContext sender;
    initialiseForConnection(sender);
    const Bytes message = generated(50000, false);
    const Bytes compressed = deflateMessage(sender, message);

    ZlibContext receiver;
    initialiseForConnection(receiver);
    Bytes output(70000, 0x55); // already more than the limit
    int error = 0;
    // The limit is 50000 while output already holds 70000 bytes, so a check against the vector's
    // total size would refuse the message at once.
    ASSERT_TRUE(inflateMessage(receiver, compressed, output, error, message.size()));
    EXPECT_EQ(120000u, output.size());
}

TEST(ZlibContext, InitialiseStartsFreshAndARefusalKeepsTheOldStreams) {
    ZlibContext sender;
    EXPECT_FALSE(sender.initialised());
    initialiseForConnection(sender);
    EXPECT_TRUE(sender.initialised());
    // The result is dropped; the call only puts "Hello" into the window for the check after the
    // refusals.
    deflateMessage(sender, Hello);

    // 20 is outside zlib's window range. The second case has a valid compressor setting, so it
    // shows that a new compressor must not replace the old one before the decompressor has been
    // set up too.
    const struct {
        int deflateBits;
        int inflateBits;
        const char* message;
    } refusals[] = {
        {20, 15, "error initialising zlib deflater"},
        {15, 20, "error initialising zlib inflater"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message);
        try {
            sender.initialise(r.deflateBits, r.inflateBits, 6);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(r.message, e.what());
        }
    }
    // Still the old compressor, with "Hello" in its window.
    EXPECT_EQ(Bytes({0xf2, 0x00, 0x11, 0x00, 0x00}), deflateMessage(sender, Hello));

    // A successful call does discard the history, so "Hello" returns to its seven-byte form.
    initialiseForConnection(sender);
    EXPECT_EQ(Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), deflateMessage(sender, Hello));
}

TEST(ZlibContext, UninitialisedContextRefusesWork) {
    ZlibContext context;
    Bytes output;
    EXPECT_THROW(context.deflate(Hello.data(), Hello.size(), output), std::runtime_error);
    Bytes input = {0x00};
    int error = 0;
    EXPECT_FALSE(context.inflate(input, output, error));
    EXPECT_NE(0, error);
    // The same vector went through both refused calls, so this covers deflate as well as inflate.
    EXPECT_TRUE(output.empty());
}

} // namespace
} // namespace kestrune
