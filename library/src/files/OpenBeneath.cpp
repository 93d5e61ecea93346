/*
 * Opens a path beneath a root directory, with one openat2() call where the kernel has it and
 * otherwise by walking down one directory at a time. Both ways start from openRoot() and strip
 * leading slashes, so the path is taken relative to the root. The walk carries a directory
 * descriptor from step to step and closes it once the next component has been tried.
 */
#include "files/OpenBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "kestrune/RaiiFd.h"

namespace kestrune::files {

namespace {

std::string_view withoutLeadingSlashes(std::string_view path) {
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path;
}

int openRoot(const std::string& root) {
    return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

int openBeneath(const std::string& root, const std::string& relative, int flags) {
#ifdef SYS_openat2
    // Checked once: a kernel without openat2 (before 5.6, or a filter refusing it) says ENOSYS.
    static const bool haveOpenat2 = [] {
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof(how));
        if (fd >= 0)
            ::close(static_cast<int>(fd));
        return fd >= 0 || errno != ENOSYS;
    }();
    if (haveOpenat2) {
        RaiiFd rootFd(openRoot(root));
        if (!rootFd.ok())
            return -1;
        // RESOLVE_BENEATH refuses an absolute path outright, so "/a.txt" has to become "a.txt"
        // first.
        const std::string path(withoutLeadingSlashes(relative));
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd;
        do {
            // The kernel answers EAGAIN when a rename or mount racing with the lookup keeps it
            // from proving that a ".." stayed inside, so the call is repeated.
            fd = ::syscall(SYS_openat2, static_cast<int>(rootFd), path.c_str(), &how, sizeof(how));
        } while (fd == -1 && errno == EAGAIN);
        return static_cast<int>(fd);
    }
#endif
    return openBeneathByComponents(root, relative, flags);
}

int openBeneathByComponents(const std::string& root, const std::string& relative, int flags) {
    int directory = openRoot(root);
    std::string_view rest = withoutLeadingSlashes(relative);
    while (directory != -1) {
        const size_t slash = rest.find('/');
        const std::string component(rest.substr(0, slash));
        int next;
        if (component == "..") {
            errno = EXDEV;
            next = -1;
        } else if (slash == std::string_view::npos) {
            // An empty last component names the directory reached so far.
            const int fd = ::openat(directory, component.empty() ? "." : component.c_str(),
                                    flags | O_NOFOLLOW | O_CLOEXEC);
            const int error = errno;
            ::close(directory);
            errno = error;
            return fd;
        } else if (component.empty() || component == ".") {
            rest = withoutLeadingSlashes(rest.substr(slash + 1));
            continue;
        } else {
            // O_DIRECTORY is what stops a link here: O_PATH with O_NOFOLLOW alone would open the
            // link itself.
            next = ::openat(directory, component.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        const int error = errno;
        ::close(directory);
        errno = error;
        directory = next;
        // After a final "..", slash is npos and slash + 1 wraps to 0, so substr() stays in range
        // before the loop ends on -1.
        rest = withoutLeadingSlashes(rest.substr(slash + 1));
    }
    return -1;
}

} // namespace kestrune::files
