/*
 * Checks the MD5, SHA-1 and Base64 code and the WebSocket accept key against fixed expected
 * strings. One table of messages serves both hash tests, and each message reaches the hash through
 * several feeders that cut or shift the same bytes differently, so what a hash keeps between calls
 * is tested along with its final value. The hex helpers turn raw results into text that gtest can
 * compare and print. The other tests cover what the table can't show: ignored byte counts, reuse
 * of a state, a result taken twice and input that arrives after a result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/Bytes.h"
#include "websocket/Base64.h"
#include "websocket/HybiAccept.h"
#include "websocket/md5.h"
#include "websocket/sha1.h"

namespace {

using kestrune::test::hex;

struct DigestCase {
    std::string input;
    // Null in the row that has just a SHA-1 digest; the MD5 test skips that row.
    const char* md5;
    const char* sha1; // null where no published value is used
};

// The published examples, plus lengths around the point where the padding no longer fits in
// the last block (digests of those from an independent implementation).
std::vector<DigestCase> digestCases() {
    // Eight rounds of ten digits make an 80-byte message, longer than one 64-byte block.
    std::string digits;
    for (int i = 0; i < 8; ++i)
        digits += "1234567890";
    // Both hashes add a marker byte and an 8-byte length and work in 64-byte blocks. So 55 bytes
    // fill one block exactly (55 + 1 + 8), 56 need a second one, 63 leave room for the marker
    // alone, 64 push all the padding into a new block, and 65 carry one data byte over.
    return {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f", nullptr},
        {digits, "57edf4a22be3c955ac49da2e2107b67a", nullptr},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65",
         "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218",
         "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5",
         "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367",
         "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435",
         "11655326c708d70319be2610e8a57d9a5b959d3b"},
    };
}

// Ways of feeding one message: whole, byte by byte, in uneven pieces, and from an address
// that is not 4-byte aligned.
using Feeder =
    std::function<void(const uint8_t*, size_t, const std::function<void(const uint8_t*, size_t)>&)>;

// The label goes into the failure trace. For the empty message "one call" and "unaligned" still
// make one call with length 0, while the two loops make none, so both ways of feeding nothing are
// covered.
std::vector<std::pair<const char*, Feeder>> feeders() {
    return {
        {"one call",
         [](const uint8_t* data, size_t length, const auto& feed) { feed(data, length); }},
        {"byte at a time",
         [](const uint8_t* data, size_t length, const auto& feed) {
             for (size_t i = 0; i < length; ++i)
                 feed(data + i, 1);
         }},
        {"pieces of 7",
         [](const uint8_t* data, size_t length, const auto& feed) {
             // The last piece is whatever remains: 80 bytes give eleven pieces of 7 and one of 3.
             for (size_t i = 0; i < length; i += 7)
                 feed(data + i, length - i < 7 ? length - i : 7);
         }},
        {"unaligned",
         [](const uint8_t* data, size_t length, const auto& feed) {
             // The spare bytes make room for the shift of one or two bytes below.
             std::vector<uint8_t> storage(length + 8);
             uint8_t* shifted = storage.data() + 1;
             // If the storage itself began one byte before a 4-byte boundary, the first step would
             // land on that boundary; a second step moves off it again.
             if (reinterpret_cast<uintptr_t>(shifted) % 4 == 0)
                 ++shifted;
             memcpy(shifted, data, length);
             feed(shifted, length);
         }},
    };
}

// The state is captured by reference, so each piece the feeder passes on continues from the one
// before. The digest is taken once the feeder has returned.
std::string md5Hex(const std::string& input, const Feeder& feeder) {
    md5_state_s state;
    md5_init(&state);
    feeder(reinterpret_cast<const uint8_t*>(input.data()), input.size(),
           [&state](const uint8_t* data, size_t length) {
               md5_append(&state, data, static_cast<int>(length));
           });
    uint8_t digest[16];
    md5_finish(&state, digest);
    return hex(digest, sizeof(digest));
}

// Zero padding keeps leading zeros: the word 1 prints as 00000001, and five words make 40
// characters. Without it a digest with a small word would come out too short.
std::string sha1Hex(const unsigned* words) {
    std::string text;
    // Eight hex digits and the terminator.
    char word[9];
    for (int i = 0; i < 5; ++i) {
        snprintf(word, sizeof(word), "%08x", words[i]);
        text += word;
    }
    return text;
}

std::string sha1Hex(const std::string& input, const Feeder& feeder) {
    SHA1 sha1;
    feeder(reinterpret_cast<const uint8_t*>(input.data()), input.size(),
           [&sha1](const uint8_t* data, size_t length) {
               sha1.Input(data, static_cast<unsigned>(length));
           });
    unsigned words[5];
    // EXPECT rather than ASSERT, because gtest's fatal checks can't be used in a function that
    // returns a value.
    EXPECT_TRUE(sha1.Result(words));
    return sha1Hex(words);
}

TEST(Md5, PublishedAndBoundaryDigestsHoldHoweverTheInputIsFed) {
    for (const auto& c : digestCases()) {
        if (c.md5 == nullptr)
            continue;
        for (const auto& [how, feeder] : feeders()) {
            // The boundary messages differ just in length, so the size and the feeder's label are
            // enough to identify a failing combination.
            SCOPED_TRACE(std::to_string(c.input.size()) + " bytes, " + how);
            // One side is a std::string, so the comparison is by content and not by pointer.
            EXPECT_EQ(c.md5, md5Hex(c.input, feeder));
        }
    }
}

TEST(Md5, NonPositiveByteCountsAreIgnored) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    md5_state_s state;
    // Gives unused buffer bytes and any padding a known value before the whole struct is compared
    // with memcmp.
    memset(&state, 0, sizeof(state));
    md5_init(&state);
    // Two of three bytes go in first, so the calls to be ignored meet a partly filled block.
    md5_append(&state, abc, 2);
    // Copied byte for byte; a plain assignment need not carry padding bytes over, and memcmp looks
    // at those too.
    md5_state_s before;
    memcpy(&before, &state, sizeof(state));
    md5_append(&state, abc, 0);
    md5_append(&state, abc, -1);
    // The pointer is null, so the count has to be checked before the data is touched.
    md5_append(&state, nullptr, -64);
    EXPECT_EQ(0, memcmp(&before, &state, sizeof(state)));

    // Completing "abc" shows that the state is not just unchanged but can still go on.
    md5_append(&state, abc + 2, 1);
    uint8_t digest[16];
    md5_finish(&state, digest);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex(digest, sizeof(digest)));
}

TEST(Md5, InitMakesAUsedStateServeAgain) {
    md5_state_s state;
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const uint8_t*>("message digest"), 14);
    uint8_t digest[16];
    md5_finish(&state, digest);
    // The second init has to bring back the starting values and the zero length, or the digest of
    // "a" would depend on the message before it.
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const uint8_t*>("a"), 1);
    md5_finish(&state, digest);
    EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", hex(digest, sizeof(digest)));
}

TEST(Sha1, PublishedAndBoundaryDigestsHoldHoweverTheInputIsFed) {
    for (const auto& c : digestCases()) {
        if (c.sha1 == nullptr)
            continue;
        for (const auto& [how, feeder] : feeders()) {
            SCOPED_TRACE(std::to_string(c.input.size()) + " bytes, " + how);
            EXPECT_EQ(c.sha1, sha1Hex(c.input, feeder));
        }
    }
}

// 1000 bytes are 15 blocks and 40 bytes, so the position within a block shifts from call to call,
// and the total of 8,000,000 bits needs more than 16 bits of the length field.
TEST(Sha1, OneMillionLetters) {
    const std::string thousand(1000, 'a');
    SHA1 sha1;
    for (int i = 0; i < 1000; ++i)
        sha1.Input(thousand.data(), static_cast<unsigned>(thousand.size()));
    unsigned words[5];
    ASSERT_TRUE(sha1.Result(words));
    EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", sha1Hex(words));
}

TEST(Sha1, StreamOperatorsFeedTextWithoutItsTerminator) {
    // Holds the terminator alone, so as text it has nothing to feed.
    const unsigned char emptyText[] = {0};
    SHA1 sha1;
    // Mixes signed and unsigned text with single characters. If a terminator were hashed as well,
    // the digest would no longer be that of "abc".
    sha1 << "a" << emptyText << 'b' << static_cast<unsigned char>('c') << "";
    unsigned words[5];
    ASSERT_TRUE(sha1.Result(words));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1Hex(words));

    // The same three bytes through Input: a char, an unsigned char, and a pointer with a length.
    SHA1 bytes;
    bytes.Input('a');
    bytes.Input(static_cast<unsigned char>('b'));
    bytes.Input("c", 1);
    ASSERT_TRUE(bytes.Result(words));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1Hex(words));
}

TEST(Sha1, ResultIsStableWhenTakenTwice) {
    SHA1 sha1;
    sha1 << "abc";
    unsigned first[5];
    unsigned second[5];
    ASSERT_TRUE(sha1.Result(first));
    // Padding the message a second time would give another digest, so the finished state has to be
    // kept.
    ASSERT_TRUE(sha1.Result(second));
    EXPECT_EQ(sha1Hex(first), sha1Hex(second));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1Hex(second));
}

// After Result the message is closed. Calls that bring no byte leave the digest available, while
// one byte or more makes Result fail until Reset.
TEST(Sha1, InputAfterResultSpoilsTheObjectUntilReset) {
    const struct {
        const char* what;
        std::function<void(SHA1&)> feed;
        bool spoils;
    } cases[] = {
        {"Input(data, 0)", [](SHA1& s) { s.Input("xyz", 0); }, false},
        {"<< empty text", [](SHA1& s) { s << ""; }, false},
        {"Input(data, 3)", [](SHA1& s) { s.Input("xyz", 3); }, true},
        {"Input(char)", [](SHA1& s) { s.Input('x'); }, true},
        {"<< text", [](SHA1& s) { s << "x"; }, true},
        {"<< byte", [](SHA1& s) { s << static_cast<unsigned char>('x'); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SHA1 sha1;
        sha1 << "abc";
        unsigned words[5];
        ASSERT_TRUE(sha1.Result(words));

        c.feed(sha1);
        // The marker values show that a failed Result leaves the caller's array as it was.
        unsigned after[5] = {1, 2, 3, 4, 5};
        if (c.spoils) {
            EXPECT_FALSE(sha1.Result(after));
            EXPECT_EQ("0000000100000002000000030000000400000005", sha1Hex(after));
            sha1.Input("more", 4); // still spoilt
            EXPECT_FALSE(sha1.Result(after));
        } else {
            ASSERT_TRUE(sha1.Result(after));
            EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1Hex(after));
        }

        // Runs after both outcomes, so Reset is tested on a spoilt object and on a good one.
        sha1.Reset();
        sha1 << "abc";
        ASSERT_TRUE(sha1.Result(after));
        EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1Hex(after));
    }
}

TEST(Base64, EncodesWithPaddingAndTheStandardAlphabet) {
    // "f" to "foobar" go through the remainders of a length divided by 3: one byte over gives two
    // padding signs, two give one, none gives none. The bytes fb ff bf split into the 6-bit groups
    // 62, 63, 62, 63, which are "+/+/". That input states its length of 4, as its last byte is a
    // null that would otherwise end the string.
    const struct {
        std::string input;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
        {"\xfa\xfb\xfc\xfd\xfe\xff", "+vv8/f7/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, kestrune::base64Encode(c.input.data(), c.input.size()));
    }
}

// A space before or after the key gives an entirely different answer, so trimming the key anywhere
// in this function would fail here.
TEST(AcceptKey, ReproducesTheHandshakeExampleAndUsesTheKeyAsReceived) {
    const struct {
        const char* key;
        const char* accept;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {" dGhlIHNhbXBsZSBub25jZQ==", "s3mCG3XUBfFRrUGpYOBQiHm5i8g="},
        {"dGhlIHNhbXBsZSBub25jZQ== ", "xytUlkF2rVz2XzwONMCug9nn1qA="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string accept = kestrune::getAcceptKey(c.key);
        EXPECT_EQ(c.accept, accept);
        // Base64 turns the 20 bytes of a SHA-1 digest into 28 characters: 18 bytes make 24, and
        // the last 2 make three characters and one padding sign.
        EXPECT_EQ(28u, accept.size());
    }
}

} // namespace
