// varnel processes sharing rooms through a real redis-server, each started by the test on a
// free loopback port: ordering across processes, Redis unreachable, restarted and stalled,
// and a worker process killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"
#include "support/VarnelProcess.h"
#include "support/WebSocketClient.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrune::test;

#ifndef VARNEL_HAVE_REDIS

TEST(VarnelRedis, NeedsHiredis) {
    GTEST_SKIP() << "varnel was built without hiredis (Debian: libhiredis-dev), so without "
                    "--redis: the backplane tests are skipped";
}

#else

using Clients = std::vector<std::unique_ptr<RawClient>>;

// The number of processes subscribed to a room's channel, asked of Redis itself.
int subscribers(const RedisProcess& redis, const std::string& room) {
    RawClient client(redis.port());
    client.sendAll("PUBSUB NUMSUB varnel:" + room + "\r\n");
    if (client.readUntil("\r\n:", 2s).empty())
        return -1;
    return atoi(client.readUntil("\r\n", 2s).c_str());
}

class VarnelRedis : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RedisProcess::available())
            GTEST_SKIP() << "redis-server is not installed (Debian: redis-server): skipped";
        redis = std::make_unique<RedisProcess>();
        ASSERT_TRUE(redis->running());
    }

    std::vector<std::string> backplane(std::vector<std::string> more = {}) const {
        std::vector<std::string> options{"--redis", redis->address()};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    void joinAll(Clients& clients, int port, const std::string& room, int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            ASSERT_TRUE(joinRoom(*clients.back(), room));
        }
    }

    bool subscribedBy(const std::string& room, int processes) const {
        return eventually([&] { return subscribers(*redis, room) == processes; }, 10s);
    }

    std::unique_ptr<RedisProcess> redis;
};

// waitExit(), and a process still running at the deadline is killed: a failed check leaves
// nothing behind.
int waitExitOrKill(pid_t pid, std::chrono::milliseconds timeout) {
    const int status = waitExit(pid, timeout);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    return status;
}

TEST(VarnelRedisStart, UnreachableRedisIsAClearErrorAndExitStatus1) {
    const int redisPort = freePort();
    const std::string address = "127.0.0.1:" + std::to_string(redisPort);
    const std::string log = "/tmp/varnel_redis_start_" + std::to_string(getpid()) + ".log";
    const std::vector<std::string> runs[] = {
        {"0", "--redis", address},
        {std::to_string(freePort()), "--redis", address, "--workers", "2"},
    };
    for (const auto& arguments : runs) {
        const pid_t pid = spawnVarnel(arguments, log);
        EXPECT_EQ(waitExitOrKill(pid, 20s), 1);
        // The only error, before anything listens (workers log their port sharing first).
        const std::string output = readFile(log);
        EXPECT_NE(output.find("ERROR: Redis backplane: cannot reach " + address +
                              ": Connection refused\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Listening on"), std::string::npos) << output;
    }
    unlink(log.c_str());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A Redis that accepts connections and answers nothing (SIGSTOP): the start gives up within
// the reply timeout with a clear error, and a signal during the start is acted on at once, by
// a single process and by the supervisor alike.
TEST(VarnelRedisStart, AStoppedRedisFailsTheStartInTimeAndASignalEndsItAtOnce) {
    if (!RedisProcess::available())
        GTEST_SKIP() << "redis-server is not installed (Debian: redis-server): skipped";
    RedisProcess redis;
    ASSERT_TRUE(redis.running());
    redis.pause();
    const std::string log = "/tmp/varnel_redis_stopped_" + std::to_string(getpid()) + ".log";

    auto started = std::chrono::steady_clock::now();
    pid_t pid = spawnVarnel({"0", "--redis", redis.address(), "--redis-timeout", "1"}, log);
    EXPECT_EQ(waitExitOrKill(pid, 10s), 1);
    const double failedAfter = secondsSince(started);
    EXPECT_LT(failedAfter, 3.0);
    std::string output = readFile(log);
    EXPECT_EQ(output.substr(0, output.find('\n') + 1),
              "ERROR: Redis backplane: cannot reach " + redis.address() +
                  ": no answer to PING: no answer within 1 s\n");

    const std::vector<std::string> runs[] = {
        {"0", "--redis", redis.address()},
        {std::to_string(freePort()), "--redis", redis.address(), "--workers", "3"},
    };
    for (const auto& arguments : runs) {
        pid = spawnVarnel(arguments, log);
        std::this_thread::sleep_for(500ms);
        started = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        const int status = waitExit(pid, 10s);
        const double stoppedAfter = secondsSince(started);
        if (status == -1)
            kill(pid, SIGKILL);
        EXPECT_EQ(status, 0) << arguments.size() << " arguments: " << readFile(log);
        EXPECT_LT(stoppedAfter, 1.0) << arguments.size() << " arguments";
        std::cout << "varnel with " << arguments.size() - 1
                  << " options on a stopped Redis: SIGTERM acted on after " << stoppedAfter
                  << " s\n";
    }
    std::cout << "varnel --redis-timeout 1 on a stopped Redis: start failed after " << failedAfter
              << " s\n";
    unlink(log.c_str());
}

// The password comes from the environment and goes to Redis with AUTH; a refusal is a clear
// error that never shows the password.
TEST(VarnelRedisAuth, ThePasswordFromTheEnvironmentIsSentAndARefusalIsAClearError) {
    if (!RedisProcess::available())
        GTEST_SKIP() << "redis-server is not installed (Debian: redis-server): skipped";
    const std::string password = "s3cret-for-the-test";
    RedisProcess redis(password);
    ASSERT_TRUE(redis.running());
    const std::string log = "/tmp/varnel_redis_auth_" + std::to_string(getpid()) + ".log";
    struct Case {
        const char* password; // null: the variable unset
        const char* firstLine;
    };
    for (const Case c : {Case{nullptr, ": PING was answered with 'NOAUTH"},
                         Case{"wrong-one", ": AUTH was refused: WRONGPASS"}}) {
        if (c.password)
            setenv("VARNEL_REDIS_PASSWORD", c.password, 1);
        const pid_t pid = spawnVarnel({"0", "--redis", redis.address()}, log);
        unsetenv("VARNEL_REDIS_PASSWORD");
        EXPECT_EQ(waitExit(pid, 20s), 1) << c.firstLine;
        const std::string output = readFile(log);
        EXPECT_EQ(output.rfind(
                      "ERROR: Redis backplane: cannot reach " + redis.address() + c.firstLine, 0),
                  0u)
            << output;
        EXPECT_EQ(output.find("wrong-one"), std::string::npos) << output;
    }
    unlink(log.c_str());

    setenv("VARNEL_REDIS_PASSWORD", password.c_str(), 1);
    VarnelProcess first({"--redis", redis.address()});
    VarnelProcess second({"--redis", redis.address()});
    unsetenv("VARNEL_REDIS_PASSWORD");
    ASSERT_TRUE(first.running() && second.running());
    RawClient sender(first.port());
    RawClient receiver(second.port());
    ASSERT_TRUE(joinRoom(sender, "/?auth") && joinRoom(receiver, "/?auth"));
    // The room's messages cross between the processes once both have subscribed.
    std::string received;
    for (int attempt = 0; attempt < 50 && received.empty(); ++attempt) {
        sender.sendAll(clientFrame(0x1, "through an authenticated Redis"));
        received = readText(receiver, 200ms);
    }
    EXPECT_EQ(received, "through an authenticated Redis");
    EXPECT_EQ(first.log().find(password), std::string::npos);
}

// Three processes, clients of one room spread over them, five senders on different
// processes sending at once: every member gets every message, all in one order.
TEST_F(VarnelRedis, EveryMemberInEveryProcessGetsTheRoomsMessagesInOneOrder) {
    constexpr int Processes = 3;
    constexpr int MembersPerProcess = 4;
    constexpr int Senders = 5;
    constexpr int MessagesPerSender = 1000;
    std::vector<std::unique_ptr<VarnelProcess>> varnels;
    Clients members, others;
    for (int p = 0; p < Processes; ++p) {
        varnels.push_back(std::make_unique<VarnelProcess>(backplane()));
        ASSERT_TRUE(varnels.back()->running());
    }
    // Member i is on process i % Processes, so the senders (the first five) are on all three.
    for (int i = 0; i < Processes * MembersPerProcess; ++i)
        joinAll(members, varnels[i % Processes]->port(), "/?main", 1);
    for (int p = 0; p < Processes; ++p)
        joinAll(others, varnels[p]->port(), "/?other", 1);
    ASSERT_TRUE(subscribedBy("/?main", Processes));
    ASSERT_TRUE(subscribedBy("/?other", Processes));

    std::vector<std::thread> senders;
    for (int s = 0; s < Senders; ++s) {
        senders.emplace_back([&members, s] {
            std::string frames;
            for (int i = 0; i < MessagesPerSender; ++i)
                frames += clientFrame(0x1, "s" + std::to_string(s) + "-" + std::to_string(i));
            members[s]->sendAll(frames);
        });
    }
    for (auto& sender : senders)
        sender.join();

    const size_t total = Senders * MessagesPerSender;
    std::vector<std::string> first;
    for (size_t m = 0; m < members.size(); ++m) {
        const std::vector<std::string> got = readTexts(*members[m], total, 60s);
        ASSERT_EQ(got.size(), total) << "member " << m;
        if (m == 0) {
            first = got;
            // Each sender's messages keep their order, and none is missing or doubled.
            std::vector<int> next(Senders, 0);
            for (const std::string& text : got) {
                const int sender = text[1] - '0';
                ASSERT_EQ(text, "s" + std::to_string(sender) + "-" + std::to_string(next[sender]));
                ++next[sender];
            }
        } else {
            ASSERT_TRUE(got == first) << "member " << m << " saw another order";
        }
    }
    // Nothing of the room leaked into the other one, and the other room still works alone.
    for (auto& other : others)
        EXPECT_EQ(other->readFor(200ms), "");
    others[1]->sendAll(clientFrame(0x1, "other room"));
    for (auto& other : others)
        EXPECT_EQ(readText(*other), "other room");
    EXPECT_EQ(members[0]->readFor(200ms), "");
    std::cout << members.size() << " members on " << Processes << " processes each received "
              << total << " of " << total << " messages in one order\n";
}

// Redis goes away and comes back: each process keeps its rooms working alone, publishes what
// it kept (up to --redis-backlog) once Redis is back, and shares its rooms again.
TEST_F(VarnelRedis, ARedisRestartKeepsLocalRoomsWorkingAndCatchesUp) {
    VarnelProcess a(backplane({"--redis-backlog", "4"})), b(backplane());
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(b.running());
    RawClient a1(a.port()), a2(a.port()), b1(b.port());
    ASSERT_TRUE(joinRoom(a1, "/?r"));
    ASSERT_TRUE(joinRoom(a2, "/?r"));
    ASSERT_TRUE(joinRoom(b1, "/?r"));
    ASSERT_TRUE(subscribedBy("/?r", 2));
    a1.sendAll(clientFrame(0x1, "before"));
    for (RawClient* client : {&a1, &a2, &b1})
        EXPECT_EQ(readText(*client), "before");

    redis->stop();
    const std::string lost = "warning: Redis backplane: lost the connection to " +
                             redis->address() + " (Server closed the connection)";
    ASSERT_TRUE(a.waitForLog(lost));
    ASSERT_TRUE(b.waitForLog(lost));
    std::string burst;
    for (int i = 0; i < 10; ++i)
        burst += clientFrame(0x1, "outage " + std::to_string(i));
    a1.sendAll(burst);
    for (RawClient* client : {&a1, &a2}) {
        const std::vector<std::string> got = readTexts(*client, 10, 5s);
        ASSERT_EQ(got.size(), 10u);
        EXPECT_EQ(got.front(), "outage 0");
        EXPECT_EQ(got.back(), "outage 9");
    }
    b1.sendAll(clientFrame(0x1, "b alone"));
    EXPECT_EQ(readText(b1), "b alone");
    EXPECT_EQ(a1.readFor(100ms), "");

    ASSERT_TRUE(redis->start());
    ASSERT_TRUE(a.waitForLog("warning: Redis backplane: connected again to " + redis->address()));
    ASSERT_TRUE(b.waitForLog("warning: Redis backplane: connected again to " + redis->address()));
    EXPECT_TRUE(a.waitForLog("1 rooms subscribed again; of the messages sent meanwhile, 4 were "
                             "published late and 6 dropped; 0 in flight when it broke were "
                             "delivered here only"))
        << a.log();
    EXPECT_TRUE(
        b.waitForLog("of the messages sent meanwhile, 1 were published late and 0 dropped"));
    // What each process kept reaches the other one late.
    EXPECT_EQ(readTexts(b1, 4, 5s),
              (std::vector<std::string>{"outage 0", "outage 1", "outage 2", "outage 3"}));
    EXPECT_EQ(readText(a1), "b alone");
    EXPECT_EQ(readText(a2), "b alone");
    // The room is shared again.
    ASSERT_TRUE(subscribedBy("/?r", 2));
    a2.sendAll(clientFrame(0x1, "after"));
    for (RawClient* client : {&a1, &a2, &b1})
        EXPECT_EQ(readText(*client), "after");
    EXPECT_EQ(b1.readFor(100ms), "");
}

// A Redis that takes bytes and answers nothing: the server loop keeps serving, and the
// messages waiting for Redis stay within --redis-queue; the rest are dropped and counted.
TEST_F(VarnelRedis, AStalledRedisLeavesTheLoopServingAndTheQueueBounded) {
    VarnelProcess varnel(backplane({"--redis-queue", "20"}));
    ASSERT_TRUE(varnel.running());
    RawClient client(varnel.port());
    ASSERT_TRUE(joinRoom(client, "/?slow"));
    client.sendAll(clientFrame(0x1, "warm"));
    ASSERT_EQ(readText(client), "warm");

    redis->pause();
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += clientFrame(0x1, "q" + std::to_string(i));
    client.sendAll(burst);
    const auto started = std::chrono::steady_clock::now();
    const std::string page = exchange(
        varnel.port(), "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.1 404 Not Found");
    RawClient late(varnel.port());
    EXPECT_TRUE(joinRoom(late, "/?another"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(varnel.waitForLog("messages dropped since the last report, 80 in all"))
        << varnel.log();

    redis->resume();
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back("q" + std::to_string(i));
    EXPECT_EQ(readTexts(client, 20, 10s), expected);
    EXPECT_EQ(client.readFor(300ms), "");
}

// A Redis that stops answering for longer than the reply timeout is taken for down, in quiet
// rooms too: the rooms go on in the process, and come back to Redis when it answers again.
TEST_F(VarnelRedis, ARedisSilentForTheReplyTimeoutIsTakenForDown) {
    for (const bool streams : {false, true}) {
        std::vector<std::string> extra{"--redis-timeout", "1"};
        if (streams)
            extra.push_back("--redis-streams");
        VarnelProcess varnel(backplane(extra));
        ASSERT_TRUE(varnel.running());
        RawClient client(varnel.port());
        ASSERT_TRUE(joinRoom(client, "/?silent"));
        client.sendAll(clientFrame(0x1, "before"));
        ASSERT_EQ(readText(client), "before");

        redis->pause();
        const auto paused = std::chrono::steady_clock::now();
        EXPECT_TRUE(varnel.waitForLog("Redis backplane: lost the connection to " +
                                          redis->address() + " (no answer within 1 s)",
                                      5s))
            << varnel.log();
        const double noticed = secondsSince(paused);
        EXPECT_LT(noticed, 3.0);
        client.sendAll(clientFrame(0x1, "alone"));
        EXPECT_EQ(readText(client), "alone");
        redis->resume();
        EXPECT_TRUE(varnel.waitForLog("Redis backplane: connected again to ", 10s));
        std::cout << (streams ? "streams" : "pub/sub") << ": a silent Redis was taken for down "
                  << noticed << " s after it stopped\n";
    }
}

// PUBLISH from another program, as redis-cli would send it: the payload goes as a bulk string,
// any bytes.
void publishRaw(const RedisProcess& redis, const std::string& channel, const std::string& payload) {
    RawClient client(redis.port());
    client.sendAll("*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n" + channel +
                   "\r\n$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n");
    client.readUntil("\r\n", 10s);
}

// Texts travel with their length (a NUL is a character); a payload from another publisher
// that no member could take whole is dropped and counted, not sent: longer than a client's
// buffer (every member would be closed) or, in standards mode, not UTF-8 (every conforming
// client would fail the connection with 1007).
TEST_F(VarnelRedis, PayloadsTravelWholeAndThoseNoClientCouldTakeAreDroppedAndCounted) {
    VarnelProcess strict(backplane({"--standards"})), plain(backplane());
    ASSERT_TRUE(strict.running() && plain.running());
    RawClient s1(strict.port()), p1(plain.port());
    ASSERT_TRUE(joinRoom(s1, "/?f") && joinRoom(p1, "/?f"));
    ASSERT_TRUE(subscribedBy("/?f", 2));

    const std::string withNul("a\0b", 3);
    p1.sendAll(clientFrame(0x1, withNul));
    EXPECT_EQ(readText(s1), withNul);
    EXPECT_EQ(readText(p1), withNul);
    const std::string foreignWithNul("from outside \0 whole", 20);
    publishRaw(*redis, "varnel:/?f", foreignWithNul);
    EXPECT_EQ(readText(s1), foreignWithNul);
    EXPECT_EQ(readText(p1), foreignWithNul);

    // Not UTF-8: the default mode relays it as it always did, standards mode drops it.
    publishRaw(*redis, "varnel:/?f", "\xff\xfe not text");
    publishRaw(*redis, "varnel:/?f", "after the bad one");
    EXPECT_EQ(readText(p1), "\xff\xfe not text");
    EXPECT_EQ(readText(p1), "after the bad one");
    EXPECT_EQ(readText(s1), "after the bad one");

    // 20 MiB: more than a client's buffer, in both modes.
    publishRaw(*redis, "varnel:/?f", std::string(20u << 20, 'x'));
    publishRaw(*redis, "varnel:/?f", "still here");
    EXPECT_EQ(readText(s1, 10s), "still here");
    EXPECT_EQ(readText(p1, 10s), "still here");
    // Counted in a warning at most once a second.
    EXPECT_TRUE(strict.waitForLog("warning: Redis backplane: 1 messages from Redis dropped since "
                                  "the last report, 1 in all: 0 longer than a client's buffer "
                                  "(16777206 bytes), 1 not UTF-8"));
    EXPECT_TRUE(strict.waitForLog("since the last report, 2 in all: 1 longer than a client's "
                                  "buffer (16777206 bytes), 1 not UTF-8"))
        << strict.log();
    EXPECT_TRUE(plain.waitForLog("1 in all: 1 longer than a client's buffer (16777206 bytes), 0 "
                                 "not UTF-8"))
        << plain.log();
}

// Closes, from Redis's side, every connection the varnel process `pid` has open (they are
// named "varnel:PID"); the number closed.
int cutOff(const RedisProcess& redis, pid_t pid, const std::string& password = "") {
    RawClient client(redis.port());
    if (!password.empty()) {
        client.sendAll("AUTH " + password + "\r\n");
        client.readUntil("\r\n", 2s);
    }
    client.sendAll("CLIENT LIST\r\n");
    const std::string head = client.readUntil("\r\n", 2s);
    if (head.size() < 3 || head[0] != '$')
        return 0;
    const std::string list = client.readExactly(std::stoul(head.substr(1)) + 2, 2s);
    const std::regex line("id=([0-9]+) [^\n]* name=varnel:" + std::to_string(pid) + " ");
    std::string kills;
    int count = 0;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), line);
         it != std::sregex_iterator(); ++it, ++count)
        kills += "CLIENT KILL ID " + (*it)[1].str() + "\r\n";
    client.sendAll(kills);
    for (int i = 0; i < count; ++i)
        client.readUntil("\r\n", 2s);
    return count;
}

// Sends numbered messages from `sender` until `receiver` hears one: the room is then shared
// between their processes; the probes are read off both.
bool shareRoom(RawClient& sender, RawClient& receiver) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        sender.sendAll(clientFrame(0x1, "probe"));
        if (readText(receiver, 200ms) == "probe") {
            std::this_thread::sleep_for(300ms);
            sender.readFor(200ms);
            receiver.readFor(200ms);
            return true;
        }
    }
    return false;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.push_back(prefix + std::to_string(i));
    return texts;
}

// One process is cut off from Redis again and again while another one's client talks:
// in streams mode it resumes from the last entry it delivered, so its member gets every
// message, once, in the order of the stream; in pub/sub mode what was said while it was
// away is lost to it.
TEST_F(VarnelRedis, InStreamsModeAProcessCutOffFromRedisMissesNothing) {
    constexpr int Messages = 200;
    for (const bool streams : {true, false}) {
        std::vector<std::string> extra;
        if (streams)
            extra.push_back("--redis-streams");
        VarnelProcess a(backplane(extra)), b(backplane(extra));
        ASSERT_TRUE(a.running() && b.running());
        RawClient a1(a.port()), b1(b.port());
        const std::string room = streams ? "/?cut-streams" : "/?cut-pubsub";
        ASSERT_TRUE(joinRoom(a1, room) && joinRoom(b1, room));
        ASSERT_TRUE(shareRoom(b1, a1));

        std::atomic<bool> sending{true};
        int cuts = 0;
        std::thread cutter([&] {
            while (sending) {
                cuts += cutOff(*redis, a.pid());
                std::this_thread::sleep_for(150ms);
            }
        });
        for (const std::string& text : numbered("m", Messages)) {
            b1.sendAll(clientFrame(0x1, text));
            std::this_thread::sleep_for(10ms);
        }
        sending = false;
        cutter.join();
        const std::vector<std::string> atB = readTexts(b1, Messages, 10s);
        const std::vector<std::string> atA = readTexts(a1, Messages, streams ? 10s : 2s);
        std::cout << (streams ? "streams" : "pub/sub") << ": " << cuts
                  << " connections cut; the cut-off process's member received " << atA.size()
                  << " of " << Messages << " messages, the sender's " << atB.size() << "\n";
        EXPECT_GT(cuts, 4);
        EXPECT_EQ(atB, numbered("m", Messages));
        if (streams) {
            EXPECT_EQ(atA, numbered("m", Messages)) << a.log();
            EXPECT_EQ(a1.readFor(300ms), "");
        }
    }
}

// A process away for longer than the stream keeps entries: it detects the gap (the oldest
// entry is newer than the last it delivered), delivers what is left, and counts what could not
// be replayed, so that delivered and counted add up to what was sent.
TEST_F(VarnelRedis, InStreamsModeAGapBeyondTheRetainedWindowIsDetectedAndCounted) {
    constexpr int Messages = 1000;
    VarnelProcess a(backplane({"--redis-streams"}));
    VarnelProcess b(backplane({"--redis-streams", "--redis-stream-length", "100"}));
    ASSERT_TRUE(a.running() && b.running());
    RawClient a1(a.port()), b1(b.port());
    ASSERT_TRUE(joinRoom(a1, "/?gap") && joinRoom(b1, "/?gap"));
    ASSERT_TRUE(shareRoom(b1, a1));

    // A password from now on keeps the process that is cut off out (connections made before
    // stay authenticated) until it is lifted.
    const std::string password = "keep-a-out";
    RawClient control(redis->port());
    control.sendAll("CONFIG SET requirepass " + password + "\r\n");
    ASSERT_EQ(control.readUntil("\r\n", 2s), "+OK\r\n");
    ASSERT_GT(cutOff(*redis, a.pid(), password), 0);
    // Paced, so that the sender's own process keeps up with the short stream.
    for (const std::string& text : numbered("g", Messages)) {
        b1.sendAll(clientFrame(0x1, text));
        if (text.back() == '0')
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(readTexts(b1, Messages, 10s), numbered("g", Messages));
    control.sendAll("CONFIG SET requirepass \"\"\r\n");
    ASSERT_EQ(control.readUntil("\r\n", 2s), "+OK\r\n");

    ASSERT_TRUE(a.waitForLog("could not be replayed")) << a.log();
    const std::string log = a.log();
    EXPECT_NE(log.find("was trimmed past this process's place: the oldest entry "),
              std::string::npos);
    std::smatch count;
    ASSERT_TRUE(std::regex_search(log, count,
                                  std::regex("([0-9]+) messages of other processes "
                                             "could not be replayed")));
    const size_t lost = std::stoul(count[1].str());
    const std::vector<std::string> got = readTexts(a1, Messages, 3s);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(got.size() + lost, size_t(Messages));
    // What arrived is the end of what was sent, in order.
    const std::vector<std::string> all = numbered("g", Messages);
    EXPECT_EQ(got, std::vector<std::string>(all.end() - got.size(), all.end()));
    std::cout << "a gap of " << lost << " messages detected and counted; " << got.size()
              << " replayed\n";
}

// One of three workers is killed: its clients reconnect to the others, the rest keep
// serving, and the supervisor starts a new worker.
TEST_F(VarnelRedis, AKilledWorkersClientsReconnectAndTheOthersKeepServing) {
    constexpr int Workers = 3;
    constexpr int Members = 30;
    VarnelProcess varnel(backplane({"--workers", std::to_string(Workers)}));
    ASSERT_TRUE(varnel.running());
    ASSERT_TRUE(varnel.waitForLog("Worker 3 started (pid "));
    const std::string log = varnel.log();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, std::regex("Worker 1 started \\(pid ([0-9]+)\\)")));
    const pid_t victim = static_cast<pid_t>(std::stoi(match[1].str()));

    Clients members;
    joinAll(members, varnel.port(), "/?w", Members);
    ASSERT_TRUE(subscribedBy("/?w", Workers)) << "the kernel left a worker without clients";
    members[0]->sendAll(clientFrame(0x1, "one"));
    for (auto& member : members)
        ASSERT_EQ(readText(*member), "one");

    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(varnel.waitForLog("Worker 1 (pid " + std::to_string(victim) +
                                  ") ended (signal 9); starting another"));
    int reconnected = 0;
    for (auto& member : members) {
        if (!member->waitForClose(100ms))
            continue;
        member = std::make_unique<RawClient>(varnel.port());
        ASSERT_TRUE(joinRoom(*member, "/?w"));
        ++reconnected;
    }
    EXPECT_GT(reconnected, 0);
    EXPECT_LT(reconnected, Members);
    // Each worker with members subscribes before its members' messages can miss it.
    std::this_thread::sleep_for(300ms);
    members.back()->sendAll(clientFrame(0x1, "two"));
    int delivered = 0;
    for (auto& member : members)
        delivered += readText(*member) == "two";
    EXPECT_EQ(delivered, Members);
    std::cout << reconnected << " of " << Members << " clients were on the killed worker and "
              << "reconnected; afterwards " << delivered << " of " << Members
              << " received the next message\n";
    EXPECT_EQ(varnel.stop(SIGTERM), 0);
}

// The supervisor is killed outright: its workers do not stay behind holding the port.
TEST_F(VarnelRedis, AKilledSupervisorTakesItsWorkersWithIt) {
    VarnelProcess varnel(backplane({"--workers", "2"}));
    ASSERT_TRUE(varnel.running());
    ASSERT_TRUE(varnel.waitForLog("Worker 2 started (pid "));
    const std::string log = varnel.log();
    std::vector<pid_t> workers;
    const std::regex started("Worker [12] started \\(pid ([0-9]+)\\)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
         it != std::sregex_iterator(); ++it)
        workers.push_back(static_cast<pid_t>(std::stoi((*it)[1].str())));
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_EQ(varnel.stop(SIGKILL), 128 + SIGKILL);
    // Gone, or ended and waiting for whoever adopted it to reap it.
    auto ended = [](pid_t pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t state = stat.rfind(')');
        return stat.empty() || (state != std::string::npos && stat.compare(state, 3, ") Z") == 0);
    };
    for (const pid_t worker : workers) {
        const bool gone = eventually([&] { return ended(worker); }, 10s);
        EXPECT_TRUE(gone) << "worker " << worker;
        if (!gone)
            kill(worker, SIGKILL); // not left behind by a failing test
    }
    EXPECT_FALSE(RawClient(varnel.port()).connected());
}

#endif

} // namespace
