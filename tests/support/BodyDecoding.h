// Decoders for coded response bodies in tests: gzip through zlib, br through brotli's own
// decoder (tests that include this link libbrotlidec when br is built in). A body that does
// not decode fails the test.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#ifdef KESTRUNE_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include <string>

namespace kestrune::test {

inline std::string gunzip(const std::string& coded) {
    z_stream stream{};
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    stream.avail_in = static_cast<uInt>(coded.size());
    std::string out;
    int result = Z_OK;
    while (result == Z_OK) {
        const size_t used = out.size();
        out.resize(used + 65536);
        stream.next_out = reinterpret_cast<Bytef*>(&out[used]);
        stream.avail_out = 65536;
        result = inflate(&stream, Z_NO_FLUSH);
        out.resize(used + 65536 - stream.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip stream";
    inflateEnd(&stream);
    return out;
}

#ifdef KESTRUNE_HAVE_BROTLI
// With `finished`, a stream cut short (after a flush) decodes as far as it goes and
// `finished` tells whether its end was there; without it, the stream must end.
inline std::string unbrotli(const std::string& coded, bool* finished = nullptr) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t availableIn = coded.size();
    const auto* nextIn = reinterpret_cast<const uint8_t*>(coded.data());
    std::string out;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        const size_t used = out.size();
        out.resize(used + 65536);
        size_t availableOut = 65536;
        auto* nextOut = reinterpret_cast<uint8_t*>(&out[used]);
        result = BrotliDecoderDecompressStream(decoder, &availableIn, &nextIn, &availableOut,
                                               &nextOut, nullptr);
        out.resize(used + 65536 - availableOut);
    }
    if (finished) {
        EXPECT_NE(result, BROTLI_DECODER_RESULT_ERROR);
        *finished = result == BROTLI_DECODER_RESULT_SUCCESS;
    } else {
        EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
    }
    EXPECT_EQ(availableIn, 0u) << "bytes after the br stream";
    BrotliDecoderDestroyInstance(decoder);
    return out;
}
#endif

// The body as its Content-Encoding value says ("gzip", "br", or none).
inline std::string decodeBody(const std::string& coding, const std::string& body) {
    if (coding == "gzip")
        return gunzip(body);
#ifdef KESTRUNE_HAVE_BROTLI
    if (coding == "br")
        return unbrotli(body);
#endif
    return body;
}

} // namespace kestrune::test
