// RedisLink: how a backplane thread reaches Redis. The primary is one fixed address, or the one
// a set of Sentinels names (SENTINEL get-master-addr-by-name, asked of each in turn, the answer
// checked with ROLE); a connection to a Sentinel watches +switch-master, so a failover is
// heard of at once. Every step (connecting, AUTH, PING or ROLE, a Sentinel's answer) waits at
// most the reply timeout and never past the abandon descriptor, so neither an unreachable host
// nor a Redis that accepts and answers nothing can hold the thread.
//
// Owned and used by one backplane thread; the abandon descriptor (an eventfd) and the stopping
// flag are the owner's, written by any thread.
#pragma once

#include <hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnel {

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Whether the reply is a string or status with exactly this text.
bool replyIs(const redisReply* reply, const char* word);
// A string or status reply's text, else "".
std::string replyText(const redisReply* reply);
// Whether hiredis holds commands not yet written.
bool hasOutput(const redisContext* context);

// "2 s", "0.5 s".
std::string describeWait(std::chrono::milliseconds timeout);
// A random id for this process's messages, different after every start.
uint64_t randomProcessId();

struct RedisTarget {
    // Used without Sentinels.
    std::string host;
    int port = 0;
    // When not empty, the primary is the one these Sentinels name `masterName`.
    std::vector<std::pair<std::string, int>> sentinels;
    std::string masterName;
    // Sent with AUTH to the primary when not empty; never logged.
    std::string username;
    std::string password;
    std::chrono::milliseconds replyTimeout{5000};
};

class RedisLink {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* Abandoned = "abandoned";

    RedisLink(RedisTarget target, int abandonFd, const std::atomic<bool>& stopping);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // A non-blocking connection to the primary, authenticated and checked; null with the
    // reason (Abandoned once the abandon descriptor is written).
    redisContext* open(std::string& failure);
    // Sends what the context has queued and waits for one reply, at most the reply timeout;
    // null with the reason.
    redisReply* awaitReply(redisContext* context, std::string& failure) const;

    // "HOST:PORT", or "HOST:PORT (primary NAME)" with Sentinels.
    std::string address() const;
    bool usesSentinels() const { return !_target.sentinels.empty(); }
    const RedisTarget& target() const { return _target; }

    // The Sentinel connection that watches +switch-master: its descriptor, or -1.
    int watchFd() const;
    // Whether it has commands to write.
    bool watchWantsWrite() const;
    // Reads and writes on the watch connection. True when the Sentinels announced another
    // primary than the one connected to (its address then becomes the current one).
    bool serviceWatch(short events);
    // Opens the watch connection when it is missing (at most once a second).
    void keepWatching();

private:
    bool waitFor(int fd, short events, Clock::time_point deadline, std::string& failure) const;
    redisContext* connectTo(const std::string& host, int port, Clock::time_point deadline,
                            std::string& failure) const;
    bool authenticate(redisContext* context, std::string& failure) const;
    // Asks the Sentinels for the primary's address.
    bool findPrimary(std::string& failure);
    void closeWatch();

    const RedisTarget _target;
    const int _abandonFd;
    const std::atomic<bool>& _stopping;
    // The primary last connected to (or named by the Sentinels).
    std::string _host;
    int _port = 0;
    redisContext* _watch = nullptr;
    size_t _nextSentinel = 0;
    Clock::time_point _nextWatchAttempt;
};

} // namespace varnel
