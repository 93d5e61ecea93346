// Options: varnel's command line, parsed without side effects so that every mistake is
// reported before anything starts. Plain data, used by main() only.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace varnel {

struct Options {
    int port = 0;
    // --listen: "ADDRESS:PORT" each ("[::]:8080", "127.0.0.1:8080", "localhost:8080"); when
    // any is given, varnel listens on these instead of every IPv4 address and `port`.
    std::vector<std::string> listen;
    // --help: print the usage and exit.
    bool help = false;
    bool quiet = false;
    // The library's Prometheus page at /metrics (loopback peers only), with the relay's rooms,
    // members and backplane state.
    bool metrics = false;
    // ServerOptions::standards(): RFC 6455 framing, UTF-8 checks and the close handshake
    // (so clients get 1001 "going away" at shutdown), request deadlines, no statistics page.
    bool standards = false;
    // Empty: no backplane, rooms live in this process alone.
    std::string redisHost;
    int redisPort = 0;
    // Instead of one address: the Sentinels that name the primary `redisMaster`.
    std::vector<std::pair<std::string, int>> redisSentinels;
    std::string redisMaster;
    // Channel of a room: this prefix followed by the room's request URI.
    std::string redisPrefix = "varnel:";
    // Messages handed to Redis and not yet back (or waiting to be written); past it, new
    // messages are dropped and counted.
    size_t redisQueue = 10000;
    // Messages sent during a Redis outage that are kept to be published once it is back; past
    // it, they reach this process's members only.
    size_t redisBacklog = 1000;
    // How long Redis may take to answer (connecting, AUTH and PING at start and on every
    // reconnect) before it is taken for down, in milliseconds.
    long redisTimeoutMillis = 5000;
    // The durable mode: rooms hash into redisShards streams, each kept to about
    // redisStreamLength entries and redisStreamAge seconds.
    bool redisStreams = false;
    size_t redisShards = 16;
    size_t redisStreamLength = 10000;
    long redisStreamAge = 3600;
    // 0: one server in this process; N: a supervisor with N worker processes.
    int workers = 0;
    // --tls-certificate and --tls-key: wss:// (and https) with this PEM chain and key.
    std::string tlsCertificate;
    std::string tlsKey;
    // --http2: HTTP/2 by ALPN under TLS, the rooms on its extended CONNECT streams as well
    // (RFC 8441), so a browser page served over h2 joins on its own connection.
    bool http2 = false;

    // Whether rooms are shared through Redis (--redis or --redis-sentinel).
    bool sharesRooms() const { return !redisHost.empty() || !redisSentinels.empty(); }
};

// Fills `options` from argv: argv[1] is the port, as it always was, and may be left out when
// --listen names the addresses. On a mistake (a first argument that is neither a port number
// nor an option among them), returns false with a one-line explanation in `error`.
bool parseOptions(int argc, const char* const argv[], Options& options, std::string& error);

// The usage text, every option in it, printed with an option error and for --help.
const char* usage();

} // namespace varnel
