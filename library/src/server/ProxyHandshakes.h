// ProxyHandshakes: accepted connections from a load balancer whose PROXY protocol header has
// not fully arrived. Each owns its descriptor until the header is read (the server then
// serves the descriptor as the client's connection, TLS included) or the connection is
// refused. Owned by the Server; server thread only.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune/SocketAddress.h"
#include "proxy/ProxyHeader.h"

namespace kestrune::server {

// One connection waiting for its header; its address is the epoll event data.
struct ProxyHandshake {
    int fd = -1;
    // Who connected: the balancer.
    SocketAddress balancer;
    time_t acceptedAt = 0;
    proxy::Reader reader;
};

class ProxyHandshakes {
public:
    // What a readiness event brought.
    enum class Outcome {
        // More of the header is to come.
        Waiting,
        // The header is read; client() names whom the connection is for.
        Complete,
        // A malformed or over-long header: refuse the connection (problem()).
        Malformed,
        // The peer closed or the socket failed before the header was whole.
        Ended
    };

    ProxyHandshakes() = default;
    // Closes the descriptors still waiting.
    ~ProxyHandshakes();
    ProxyHandshakes(const ProxyHandshakes&) = delete;
    ProxyHandshakes& operator=(const ProxyHandshakes&) = delete;

    // Starts waiting for the header on an accepted descriptor, which it then owns.
    ProxyHandshake* add(int fd, const SocketAddress& balancer, time_t now);
    // The handshake this event data points at, or null; free while none is waiting.
    ProxyHandshake* find(void* source) const {
        if (_waiting.empty())
            return nullptr;
        const auto found = _waiting.find(source);
        return found == _waiting.end() ? nullptr : found->second.get();
    }
    // Reads what has arrived: the header's bytes only, whatever follows stays in the socket.
    static Outcome read(ProxyHandshake& handshake);
    // The client a complete header names: its address, or the balancer's own for a header
    // that speaks for the balancer itself (LOCAL, UNKNOWN, an unspecified family).
    static SocketAddress client(const ProxyHandshake& handshake);
    // Forgets the handshake and hands its descriptor to the caller.
    int release(ProxyHandshake* handshake);
    // Forgets the handshake and closes its descriptor.
    void close(ProxyHandshake* handshake);
    // The handshakes accepted `seconds` or more before `now` (0 or less: none).
    std::vector<ProxyHandshake*> overdue(time_t now, int seconds) const;

private:
    std::unordered_map<void*, std::unique_ptr<ProxyHandshake>> _waiting;
};

} // namespace kestrune::server
