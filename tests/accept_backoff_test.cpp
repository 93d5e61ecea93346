// Accepting at the descriptor limit: the pause and report bookkeeping with made-up times, and a
// server in a process held to a small descriptor limit, which must neither spin nor flood its
// log, and must keep serving the connections it has.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "server/AcceptBackoff.h"
#include "support/Loopback.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = server::AcceptBackoff::Clock;

TEST(AcceptBackoff, PausesDoubleToASecondAndReportsAtMostOnceASecond) {
    server::AcceptBackoff backoff;
    const Clock::time_point start{};
    struct Step {
        std::chrono::milliseconds at; // of the failure, from the start
        std::chrono::milliseconds pause;
        bool report;
        uint64_t failures;
    };
    const std::vector<Step> steps = {
        {0ms, 100ms, true, 1},     {100ms, 200ms, false, 1},  {300ms, 400ms, false, 2},
        {700ms, 800ms, false, 3},  {1500ms, 1000ms, true, 4}, {2500ms, 1000ms, true, 1},
        {3500ms, 1000ms, true, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        const auto failure = backoff.failed(start + step.at);
        EXPECT_EQ(failure.pause, step.pause);
        EXPECT_EQ(failure.report, step.report);
        EXPECT_EQ(failure.failures, step.failures);
        EXPECT_TRUE(backoff.paused());
        EXPECT_EQ(backoff.resumeAt(), start + step.at + step.pause);
        backoff.resumed();
        EXPECT_FALSE(backoff.paused());
    }
    // One accepted connection and the pauses start short again.
    backoff.succeeded();
    EXPECT_EQ(backoff.failed(start + 5000ms).pause, 100ms);
}

TEST(AcceptBackoff, OnlyResourceExhaustionPauses) {
    for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        EXPECT_TRUE(server::AcceptBackoff::isExhaustion(error)) << error;
    for (int error : {EAGAIN, ECONNABORTED, EINTR, EPROTO, EPERM})
        EXPECT_FALSE(server::AcceptBackoff::isExhaustion(error)) << error;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Lowers the soft descriptor limit for the scope of a test, and fills the table up to it.
class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(rlim_t headroom) {
        getrlimit(RLIMIT_NOFILE, &_saved);
        rlimit low = _saved;
        low.rlim_cur = static_cast<rlim_t>(test::countOpenDescriptors()) + headroom;
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorSqueeze() {
        release();
        setrlimit(RLIMIT_NOFILE, &_saved);
    }
    // Takes every free descriptor but `spare`.
    void fill(int spare) {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;)
            _held.push_back(fd);
        for (int i = 0; i < spare && !_held.empty(); ++i) {
            ::close(_held.back());
            _held.pop_back();
        }
    }
    void release() {
        for (int fd : _held)
            ::close(fd);
        _held.clear();
    }

private:
    rlimit _saved{};
    std::vector<int> _held;
};

TEST(AcceptAtTheDescriptorLimit, TheServerPausesAcceptingAndServesItsConnections) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own to check memory (a pipe for every
    // vptr check it cannot settle from its cache), and reports false errors without them.
    GTEST_SKIP() << "needs a process whose every descriptor may be taken; not under ASan/UBSan";
#endif
    auto logger = std::make_shared<test::TroubleLogger>();
    Server server(logger);
    server.addPageHandler(std::make_shared<test::FixedPage>("/hello", "hello"));
    ASSERT_TRUE(server.startListening(0x7f000001, 0));
    std::thread loop([&] { server.loop(); });

    DescriptorSqueeze squeeze(64);
    test::RawClient served(server.boundPort());
    served.sendAll("GET /hello HTTP/1.1\r\n\r\n");
    ASSERT_NE(test::readHttpResponse(served).find("hello"), std::string::npos);

    // One free descriptor, taken by a client the server then has no descriptor to accept.
    squeeze.fill(1);
    test::RawClient waiting(server.boundPort());
    ASSERT_TRUE(waiting.connected());
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(1500ms);
    const double cpu = cpuSeconds() - cpuBefore;
    const size_t reports = logger->countContaining("Unable to accept: ");

    // The connection it has is served all the while.
    served.sendAll("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_NE(test::readHttpResponse(served).find("hello"), std::string::npos);

    // Once descriptors are free again, the waiting client is accepted and answered.
    squeeze.release();
    waiting.sendAll("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_NE(test::readHttpResponse(waiting, 5s).find("hello"), std::string::npos);

    server.terminate();
    loop.join();
    EXPECT_LT(cpu, 0.5) << "the server thread spun while it could not accept";
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 3u) << "at most one report a second; " << logger->errors << " error lines";
    EXPECT_EQ(logger->countContaining("Too many open files - not accepting for 100 ms; "
                                      "failures since the last report: 1"),
              1u);
}

} // namespace
} // namespace kestrune
