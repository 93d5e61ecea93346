// Helpers for the load, fault and thread tests: a logger that keeps only trouble, a WebSocket
// handler that checks its callbacks pair up, waiting with deadlines, the descriptor limit,
// RFC 6455 frames as a client sends them, and many non-blocking WebSocket clients driven by
// one epoll loop. Everything talks to 127.0.0.x only and every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/Server.h"
#include "kestrune/WebSocket.h"
#include "support/WebSocketClient.h"

namespace kestrune::test {

// Composes and keeps warnings and worse only, so a load of connections costs no log work;
// counts errors and severe lines, which no fault test expects.
class TroubleLogger : public Logger {
public:
    void log(Level level, const char* message) override {
        if (level >= Level::Error)
            ++errors;
        std::lock_guard<std::mutex> lock(_mutex);
        if (_lines.size() < 20000)
            _lines.push_back(std::string(levelToString(level)) + ": " + message);
    }
    bool wants(Level level) const override { return level >= Level::Warning; }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    size_t countContaining(const std::string& fragment) const {
        std::lock_guard<std::mutex> lock(_mutex);
        size_t n = 0;
        for (const auto& line : _lines)
            n += line.find(fragment) != std::string::npos;
        return n;
    }
    // The error and severe lines, for a failure message.
    std::string errorLines() const {
        std::string text;
        for (const auto& line : lines()) {
            if (line.rfind("ERROR: ", 0) == 0 || line.rfind("SEVERE: ", 0) == 0)
                text += line + "\n";
        }
        return text;
    }

    std::atomic<int> errors{0};

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

// Keeps the set of live connections the way a correct application does: filled in onConnect,
// emptied in onDisconnect, touched on the server thread only. Counts every callback and every
// one that does not pair up (a second onConnect for a live connection, an onDisconnect for one
// that is not live). Optionally echoes messages, or relays them to every live connection of
// the same request URI.
class LiveSetHandler : public WebSocket::Handler {
public:
    enum class Mode { Silent, Echo, Room };
    explicit LiveSetHandler(Mode mode = Mode::Silent) : _mode(mode) {}

    void onConnect(WebSocket* connection) override {
        if (!live.insert(connection).second)
            ++unpaired;
        ++connects;
    }
    void onDisconnect(WebSocket* connection) override {
        if (live.erase(connection) != 1)
            ++unpaired;
        closing.erase(connection);
        ++disconnects;
    }
    // Closes a live connection; it stays live, but is sent nothing more, until onDisconnect.
    void closeConnection(WebSocket* connection) {
        if (closing.insert(connection).second)
            connection->close();
    }
    bool isClosing(WebSocket* connection) const { return closing.count(connection) != 0; }
    void onData(WebSocket* connection, const char* text) override {
        ++messages;
        if (_mode == Mode::Echo) {
            connection->send(text);
        } else if (_mode == Mode::Room) {
            const std::string& room = connection->getRequestUri();
            for (WebSocket* member : live) {
                if (member->getRequestUri() == room && !isClosing(member))
                    member->send(text);
            }
        }
    }
    void onData(WebSocket* connection, const uint8_t* data, size_t length) override {
        ++messages;
        if (_mode == Mode::Echo)
            connection->send(data, length);
    }

    // Server thread only.
    std::set<WebSocket*> live;
    std::set<WebSocket*> closing;
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> unpaired{0};
    std::atomic<uint64_t> messages{0};

private:
    Mode _mode;
};

// Answers one path with a fixed text; leaves everything else unhandled.
class FixedPage : public PageHandler {
public:
    FixedPage(std::string path, std::string body)
        : _path(std::move(path)), _body(std::move(body)) {}
    std::shared_ptr<Response> handle(const Request& request) override {
        if (request.getRequestUri() != _path)
            return Response::unhandled();
        return Response::textResponse(_body);
    }

private:
    std::string _path;
    std::string _body;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `work` on the server thread of a running loop and waits for it.
inline void runOn(Server& server, const std::function<void()>& work) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    server.execute([&work, done] {
        work();
        done->set_value();
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("posted work did not run");
}

// Resident memory of this process in KiB, from /proc.
inline long residentKilobytes() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long value = -1;
    while (fgets(line, sizeof(line), status)) {
        if (sscanf(line, "VmRSS: %ld kB", &value) == 1)
            break;
    }
    fclose(status);
    return value;
}

// Raises the soft descriptor limit towards `wanted` (as far as the hard limit allows) and
// returns the limit now in force.
inline rlim_t raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = std::min(wanted, limit.rlim_max);
        // A privileged process may raise the hard limit as well.
        if (raised.rlim_max < wanted) {
            rlimit privileged{wanted, wanted};
            if (setrlimit(RLIMIT_NOFILE, &privileged) == 0)
                return wanted;
        }
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

// Many WebSocket clients of one server, all on one epoll instance and one thread. Clients
// connect from 127.0.0.1 up to 127.0.0.<sourceAddresses>, so more connections fit than one
// source address has ephemeral ports for.
class ClientPool {
public:
    enum class Phase { Connecting, Handshaking, Open, Closed, Failed };

    struct Client {
        int fd = -1;
        Phase phase = Phase::Connecting;
        std::string in;
        std::string out;
        bool wantsWrite = false;
        uint64_t textMessages = 0;
    };

    // Called for every text message a client receives.
    std::function<void(size_t client, const std::string& text)> onText;

    ClientPool(int port, std::string path, int sourceAddresses = 1)
        : _port(port), _path(std::move(path)), _sourceAddresses(sourceAddresses),
          _epoll(epoll_create1(EPOLL_CLOEXEC)) {}
    ~ClientPool() {
        closeAll(false);
        if (_epoll != -1)
            ::close(_epoll);
    }
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Opens `count` more clients, at most `inFlight` of them between connect() and the end of
    // their handshake at any time. Returns how many of them are open when all have finished
    // or the deadline has passed.
    size_t connect(size_t count, size_t inFlight, std::chrono::steady_clock::time_point deadline) {
        const size_t first = _clients.size();
        size_t started = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            while (started < count && busy() < inFlight) {
                start(first + started);
                ++started;
            }
            if (started == count && busy() == 0)
                break;
            pump(std::chrono::milliseconds(50));
        }
        size_t open = 0;
        for (size_t i = first; i < _clients.size(); ++i)
            open += _clients[i].phase == Phase::Open;
        return open;
    }

    // Waits at most `wait` for events and handles them all.
    void pump(std::chrono::milliseconds wait) {
        epoll_event events[512];
        const int count = epoll_wait(_epoll, events, 512, static_cast<int>(wait.count()));
        for (int i = 0; i < count; ++i) {
            const size_t index = events[i].data.u64;
            Client& client = _clients[index];
            if (client.phase == Phase::Connecting) {
                int error = 0;
                socklen_t length = sizeof(error);
                getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    fail(index);
                    continue;
                }
                setPhase(client, Phase::Handshaking);
                client.out += upgradeRequest(_path);
                flush(index);
                continue;
            }
            if (events[i].events & EPOLLOUT)
                flush(index);
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                receive(index);
        }
    }

    // Pumps until `done` is true or the deadline passes; returns `done()`.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::steady_clock::time_point deadline) {
        while (!done() && std::chrono::steady_clock::now() < deadline)
            pump(std::chrono::milliseconds(20));
        return done();
    }

    void sendText(size_t index, const std::string& text) {
        Client& client = _clients[index];
        if (client.phase != Phase::Open)
            return;
        client.out += clientFrame(0x1, text);
        flush(index);
    }

    // Closes every client still open; with `reset`, every second one with SO_LINGER 0.
    void closeAll(bool reset) {
        for (size_t i = 0; i < _clients.size(); ++i)
            closeClient(i, reset && i % 2 == 1);
    }

    void closeClient(size_t index, bool reset) {
        Client& client = _clients[index];
        if (client.fd == -1)
            return;
        if (reset) {
            linger option{1, 0};
            setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
        }
        epoll_ctl(_epoll, EPOLL_CTL_DEL, client.fd, nullptr);
        ::close(client.fd);
        client.fd = -1;
        if (client.phase != Phase::Failed)
            setPhase(client, Phase::Closed);
    }

    size_t size() const { return _clients.size(); }
    const Client& client(size_t index) const { return _clients[index]; }
    // Clients whose server end closed the connection (end of stream seen).
    size_t closedByServer() const { return _closedByServer; }
    size_t count(Phase phase) const {
        size_t n = 0;
        for (const auto& client : _clients)
            n += client.phase == phase;
        return n;
    }

private:
    size_t busy() const { return _busy; }

    static bool isBusy(Phase phase) {
        return phase == Phase::Connecting || phase == Phase::Handshaking;
    }

    void setPhase(Client& client, Phase phase) {
        if (isBusy(client.phase) && !isBusy(phase))
            --_busy;
        client.phase = phase;
    }

    void start(size_t index) {
        _clients.emplace_back();
        ++_busy;
        Client& client = _clients[index];
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (client.fd == -1) {
            setPhase(client, Phase::Failed);
            return;
        }
        // The port is chosen at connect() time, for the whole address pair, instead of at
        // bind() time for the source address alone.
        const int one = 1;
        setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(
            INADDR_LOOPBACK + static_cast<uint32_t>(index % static_cast<size_t>(_sourceAddresses)));
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(_port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(client.fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
            (::connect(client.fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0 &&
             errno != EINPROGRESS)) {
            fail(index);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = index;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, client.fd, &event);
        client.wantsWrite = true;
    }

    void fail(size_t index) {
        setPhase(_clients[index], Phase::Failed);
        closeClient(index, false);
    }

    void watch(size_t index, bool write) {
        Client& client = _clients[index];
        if (client.wantsWrite == write)
            return;
        epoll_event event{};
        event.events = write ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        event.data.u64 = index;
        epoll_ctl(_epoll, EPOLL_CTL_MOD, client.fd, &event);
        client.wantsWrite = write;
    }

    void flush(size_t index) {
        Client& client = _clients[index];
        while (!client.out.empty() && client.fd != -1) {
            const ssize_t sent =
                ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                client.out.erase(0, static_cast<size_t>(sent));
                continue;
            }
            if (sent == -1 && (errno == EAGAIN || errno == EINTR))
                break;
            fail(index);
            return;
        }
        if (client.fd != -1)
            watch(index, !client.out.empty());
    }

    void receive(size_t index) {
        Client& client = _clients[index];
        char buffer[65536];
        for (;;) {
            if (client.fd == -1)
                return;
            const ssize_t got = ::recv(client.fd, buffer, sizeof(buffer), 0);
            if (got > 0) {
                client.in.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == -1 && (errno == EAGAIN || errno == EINTR))
                break;
            // End of stream or reset: the server ended this connection.
            ++_closedByServer;
            if (client.phase == Phase::Handshaking)
                fail(index);
            else
                closeClient(index, false);
            return;
        }
        if (client.phase == Phase::Handshaking) {
            const size_t end = client.in.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            if (client.in.compare(0, 13, "HTTP/1.1 101 ") != 0) {
                fail(index);
                return;
            }
            client.in.erase(0, end + 4);
            setPhase(client, Phase::Open);
        }
        ServerFrame frame;
        while (takeServerFrame(client.in, frame)) {
            if (frame.opcode == 0x1) {
                ++client.textMessages;
                if (onText)
                    onText(index, frame.payload);
            }
        }
    }

    int _port;
    std::string _path;
    int _sourceAddresses;
    int _epoll;
    std::vector<Client> _clients;
    size_t _busy = 0;
    size_t _closedByServer = 0;
};

} // namespace kestrune::test
