#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "kestrune/RaiiFd.h"

namespace kestrune {
namespace {

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A second holder would mean a second close, which could hit an unrelated descriptor that
// has reused the number in the meantime.
static_assert(!std::is_copy_constructible_v<RaiiFd>);
static_assert(!std::is_copy_assignable_v<RaiiFd>);
static_assert(!std::is_move_constructible_v<RaiiFd>);
static_assert(!std::is_move_assignable_v<RaiiFd>);
static_assert(!std::is_convertible_v<int, RaiiFd>, "taking ownership must be explicit");

TEST(RaiiFd, EmptyHolderClosesNothing) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    errno = 0;
    {
        RaiiFd empty(-1);
        EXPECT_FALSE(empty.ok());
        EXPECT_EQ(-1, static_cast<int>(empty));
    }
    EXPECT_EQ(0, errno); // close(-1) would have left EBADF
    EXPECT_TRUE(isOpen(pipeFds[0]));
    EXPECT_TRUE(isOpen(pipeFds[1]));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(RaiiFd, HolderClosesItsDescriptorOnceAndOnlyIt) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    int reused = -1;
    {
        RaiiFd reader(pipeFds[0]);
        EXPECT_TRUE(reader.ok());
        EXPECT_EQ(pipeFds[0], static_cast<int>(reader));
        EXPECT_TRUE(isOpen(pipeFds[0]));
    }
    EXPECT_FALSE(isOpen(pipeFds[0]));
    EXPECT_TRUE(isOpen(pipeFds[1]));

    // The freed number is handed out again; nothing may close it behind the new owner's back.
    reused = dup(pipeFds[1]);
    ASSERT_NE(-1, reused);
    { RaiiFd writer(pipeFds[1]); }
    EXPECT_FALSE(isOpen(pipeFds[1]));
    EXPECT_TRUE(isOpen(reused));
    close(reused);
}

} // namespace
} // namespace kestrune
