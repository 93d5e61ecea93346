// BufferedLogger: PrintfLogger's lines ("level: message\n", levels below the minimum
// dropped), gathered in a block and written with one write() per block instead of one per
// line. The block is written when the next line would not fit, when flush() is called, and
// when the logger is destroyed. A Server calls flush() at the end of every event pass, before
// it waits for events and when it stops, so the log stays live: a line is on the descriptor
// by the time the server goes back to waiting (at most one 500 ms wait for a line logged from
// another thread while the server is idle).
//
// Any thread may log and flush; one mutex keeps the lines whole and in the order they were
// logged. The logger does not own the descriptor (standard output by default). A write that
// fails (a closed pipe, a full disk, a bad descriptor) drops the block and counts its bytes;
// it never raises SIGPIPE and never stops the program. What a crash or SIGKILL loses is what
// was logged since the last flush: at most the lines of the event pass in progress. A process
// that forks should flush() first (or give the child a logger of its own), or the lines held
// at that moment are written twice.
//
// A logger made with openFile() owns its file, opened for appending, and reopen() opens the
// same path again: after logrotate has moved the file away, the next lines go to a new one.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kestrune/Logger.h"

namespace kestrune {

// Writes "level: message" lines to a descriptor in blocks, dropping levels below the minimum.
// Shared by the application and the Server; any thread may call it.
class BufferedLogger : public Logger {
public:
    // The most a block holds before it is written (64 KiB).
    static constexpr size_t DefaultBlockSize = 64u * 1024u;

    // Keeps lines at `minLevelToLog` and above and writes them to `fd`, which stays the
    // caller's to close (after the logger is gone). A line longer than `blockSize` is written
    // on its own.
    explicit BufferedLogger(Level minLevelToLog = Level::Debug, int fd = STDOUT_FILENO,
                            size_t blockSize = DefaultBlockSize);
    // A logger that appends to the file at `path` (created with mode 0644 if missing) and
    // owns it; `levelPrefix` false writes each message as its line, with no "level: " in
    // front (an access log). Null when the file cannot be opened (errno says why).
    static std::shared_ptr<BufferedLogger>
    openFile(const std::string& path, Level minLevelToLog = Level::Debug, bool levelPrefix = true);
    // Writes what is held.
    ~BufferedLogger() override;
    BufferedLogger(const BufferedLogger&) = delete;
    BufferedLogger& operator=(const BufferedLogger&) = delete;

    void log(Level level, const char* message) override;
    bool wants(Level level) const override { return level >= _minLevelToLog; }
    // Writes what is held. Blocks while the descriptor does (up to a second on one that is
    // non-blocking and full, then the block is dropped).
    void flush() override;

    // Bytes dropped because writing them failed.
    uint64_t droppedBytes() const;
    // Lines dropped (wholly or in part) because writing them failed.
    uint64_t droppedLines() const;
    // For a logger made by openFile(): writes what is held, then opens the path again and
    // goes on in the new file. False (the old file kept) when it cannot be opened, or for a
    // logger that does not own its descriptor.
    bool reopen();

private:
    // Both with _mutex held. writeAll returns how many bytes went out.
    void writeHeld();
    size_t writeAll(const char* data, size_t size);

    const Level _minLevelToLog;
    int _fd;
    const size_t _blockSize;
    mutable std::mutex _mutex;
    std::string _block;
    uint64_t _droppedBytes = 0;
    uint64_t _droppedLines = 0;
    // Set by openFile(): the file is this logger's, and reopen() opens the path again.
    std::string _path;
    bool _ownsFd = false;
    bool _levelPrefix = true;
};

} // namespace kestrune
