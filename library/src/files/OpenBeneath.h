// Opening a file by a path relative to a directory without leaving that directory, whatever
// symbolic links the path meets: the static-file path's confinement. Pure system calls, no
// state; safe on any thread.
#pragma once

#include <string>

namespace kestrune::files {

// Opens `relative` (leading '/' ignored) beneath the directory `root` with `flags` (O_RDONLY
// and the like; O_CLOEXEC is added). Uses openat2() with RESOLVE_BENEATH where the kernel has
// it, so links that stay inside the root still work; elsewhere falls back to
// openBeneathByComponents(). A descriptor the caller owns, or -1 with errno set (EXDEV or
// ELOOP for a path that would leave the root).
int openBeneath(const std::string& root, const std::string& relative, int flags);

// The fallback: walks the path one component at a time with O_NOFOLLOW, so no symbolic link is
// followed at all, and refuses "..". Same result contract as openBeneath().
int openBeneathByComponents(const std::string& root, const std::string& relative, int flags);

} // namespace kestrune::files
