// Temporary directories for tests that serve, open or listen on files: TempRoot makes one
// under the system's temporary directory (TMPDIR, else /tmp) and removes it with everything
// in it when the object goes; writeFile and setMtime shape the files a test puts in it;
// patternBytes makes the repeatable bytes such files are filled with.
// Owned by the test that declares the TempRoot; not shared between threads. Removal ignores
// errors (a test that leaves a file it cannot delete leaves it behind); a longer TMPDIR makes
// longer paths, which matters to tests that put Unix sockets there.
#pragma once

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kestrune::test {

// Writes `content` to `path`, replacing what was there; throws when the file cannot be written,
// so a test never runs against a tree it did not get.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.good())
        throw std::runtime_error("cannot write " + path.string());
}

// Sets both the access and the modification time of `path` to `when`.
inline void setMtime(const std::filesystem::path& path, time_t when) {
    timeval times[2] = {{when, 0}, {when, 0}};
    if (utimes(path.c_str(), times) != 0)
        throw std::runtime_error("cannot set the times of " + path.string());
}

class TempRoot {
public:
    // The directory's name is `prefix` and six random characters.
    explicit TempRoot(const std::string& prefix = "kestrune-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    void write(const std::string& name, const std::string& content) const {
        writeFile(path / name, content);
    }
    std::filesystem::path path;
};

// `count` bytes in a pattern that does not repeat within a block, so a misplaced block shows;
// files made with different seeds differ at every byte.
inline std::string patternBytes(size_t count, unsigned seed = 0) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xff);
    return bytes;
}

} // namespace kestrune::test
