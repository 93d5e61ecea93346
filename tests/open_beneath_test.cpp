// Opening static files beneath their root: which paths each way of opening reaches, over a
// small tree with links that stay inside the root and links that lead out of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "files/OpenBeneath.h"
#include "support/TempRoot.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// base/secret.txt outside, base/root/ the root with links of every kind.
class LinkTree : public ::testing::Test {
protected:
    void SetUp() override {
        base = temp.path;
        root = base / "root";
        fs::create_directories(root / "sub");
        writeFile(root / "data.txt", "inside");
        writeFile(root / "sub" / "page.txt", "nested");
        writeFile(base / "secret.txt", "SECRET");
        fs::create_symlink("data.txt", root / "in-link");
        fs::create_symlink("sub", root / "sub-link");
        fs::create_symlink("../secret.txt", root / "out-relative");
        fs::create_symlink(base / "secret.txt", root / "out-absolute");
        fs::create_symlink("..", root / "up");
    }

    // The content read through the descriptor, or "<refused>".
    static std::string readAll(int fd) {
        if (fd == -1)
            return "<refused>";
        std::string content;
        char buffer[256];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;)
            content.append(buffer, static_cast<size_t>(got));
        ::close(fd);
        return content;
    }

    test::TempRoot temp{"kestrune-beneath"};
    fs::path base;
    fs::path root;
};

bool kernelHasOpenat2() {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof(how));
    if (fd >= 0)
        ::close(static_cast<int>(fd));
    return fd >= 0 || errno != ENOSYS;
}

TEST_F(LinkTree, OnlyPathsThatStayBeneathTheRootAreOpened) {
    struct Case {
        const char* path;
        const char* beneath;      // openat2 with RESOLVE_BENEATH: links inside the root work
        const char* byComponents; // no link is followed at all
    };
    const std::vector<Case> cases = {
        {"data.txt", "inside", "inside"},
        {"/data.txt", "inside", "inside"},
        {"sub/page.txt", "nested", "nested"},
        {"./sub//page.txt", "nested", "nested"},
        {"in-link", "inside", "<refused>"},
        {"sub-link/page.txt", "nested", "<refused>"},
        {"out-relative", "<refused>", "<refused>"},
        {"out-absolute", "<refused>", "<refused>"},
        {"up/secret.txt", "<refused>", "<refused>"},
        {"../secret.txt", "<refused>", "<refused>"},
        {"sub/../../secret.txt", "<refused>", "<refused>"},
        {"missing.txt", "<refused>", "<refused>"},
    };
    const bool openat2 = kernelHasOpenat2();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readAll(files::openBeneath(root.string(), c.path, O_RDONLY)),
                  openat2 ? c.beneath : c.byComponents);
        EXPECT_EQ(readAll(files::openBeneathByComponents(root.string(), c.path, O_RDONLY)),
                  c.byComponents);
    }
    // Plain open() follows every one of them, which is the default of the static files.
    EXPECT_EQ(readAll(::open((root / "out-absolute").c_str(), O_RDONLY)), "SECRET");
}

TEST_F(LinkTree, DescriptorsAreCloseOnExec) {
    for (int fd : {files::openBeneath(root.string(), "data.txt", O_RDONLY),
                   files::openBeneathByComponents(root.string(), "sub/page.txt", O_RDONLY)}) {
        ASSERT_NE(fd, -1);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ::close(fd);
    }
}

} // namespace
} // namespace kestrune
