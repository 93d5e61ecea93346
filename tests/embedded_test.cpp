// The embedded resources: lookup by exact path, the NUL after each resource, and that the
// binary ones are well-formed files of the promised kind and size.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http/Embedded.h"

namespace {

using kestrune::EmbeddedContent;

// The copy goes by the stored length, so zero bytes inside the PNG and the icon survive. A path
// that is not found gives an empty string, which is why the tests check the size or the content
// before they index into the result.
std::string contentOf(const char* path) {
    const EmbeddedContent* content = findEmbeddedContent(path);
    if (!content)
        return {};
    return std::string(content->data, content->length);
}

// A file that cannot be opened gives an empty string, just like an empty file, so callers assert
// that the result is not empty before comparing it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t be32(const std::string& bytes, size_t at) {
    // Going through uint8_t keeps bytes from 0x80 up from being sign-extended where char is
    // signed, and widening before the shift keeps the top byte out of int's sign bit. The bytes 00
    // 00 00 6B give 107. The caller must make sure that at + 3 lies inside the string.
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

uint32_t le16(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
}

uint32_t le32(const std::string& bytes, size_t at) {
    // The shift binds tighter than the OR: 28 00 01 00 gives 40 | 1 << 16, which is 65576.
    return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character further on, not behind the match, so overlapping matches
    // count too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A resource missing from this list escapes both the NUL check and the comparison with its source
// file.
const char* const AllPaths[] = {"/_404.png",       "/_error.css",    "/_error.html", "/favicon.ico",
                                "/_jquery.min.js", "/_kestrune.css", "/_stats.html"};

TEST(Embedded, EveryResourceIsFoundAndFollowedByOneNul) {
    for (const char* path : AllPaths) {
        SCOPED_TRACE(path);
        const EmbeddedContent* content = findEmbeddedContent(path);
        ASSERT_NE(content, nullptr);
        EXPECT_GT(content->length, 0u);
        // This reads one past the counted bytes on purpose: the NUL must be there without being
        // part of the length.
        EXPECT_EQ(content->data[content->length], '\0');
        EXPECT_EQ(findEmbeddedContent(path), content) << "lookups must yield the same entry";
    }
}

TEST(Embedded, LookupMatchesTheWholePathExactly) {
    // Each entry is a near miss, such as another case, a query, an extra or missing slash or no
    // extension. "/_livestats.js" belongs here because its content depends on the open connections
    // and so is no fixed resource.
    const char* const misses[] = {"/_404.PNG", "/_404.png?x",    "",
                                  "_404.png",  "/_404.png/",     "//_404.png",
                                  "/_404",     "/_livestats.js", "/"};
    for (const char* path : misses)
        EXPECT_EQ(findEmbeddedContent(path), nullptr) << path;
}

// The generator must reproduce every byte, whatever the byte: compressed image data covers
// nearly all 256 values, and the text resources quotes, backslashes and question marks.
TEST(Embedded, ResourcesMatchTheirSourceFilesByteForByte) {
    const char* sourceDir = std::getenv("KESTRUNE_SOURCE_DIR");
    if (!sourceDir)
        GTEST_SKIP() << "KESTRUNE_SOURCE_DIR is not set (run through ctest)";
    // No slash is added at the end, since each path brings its own.
    const std::string dir = std::string(sourceDir) + "/library/embedded";
    for (const char* path : AllPaths) {
        if (std::string(path) == "/_jquery.min.js")
            continue; // comes from outside the tree; checked below
        SCOPED_TRACE(path);
        const std::string file = readFile(dir + path);
        // Without this, a missing source file and a failed lookup would both be empty and compare
        // equal.
        ASSERT_FALSE(file.empty());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files.
        EXPECT_TRUE(contentOf(path) == file);
    }
}

TEST(Embedded, JqueryIsTheConfiguredMinifiedFile) {
    const char* binaryDir = std::getenv("KESTRUNE_BINARY_DIR");
    if (!binaryDir)
        GTEST_SKIP() << "KESTRUNE_BINARY_DIR is not set (run through ctest)";
    const std::string cache = readFile(std::string(binaryDir) + "/CMakeCache.txt");
    const std::string key = "KESTRUNE_JQUERY_FILE:FILEPATH=";
    const size_t at = cache.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t end = cache.find('\n', at);
    // The value runs from behind the key to the end of its line: with the 30-character key at 100
    // and the newline at 150, it is the 20 characters from 130. Without a final newline, substr
    // cuts the oversized count at the end of the text.
    const std::string file = readFile(cache.substr(at + key.size(), end - at - key.size()));
    ASSERT_FALSE(file.empty());
    const std::string script = contentOf("/_jquery.min.js");
    EXPECT_TRUE(script == file);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(script.rfind("/*! jQuery v", 0), 0u);
}

TEST(Embedded, PictureIsA107By200RgbPngWithValidChunks) {
    const std::string png = contentOf("/_404.png");
    // The least possible size is the signature, an IHDR chunk of 12 + 13 bytes and an empty IEND
    // of 12, 45 in all. It also covers the fixed offsets read below.
    ASSERT_GE(png.size(), 8u + 25 + 12);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // IHDR comes first: width, height, depth, colour type, compression, filter, interlace.
    ASSERT_EQ(be32(png, 8), 13u);
    ASSERT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), 107u);
    EXPECT_EQ(be32(png, 20), 200u);
    EXPECT_EQ(png[24], 8);
    // Three bytes per pixel and no interlacing are what the row arithmetic at the end of this test
    // relies on.
    EXPECT_EQ(png[25], 2);
    EXPECT_EQ(png[26], 0);
    EXPECT_EQ(png[27], 0);
    EXPECT_EQ(png[28], 0);

    std::string idat;
    std::vector<std::string> types;
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t length = be32(png, at);
        // The length comes from the file, so it is checked before the type, CRC and data are read
        // with it.
        ASSERT_LE(at + 12 + length, png.size());
        const std::string type = png.substr(at + 4, 4);
        // The CRC covers the type and the data but not the length field, hence 4 + length bytes
        // from at + 4.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), 4 + length);
        EXPECT_EQ(crc, be32(png, at + 8 + length)) << "CRC of chunk " << type;
        // One compressed stream may be spread over several IDAT chunks, so their data is joined
        // before inflating.
        if (type == "IDAT")
            idat += png.substr(at + 8, length);
        types.push_back(type);
        at += 12 + length;
    }
    EXPECT_EQ(at, png.size()) << "bytes left after the last chunk";
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "IEND");

    // The image data inflates to exactly one filter byte plus 107 RGB pixels per row.
    const size_t rowBytes = 1 + 107 * 3;
    // A row takes 322 bytes, so 64400 are expected. The spare byte lets a stream that is one too
    // long inflate and then fail the size check with its real size.
    std::vector<Bytef> raw(rowBytes * 200 + 1);
    // On input this is the room in the buffer; uncompress replaces it with the number of bytes
    // written.
    uLongf rawSize = raw.size();
    ASSERT_EQ(
        uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
        Z_OK);
    ASSERT_EQ(rawSize, rowBytes * 200);
    for (size_t row = 0; row < 200; ++row)
        EXPECT_LE(raw[row * rowBytes], 4) << "filter type of row " << row;
}

TEST(Embedded, FaviconHoldsOne16By16ImageOf8BitsPerPixel) {
    const std::string ico = contentOf("/favicon.ico");
    // File header, one directory entry and a bitmap header: 62 bytes at least.
    ASSERT_GE(ico.size(), 6u + 16 + 40);
    EXPECT_EQ(le16(ico, 0), 0u); // reserved
    EXPECT_EQ(le16(ico, 2), 1u); // icon, not cursor
    EXPECT_EQ(le16(ico, 4), 1u); // image count

    EXPECT_EQ(static_cast<uint8_t>(ico[6]), 16); // width
    EXPECT_EQ(static_cast<uint8_t>(ico[7]), 16); // height
    // The entry starts at byte 6, so its depth, size and offset fields lie at 12, 14 and 18.
    EXPECT_EQ(le16(ico, 12), 8u);                // bits per pixel
    const uint32_t size = le32(ico, 14);
    const uint32_t offset = le32(ico, 18);
    EXPECT_EQ(offset + size, ico.size()) << "the image must fill the file";

    // Its bitmap header agrees: 16 wide, 32 high (colour plane and mask), 8 bpp, uncompressed,
    // and the palette, pixels and mask fit the space the entry gives.
    ASSERT_LE(offset + 40, ico.size());
    EXPECT_EQ(le32(ico, offset), 40u);
    EXPECT_EQ(le32(ico, offset + 4), 16u);
    EXPECT_EQ(le32(ico, offset + 8), 32u);
    EXPECT_EQ(le16(ico, offset + 14), 8u);
    EXPECT_EQ(le32(ico, offset + 16), 0u);
    // A count of zero stands for the full palette of the depth, 256 colours at 8 bits.
    const uint32_t colours = le32(ico, offset + 32) ? le32(ico, offset + 32) : 256;
    // With 256 colours this is 40 + 1024 + 256 + 64 = 1384. Each mask row has 16 bits but is
    // padded to 4 bytes.
    EXPECT_EQ(size, 40 + colours * 4 + 16 * 16 + 16 * 4);
}

TEST(Embedded, ErrorTemplateHoldsItsMarkers) {
    const std::string page = contentOf("/_error.html");
    EXPECT_EQ(page.rfind("<html DOCTYPE=html>\n", 0), 0u);
    // The title and the line with the dash, both checked below, account for the two occurrences of
    // each marker, so none may stand anywhere else.
    EXPECT_EQ(count(page, "%%ERRORCODE%%"), 2u);
    EXPECT_EQ(count(page, "%%MESSAGE%%"), 2u);
    EXPECT_EQ(count(page, "%%BODY%%"), 1u);
    EXPECT_EQ(count(page, "<title>%%ERRORCODE%% - %%MESSAGE%% - Keep Calm And Carry On!</title>"),
              1u);
    EXPECT_EQ(count(page, "\"/_error.css\""), 1u);
    EXPECT_EQ(count(page, "<img src=\"/_404.png\" height=\"200\" width=\"107\""), 1u);
    EXPECT_EQ(count(page, "%%ERRORCODE%% &#8212; %%MESSAGE%%"), 1u);
    EXPECT_EQ(count(page, ">Kestrune</a>"), 1u);
}

TEST(Embedded, StatsPageTemplateRowHasTheNineCellsInOrder) {
    const std::string page = contentOf("/_stats.html");
    EXPECT_EQ(page.rfind("<html DOCTYPE=html>\n", 0), 0u);
    EXPECT_EQ(count(page, "<title>Kestrune Stats</title>"), 1u);
    EXPECT_EQ(count(page, "\"/_kestrune.css\""), 1u);
    EXPECT_EQ(count(page, "src=\"/_jquery.min.js\""), 1u);
    EXPECT_EQ(count(page, "'/_livestats.js'"), 1u);
    EXPECT_EQ(count(page, "id=\"cx\""), 1u);

    const size_t row = page.find("<tr class=\"template\">");
    ASSERT_NE(row, std::string::npos);
    const size_t rowEnd = page.find("</tr>", row);
    ASSERT_NE(rowEnd, std::string::npos);
    // Cutting out the row first keeps cells of other rows from being counted.
    const std::string cells = page.substr(row, rowEnd - row);
    std::vector<std::string> classes;
    for (size_t at = cells.find("<td class=\""); at != std::string::npos;
         at = cells.find("<td class=\"", at + 1)) {
        // 11 is the length of the text searched for, so the class name starts here and ends at the
        // next quote.
        const size_t start = at + 11;
        classes.push_back(cells.substr(start, cells.find('"', start) - start));
    }
    EXPECT_EQ(classes, (std::vector<std::string>{"since", "fd", "addr", "uri", "user", "input",
                                                 "read", "output", "written"}));
}

} // namespace
