// The built varnel program as a black box: started as a process on a free port, talked to
// over loopback with raw WebSocket frames.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/Loopback.h"
#include "support/WebSocketClient.h"

namespace {

using namespace std::chrono_literals;
using kestrune::test::RawClient;

std::string varnelPath() {
    const char* binary = getenv("KESTRUNE_BINARY_DIR");
    return std::string(binary ? binary : ".") + "/programs/varnel/varnel";
}

// A port that was free a moment ago.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Runs varnel with the given arguments, its output going to `logFile`.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& logFile) {
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* log = freopen(logFile.c_str(), "w", stdout);
        (void)log;
        std::vector<char*> argv;
        std::string program = varnelPath();
        argv.push_back(program.data());
        std::vector<std::string> copies = arguments;
        for (auto& argument : copies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Waits at most `timeout` for the process to end; its exit status, or -1 if it did not end.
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

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One varnel process for a test, stopped (SIGTERM) when the test ends.
class Varnel {
public:
    Varnel() {
        _log = "/tmp/varnel_test_" + std::to_string(getpid()) + ".log";
        // The port is found free and then handed over, so another process may take it in
        // between: start again on a fresh port if varnel could not listen.
        for (int attempt = 0; attempt < 5 && _pid <= 0; ++attempt) {
            _port = freePort();
            const pid_t pid = spawn({std::to_string(_port)}, _log);
            for (int i = 0; i < 200; ++i) {
                RawClient probe(_port);
                if (probe.connected()) {
                    _pid = pid;
                    break;
                }
                if (waitExit(pid, 10ms) != -1)
                    break;
            }
            if (_pid <= 0) {
                kill(pid, SIGKILL);
                waitExit(pid, 5s);
            }
        }
    }
    ~Varnel() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            if (waitExit(_pid, 5s) == -1) {
                kill(_pid, SIGKILL);
                waitExit(_pid, 5s);
            }
        }
        unlink(_log.c_str());
    }
    bool running() const { return _pid > 0; }
    int port() const { return _port; }
    std::string log() const { return readFile(_log); }

private:
    pid_t _pid = -1;
    int _port = 0;
    std::string _log;
};

std::string upgrade(const std::string& path, const std::string& extra = "") {
    return kestrune::test::upgradeRequest(path, extra);
}

std::string maskedFrame(uint8_t firstByte, const std::string& payload) {
    return kestrune::test::clientFrame(firstByte, payload, 0);
}

// The payload of one short unmasked text frame, or "" when none arrives in time.
std::string readText(RawClient& client, std::chrono::milliseconds timeout = 5s) {
    const kestrune::test::ServerFrame frame = kestrune::test::readServerFrame(client, timeout);
    return frame.firstByte == 0x81 ? frame.payload : "";
}

bool join(RawClient& client, const std::string& path) {
    client.sendAll(upgrade(path));
    return client.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0) == 0;
}

std::string localAddress(const RawClient& client) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(Varnel, WithoutAPortItPrintsTheSyntaxAndExits255) {
    const std::string log = "/tmp/varnel_test_syntax_" + std::to_string(getpid()) + ".log";
    const pid_t pid = spawn({}, log);
    EXPECT_EQ(waitExit(pid, 10s), 255);
    EXPECT_EQ(readFile(log), "syntax: varnel [port]\n");
    unlink(log.c_str());
}

TEST(Varnel, MessagesReachEveryClientOfTheSameRoomOnly) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    RawClient a1(varnel.port()), a2(varnel.port()), b(varnel.port());
    ASSERT_TRUE(join(a1, "/?a"));
    ASSERT_TRUE(join(a2, "/?a"));
    ASSERT_TRUE(join(b, "/?b"));

    a1.sendAll(maskedFrame(0x81, "hello room a"));
    EXPECT_EQ(readText(a1), "hello room a"); // the sender hears itself
    EXPECT_EQ(readText(a2), "hello room a");
    b.sendAll(maskedFrame(0x81, "only b"));
    EXPECT_EQ(readText(b), "only b");
    // Room a heard nothing of room b, and room b nothing of room a.
    EXPECT_EQ(a1.readFor(200ms), "");
    EXPECT_EQ(a2.readFor(200ms), "");

    // Binary messages are not relayed.
    a2.sendAll(maskedFrame(0x82, "binary"));
    EXPECT_EQ(a1.readFor(200ms), "");
    EXPECT_EQ(a2.readFor(200ms), "");
}

TEST(Varnel, ForeignOriginIsRefusedAndOwnOriginJoins) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    const std::string refused = kestrune::test::exchange(
        varnel.port(), upgrade("/?a", "Origin: http://elsewhere.example\r\n"));
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 403 Forbidden");

    RawClient own(varnel.port());
    own.sendAll(upgrade("/?a", "Origin: http://localhost\r\n"));
    EXPECT_EQ(own.readUntil("\r\n").substr(0, 13), "HTTP/1.1 101 ");
}

TEST(Varnel, OtherPathsAndPlainRequestsGetTheServersOwnAnswers) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    const std::string other = kestrune::test::exchange(varnel.port(), upgrade("/other"));
    EXPECT_EQ(other.substr(0, other.find("\r\n")), "HTTP/1.1 404 Not Found");
    const std::string plain = kestrune::test::exchange(
        varnel.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plain.substr(0, plain.find("\r\n")), "HTTP/1.1 404 Not Found");
}

TEST(Varnel, StatisticsShowEachClientsAddressAsItsUser) {
    Varnel varnel;
    ASSERT_TRUE(varnel.running());
    RawClient client(varnel.port());
    ASSERT_TRUE(join(client, "/?stats"));
    const std::string address = localAddress(client);
    RawClient stats(varnel.port());
    stats.sendAll("GET /_livestats.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string document = kestrune::test::readHttpResponse(stats);
    EXPECT_NE(document.find("\"user\":\"" + address + "\""), std::string::npos) << document;
    EXPECT_NE(varnel.log().find("Websocket request for /?stats'"), std::string::npos);
}

} // namespace
