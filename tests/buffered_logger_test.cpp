/*
 * Checks BufferedLogger by the bytes that reach a real descriptor. A test logs lines, flushes or
 * destroys the logger, and compares what arrived in a pipe or temporary file with the exact text
 * expected. Held lines must stay invisible until then, whole lines must never be split or
 * reordered within a thread, and bytes that cannot be written must be counted as dropped. The last
 * test gives the logger to a running Server and looks for its lines without calling flush()
 * itself. The logger only borrows its descriptor number, so each pipe is declared before the
 * logger that writes to it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/BufferedLogger.h"
#include "kestrune/Server.h"
#include "support/Loopback.h"

namespace kestrune {
namespace {

using Level = Logger::Level;

// A pipe whose read end never blocks: text() is whatever has been written so far.
class Pipe {
public:
    Pipe() {
        if (::pipe2(_fds, O_CLOEXEC) != 0)
            abort();
        // With O_NONBLOCK an empty pipe makes read() return -1 at once, which is what ends the
        // loop in text() while the write end is still open.
        fcntl(_fds[0], F_SETFL, O_NONBLOCK);
        // Room for every test's output, so a writer never waits for the reader.
        fcntl(_fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }

    int writeFd() const { return _fds[1]; }

    // Bytes read from a pipe are gone from it, so they are added to _seen and each call returns
    // the whole history. End of file, an empty pipe and a closed read end all stop the loop.
    std::string text() {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(_fds[0], chunk, sizeof(chunk))) > 0)
            _seen.append(chunk, static_cast<size_t>(n));
        return _seen;
    }

    void closeRead() {
        if (_fds[0] != -1)
            ::close(_fds[0]);
        // The -1 keeps the destructor from closing the same number again, when it might already
        // belong to another descriptor.
        _fds[0] = -1;
    }
    void closeWrite() {
        if (_fds[1] != -1)
            ::close(_fds[1]);
        _fds[1] = -1;
    }

private:
    int _fds[2] = {-1, -1};
    std::string _seen;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(BufferedLogger, HoldsLinesUntilFlushThenWritesThemAsPrintfLoggerWould) {
    Pipe pipe;
    BufferedLogger logger(Level::Info, pipe.writeFd());
    logger.log(Level::Debug, "dropped below the minimum");
    logger.log(Level::Info, "Server terminating");
    logger.log(Level::Error, "failed: (2) No such file or directory");
    // An empty message still makes a line: the prefix, then the newline.
    logger.log(Level::Severe, "");
    EXPECT_EQ("", pipe.text());
    logger.flush();
    EXPECT_EQ("info: Server terminating\nERROR: failed: (2) No such file or directory\nSEVERE: \n",
              pipe.text());
    logger.flush();
    EXPECT_EQ(0u, logger.droppedBytes());
    EXPECT_FALSE(logger.wants(Level::Debug));
    EXPECT_TRUE(logger.wants(Level::Warning));
}

TEST(BufferedLogger, WritesOnlyWholeLinesWhenABlockFills) {
    Pipe pipe;
    const size_t blockSize = 64;
    BufferedLogger logger(Level::Debug, pipe.writeFd(), blockSize);
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        // Every seventh line is longer than a block and goes out on its own.
        const std::string message =
            "line " + std::to_string(i) + std::string(i % 7 == 0 ? 100 : i % 5, 'x');
        logger.log(Level::Debug, message.c_str());
        expected += "debug: " + message + "\n";
        const std::string written = pipe.text();
        ASSERT_TRUE(written.empty() || written.back() == '\n') << written;
        // The difference is what the logger still holds, at most one block. Were more written than
        // expected, the unsigned subtraction would wrap and fail here too.
        ASSERT_LE(expected.size() - written.size(), blockSize);
    }
    logger.flush();
    EXPECT_EQ(expected, pipe.text());
}

TEST(BufferedLogger, DestructionWritesWhatIsHeld) {
    Pipe pipe;
    {
        // The inner scope ends the logger while the pipe is still open, so its last write can be
        // read back.
        BufferedLogger logger(Level::Debug, pipe.writeFd());
        logger.log(Level::Warning, "last words");
        EXPECT_EQ("", pipe.text());
    }
    EXPECT_EQ("warning: last words\n", pipe.text());
}

TEST(BufferedLogger, KeepsLinesWholeAndInOrderAcrossThreads) {
    // A file rather than a pipe: nothing reads while the threads write.
    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    constexpr int Threads = 4;
    constexpr int LinesPerThread = 5000;
    {
        // The small block makes the threads fill it often. The closing brace destroys the logger
        // after the joins, so the file is complete before it is read.
        BufferedLogger logger(Level::Debug, fileno(file), 4096);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < LinesPerThread; ++i) {
                    const std::string message = std::to_string(t) + " " + std::to_string(i) + " " +
                                                std::string(static_cast<size_t>(i % 40), 'y');
                    logger.log(Level::Info, message.c_str());
                    // Six times per thread, at 0, 997 and so on up to 4985, a flush competes with
                    // the other threads' logging.
                    if (i % 997 == 0)
                        logger.flush();
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    std::string text;
    // The logger's writes left the shared file offset at the end, so reading has to start over
    // from the beginning.
    rewind(file);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), file)) > 0;)
        text.append(chunk, n);
    fclose(file);
    const auto lines = linesOf(text);
    ASSERT_EQ(static_cast<size_t>(Threads * LinesPerThread), lines.size());
    // Threads may interleave freely, but the lines of each one must count up from 0 without a gap
    // or a repeat.
    std::vector<int> next(Threads, 0);
    for (const auto& line : lines) {
        int thread = -1;
        int index = -1;
        char tail[64] = "";
        // When the index is a multiple of 40 there are no y's: only two fields match and tail
        // stays empty. The longest tail, 39 characters, fits the buffer.
        ASSERT_GE(sscanf(line.c_str(), "info: %d %d %63s", &thread, &index, tail), 2) << line;
        ASSERT_TRUE(thread >= 0 && thread < Threads) << line;
        ASSERT_EQ(next[thread], index) << line;
        ASSERT_EQ(std::string(static_cast<size_t>(index % 40), 'y'), tail) << line;
        ++next[thread];
    }
}

TEST(BufferedLogger, AFailedWriteDropsTheBlockAndLoggingGoesOn) {
    // A reader that has gone away: write() fails with EPIPE, and the SIGPIPE it raises must
    // not end the process.
    Pipe pipe;
    pipe.closeRead();
    BufferedLogger logger(Level::Debug, pipe.writeFd());
    logger.log(Level::Info, "lost");
    logger.flush();
    EXPECT_EQ(std::string("info: lost\n").size(), logger.droppedBytes());
    logger.log(Level::Info, "lost too");
    logger.flush();
    // The count adds up over failures: 11 bytes for the first line and 15 for the second make 26.
    EXPECT_EQ(std::string("info: lost\ninfo: lost too\n").size(), logger.droppedBytes());

    BufferedLogger closed(Level::Debug, -1);
    closed.log(Level::Error, "nowhere to go");
    closed.flush();
    EXPECT_EQ(std::string("ERROR: nowhere to go\n").size(), closed.droppedBytes());
}

TEST(BufferedLogger, GivesUpOnANonBlockingDescriptorThatStaysFull) {
    Pipe pipe;
    fcntl(pipe.writeFd(), F_SETPIPE_SZ, 4096);
    fcntl(pipe.writeFd(), F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    // Fills the pipe until write() fails for lack of room. Nobody reads it, so the logger's flush
    // must give up instead of waiting forever.
    while (::write(pipe.writeFd(), filler.data(), filler.size()) > 0) {
    }
    BufferedLogger logger(Level::Debug, pipe.writeFd());
    logger.log(Level::Info, "no room");
    logger.flush();
    EXPECT_EQ(std::string("info: no room\n").size(), logger.droppedBytes());
}

// The server writes the log out at the end of each event pass and when it stops, without
// anyone calling flush().
TEST(BufferedLogger, ServerFlushesAtTheEndOfEachPassAndWhenItStops) {
    Pipe pipe;
    auto logger = std::make_shared<BufferedLogger>(Level::Debug, pipe.writeFd());
    auto server = std::make_unique<Server>(logger);
    ASSERT_TRUE(server->startListening(INADDR_LOOPBACK, 0));
    std::thread loop([&server] { server->loop(); });

    {
        test::RawClient client(server->boundPort());
        ASSERT_TRUE(client.connected());
        client.sendAll("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE("", test::readHttpResponse(client));
        // Every line of a connection starts with the peer's address.
        const std::string prefix = "access: " + test::peerName(client.fd()) + " : ";
        // The client can have its response before the pass ends and the log goes out, hence the
        // polling.
        EXPECT_TRUE(test::eventually([&] {
            return pipe.text().find(prefix + "Response: HTTP/1.1 404 Not Found\n") !=
                   std::string::npos;
        })) << pipe.text();
        EXPECT_NE(std::string::npos, pipe.text().find(prefix + "Request: GET /missing HTTP/1.1\n"));
    }

    // A line from another thread while the server waits goes out with the next pass.
    server->execute([&logger] { logger->log(Level::Info, "posted work ran"); });
    EXPECT_TRUE(test::eventually(
        [&] { return pipe.text().find("info: posted work ran\n") != std::string::npos; }));

    server->terminate();
    loop.join();
    // Checked without polling: once the loop's thread has ended, the line must already be out.
    EXPECT_NE(std::string::npos, pipe.text().find("info: Server terminating\n"));
    // The test still holds the logger, so the destruction line has to be written by the server's
    // own teardown and not by the logger's destructor.
    server.reset();
    const std::string text = pipe.text();
    EXPECT_EQ(std::string::npos, text.find("\n\n"));
    ASSERT_GE(text.size(), std::string("info: Server destruction\n").size());
    EXPECT_EQ("info: Server destruction\n",
              text.substr(text.size() - std::string("info: Server destruction\n").size()));
    EXPECT_EQ(0u, logger->droppedBytes());
}

} // namespace
} // namespace kestrune
