// Response compression without a socket: Accept-Encoding negotiation, the rule that decides
// what is compressed, and the streaming coder, its output decoded by zlib and brotli and
// compared byte for byte with what went in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "http/BodyCompressor.h"
#include "http/ContentCoding.h"
#include "support/BodyDecoding.h"

namespace kestrune::http {
namespace {

using Flush = BodyCompressor::Flush;

TEST(AcceptEncoding, NegotiatesByQValueThenServerPreference) {
    // Each header has two expected results, with br on offer and without. At equal q-values br
    // comes before gzip, and either comes before identity. The star stands for codings not named:
    // "*;q=0.5, gzip;q=0" gives br, but identity where br is not offered, since gzip was refused
    // by name. A q-value with more than three decimals, such as 0.5555, is malformed.
    const struct {
        const char* header;
        ContentCoding withBrotli;
        ContentCoding gzipOnly;
    } cases[] = {
        {"", ContentCoding::Identity, ContentCoding::Identity},
        {"gzip", ContentCoding::Gzip, ContentCoding::Gzip},
        {"GZIP", ContentCoding::Gzip, ContentCoding::Gzip},
        {"x-gzip", ContentCoding::Gzip, ContentCoding::Gzip},
        {"br", ContentCoding::Brotli, ContentCoding::Identity},
        {"gzip, deflate, br", ContentCoding::Brotli, ContentCoding::Gzip},
        {"gzip, deflate, br, zstd", ContentCoding::Brotli, ContentCoding::Gzip},
        {"br;q=0.5, gzip;q=0.8", ContentCoding::Gzip, ContentCoding::Gzip},
        {"br;q=0.8, gzip;q=0.5", ContentCoding::Brotli, ContentCoding::Gzip},
        {"br;q=1.0, gzip;q=1", ContentCoding::Brotli, ContentCoding::Gzip},
        {"gzip;q=0", ContentCoding::Identity, ContentCoding::Identity},
        {"gzip;q=0.000", ContentCoding::Identity, ContentCoding::Identity},
        {"gzip;q=0.001", ContentCoding::Gzip, ContentCoding::Gzip},
        {"gzip ; q=0.5 , br ; Q=0.4", ContentCoding::Gzip, ContentCoding::Gzip},
        {"*", ContentCoding::Brotli, ContentCoding::Gzip},
        {"*;q=0", ContentCoding::Identity, ContentCoding::Identity},
        {"*;q=0.5, gzip;q=0", ContentCoding::Brotli, ContentCoding::Identity},
        {"br;q=0, *", ContentCoding::Gzip, ContentCoding::Gzip},
        {"identity", ContentCoding::Identity, ContentCoding::Identity},
        {"identity;q=0", ContentCoding::Identity, ContentCoding::Identity},
        {"identity;q=0, gzip", ContentCoding::Gzip, ContentCoding::Gzip},
        // Identity named above the codings is the client's preference.
        {"gzip;q=0.5, identity", ContentCoding::Identity, ContentCoding::Identity},
        {"gzip;q=0.5, identity;q=0.5", ContentCoding::Gzip, ContentCoding::Gzip},
        {"gzip;q=0.5", ContentCoding::Gzip, ContentCoding::Gzip},
        // Malformed q-values void their element only.
        {"gzip;q=2", ContentCoding::Identity, ContentCoding::Identity},
        {"gzip;q=1.5", ContentCoding::Identity, ContentCoding::Identity},
        {"gzip;q=0.5555, br", ContentCoding::Brotli, ContentCoding::Identity},
        {"gzip;q=abc, br;q=0.1", ContentCoding::Brotli, ContentCoding::Identity},
        {"gzip;q=", ContentCoding::Identity, ContentCoding::Identity},
        {",,gzip,,", ContentCoding::Gzip, ContentCoding::Gzip},
        {"gzipped, brotli", ContentCoding::Identity, ContentCoding::Identity},
        {"gzip;level=9", ContentCoding::Gzip, ContentCoding::Gzip},
    };
    for (const auto& c : cases) {
        // The header is parsed once and chosen from twice: what the server can produce matters
        // only to chooseCoding().
        const AcceptedCodings accepted = parseAcceptEncoding(c.header);
        EXPECT_EQ(chooseCoding(accepted, true), c.withBrotli) << c.header;
        EXPECT_EQ(chooseCoding(accepted, false), c.gzipOnly) << c.header;
    }
}

TEST(CompressibleTypes, TextJsonScriptsSvgWasmButNotMediaOrEventStreams) {
    // Letter case, parameters and surrounding spaces must not affect the match.
    for (const char* type :
         {"text/html", "text/html; charset=utf-8", "TEXT/CSS", "text/plain", "text/javascript",
          "application/javascript", "application/json", "application/ld+json",
          "application/manifest+json", "application/xml", "application/atom+xml", "image/svg+xml",
          "application/wasm", " application/json ;charset=utf-8"})
        EXPECT_TRUE(isCompressibleType(type)) << type;
    // Being text is not enough, as the event stream shows, and neither is a familiar beginning:
    // application/jsonx is not JSON.
    for (const char* type :
         {"", "image/png", "image/jpeg", "application/octet-stream", "application/gzip",
          "application/zip", "video/mp4", "audio/mpeg", "font/woff2", "text/event-stream",
          "application/jsonx", "multipart/byteranges; boundary=x"})
        EXPECT_FALSE(isCompressibleType(type)) << type;
}

TEST(CompressionRule, TypeSizeStatusRangeHeadAndHandlerEncoding) {
    // The limit is inclusive: 255 bytes stay as they are and 256 are coded. A size of -1 means not
    // known beforehand and is coded, while 0 is an empty body and is not.
    constexpr int64_t Minimum = 256;
    const auto gz = ContentCoding::Gzip;
    const auto id = ContentCoding::Identity;
    // Coding and vary are separate results. A small body, a 206 or a HEAD gives identity with vary
    // still true, whereas an unsuitable type or an encoding set by the handler makes both identity
    // and false. Error statuses such as 404 and 500 are coded like a 200.
    const struct {
        CompressionCase response;
        ContentCoding coding;
        bool vary;
    } cases[] = {
        {{gz, "text/html", 1000, 200, false, false, false}, gz, true},
        {{ContentCoding::Brotli, "application/json", 1000, 200, false, false, false},
         ContentCoding::Brotli,
         true},
        {{id, "text/html", 1000, 200, false, false, false}, id, true},
        {{gz, "image/png", 1000, 200, false, false, false}, id, false},
        {{gz, "text/html", 255, 200, false, false, false}, id, true},
        {{gz, "text/html", 256, 200, false, false, false}, gz, true},
        {{gz, "text/html", 0, 200, false, false, false}, id, true},
        {{gz, "text/html", -1, 200, false, false, false}, gz, true},
        {{gz, "text/html", 1000, 404, false, false, false}, gz, true},
        {{gz, "text/html", 1000, 500, false, false, false}, gz, true},
        {{gz, "text/html", 1000, 206, false, false, false}, id, true},
        {{gz, "text/html", 1000, 304, false, false, false}, id, true},
        {{gz, "text/html", 1000, 204, false, false, false}, id, true},
        {{gz, "text/html", 1000, 101, false, false, false}, id, true},
        {{gz, "text/html", 1000, 200, true, false, false}, id, true},
        {{gz, "text/html", 1000, 200, false, true, false}, id, true},
        {{gz, "text/html", 1000, 200, false, false, true}, id, false},
        {{gz, "text/event-stream", -1, 200, false, false, false}, id, false},
    };
    for (const auto& c : cases) {
        const CompressionDecision decision = decideCompression(c.response, Minimum);
        EXPECT_EQ(decision.coding, c.coding)
            << c.response.contentType << " " << c.response.bodySize << " " << c.response.status
            << " head " << c.response.head << " range " << c.response.rangeRequest << " handler "
            << c.response.handlerSetEncoding;
        EXPECT_EQ(decision.vary, c.vary) << c.response.contentType << " " << c.response.status;
    }
}

std::string decode(ContentCoding coding, const std::string& coded) {
    return test::decodeBody(codingName(coding), coded);
}

// The codings this build can produce. Tests loop over them, so a build without brotli still runs
// every gzip check.
std::vector<ContentCoding> builtCodings() {
    std::vector<ContentCoding> codings{ContentCoding::Gzip};
    if (BodyCompressor::brotliAvailable())
        codings.push_back(ContentCoding::Brotli);
    return codings;
}

// A few hundred KiB of text with the repetitions of real markup, and a stretch of random
// bytes that does not compress.
std::string sampleBody() {
    std::ostringstream text;
    for (int i = 0; i < 6000; ++i)
        text << "<tr><td class=\"n\">" << i << "</td><td>item " << (i * 7919 % 1000)
             << "</td></tr>\n";
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(27);
    std::string body = text.str();
    for (int i = 0; i < 40000; ++i)
        body.push_back(static_cast<char>(random()));
    return body;
}

TEST(BodyCompressor, RoundTripsWholeAndInPiecesWithEveryFlush) {
    const std::string body = sampleBody();
    for (ContentCoding coding : builtCodings()) {
        // The sizes cover a single call, one byte per call, small pieces and large ones; the
        // result must decode to the same text whichever way it was cut.
        for (size_t piece : {body.size(), size_t(1), size_t(1000), size_t(65536)}) {
            BodyCompressor compressor;
            // The total is announced only when the body goes in with one call. Otherwise -1 says
            // it is unknown, as for a streamed answer.
            ASSERT_TRUE(compressor.start(coding, coding == ContentCoding::Gzip ? 6 : 4,
                                         piece == body.size() ? int64_t(body.size()) : -1));
            std::string coded;
            size_t at = 0, pieces = 0;
            // One byte at a time is slow for a large body: only the first 20 000.
            const size_t length = piece == 1 ? 20000 : body.size();
            while (at < length) {
                const size_t size = std::min(piece, length - at);
                // The last piece always finishes the stream, whatever its number. Before that,
                // pieces 3, 10, 17 and so on are flushed and the others leave the coder free to
                // hold data back.
                const Flush flush = at + size == length ? Flush::Finish
                                    : pieces % 7 == 3   ? Flush::Sync
                                                        : Flush::None;
                // Output is appended to coded, so the string grows into the complete stream over
                // the calls.
                ASSERT_TRUE(compressor.compress(body.data() + at, size, flush, coded));
                at += size;
                ++pieces;
            }
            EXPECT_EQ(decode(coding, coded), body.substr(0, length))
                << codingName(coding) << " in pieces of " << piece;
            // The counters must agree with what the caller itself passed in and received, over all
            // calls together.
            EXPECT_EQ(compressor.bytesIn(), length);
            EXPECT_EQ(compressor.bytesOut(), coded.size());
            // The ratio is checked only for the single call, as frequent flushes add bytes of
            // their own. Half is a loose limit because the 40 000 random bytes do not shrink.
            if (piece == body.size()) {
                EXPECT_LT(coded.size(), body.size() / 2) << codingName(coding);
            }
        }
    }
}

TEST(BodyCompressor, ASyncFlushMakesEverythingSoFarDecodable) {
    const std::string first = "{\"event\":\"first\",\"padding\":\"" + std::string(500, 'x') + "\"}";
    for (ContentCoding coding : builtCodings()) {
        BodyCompressor compressor;
        ASSERT_TRUE(compressor.start(coding, 5, -1));
        std::string coded;
        // No Finish follows: the decoders below get only what a client would have at this moment.
        ASSERT_TRUE(compressor.compress(first.data(), first.size(), Flush::Sync, coded));
        std::string prefix;
        if (coding == ContentCoding::Gzip) {
            z_stream stream{};
            // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of
            // its own format.
            ASSERT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
            std::vector<char> out(4096);
            stream.next_in = reinterpret_cast<Bytef*>(coded.data());
            stream.avail_in = static_cast<uInt>(coded.size());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            // Z_OK and not Z_STREAM_END: the text is all there, but the stream is still open. The
            // buffer of 4096 bytes is ample for the roughly 530 expected.
            EXPECT_EQ(inflate(&stream, Z_SYNC_FLUSH), Z_OK);
            // What inflate() left unused of the buffer is subtracted to get the number of bytes
            // produced.
            prefix.assign(out.data(), out.size() - stream.avail_out);
            inflateEnd(&stream);
        }
#ifdef KESTRUNE_HAVE_BROTLI
        if (coding == ContentCoding::Brotli) {
            // Starts as true, so the check below passes only if the decoder really reports an
            // unfinished stream.
            bool finished = true;
            prefix = test::unbrotli(coded, &finished);
            EXPECT_FALSE(finished) << "a flush is not the end";
        }
#endif
        EXPECT_EQ(prefix, first) << codingName(coding);
    }
}

TEST(BodyCompressor, CountsItsStateAndASmallBodyGetsASmallOne) {
    for (ContentCoding coding : builtCodings()) {
        BodyCompressor large, small;
        // Both coders get the same level and the same input. Only the announced length differs,
        // unknown against 2000 bytes, so that alone must account for the smaller state.
        ASSERT_TRUE(large.start(coding, 6, -1));
        ASSERT_TRUE(small.start(coding, 6, 2000));
        std::string coded;
        const std::string body(2000, 'a');
        // Some input goes through before measuring, so that the comparison is between coders that
        // have done work and not merely been started.
        ASSERT_TRUE(large.compress(body.data(), body.size(), Flush::Sync, coded));
        ASSERT_TRUE(small.compress(body.data(), body.size(), Flush::Sync, coded));
        EXPECT_GT(small.stateBytes(), 0u) << codingName(coding);
        EXPECT_LT(small.stateBytes(), large.stateBytes()) << codingName(coding);
        large.end();
        // Ending must give the state back at once, without waiting for the destructor.
        EXPECT_EQ(large.stateBytes(), 0u);
        EXPECT_FALSE(large.active());
    }
}

TEST(BodyCompressor, RealFilesShrink) {
    // Debian's jquery.js, when it is installed (libjs-jquery, a build dependency).
    std::ifstream file("/usr/share/javascript/jquery/jquery.js", std::ios::binary);
    // A machine without the file skips the test, which is then reported as skipped and not as
    // passed.
    if (!file)
        GTEST_SKIP() << "no /usr/share/javascript/jquery/jquery.js";
    // The empty braces make a default iterator, which marks the end of the stream, so the whole
    // file is read.
    const std::string script((std::istreambuf_iterator<char>(file)), {});
    for (ContentCoding coding : builtCodings()) {
        BodyCompressor compressor;
        ASSERT_TRUE(compressor.start(coding, coding == ContentCoding::Gzip ? 6 : 4,
                                     int64_t(script.size())));
        std::string coded;
        ASSERT_TRUE(compressor.compress(script.data(), script.size(), Flush::Finish, coded));
        EXPECT_EQ(decode(coding, coded), script);
        EXPECT_LT(coded.size(), script.size() / 3) << codingName(coding);
        std::cout << "jquery.js " << script.size() << " -> " << codingName(coding) << " "
                  << coded.size() << "\n";
    }
}

TEST(BodyCompressor, WithoutBrotliBuiltInBrIsRefused) {
    BodyCompressor compressor;
    // The same line holds for both kinds of build: start() succeeds for br exactly when the coder
    // is available.
    EXPECT_EQ(compressor.start(ContentCoding::Brotli, 4, -1), BodyCompressor::brotliAvailable());
    // Identity has nothing to code, so it is refused in every build; callers must not start a
    // compressor for it.
    EXPECT_FALSE(compressor.start(ContentCoding::Identity, 4, -1));
}

} // namespace
} // namespace kestrune::http
