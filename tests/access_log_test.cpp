// Access log lines, and the file logger that writes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/AccessLogLine.h"
#include "kestrune/BufferedLogger.h"
#include "support/TempRoot.h"

namespace kestrune {
namespace {

// Pins the process time zone to UTC around each test, since the expected lines spell out the clock
// time and a +0000 offset. TZ belongs to the whole process, so TearDown must put back what SetUp
// found.
class AccessLogLineTest : public ::testing::Test {
protected:
    // The tests read times in UTC, whatever zone the machine is in.
    void SetUp() override {
        // The value is copied before setenv runs, because setenv may invalidate the pointer getenv
        // returned.
        const char* zone = getenv("TZ");
        _savedZone = zone ? zone : "";
        _hadZone = zone != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ.
        tzset();
    }
    void TearDown() override {
        if (_hadZone)
            setenv("TZ", _savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string _savedZone;
    // Keeps an unset TZ apart from an empty one, which the C library may read as a different zone.
    bool _hadZone = false;
};

// The user and referrer stay unset, which Combined shows as "-" and Json as an empty string.
core::AccessLogEntry sampleEntry() {
    core::AccessLogEntry entry;
    entry.remote = "127.0.0.1";
    entry.startSeconds = 1000000000; // 2001-09-09 01:46:40 UTC
    entry.method = "GET";
    entry.target = "/index.html?q=1";
    entry.protocol = "HTTP/1.1";
    entry.status = 200;
    entry.bodyBytes = 1234;
    entry.userAgent = "curl/7.88.1";
    entry.seconds = 0.0125;
    return entry;
}

TEST_F(AccessLogLineTest, CombinedWithDurationAndWebSocketCounts) {
    std::string line;
    core::formatAccessLogLine(core::AccessLogFormat::Combined, sampleEntry(), line);
    // The duration has three decimals: 0.0125 s becomes 0.013.
    EXPECT_EQ(line, "127.0.0.1 - - [09/Sep/2001:01:46:40 +0000] \"GET /index.html?q=1 HTTP/1.1\" "
                    "200 1234 \"-\" \"curl/7.88.1\" 0.013");
    core::AccessLogEntry session = sampleEntry();
    session.status = 101;
    // Adds the two message counts after the duration, in before out: "61.500 12 30".
    session.webSocket = true;
    session.messagesIn = 12;
    session.messagesOut = 30;
    session.user = "alice";
    session.seconds = 61.5;
    line.clear();
    core::formatAccessLogLine(core::AccessLogFormat::Combined, session, line);
    EXPECT_EQ(line, "127.0.0.1 - alice [09/Sep/2001:01:46:40 +0000] \"GET /index.html?q=1 "
                    "HTTP/1.1\" 101 1234 \"-\" \"curl/7.88.1\" 61.500 12 30");
}

TEST_F(AccessLogLineTest, WhatTheClientChoseIsEscapedInBothForms) {
    core::AccessLogEntry entry = sampleEntry();
    // The explicit length of 18 counts the trailing space, which the Combined line shows as two
    // spaces before HTTP/1.1.
    const std::string target = std::string("/a\"b\\c\x01\x1b[31m\n\r\x7f\xc3\xa9 ", 18);
    entry.target = target;
    entry.referrer = "\" injected \"";
    entry.userAgent = "tab\there";
    std::string line;
    core::formatAccessLogLine(core::AccessLogFormat::Combined, entry, line);
    // A quote inside a field becomes \x22, so client text cannot end the quoted field early.
    EXPECT_EQ(line, "127.0.0.1 - - [09/Sep/2001:01:46:40 +0000] "
                    "\"GET /a\\x22b\\x5Cc\\x01\\x1B[31m\\x0A\\x0D\\x7F\\xC3\\xA9  HTTP/1.1\" 200 "
                    "1234 \"\\x22 injected \\x22\" \"tab\\x09here\" 0.013");
    line.clear();
    core::formatAccessLogLine(core::AccessLogFormat::Json, entry, line);
    EXPECT_EQ(line, "{\"time\":\"2001-09-09T01:46:40+00:00\",\"remote\":\"127.0.0.1\","
                    "\"user\":\"\",\"method\":\"GET\",\"target\":\"/a\\\"b\\\\c\\u0001\\u001B[31m"
                    "\\u000A\\u000D\\u007F\\u00C3\\u00A9 \",\"protocol\":\"HTTP/1.1\","
                    "\"status\":200,\"bytes\":1234,\"referrer\":\"\\\" injected \\\"\","
                    "\"user_agent\":\"tab\\u0009here\",\"duration\":0.013}");
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(FileLogger, WritesBareLinesAndReopensAfterTheFileWasMoved) {
    test::TempRoot root("kestrune-access");
    const auto path = root.path / "access.log";
    auto logger = BufferedLogger::openFile(path.string(), Logger::Level::Access, false);
    ASSERT_TRUE(logger);
    logger->log(Logger::Level::Access, "first");
    logger->log(Logger::Level::Debug, "below the level");
    logger->flush();
    // The open descriptor follows the renamed file, so "second" still lands in access.log.1,
    // though it is not flushed before reopen() creates a new file at the old path.
    std::filesystem::rename(path, root.path / "access.log.1");
    logger->log(Logger::Level::Access, "second");
    ASSERT_TRUE(logger->reopen());
    logger->log(Logger::Level::Access, "third");
    logger->flush();
    EXPECT_EQ(readAll(root.path / "access.log.1"), "first\nsecond\n");
    EXPECT_EQ(readAll(path), "third\n");
    // The parent directory does not exist, so opening fails and yields a null logger.
    EXPECT_FALSE(BufferedLogger::openFile((root.path / "missing" / "x.log").string()));
    // A logger not made by openFile has no path to open again.
    BufferedLogger borrowed;
    EXPECT_FALSE(borrowed.reopen());
}

TEST(FileLogger, CountsTheLinesItCouldNotWrite) {
    // /dev/full takes nothing: every line of a block is lost.
    auto logger = BufferedLogger::openFile("/dev/full");
    if (!logger)
        GTEST_SKIP() << "no /dev/full";
    logger->log(Logger::Level::Info, "one");
    logger->log(Logger::Level::Info, "two");
    logger->flush();
    EXPECT_EQ(logger->droppedLines(), 2u);
    // Ten bytes a line, though "one" and a newline make four: the count covers the whole line as
    // formatted, not just the message.
    EXPECT_EQ(logger->droppedBytes(), 20u);
}

} // namespace
} // namespace kestrune
