/*
 * Runs varnel and redis-server as child processes for tests and reads WebSocket text messages from
 * them. Starting a child follows one path: choose a free port, fork, redirect the output to a log
 * or a given descriptor, exec, then probe the port until something answers or the child ends.
 * waitExit() is the common way to collect a child, and a positive _pid marks one that a process
 * object still has to stop. The destructors stop the child before removing its log, so a test
 * leaves neither behind.
 */
#include "support/VarnelProcess.h"

#include "support/WebSocketClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrune::test {

using namespace std::chrono_literals;

// Without the environment variable the path is relative to the current directory.
std::string varnelPath() {
    const char* binary = getenv("KESTRUNE_BINARY_DIR");
    return std::string(binary ? binary : ".") + "/programs/varnel/varnel";
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the system to pick a port, and getsockname below reads back which
    // one. The socket is closed before returning, so the port is free but not reserved.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// execv in a forked child, its output to `fd`.
[[noreturn]] void execWithOutput(const std::string& program,
                                 const std::vector<std::string>& arguments, int fd) {
    // The copies made by dup2 do not inherit close-on-exec, so the output survives the exec
    // although openLog() sets that flag on `fd`.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // argv needs writable char pointers, and these strings must stay alive and unchanged until the
    // exec.
    std::vector<std::string> copies = arguments;
    std::string name = program;
    std::vector<char*> argv{name.data()};
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // A name without a slash, such as redis-server, is looked up in PATH; varnel's path has
    // slashes and is used as it is.
    execvp(program.c_str(), argv.data());
    // Reached only when the exec fails. _exit skips the exit handlers and stream buffers copied
    // from the test process; waitExit() then reports 127.
    _exit(127);
}

int openLog(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::string uniqueLog(const char* what) {
    static int counter = 0;
    return "/tmp/" + std::string(what) + "_" + std::to_string(getpid()) + "_" +
           std::to_string(++counter) + ".log";
}

} // namespace

// A given `outputFd` stays the caller's to close, and `logFile` is then not opened. Otherwise the
// log is truncated at each start, and the parent closes its own copy after the fork.
pid_t spawnVarnel(const std::vector<std::string>& arguments, const std::string& logFile,
                  int outputFd) {
    const int fd = outputFd != -1 ? outputFd : openLog(logFile);
    const pid_t pid = fork();
    if (pid == 0)
        execWithOutput(varnelPath(), arguments, fd);
    if (outputFd == -1)
        ::close(fd);
    return pid;
}

// Gives the exit code, or 128 plus the signal number (SIGKILL, 9, gives 137), or -1 if the child
// still runs at the deadline. Success reaps the child, so its status can be collected only once.
int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
}

pid_t spawnListeningVarnel(const std::vector<std::string>& options, const std::string& logFile,
                           int outputFd, int& port) {
    // The port is found free and then handed over, so another process may take it in
    // between: start again on a fresh port if varnel could not listen.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        std::vector<std::string> arguments{std::to_string(port)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const pid_t pid = spawnVarnel(arguments, logFile, outputFd);
        for (int i = 0; i < 500; ++i) {
            RawClient probe(port);
            if (probe.connected())
                return pid;
            // Serves as the pause between probes and also notices a child that has exited, so a
            // failed start need not use up its 500 probes.
            if (waitExit(pid, 10ms) != -1)
                break;
        }
        kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    return -1;
}

VarnelProcess::VarnelProcess(std::vector<std::string> options) : _log(uniqueLog("varnel_test")) {
    _pid = spawnListeningVarnel(options, _log, -1, _port);
}

VarnelProcess::~VarnelProcess() {
    // A stop that succeeds sets _pid to -1; after a timeout it still names the child, so SIGKILL
    // can follow.
    if (_pid > 0 && stop(SIGTERM) == -1) {
        kill(_pid, SIGKILL);
        waitExit(_pid, 5s);
    }
    unlink(_log.c_str());
}

bool VarnelProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

// -1 means either that nothing was running or that the child outlived the timeout. In the second
// case _pid is kept, so the caller can try a stronger signal.
int VarnelProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (_pid <= 0)
        return -1;
    kill(_pid, signal);
    const int status = waitExit(_pid, timeout);
    if (status != -1)
        _pid = -1;
    return status;
}

bool RedisProcess::available() {
    return system("command -v redis-server > /dev/null 2>&1") == 0;
}

RedisProcess::RedisProcess(std::string password)
    : _log(uniqueLog("redis_test")), _password(std::move(password)) {
    for (int attempt = 0; attempt < 5 && !running(); ++attempt) {
        _port = freePort();
        start();
    }
}

RedisProcess::~RedisProcess() {
    // A paused process would not act on SIGTERM until continued, and stop() would wait its full
    // ten seconds before killing it.
    resume();
    stop();
    unlink(_log.c_str());
}

// Uses the current _port, so a stop() followed by start() comes back on the same port; only the
// constructor picks new ones.
bool RedisProcess::start() {
    if (running())
        return true;
    const int fd = openLog(_log);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> arguments{
            "--port", std::to_string(_port), "--bind", "127.0.0.1", "--save",
            "",       "--appendonly",        "no"};
        if (!_password.empty())
            arguments.insert(arguments.end(), {"--requirepass", _password});
        execWithOutput("redis-server", arguments, fd);
    }
    ::close(fd);
    bool ended = false;
    const bool answers = eventually(
        [&] {
            // Returning true here just ends the polling; `ended` is what tells a dead child from
            // one that answered.
            ended = waitExit(pid, 0ms) != -1;
            if (ended)
                return true; // it could not listen
            RawClient probe(_port);
            if (!probe.connected())
                return false;
            // The port was free a moment ago, so another process may have taken it since:
            // only the redis-server started here, by its process id, counts as an answer.
            if (!_password.empty()) {
                probe.sendAll("AUTH " + _password + "\r\n");
                if (probe.readUntil("\r\n", 1s) != "+OK\r\n")
                    return false;
            }
            probe.sendAll("INFO server\r\n");
            // Reading up to run_id relies on process_id coming earlier in the reply. The line
            // breaks around the id keep 123 from matching 1234.
            const std::string answer = probe.readUntil("run_id:", 1s);
            return answer.find("\r\nprocess_id:" + std::to_string(pid) + "\r\n") !=
                   std::string::npos;
        },
        10s);
    if (answers && !ended) {
        _pid = pid;
        return true;
    }
    // A child that is alive but never gave the right answer is killed and reaped, so it does not
    // linger when the constructor tries another port.
    if (!ended) {
        kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    return false;
}

void RedisProcess::stop() {
    if (_pid <= 0)
        return;
    kill(_pid, SIGTERM);
    if (waitExit(_pid, 10s) == -1) {
        kill(_pid, SIGKILL);
        waitExit(_pid, 5s);
    }
    _pid = -1;
}

// The kernel keeps a stopped process's connections open, so clients see silence rather than a
// close.
void RedisProcess::pause() {
    if (_pid > 0)
        kill(_pid, SIGSTOP);
}

void RedisProcess::resume() {
    if (_pid > 0)
        kill(_pid, SIGCONT);
}

bool joinRoom(RawClient& client, const std::string& path) {
    client.sendAll(upgradeRequest(path));
    return client.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0) == 0;
}

std::string readText(RawClient& client, std::chrono::milliseconds timeout) {
    const ServerFrame frame = readServerFrame(client, timeout);
    // 0x81 is the final-fragment bit plus the text opcode. Another kind of frame gives the same
    // result as an empty text.
    return frame.firstByte == 0x81 ? frame.payload : "";
}

std::vector<std::string> readTexts(RawClient& client, size_t count,
                                   std::chrono::milliseconds timeout) {
    // Reads in large blocks straight from the socket: thousands of short frames one small
    // read at a time would make the test slow under the sanitizers.
    std::vector<std::string> texts;
    std::string buffer;
    size_t at = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (texts.size() < count) {
        while (texts.size() < count && buffer.size() - at >= 2) {
            const uint8_t first = static_cast<uint8_t>(buffer[at]);
            // The low seven bits hold the length; 126 and 127 announce a longer length field,
            // which is not handled, so reading ends with the texts gathered so far.
            const size_t length = static_cast<uint8_t>(buffer[at + 1]) & 0x7F;
            if (first != 0x81 || length >= 126)
                return texts;
            // An incomplete frame waits for the next block: a 5-byte text needs 7 bytes in the
            // buffer.
            if (buffer.size() - at < 2 + length)
                break;
            texts.emplace_back(buffer, at + 2, length);
            at += 2 + length;
        }
        if (texts.size() >= count)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{client.fd(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char block[65536];
        const ssize_t got = ::recv(client.fd(), block, sizeof(block), 0);
        if (got <= 0)
            break;
        // Consumed frames are dropped once per block instead of once per frame, which avoids
        // shifting the buffer for each; `at` must return to 0 with it.
        buffer.erase(0, at);
        at = 0;
        buffer.append(block, static_cast<size_t>(got));
    }
    return texts;
}

} // namespace kestrune::test
