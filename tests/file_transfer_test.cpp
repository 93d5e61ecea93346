// FileTransfer as a body source: what fill() hands out, in blocks of any size, is the part
// heads, the ranges' bytes and the closing, in order, whatever the block size.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/FileTransfer.h"
#include "support/TempRoot.h"

namespace kestrune::test {
namespace {

// Both offsets are inclusive, as in an HTTP byte range: {5, 5} is one byte and {10, 9} is empty.
struct Part {
    int64_t start;
    int64_t end;
    std::string head;
};

// Pulls the whole body through fill() in blocks of `blockSize`.
std::string pullAll(files::FileTransfer& transfer, size_t blockSize) {
    std::string body;
    std::vector<char> block(blockSize);
    // A result of zero or less also ends the loop, so a short file or a failed read gives a short
    // body instead of a test that hangs.
    while (!transfer.finished()) {
        const ssize_t got = transfer.fill(block.data(), block.size());
        if (got <= 0)
            break;
        body.append(block.data(), static_cast<size_t>(got));
    }
    return body;
}

TEST(FileTransfer, FillHandsOutHeadsRangesAndClosingInOrderForAnyBlockSize) {
    TempRoot root("kestrune-transfer");
    const std::string content = patternBytes(40000);
    root.write("file", content);
    struct Case {
        std::vector<Part> parts;
        std::string closing;
    };
    const std::vector<Case> cases = {
        {{{0, 39999, ""}}, ""},
        {{{5, 5, ""}}, ""},
        {{{0, 9, "--b\r\nhead one\r\n\r\n"}, {30000, 39999, "\r\n--b\r\nhead two\r\n\r\n"}},
         "\r\n--b--\r\n"},
        // An empty range is skipped, its head with it.
        {{{10, 9, "never"}, {100, 20099, "H"}}, "C"},
    };
    // One byte splits every head, 7 makes blocks straddle the joins between parts, and 16384 is
    // still too small for the 40000-byte case, which needs at least three fills.
    for (const size_t blockSize : {size_t(1), size_t(7), size_t(16384)}) {
        for (const Case& test : cases) {
            // Each case starts with a fresh transfer, since one that has been pulled is at its
            // end.
            files::FileTransfer transfer;
            transfer.open(::open((root.path / "file").c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(transfer.active());
            std::string expected;
            for (const Part& part : test.parts) {
                transfer.addRange(part.start, part.end, part.head);
                // The end is inclusive, hence the + 1: {30000, 39999} stands for 10000 bytes.
                if (part.start <= part.end)
                    expected +=
                        part.head + content.substr(static_cast<size_t>(part.start),
                                                   static_cast<size_t>(part.end - part.start + 1));
            }
            transfer.setClosing(test.closing);
            expected += test.closing;
            EXPECT_EQ(pullAll(transfer, blockSize), expected) << "block size " << blockSize;
            EXPECT_TRUE(transfer.finished());
            // The count covers heads and closing as well as file bytes; the last case gives 1 +
            // 20000 + 1 = 20002.
            EXPECT_EQ(transfer.bytesDone(), expected.size());
        }
    }
}

TEST(FileTransfer, FileBytesAreNextOnlyOnceTheirPartHeadHasGone) {
    TempRoot root("kestrune-transfer");
    root.write("file", patternBytes(100));
    files::FileTransfer transfer;
    transfer.open(::open((root.path / "file").c_str(), O_RDONLY | O_CLOEXEC));
    transfer.addRange(0, 99, "head");
    EXPECT_FALSE(transfer.atFileBytes());
    char block[3];
    // Three of the four bytes of "head" go out here, so one is still due before the file's own
    // bytes.
    ASSERT_EQ(transfer.fill(block, sizeof(block)), 3);
    EXPECT_FALSE(transfer.atFileBytes());
    ASSERT_EQ(transfer.fill(block, 1), 1);
    EXPECT_TRUE(transfer.atFileBytes());
}

TEST(FileTransfer, AFileShorterThanItsRangeEndsTheFillWithZero) {
    TempRoot root("kestrune-transfer");
    root.write("file", patternBytes(10));
    files::FileTransfer transfer;
    transfer.open(::open((root.path / "file").c_str(), O_RDONLY | O_CLOEXEC));
    // The range promises 100 bytes and the file holds 10.
    transfer.addRange(0, 99);
    char block[64];
    EXPECT_EQ(transfer.fill(block, sizeof(block)), 10);
    // Zero does not mean the body is complete; finished() stays false, which is how a caller tells
    // a truncated file from a normal end.
    EXPECT_EQ(transfer.fill(block, sizeof(block)), 0);
    EXPECT_FALSE(transfer.finished());
}

} // namespace
} // namespace kestrune::test
