// Choosing the precompressed sibling of a static file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files/Precompressed.h"
#include "support/TempRoot.h"

namespace kestrune {
namespace {

using http::ContentCoding;

// One set of three files serves all the Accept-Encoding cases; then the siblings are spoiled one
// after the other, so the later steps depend on the state the earlier ones leave.
TEST(PrecompressedSibling, PreferredFreshRegularSiblingOrNone) {
    test::TempRoot root("kestrune-precompressed");
    const std::string file = (root.path / "app.js").string();
    test::writeFile(file, "original");
    test::writeFile(file + ".br", "br bytes");
    test::writeFile(file + ".gz", "gzip bytes");
    test::setMtime(file, 2000);
    // The same time as the original still counts as fresh; only an older sibling is stale.
    test::setMtime(file + ".br", 2000);
    test::setMtime(file + ".gz", 2001);
    struct stat original {};
    ASSERT_EQ(::stat(file.c_str(), &original), 0);
    int opens = 0;
    // Counts the attempts, so that the end of the test can tell which siblings were tried.
    const auto open = [&](const std::string& path) {
        ++opens;
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    };
    // Equal weights go to Brotli, a higher weight wins over that, and identity wins when it
    // outweighs the codings offered.
    const struct {
        const char* acceptEncoding;
        ContentCoding coding;
    } cases[] = {
        {"gzip, br", ContentCoding::Brotli},
        {"br;q=0.5, gzip", ContentCoding::Gzip},
        {"gzip", ContentCoding::Gzip},
        {"br", ContentCoding::Brotli},
        {"*", ContentCoding::Brotli},
        {"", ContentCoding::Identity},
        {"br;q=0, gzip;q=0", ContentCoding::Identity},
        {"gzip;q=0.5, identity", ContentCoding::Identity},
    };
    for (const auto& c : cases) {
        files::PrecompressedFile found = files::openPrecompressedSibling(
            file, original, http::parseAcceptEncoding(c.acceptEncoding), open);
        EXPECT_EQ(found.coding, c.coding) << c.acceptEncoding;
        if (c.coding == ContentCoding::Identity) {
            EXPECT_EQ(found.fd, -1);
            continue;
        }
        ASSERT_NE(found.fd, -1);
        // The status must be the sibling's: "br bytes" has 8 bytes, "gzip bytes" 10.
        EXPECT_EQ(found.status.st_size, c.coding == ContentCoding::Brotli ? 8 : 10);
        ::close(found.fd);
    }

    // A sibling older than the file is stale: the next one is tried.
    test::setMtime(file + ".br", 1999);
    files::PrecompressedFile found = files::openPrecompressedSibling(
        file, original, http::parseAcceptEncoding("br, gzip"), open);
    EXPECT_EQ(found.coding, ContentCoding::Gzip);
    ::close(found.fd);
    // A missing one likewise, and a directory in its place is no file.
    ::unlink((file + ".gz").c_str());
    // A directory can be opened read-only, and this one is newer than the original, so only its
    // file type can rule it out.
    ASSERT_EQ(::mkdir((file + ".gz").c_str(), 0755), 0);
    opens = 0;
    found = files::openPrecompressedSibling(file, original, http::parseAcceptEncoding("br, gzip"),
                                            open);
    EXPECT_EQ(found.fd, -1);
    // Both the stale .br and the directory were opened before being turned down.
    EXPECT_EQ(opens, 2);
}

} // namespace
} // namespace kestrune
