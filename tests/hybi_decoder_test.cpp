// The RFC 6455 frame layer without a socket: the decoder over byte buffers, the length field
// of outgoing frames, and the parsing of the extension and subprotocol offers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/CapturingLogger.h"
#include "websocket/Hybi.h"
#include "websocket/HybiPacketDecoder.h"

namespace kestrune {
namespace {

using Bytes = std::vector<uint8_t>;
using MessageState = HybiPacketDecoder::MessageState;
using test::CapturingLogger;

// Taking ints lets the tables write plain hex literals without a cast for each byte; a value above
// 255 would be cut to its low eight bits.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Copies the characters without a terminator, so the result has exactly the length of the string.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// An unmasked frame built with the library's own length encoder, optionally masked.
Bytes makeFrame(uint8_t firstByte, const Bytes& payload, const uint8_t* mask = nullptr) {
    // The parts are appended in wire order: first byte, length field, mask key, payload. A
    // three-byte payload with a mask therefore gives 1 + 1 + 4 + 3 = 9 bytes.
    Bytes out{firstByte};
    // The buffer has room for the longest length field, but only the first n bytes were filled in
    // and belong in the frame.
    uint8_t field[websocket::hybi::MaxLengthFieldSize];
    size_t n = websocket::hybi::encodeLengthField(payload.size(), field);
    // The mask bit shares its byte with the short length, so it is or-ed in after the encoder has
    // written that byte: length 5 becomes 0x85.
    if (mask)
        field[0] |= websocket::hybi::MaskBit;
    out.insert(out.end(), field, field + n);
    if (mask)
        out.insert(out.end(), mask, mask + 4);
    // Masking XORs byte i with key byte i % 4. With RfcMask, 'H' (0x48) becomes 0x48 ^ 0x37 =
    // 0x7f, the first payload byte of the masked example frame below.
    for (size_t i = 0; i < payload.size(); ++i)
        out.push_back(mask ? payload[i] ^ mask[i % 4] : payload[i]);
    return out;
}

// What a single decodeNextMessage call left behind. A consumed count of 0 means that the decoder
// took nothing and the caller has to offer the same bytes again.
struct Decoded {
    MessageState state;
    Bytes payload;
    bool deflateNeeded;
    size_t consumed;
};

// Decodes one frame from a buffer that has exactly the given bytes on the heap, so that the
// address sanitizer catches a read of even one byte past the end.
Decoded decodeOne(const Bytes& input, CapturingLogger& logger) {
    Bytes exact(input.begin(), input.end());
    exact.shrink_to_fit();
    HybiPacketDecoder decoder(logger, exact);
    // The payload starts with a marker text, so a test can tell a decoder that left the output
    // alone from one that cleared it.
    Decoded out{MessageState::NoMessage, text("untouched"), false, 0};
    out.state = decoder.decodeNextMessage(out.payload, out.deflateNeeded);
    out.consumed = decoder.numBytesDecoded();
    return out;
}

// The key of the masked "Hello" frames in the RFC. Its four bytes all differ, so using the wrong
// key byte shows up in the decoded payload.
const uint8_t RfcMask[4] = {0x37, 0xfa, 0x21, 0x3d};

TEST(HybiDecoder, DecodesTheRfcExampleFrames) {
    struct Case {
        Bytes frame;
        MessageState state;
    };
    // Each payload is "Hello", plain or masked. The second byte tells which: 0x05 is the bare
    // length, 0x85 the same length with the mask bit.
    const Case cases[] = {
        {bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), MessageState::TextMessage},
        {bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
         MessageState::TextMessage},
        {bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), MessageState::Ping},
        {bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
         MessageState::Pong},
    };
    for (const auto& c : cases) {
        CapturingLogger logger;
        Decoded d = decodeOne(c.frame, logger);
        EXPECT_EQ(d.state, c.state);
        EXPECT_EQ(d.payload, text("Hello"));
        EXPECT_EQ(d.consumed, c.frame.size());
        EXPECT_FALSE(d.deflateNeeded);
        EXPECT_TRUE(logger.lines().empty());
    }
}

// These headers are written out by hand, so they check the decoder independently of the library's
// encoder. 0x7e (126) announces a 16-bit length, here 0x0100 = 256; 0x7f (127) announces a 64-bit
// one, here 0x10000 = 65536.
TEST(HybiDecoder, DecodesTheRfcBinaryHeaders) {
    Bytes payload256(256, 0xAB);
    Bytes frame256 = concat(bytes({0x82, 0x7e, 0x01, 0x00}), payload256);
    CapturingLogger logger;
    Decoded d = decodeOne(frame256, logger);
    EXPECT_EQ(d.state, MessageState::BinaryMessage);
    EXPECT_EQ(d.payload, payload256);
    EXPECT_EQ(d.consumed, frame256.size());

    Bytes payload64k(65536, 0x5A);
    Bytes frame64k =
        concat(bytes({0x82, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}), payload64k);
    d = decodeOne(frame64k, logger);
    EXPECT_EQ(d.state, MessageState::BinaryMessage);
    EXPECT_EQ(d.payload, payload64k);
    EXPECT_EQ(d.consumed, frame64k.size());
}

TEST(HybiDecoder, EveryIncompletePrefixIsNoMessageAndLeavesTheOutputAlone) {
    // A counting pattern rather than one repeated byte, which wraps to 0 again at index 256.
    Bytes payload300(300);
    for (size_t i = 0; i < payload300.size(); ++i)
        payload300[i] = static_cast<uint8_t>(i);
    const Bytes frames[] = {
        makeFrame(0x81, text("Hello"), RfcMask),       // mask key and payload
        makeFrame(0x82, payload300, RfcMask),          // 16-bit length, mask key, payload
        makeFrame(0x82, Bytes(70000, 0x11), RfcMask),  // 64-bit length
        makeFrame(0xC1, text("compressed?"), nullptr), // RSV1
    };
    for (const auto& frame : frames) {
        // Every prefix of the header and the first bytes of the payload, and the last few
        // prefixes before the end; all of them for frames small enough.
        std::vector<size_t> lengths;
        // The whole frame is left out, since n stops at size - 1. The 70000-byte payload gives a
        // frame of 1 + 9 + 4 + 70000 = 70014 bytes, of which 40 prefixes at the start and 39 at
        // the end are tried.
        for (size_t n = 0; n < frame.size(); ++n) {
            if (frame.size() < 1000 || n < 40 || n + 40 > frame.size())
                lengths.push_back(n);
        }
        for (size_t n : lengths) {
            CapturingLogger logger;
            // Each prefix gets its own decoder, so no progress made on a shorter prefix can help
            // with a longer one.
            Decoded d = decodeOne(Bytes(frame.begin(), frame.begin() + n), logger);
            EXPECT_EQ(d.state, MessageState::NoMessage) << "prefix " << n;
            EXPECT_EQ(d.payload, text("untouched")) << "prefix " << n;
            EXPECT_EQ(d.consumed, 0u) << "prefix " << n;
            EXPECT_TRUE(logger.lines().empty());
            // The compression bit is reported as soon as the first two bytes are there.
            EXPECT_EQ(d.deflateNeeded, frame[0] == 0xC1 && n >= 2) << "prefix " << n;
        }
        CapturingLogger logger;
        // The uncut frame must decode, which proves that the missing bytes alone caused the
        // NoMessage results above.
        EXPECT_NE(decodeOne(frame, logger).state, MessageState::NoMessage);
    }
}

TEST(HybiDecoder, TwoFramesAndAHalfGiveTwoMessagesThenNoMessage) {
    const Bytes first = makeFrame(0x81, text("one"), RfcMask);
    const Bytes second = makeFrame(0x82, Bytes(200, 0x42), nullptr);
    // 1000 bytes need a 16-bit length, so the header takes 4 bytes and the key 4 more. Cutting at
    // 3 leaves one of two length bytes, at 6 two of four key bytes, and at 500 the first 492
    // payload bytes.
    const Bytes third16 = makeFrame(0x81, Bytes(1000, 'x'), RfcMask);
    // 70000 bytes need a 64-bit length, so a cut at 6 leaves four of its eight bytes.
    const Bytes third64 = makeFrame(0x81, Bytes(70000, 'y'), nullptr);
    // The third frame is cut inside its 16-bit length, inside its 64-bit length, inside its
    // mask key and inside its payload.
    const Bytes halves[] = {
        Bytes(third16.begin(), third16.begin() + 3),
        Bytes(third64.begin(), third64.begin() + 6),
        Bytes(third16.begin(), third16.begin() + 6),
        Bytes(third16.begin(), third16.begin() + 500),
    };
    for (const auto& half : halves) {
        Bytes buffer = concat(concat(first, second), half);
        buffer.shrink_to_fit();
        CapturingLogger logger;
        HybiPacketDecoder decoder(logger, buffer);
        // One payload vector serves all three calls. The second message must replace "one", not be
        // appended to it.
        Bytes payload;
        bool deflate = false;
        EXPECT_EQ(decoder.decodeNextMessage(payload, deflate), MessageState::TextMessage);
        EXPECT_EQ(payload, text("one"));
        EXPECT_EQ(decoder.decodeNextMessage(payload, deflate), MessageState::BinaryMessage);
        EXPECT_EQ(payload, Bytes(200, 0x42));
        EXPECT_EQ(decoder.decodeNextMessage(payload, deflate), MessageState::NoMessage);
        // NoMessage leaves the output as it was, so the vector still holds the second message;
        // callers have to look at the state, not at the payload.
        EXPECT_EQ(payload, Bytes(200, 0x42));
        // The count is a running total that stops before the incomplete frame: 9 + 204 = 213 bytes
        // here. What lies behind it is the start of the third frame.
        EXPECT_EQ(decoder.numBytesDecoded(), first.size() + second.size());
    }
}

TEST(HybiDecoder, HugeAnnouncedLengthsWithLittleDataWaitForMore) {
    // An example of the wrap: a 10-byte header plus 2^64-1 is 9 in 64-bit arithmetic, less than
    // the 11 bytes present, so a check on the sum would take the frame as complete. In the last
    // row the sum is 0.
    const Bytes frames[] = {
        // 2^63, unmasked and masked, with a few payload bytes.
        bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}),
        bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}),
        // 2^64-1: header + length would wrap to a small number if added.
        bytes({0x82, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1}),
        bytes({0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6}),
        // 2^64-10: header size 10 plus the length is exactly 2^64.
        bytes({0x82, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf6, 9}),
    };
    for (const auto& frame : frames) {
        CapturingLogger logger;
        Decoded d = decodeOne(frame, logger);
        EXPECT_EQ(d.state, MessageState::NoMessage);
        EXPECT_EQ(d.consumed, 0u);
        EXPECT_EQ(d.payload, text("untouched"));
    }
}

TEST(HybiDecoder, FirstByteErrorsAreLoggedAndCompressionIsReported) {
    // The consumed column separates two kinds of error: a missing FIN bit or a bad reserved bit is
    // refused with nothing taken, while an unknown opcode is noticed after the whole frame has
    // been taken.
    struct Case {
        int firstByte;
        MessageState state;
        bool deflateNeeded;
        bool consumed;
        // Null means that no line may be logged and that the payload must come out unmasked as
        // "abc".
        const char* log;
    };
    // The high bits of the first byte are FIN 0x80, RSV1 0x40, RSV2 0x20 and RSV3 0x10. So 0xA1
    // sets RSV2 and 0x91 sets RSV3, both errors, while 0xC1 sets RSV1, which is reported as
    // compression.
    const Case cases[] = {
        {0x01, MessageState::Error, false, false,
         "Received hybi frame without FIN bit set - unsupported"},
        {0xA1, MessageState::Error, false, false,
         "Received hybi frame with reserved bits set - error"},
        {0x91, MessageState::Error, false, false,
         "Received hybi frame with reserved bits set - error"},
        {0xC1, MessageState::TextMessage, true, true, nullptr},
        {0x80, MessageState::Error, false, true, "Received hybi frame with unknown opcode 0"},
        {0x83, MessageState::Error, false, true, "Received hybi frame with unknown opcode 3"},
        {0x88, MessageState::Close, false, true, nullptr},
    };
    for (const auto& c : cases) {
        CapturingLogger logger;
        const Bytes frame = makeFrame(static_cast<uint8_t>(c.firstByte), text("abc"), RfcMask);
        Decoded d = decodeOne(frame, logger);
        EXPECT_EQ(d.state, c.state) << c.firstByte;
        EXPECT_EQ(d.deflateNeeded, c.deflateNeeded) << c.firstByte;
        EXPECT_EQ(d.consumed, c.consumed ? frame.size() : 0u) << c.firstByte;
        if (c.log) {
            // This one is an ASSERT because the next lines index the first entry.
            ASSERT_EQ(logger.lines().size(), 1u);
            EXPECT_EQ(logger.lines()[0].level, Logger::Level::Warning);
            EXPECT_EQ(logger.lines()[0].message, c.log);
        } else {
            EXPECT_TRUE(logger.lines().empty());
            EXPECT_EQ(d.payload, text("abc"));
        }
    }
}

// Checks two bounds on arbitrary input: the count never passes the end of the buffer, and a
// decoded frame always moves it forward. The output itself is not checked, as there is nothing to
// compare it with.
TEST(HybiDecoder, RandomBuffersNeverOverrunOrOverconsume) {
    // The fixed seed produces the same buffers on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        // Sizes run from 0 to 39, so empty buffers and frames cut short come up too.
        Bytes buffer(random() % 40);
        for (auto& b : buffer)
            b = static_cast<uint8_t>(random());
        // Keep the frames mostly well formed so that decoding gets past the first byte.
        if (!buffer.empty() && round % 2 == 0)
            buffer[0] = static_cast<uint8_t>((buffer[0] & 0x0F) | 0x80);
        buffer.shrink_to_fit();
        CapturingLogger logger;
        HybiPacketDecoder decoder(logger, buffer);
        Bytes payload;
        bool deflate = false;
        // The smallest frame is two bytes, so 39 bytes hold at most 19 frames and 50 rounds are
        // enough to reach the break.
        for (int frame = 0; frame < 50; ++frame) {
            size_t before = decoder.numBytesDecoded();
            MessageState state = decoder.decodeNextMessage(payload, deflate);
            // Checked before the state is looked at, so that it also holds for calls that end in
            // NoMessage or Error.
            ASSERT_LE(decoder.numBytesDecoded(), buffer.size());
            if (state == MessageState::NoMessage || state == MessageState::Error)
                break;
            // A message that consumed nothing would be decoded again on the next call, and a
            // caller looping until NoMessage would never finish.
            ASSERT_GT(decoder.numBytesDecoded(), before);
        }
    }
}

TEST(HybiFrameEncoding, LengthFieldUsesTheShortestForm) {
    struct Case {
        uint64_t length;
        Bytes field;
    };
    // The rows sit on both sides of each change of form: 125 fits in the first byte, 126 to 65535
    // use marker 126 and two bytes, and larger lengths use marker 127 and eight. The last row has
    // eight different bytes, which proves the big-endian order.
    const Case cases[] = {
        {0, bytes({0})},
        {125, bytes({125})},
        {126, bytes({126, 0x00, 0x7e})},
        {65535, bytes({126, 0xff, 0xff})},
        {65536, bytes({127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {0x0102030405060708ull, bytes({127, 1, 2, 3, 4, 5, 6, 7, 8})},
    };
    for (const auto& c : cases) {
        uint8_t field[websocket::hybi::MaxLengthFieldSize];
        size_t n = websocket::hybi::encodeLengthField(c.length, field);
        EXPECT_EQ(Bytes(field, field + n), c.field) << c.length;
    }
}

TEST(HybiFrameEncoding, EncodedFramesDecodeToTheirPayload) {
    // The lengths are the edges of the three length forms, plus an empty and a one-byte payload.
    for (size_t length : {0, 1, 125, 126, 65535, 65536}) {
        Bytes payload(length);
        // Multiples of 7 modulo 256 repeat only after 256 bytes, so a payload shifted by a few
        // bytes would not compare equal.
        for (size_t i = 0; i < length; ++i)
            payload[i] = static_cast<uint8_t>(i * 7);
        // The cast gives both list elements the same pointer type, without which the type of the
        // braced list could not be deduced.
        for (const uint8_t* mask : {static_cast<const uint8_t*>(nullptr), RfcMask}) {
            CapturingLogger logger;
            const Bytes frame = makeFrame(0x82, payload, mask);
            Decoded d = decodeOne(frame, logger);
            EXPECT_EQ(d.state, MessageState::BinaryMessage);
            EXPECT_EQ(d.payload, payload);
            EXPECT_EQ(d.consumed, frame.size());
        }
    }
}

// Pieces end at semicolons only, so a comma stays inside its piece and spoils the match. Case and
// leading spaces are ignored but a trailing space is not, which is why "permessage-deflate ;"
// counts 0.
TEST(HybiNegotiation, PerMessageDeflateIsFoundOnlyAsALeadingSemicolonPiece) {
    struct Case {
        const char* header;
        size_t offers;
    };
    const Case cases[] = {
        {"permessage-deflate", 1},
        {"permessage-deflate; client_max_window_bits", 1},
        {"PerMessage-Deflate", 1},
        {"   permessage-deflate;client_max_window_bits=10", 1},
        {"permessage-deflate ; client_max_window_bits", 0},
        {"x-webkit-deflate-frame, permessage-deflate", 0},
        {"permessage-deflate, x-webkit-deflate-frame", 0},
        {"permessage-deflate;permessage-deflate", 2},
        {"deflate-frame", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(websocket::hybi::countPerMessageDeflateOffers(c.header), c.offers) << c.header;
}

TEST(HybiNegotiation, PerMessageDeflateParametersAreAcceptedOrDeclinedPerRfc7692) {
    // Stands for an empty result, so that one string column can describe both accepted and
    // declined offers.
    const std::string Declined = "<declined>";
    struct Case {
        const char* header;
        std::string response;
        int serverWindowBits;
    };
    // The response has its own fixed order, not that of the offer, and client_max_window_bits is
    // accepted without being echoed. An offer is declined for an unknown or repeated parameter, a
    // value on a flag, or a number with a leading zero. 15 bits apply when the offer names no
    // server window.
    const Case cases[] = {
        {"permessage-deflate", "permessage-deflate", 15},
        {"permessage-deflate; client_max_window_bits", "permessage-deflate", 15},
        {"permessage-deflate; client_max_window_bits=10", "permessage-deflate", 15},
        {"permessage-deflate; client_no_context_takeover; client_max_window_bits; "
         "server_no_context_takeover; server_max_window_bits=9",
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
         "server_max_window_bits=9",
         9},
        {"permessage-deflate; server_max_window_bits=\"12\"",
         "permessage-deflate; server_max_window_bits=12", 12},
        // zlib cannot compress with an 8-bit window: that offer goes, the next one is taken.
        {"permessage-deflate; server_max_window_bits=8, permessage-deflate", "permessage-deflate",
         15},
        {"permessage-deflate; server_max_window_bits=8", Declined, 0},
        {"permessage-deflate; server_max_window_bits", Declined, 0},
        {"permessage-deflate; server_max_window_bits=16", Declined, 0},
        {"permessage-deflate; server_max_window_bits=010", Declined, 0},
        {"permessage-deflate; client_max_window_bits=7", Declined, 0},
        {"permessage-deflate; server_no_context_takeover=1", Declined, 0},
        {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", Declined, 0},
        {"permessage-deflate; mystery", Declined, 0},
        {"x-webkit-deflate-frame, permessage-deflate; client_no_context_takeover",
         "permessage-deflate; client_no_context_takeover", 15},
        {"deflate-frame", Declined, 0},
        {"", Declined, 0},
    };
    for (const auto& c : cases) {
        const auto agreement = websocket::hybi::negotiatePerMessageDeflate(c.header);
        EXPECT_EQ(agreement ? agreement->response : Declined, c.response) << c.header;
        // The window bits can be read only from an agreement; the 0 in the declined rows is never
        // compared.
        if (agreement) {
            EXPECT_EQ(agreement->serverMaxWindowBits, c.serverWindowBits) << c.header;
        }
    }
}

TEST(HybiNegotiation, ProtocolListIsSplitAtCommasAndTrimmed) {
    using List = std::vector<std::string>;
    // The parentheses around the list keep the preprocessor from taking its inner comma as a
    // separator of macro arguments.
    EXPECT_EQ(websocket::hybi::parseProtocolList("chat, superchat"), (List{"chat", "superchat"}));
    // An empty piece between two commas is kept as an empty name, whereas a header that is empty
    // altogether gives an empty list.
    EXPECT_EQ(websocket::hybi::parseProtocolList(" a ,, b\t"), (List{"a", "", "b"}));
    EXPECT_EQ(websocket::hybi::parseProtocolList(""), List{});
}

} // namespace
} // namespace kestrune
