/*
 * Runs a real Server on a loopback port in its own thread and talks to it over plain sockets.
 * ServerThread configures and listens on the caller's thread, then starts the loop; stop() ends it
 * and joins. RawClient gathers received bytes in _pending, from which readUntil() and
 * readExactly() take their part and leave the rest for the next read. Failures to connect or send
 * do not throw; they show up as missing data.
 */
#include "support/Loopback.h"

#include "kestrune/StringUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <stdexcept>

namespace kestrune::test {

void tune(Server& server, const std::function<void(ServerOptions&)>& change) {
    ServerOptions options = server.options();
    change(options);
    EXPECT_TRUE(server.configure(options));
}

// Configuration and listening finish before the thread starts, so neither runs beside the loop.
// Port 0 lets the kernel pick a free port, which boundPort() then reports.
ServerThread::ServerThread(std::function<void(Server&)> configure, bool echoLog)
    : _logger(std::make_shared<CapturingLogger>(echoLog)),
      _server(std::make_unique<Server>(_logger)) {
    if (configure)
        configure(*_server);
    if (!_server->startListening(INADDR_LOOPBACK, 0))
        throw std::runtime_error("test server could not listen");
    _port = _server->boundPort();
    _thread = std::thread([this] { _loopResult = _server->loop(); });
}

ServerThread::~ServerThread() {
    stop();
}

// May be called again, as the destructor does: _stopped prevents a second join. The loop thread
// writes _loopResult, so it is read after the join.
bool ServerThread::stop() {
    if (!_stopped) {
        _stopped = true;
        _server->terminate();
        _thread.join();
    }
    return _loopResult;
}

// Returns once the posted work has run, so the caller can then read what it wrote; throws after 10
// seconds without it.
void ServerThread::runOnServer(const std::function<void()>& work) {
    std::promise<void> done;
    auto future = done.get_future();
    _server->execute([&] {
        work();
        done.set_value();
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("posted work did not run");
    future.get();
}

RawClient::RawClient(int port)
    : RawClient(SocketAddress::ipv4(INADDR_LOOPBACK, static_cast<uint16_t>(port))) {}

// A failed connect leaves _fd at -1, and reads then come back empty at once.
RawClient::RawClient(const SocketAddress& address) {
    _fd = ::socket(address.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd != -1 && ::connect(_fd, address.get(), address.length()) != 0) {
        ::close(_fd);
        _fd = -1;
    }
}

RawClient::~RawClient() {
    close();
}

void RawClient::close() {
    if (_fd != -1) {
        ::close(_fd);
        _fd = -1;
    }
}

void RawClient::sendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // send() may take part of the data, hence the loop. MSG_NOSIGNAL makes a write to a closed
        // peer an error instead of a SIGPIPE.
        ssize_t n = ::send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

bool RawClient::readMore(std::chrono::steady_clock::time_point deadline) {
    if (_eof || _fd == -1)
        return false;
    char buffer[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates toward zero, so a deadline missed by 0.4 ms still gives 0 and one
        // poll for bytes already there.
        if (left.count() < 0)
            return false;
        pollfd p{_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0)
            return false;
        ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // An error such as a reset counts as the end too, not just an orderly close.
            _eof = true;
            return false;
        }
        _pending.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

// Searches all pending bytes each time, so a terminator split between two reads is found. On
// timeout or close it hands over whatever came, without the terminator.
std::string RawClient::readUntil(const std::string& terminator, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto found = _pending.find(terminator);
        if (found != std::string::npos) {
            std::string result = _pending.substr(0, found + terminator.size());
            _pending.erase(0, found + terminator.size());
            return result;
        }
        if (!readMore(deadline))
            break;
    }
    std::string result;
    result.swap(_pending);
    return result;
}

std::string RawClient::readExactly(size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (_pending.size() < count && readMore(deadline)) {
    }
    size_t take = std::min(count, _pending.size());
    std::string result = _pending.substr(0, take);
    _pending.erase(0, take);
    return result;
}

std::string RawClient::readAll(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readMore(deadline)) {
    }
    std::string result;
    result.swap(_pending);
    return result;
}

// Discards pending bytes and whatever arrives during the wait.
bool RawClient::waitForClose(std::chrono::milliseconds timeout) {
    readAll(timeout);
    return _eof;
}

std::string RawClient::readFor(std::chrono::milliseconds timeout) {
    // The same loop: it stops at the deadline or when the peer closes, whichever comes first.
    return readAll(timeout);
}

void RawClient::shutdownWrite() {
    if (_fd != -1)
        ::shutdown(_fd, SHUT_WR);
}

void RawClient::reset() {
    if (_fd == -1)
        return;
    // Linger switched on with zero seconds makes close() send a reset instead of an orderly end.
    linger option{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    close();
}

// Reads until the server closes, so a connection kept open costs the whole timeout.
std::string exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    RawClient client(port);
    client.sendAll(request);
    return client.readAll(timeout);
}

// The timeout applies to head and body separately. Without a Content-Length in this exact
// spelling, the head comes back alone and any body bytes stay with the client.
std::string readHttpResponse(RawClient& client, std::chrono::milliseconds timeout) {
    std::string head = client.readUntil("\r\n\r\n", timeout);
    const std::string marker = "\r\nContent-Length: ";
    auto found = head.find(marker);
    if (found == std::string::npos)
        return head;
    size_t length = std::stoul(head.substr(found + marker.size()));
    return head + client.readExactly(length, timeout);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Checked after the condition, so even a zero timeout tries it once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string peerName(int clientFd) {
    // The client's local address is the one the server sees as its peer.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&address), &length);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&address), length).text();
}

bool ipv6LoopbackAvailable() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    const SocketAddress loopback = SocketAddress::numeric("::1", 0);
    // Creating an IPv6 socket can succeed where ::1 is not configured; binding to it shows whether
    // the address exists.
    const bool bound = ::bind(fd, loopback.get(), loopback.length()) == 0;
    ::close(fd);
    return bound;
}

int countOpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* entry = readdir(dir)) {
        // Leaves out the "." and ".." entries, which are not descriptors.
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1; // the directory stream itself
}

} // namespace kestrune::test
