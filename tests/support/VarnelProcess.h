// Helpers for tests of the built varnel program as a black box: varnel and redis-server run
// as child processes on free loopback ports, clients talk raw WebSocket frames to them.
// Every wait is bounded; the destructors stop what the helpers started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/Loopback.h"

namespace kestrune::test {

std::string varnelPath();
// A port that was free a moment ago.
int freePort();
std::string readFile(const std::string& path);

// Runs varnel with the given arguments, standard output and error going to `logFile`
// (or to `outputFd` when that is not -1).
pid_t spawnVarnel(const std::vector<std::string>& arguments, const std::string& logFile,
                  int outputFd = -1);
// Waits at most `timeout` for the process to end: its exit status (128 + signal when a
// signal ended it), or -1 if it did not end.
int waitExit(pid_t pid, std::chrono::milliseconds timeout);
// spawnVarnel on a free port (`port`) with `options` after it, started again on a fresh port
// when another process took that one first: its pid once it accepts, or -1.
pid_t spawnListeningVarnel(const std::vector<std::string>& options, const std::string& logFile,
                           int outputFd, int& port);

// One varnel process on a free port, with its log in a file; stopped (SIGTERM, then SIGKILL)
// when the object goes.
class VarnelProcess {
public:
    explicit VarnelProcess(std::vector<std::string> options = {});
    ~VarnelProcess();
    VarnelProcess(const VarnelProcess&) = delete;
    VarnelProcess& operator=(const VarnelProcess&) = delete;

    bool running() const { return _pid > 0; }
    int port() const { return _port; }
    pid_t pid() const { return _pid; }
    std::string log() const { return readFile(_log); }
    // Waits until the log contains `text` (true) or the timeout passes (false).
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Sends the signal and waits for the exit status (-1 when it did not end in time).
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t _pid = -1;
    int _port = 0;
    std::string _log;
};

// A redis-server of its own on a free loopback port, without persistence.
class RedisProcess {
public:
    // Whether redis-server can be run here.
    static bool available();
    // With a password, clients must AUTH (redis-server --requirepass).
    explicit RedisProcess(std::string password = "");
    ~RedisProcess();
    RedisProcess(const RedisProcess&) = delete;
    RedisProcess& operator=(const RedisProcess&) = delete;

    bool running() const { return _pid > 0; }
    int port() const { return _port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(_port); }
    // Ends it (SIGTERM) and waits.
    void stop();
    // Starts it again on the same port; true once it answers.
    bool start();
    // SIGSTOP / SIGCONT: a Redis that accepts bytes and answers nothing.
    void pause();
    void resume();

private:
    pid_t _pid = -1;
    int _port = 0;
    std::string _log;
    std::string _password;
};

// Sends the upgrade for `path`; true on 101.
bool joinRoom(RawClient& client, const std::string& path);
// The payload of one short unmasked text frame, or "" when none arrives in time.
std::string readText(RawClient& client,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Reads text frames until `count` have arrived or the deadline passes; the payloads in
// order of arrival (fewer than `count` on timeout or close). Any other frame ends the read.
std::vector<std::string> readTexts(RawClient& client, size_t count,
                                   std::chrono::milliseconds timeout);

} // namespace kestrune::test
