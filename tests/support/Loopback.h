// Loopback helpers for tests: a Server running loop() on its own thread, and a blocking raw
// TCP client with deadlines. Everything talks to 127.0.0.1 (or ::1) only and gives up after a
// bounded time, so a broken server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kestrune/Server.h"
#include "support/CapturingLogger.h"

namespace kestrune::test {

// Changes the server's options through configure(), failing the test when it refuses.
void tune(Server& server, const std::function<void(ServerOptions&)>& change);

// Starts listening on 127.0.0.1 with a system-chosen port; `configure` runs before the loop
// thread starts (register handlers and settings there). The destructor terminates and joins.
class ServerThread {
public:
    explicit ServerThread(std::function<void(Server&)> configure = {}, bool echoLog = false);
    ~ServerThread();

    Server& server() { return *_server; }
    CapturingLogger& logger() { return *_logger; }
    int port() const { return _port; }
    // Runs `work` on the server thread and waits for it to finish.
    void runOnServer(const std::function<void()>& work);
    // Stops the loop and waits; returns loop()'s result.
    bool stop();

private:
    std::shared_ptr<CapturingLogger> _logger;
    std::unique_ptr<Server> _server;
    std::thread _thread;
    int _port = 0;
    bool _stopped = false;
    bool _loopResult = false;
};

class RawClient {
public:
    // Connects to 127.0.0.1 on this port.
    explicit RawClient(int port);
    // Connects to this address (IPv4 or IPv6).
    explicit RawClient(const SocketAddress& address);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return _fd != -1; }
    int fd() const { return _fd; }
    void sendAll(const std::string& data);
    // Reads until `terminator` has been seen (returns everything read so far, terminator
    // included) or the deadline passes (returns what was read).
    std::string readUntil(const std::string& terminator,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads exactly `count` bytes unless the peer closes or the deadline passes.
    std::string readExactly(size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the peer closes the connection or the deadline passes.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the peer closed (EOF or reset) within the timeout, with nothing more to read.
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whatever arrives within `timeout` (possibly nothing).
    std::string readFor(std::chrono::milliseconds timeout);
    void shutdownWrite();
    // Close with SO_LINGER 0, so the peer sees a reset.
    void reset();
    void close();

private:
    // One read with a deadline, appended to what is pending; false on timeout, EOF (which it
    // notes) or a closed socket.
    bool readMore(std::chrono::steady_clock::time_point deadline);

    int _fd = -1;
    std::string _pending;
    bool _eof = false;
};

// One whole HTTP exchange on a fresh connection: sends `request`, returns all bytes until the
// server closes or `timeout` passes.
std::string exchange(int port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Reads one HTTP response (headers, then Content-Length bytes of body) from the client.
std::string readHttpResponse(RawClient& client,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Polls `condition` every 2 ms until it holds (true) or `timeout` passes (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The address of a client socket's own end, formatted as the server formats its peer.
std::string peerName(int clientFd);

// Whether this machine can listen and connect on ::1 (a sandbox may have no IPv6).
bool ipv6LoopbackAvailable();

// Number of open descriptors of this process.
int countOpenDescriptors();

} // namespace kestrune::test
