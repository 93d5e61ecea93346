/*
 * Checks the logging classes from two sides: what a PrintfLogger really writes to standard output,
 * and what reaches a CapturingLogger through the printf-style functions and the KESTRUNE_LOG
 * macro. The output tests swap descriptor 1 for a temporary file, log, then compare the file's
 * text, so the swap has to be undone before the result is read. The other tests read back the
 * recorded level and message and need no redirection. Threads and the forked child are waited for
 * before their output is examined.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/LogMessage.h"
#include "kestrune/Logger.h"
#include "support/CapturingLogger.h"

namespace kestrune {
namespace {

using Level = Logger::Level;

// Sends standard output to a temporary file for the life of the object; text() returns
// what was written meanwhile.
class StdoutCapture {
public:
    StdoutCapture() {
        // Text already buffered must go to the real output first; otherwise it would be flushed
        // into the temporary file and show up as captured.
        fflush(stdout);
        _file = tmpfile();
        _savedFd = dup(STDOUT_FILENO);
        // The order matters: fileno() is reached only with a valid file, and dup2() only once the
        // original descriptor has been saved.
        if (_file == nullptr || _savedFd < 0 || dup2(fileno(_file), STDOUT_FILENO) < 0)
            abort();
    }

    ~StdoutCapture() {
        // Needed for a capture whose text() was never called, so that later output does not stay
        // redirected.
        restore();
        if (_file != nullptr)
            fclose(_file);
    }

    // Ends the capture: whatever is written after the first call goes to the real output. A second
    // call returns the same text, because the file is read from its start each time.
    std::string text() {
        restore();
        std::string captured;
        rewind(_file);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), _file)) > 0)
            captured.append(chunk, n);
        return captured;
    }

private:
    // Puts the original descriptor back once; further calls do nothing, which lets both text() and
    // the destructor call it.
    void restore() {
        if (_savedFd < 0)
            return;
        // Must come before dup2(): bytes still held by stdio belong to the capture and would
        // otherwise go to the real output.
        fflush(stdout);
        dup2(_savedFd, STDOUT_FILENO);
        close(_savedFd);
        _savedFd = -1;
    }

    FILE* _file = nullptr;
    // Duplicate of the original standard output, owned by this object; -1 once it has been
    // restored.
    int _savedFd = -1;
};

TEST(LevelToString, NamesEveryLevelAndMarksOthers) {
    // The values are plain integers so that the table can also hold 6 and -1, one past each end of
    // the named levels.
    const struct {
        int value;
        const char* name;
    } cases[] = {{0, "debug"}, {1, "access"}, {2, "info"}, {3, "warning"},
                 {4, "ERROR"}, {5, "SEVERE"}, {6, "???"},  {-1, "???"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(c.name, Logger::levelToString(static_cast<Level>(c.value)));
    }
}

TEST(PrintfLogger, WritesLevelNameAndMessageAsOneLineAtOrAboveItsMinimum) {
    // An empty expectation means that the message is dropped. A level equal to the minimum is
    // still written: Warning passes a minimum of Warning, Info does not.
    const struct {
        Level minimum;
        Level level;
        const char* expected;
    } cases[] = {
        {Level::Debug, Level::Debug, "debug: Server terminating\n"},
        {Level::Debug, Level::Access, "access: Server terminating\n"},
        {Level::Debug, Level::Info, "info: Server terminating\n"},
        {Level::Warning, Level::Debug, ""},
        {Level::Warning, Level::Info, ""},
        {Level::Warning, Level::Warning, "warning: Server terminating\n"},
        {Level::Warning, Level::Error, "ERROR: Server terminating\n"},
        {Level::Warning, Level::Severe, "SEVERE: Server terminating\n"},
        {Level::Severe, Level::Error, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        PrintfLogger logger(c.minimum);
        StdoutCapture capture;
        logger.log(c.level, "Server terminating");
        // text() restores standard output while the arguments are evaluated, so a failure report
        // is printed to the real output and not into the file.
        EXPECT_EQ(c.expected, capture.text());
    }
}

// In a child whose standard output is a file, so stdio holds what it is given in blocks: the
// line must be in the file after flush(), before anything else flushes it (_exit does not).
TEST(PrintfLogger, FlushPutsTheLinesIntoARedirectedOutput) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // fork() copies unwritten stdio data; without this the child's flush could also put the
    // parent's pending text into the file.
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        dup2(fileno(file), STDOUT_FILENO);
        // As stdio buffers a file, whatever the test's own output was.
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        PrintfLogger logger(Level::Info);
        logger.log(Level::Info, "one line");
        logger.flush();
        _exit(0);
    }
    // Waiting for the child guarantees that its write is finished before the file is read.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    std::string text(64, '\0');
    // The child's writes moved the file offset it shares with the parent, so the read names offset
    // 0 explicitly. The result is trimmed to the bytes read, here 15 of the 64 available.
    text.resize(static_cast<size_t>(pread(fileno(file), text.data(), text.size(), 0)));
    fclose(file);
    EXPECT_EQ(text, "info: one line\n");
}

TEST(PrintfLogger, DefaultMinimumKeepsDebug) {
    PrintfLogger logger;
    StdoutCapture capture;
    logger.log(Level::Debug, "Closing socket");
    EXPECT_EQ("debug: Closing socket\n", capture.text());
}

TEST(PrintfLogger, ConcurrentLinesStayWhole) {
    constexpr int Threads = 4;
    constexpr int LinesPerThread = 300;
    PrintfLogger logger;
    StdoutCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < LinesPerThread; ++i) {
                const std::string message = "thread " + std::to_string(t) + " line " +
                                            std::to_string(i) + " " + std::string(40, 'x');
                logger.log(Level::Info, message.c_str());
            }
        });
    }
    // All writers must be done before text() flushes and switches the descriptor back, or late
    // lines would miss the file.
    for (auto& thread : threads)
        thread.join();

    // Sets are compared because the threads may interleave their lines in any order. They hold 4 *
    // 300 = 1200 distinct lines.
    std::set<std::string> expected;
    for (int t = 0; t < Threads; ++t) {
        for (int i = 0; i < LinesPerThread; ++i)
            expected.insert("info: thread " + std::to_string(t) + " line " + std::to_string(i) +
                            " " + std::string(40, 'x'));
    }
    std::istringstream lines(capture.text());
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line)) {
        // A torn or mixed line is not among the expected ones, a repeated line fails to insert,
        // and a lost line leaves the final sizes unequal.
        EXPECT_EQ(1u, expected.count(line)) << line;
        EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
    EXPECT_EQ(expected.size(), seen.size());
}

using PrintfStyle = void (Logger::*)(const char*, ...);

TEST(LoggerPrintfStyle, EachFunctionFormatsAndLogsAtItsLevel) {
    const struct {
        PrintfStyle function;
        Level level;
    } cases[] = {
        {&Logger::debug, Level::Debug}, {&Logger::access, Level::Access},
        {&Logger::info, Level::Info},   {&Logger::warning, Level::Warning},
        {&Logger::error, Level::Error}, {&Logger::severe, Level::Severe},
    };
    // The arguments cover a string, an integer and a double; %05.1f pads 2.5 with zeros to five
    // characters, giving 002.5.
    for (const auto& c : cases) {
        SCOPED_TRACE(Logger::levelToString(c.level));
        test::CapturingLogger logger;
        (logger.*c.function)("%s on port %d, %05.1f%%", "listening", 8080, 2.5);
        const auto lines = logger.lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.level, lines[0].level);
        EXPECT_EQ("listening on port 8080, 002.5%", lines[0].message);
    }
}

TEST(LoggerPrintfStyle, LongOutputIsCutTo1023Characters) {
    std::string text;
    // A repeating alphabet, unlike a single letter, also reveals text that is shifted or taken
    // from the wrong place.
    for (int i = 0; i < 2000; ++i)
        text += static_cast<char>('a' + i % 26);
    // The lengths surround the limit: 1023 characters pass whole, while 1024 is the first length
    // to lose one.
    const struct {
        size_t length;
        size_t delivered;
    } cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {2000, 1023}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        test::CapturingLogger logger;
        logger.warning("%s", text.substr(0, c.length).c_str());
        const auto lines = logger.lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(text.substr(0, c.delivered), lines[0].message);
    }
}

TEST(LoggerPrintfStyle, CutMessageReachesStandardOutputAsOneLine) {
    const std::string text(1500, 'q');
    PrintfLogger logger;
    StdoutCapture capture;
    logger.info("%s", text.c_str());
    // The level name and the newline are not counted in the cut: 6 + 1023 + 1 = 1030 characters
    // are written.
    EXPECT_EQ("info: " + std::string(1023, 'q') + "\n", capture.text());
}

TEST(LoggerPrintfStyle, UnformattableMessageIsLoggedAsItsFormat) {
    // In the C locale a non-ASCII wide character cannot be converted, so vsnprintf fails
    // and leaves its buffer unspecified; the unformatted text must be logged instead.
    test::CapturingLogger logger;
    logger.error("cannot convert %ls here", L"\u00e9");
    const auto lines = logger.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(Level::Error, lines[0].level);
    EXPECT_EQ("cannot convert %ls here", lines[0].message);
}

// Something whose text is composed by logging: a message composed inside another one.
struct LogsWhilePrinted {
    Logger* logger;
};
// Logs to the same logger while the outer message is still being composed, so the inner message is
// complete and delivered first.
std::ostream& operator<<(std::ostream& out, const LogsWhilePrinted& value) {
    KESTRUNE_LOG(*value.logger, Level::Debug, "inner " << 7);
    return out << "outer part";
}

TEST(LibraryLogMessage, EachMessageStartsFromFreshFormattingAndNestedOnesStayApart) {
    test::CapturingLogger logger;
    // Leaves hexadecimal mode, a pending width and a '*' fill behind. If they leaked into the next
    // message, its 255 would read ff and its padded 1 would read ***1.
    KESTRUNE_LOG(logger, Level::Info,
                 "hex " << std::hex << 255 << std::setw(6) << std::setfill('*'));
    KESTRUNE_LOG(logger, Level::Info, "plain " << 255 << " " << std::setw(4) << 1 << " " << 0.5);
    KESTRUNE_LOG(logger, Level::Warning, "before " << LogsWhilePrinted{&logger} << " after");
    // Longer than the 1023 characters the printf-style functions deliver; the macro must pass it
    // whole, and the short message after it must carry none of its text.
    const std::string longText(5000, 'z');
    KESTRUNE_LOG(logger, Level::Error, longText);
    KESTRUNE_LOG(logger, Level::Error, "short");
    const auto lines = logger.lines();
    // Five statements give six messages, since the third one logs another inside itself; that
    // inner message takes index 2 and its outer one index 3.
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("hex ff", lines[0].message);
    EXPECT_EQ("plain 255    1 0.5", lines[1].message);
    EXPECT_EQ("inner 7", lines[2].message);
    EXPECT_EQ(Level::Warning, lines[3].level);
    EXPECT_EQ("before outer part after", lines[3].message);
    EXPECT_EQ(longText, lines[4].message);
    EXPECT_EQ("short", lines[5].message);
}

// Objects destroyed as a thread (or the program) ends may log after the thread's own
// composing stream has been destroyed.
TEST(LibraryLogMessage, ComposesAfterTheThreadsStreamIsGone) {
    test::CapturingLogger logger;
    // Joining at once makes the thread's destructors run before the lines are read, and while the
    // logger they use still exists.
    std::thread([&logger] {
        struct LogsWhenDestroyed {
            Logger* logger;
            ~LogsWhenDestroyed() { KESTRUNE_LOG(*logger, Level::Info, "last " << 1); }
        };
        // Made before the first message makes the thread's stream, so destroyed after it.
        thread_local LogsWhenDestroyed last{&logger};
        (void)last;
        KESTRUNE_LOG(logger, Level::Info, "first " << 0);
    }).join();
    const auto lines = logger.lines();
    ASSERT_EQ(2u, lines.size());
    // Thread-local objects are destroyed in reverse order of construction, so the message from the
    // destructor comes second.
    EXPECT_EQ("first 0", lines[0].message);
    EXPECT_EQ("last 1", lines[1].message);
}

} // namespace
} // namespace kestrune
