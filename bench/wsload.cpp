// wsload: the WebSocket load generator of the benchmarks.
//
//   echo   every connection keeps --inflight messages in flight and sends one more for each
//          echo it receives;
//   relay  every connection joins one room; the first --senders connections keep --inflight
//          messages in flight each and send the next when their own copy comes back; every
//          copy received anywhere is a delivery;
//          (echo with --room-per-conn: each connection alone in its own room of a relay)
// With --tls the connections speak wss:// (TLS without certificate checks; each handshake
// runs blocking when its connection has been established, before the upgrade is sent).
//   idle   connections are opened (WebSocket handshake, or one HTTP keep-alive request with
//          --http) and held, for memory measurements: "ready N" is printed once all are open.
//
// Each thread owns an epoll instance and a share of the connections. Client frames are masked
// with a fresh key each; the replies of one read leave in one send. Every payload starts with
// its send time ({"t":"<16 hex ns>","id":"<8 hex>"...), so latency is measured per message
// received. With --deflate the client offers permessage-deflate and compresses and inflates
// like a browser does (context takeover unless the server declines it).
//
// After all connections are open (and --start-at has passed, which lines several generator
// processes up), sending starts; after --warmup seconds the measuring window opens for
// --duration seconds. The server's CPU time over exactly that window is read from
// /proc/<--server-pid>/stat. The result is one line of key=value pairs on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSocket.h"
#include "ProcessCpu.h"

#ifdef WSLOAD_TLS
#include <fcntl.h>
#include <openssl/ssl.h>
#endif

namespace {

// Mode decides which connections get the sender flag in Worker::run. Echo marks all of them, Relay
// those whose global index is below --senders, and Idle none, so an idle connection never queues a
// message of its own.
enum class Mode { Echo, Relay, Idle };

#ifdef WSLOAD_TLS
// Created once in main before the worker threads start and then shared by them. Each connection
// gets its own SSL object from it in handshakeTls.
SSL_CTX* tlsContext = nullptr;

// Blocking TLS handshake on a connected socket, which is non-blocking again afterwards.
SSL* handshakeTls(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SSL* ssl = SSL_new(tlsContext);
    SSL_set_fd(ssl, fd);
    const bool done = SSL_connect(ssl) == 1;
    // The old flags go back before the result is looked at, so both outcomes leave the descriptor
    // non-blocking. The epoll loop depends on that, as a blocking read would stall the whole
    // worker.
    fcntl(fd, F_SETFL, flags);
    if (!done) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

// SSL_read/SSL_write reported as read(2)/send(2) do (EAGAIN when nothing can move now).
ssize_t tlsResult(SSL* ssl, int result) {
    if (result > 0)
        return result;
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    // The peer closed its TLS session in an orderly way, which matches the 0 that read() gives at
    // end of stream.
    if (error == SSL_ERROR_ZERO_RETURN)
        return 0;
    errno = ECONNRESET;
    return -1;
}
#endif

// Filled by parseOptions before any thread exists and only read afterwards, which is why the
// workers can use it without locking.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/echo";
    int conns = 50;
    int inflight = 1;
    Mode mode = Mode::Echo;
    int senders = 10;
    // Payload size in bytes before framing and compression. The fixed fields need 47 bytes, so a
    // smaller request still gives a 47-byte message.
    size_t size = 64;
    bool json = false;
    double duration = 3;
    double warmup = 1;
    int threads = 1;
    bool deflate = false;
    bool http = false;
    bool tls = false;
    bool roomPerConn = false;
    int sourceAddresses = 1;
    // Connections that may be in the process of opening at once, for the whole process. Each
    // worker takes an equal part, rounded down but at least one.
    int connectBatch = 32;
    // The server's processes (several for a server of worker processes); their CPU is summed.
    std::vector<int> serverPids;
    // Added to the connection's global index to form its id. Generators that share a relay room
    // need ranges that do not overlap, or a sender would take another process's message for its
    // own copy.
    uint32_t idBase = 0;
    int64_t startAtMs = 0;
    double connectTimeout = 60;
    // Polls without sleeping while running, so the server never pays for waking the generator.
    bool spin = false;
};

Options options;

// The monotonic clock is common to all processes of a machine, so a send time written by one
// generator can be compared in another on the same host. Wall-clock adjustments do not make it
// jump.
uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// This generator's own CPU time, all threads: a figure near the thread count means the
// generator, not the server, set the pace.
double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server's CPU in seconds, all its processes together; -1 when any is unreadable.
double serverCpuSeconds(const std::vector<int>& pids) {
    if (pids.empty())
        return -1;
    double total = 0;
    for (const int pid : pids) {
        const double seconds = bench::processCpuSeconds(pid);
        if (seconds < 0)
            return -1;
        total += seconds;
    }
    return total;
}

// Latency histogram: exact below 128 ns, then 64 buckets per power of two (under 1.6% error).
class Histogram {
public:
    // 128 exact buckets and 48 octaves of 64. The last octave ends at 2^55 ns, and index() puts
    // anything longer into the final bucket.
    static constexpr size_t Buckets = 128 + 64 * 48;

    void record(uint64_t ns) { ++_counts[index(ns)]; }
    void merge(const Histogram& other) {
        for (size_t i = 0; i < Buckets; ++i)
            _counts[i] += other._counts[i];
    }
    uint64_t total() const {
        uint64_t sum = 0;
        for (uint64_t c : _counts)
            sum += c;
        return sum;
    }
    // The value below which the given fraction of the samples lie, in nanoseconds.
    double percentile(double fraction) const {
        const uint64_t all = total();
        if (all == 0)
            return 0;
        // Rank of the wanted sample, counted from 1. With 100 samples and fraction 0.99, 0.99 * 99
        // = 98.01 is cut to 98, so the 99th smallest is sought. Using all - 1 keeps the rank
        // within the sample count even for fraction 1.
        const auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(all - 1)) + 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < Buckets; ++i) {
            seen += _counts[i];
            if (seen >= wanted)
                return middle(i);
        }
        return middle(Buckets - 1);
    }

private:
    // The top seven bits of the value select the bucket. For 1000 ns msb is 9 and shift is 3, 1000
    // >> 3 is 125, and the index is 128 + 2 * 64 + 61 = 317, a bucket that holds 1000 to 1007.
    static size_t index(uint64_t ns) {
        if (ns < 128)
            return static_cast<size_t>(ns);
        const int msb = 63 - __builtin_clzll(ns);
        // Leaves a mantissa of 64 to 127, whose leading bit is always set; subtracting 64 turns it
        // into a position of 0 to 63 within the octave. The smallest value to get here, 128, has
        // shift 1 and lands on index 128, right after the exact buckets.
        const int shift = msb - 6;
        const size_t i = 128 + static_cast<size_t>(shift - 1) * 64 + ((ns >> shift) - 64);
        return std::min(i, Buckets - 1);
    }
    // Inverse of index(), and the two must change together. Bucket 317 gives shift 189 / 64 + 1 =
    // 3 and mantissa 61 + 64 = 125, so the result is 1000 plus half the bucket width, 1004.
    static double middle(size_t i) {
        if (i < 128)
            return static_cast<double>(i);
        const size_t shift = (i - 128) / 64 + 1;
        const uint64_t mantissa = (i - 128) % 64 + 64;
        return static_cast<double>(mantissa << shift) + static_cast<double>(1ull << shift) / 2;
    }

    std::vector<uint64_t> _counts = std::vector<uint64_t>(Buckets);
};

// Written by main alone and polled by the workers. It moves from Connecting to Running to
// Stopping, or straight to Stopping when not all connections opened.
enum class Phase { Connecting, Running, Stopping };
std::atomic<Phase> phase{Phase::Connecting};
// Open only during the measuring window. It gates the histogram and the byte counters, while the
// message counters run all the time and are turned into window figures by subtraction.
std::atomic<bool> recording{false};
// Raised in handleHandshake and lowered in fail() when an open connection is lost, so it is the
// number open now, not the number ever opened.
std::atomic<int> openConnections{0};
std::atomic<int> failedConnections{0};

// One set per worker, written by that worker and read by main while it runs, hence the atomics.
// Relaxed order is enough for the increments because no other data is published through them.
struct Counters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> bytesIn{0};
    std::atomic<uint64_t> bytesOut{0};
    std::atomic<uint64_t> errors{0};
};

// Payload layout shared with the parser: the send time at TimeOffset, the sender at IdOffset.
constexpr size_t TimeOffset = 6;
// The opening {"t":" takes 6 bytes, the time 16 digits and ","id":" another 8, so the id begins at
// 6 + 16 + 8 = 30. Any change to the start of payloadTemplate has to be repeated in these
// constants.
constexpr size_t IdOffset = 30;
// The id ends at byte 38, and its closing quote and a brace make 40. A message at least this long
// can have both fields read without passing its end.
constexpr size_t MinPayload = 40;
// Larger frames from a server are taken for garbage.
constexpr uint64_t MaxFrame = 1u << 24;

// Builds the message once per worker; queueMessage copies it and overwrites the two rows of zeros.
// The length is fixed here, because the time and id are written with constant widths.
std::string payloadTemplate(size_t size, bool json) {
    std::string text = "{\"t\":\"0000000000000000\",\"id\":\"00000000\"";
    if (json) {
        // Keys repeat and values vary a little, as in application messages.
        static const char* const names[] = {"alpha", "bravo", "charlie", "delta", "echo"};
        // An item takes 66 bytes at most plus the digits of its number, and the closing "p" field
        // needs 8 when empty. The 80 bytes held back cover both, so the items do not push the text
        // past the requested size.
        for (int i = 0; text.size() + 80 < size; ++i) {
            char item[128];
            snprintf(item, sizeof(item),
                     ",\"item%d\":{\"name\":\"%s\",\"value\":%d,\"active\":%s,\"tags\":[\"x\"]}", i,
                     names[i % 5], (i * 7919) % 1000, i % 3 ? "true" : "false");
            text += item;
        }
    }
    text += ",\"p\":\"";
    // Two bytes are kept for the closing quote and brace. For size 64 the loop stops at 62 bytes
    // and the ending brings the text to exactly 64.
    while (text.size() + 2 < size)
        text += static_cast<char>('a' + text.size() % 26);
    text += "\"}";
    return text;
}

// Writes from the last digit backwards, padded with zeros and without a terminator, so it can
// overwrite a field in the middle of a message. Bits beyond the given digits are dropped.
void putHex(char* at, uint64_t value, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        at[i] = hex[value & 15];
}

// Reads what putHex wrote: a fixed number of lower-case digits. The characters are not validated.
uint64_t getHex(const uint8_t* at, int digits) {
    uint64_t value = 0;
    for (int i = 0; i < digits; ++i) {
        const uint8_t c = at[i];
        value = (value << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

// Belongs to one worker and is touched only by its thread while that runs. The epoll registration
// holds its raw address, so the object must stay where it is as long as the descriptor is
// registered.
struct Connection {
    // Steps taken in order: startConnect sets Connecting, sendHandshake Handshaking,
    // handleHandshake Open. fail() leads to Closed from any later step than Idle, and nothing
    // leaves Closed, as a lost connection is not reopened.
    enum class State { Idle, Connecting, Handshaking, Open, Closed };

    int fd = -1;
    uint32_t id = 0;
    bool sender = false;
    State state = State::Idle;
    // Mirrors the EPOLLOUT interest registered with epoll, so that flush() makes a system call
    // only when the interest changes.
    bool watchingWrite = false;
    std::vector<uint8_t> in;
    // Bytes of "in" that hold received data; the vector's size is the room available. Unconsumed
    // data always starts at index 0.
    size_t inUsed = 0;
    std::vector<uint8_t> out;
    // Start of the unsent part of "out". Sent bytes stay in front of it until the buffer has
    // drained completely, so a partial send moves no memory.
    size_t outStart = 0;

    // Set when the server accepted the extension, unlike options.deflate, which only says that it
    // is offered.
    bool deflate = false;
    bool clientNoContextTakeover = false;
    bool serverNoContextTakeover = false;
    int clientWindowBits = 15;
    z_stream deflater{};
    z_stream inflater{};
    // Tells the destructor that both streams were initialised. setUpDeflate sets it only after
    // both calls succeeded.
    bool zlibReady = false;

#ifdef WSLOAD_TLS
    SSL* ssl = nullptr;
#endif

    ~Connection() {
#ifdef WSLOAD_TLS
        // The SSL object goes before the descriptor it was attached to. No TLS close message is
        // sent.
        if (ssl)
            SSL_free(ssl);
#endif
        if (zlibReady) {
            deflateEnd(&deflater);
            inflateEnd(&inflater);
        }
        if (fd != -1)
            close(fd);
    }
};

// One thread's event loop. run() opens the connections, starts the senders and dispatches events;
// after that each received message triggers the next send, through handleEvent, readAndHandle,
// handleFrames, handleMessage and queueMessage, with flush() at the end. Apart from the counters,
// its members are used without locks, so only the thread in run() may call the private methods.
class Worker {
public:
    Worker(int first, int count) : _first(first), _count(count) {
        _epoll = epoll_create1(EPOLL_CLOEXEC);
        _template = payloadTemplate(std::max(options.size, MinPayload), options.json);
        // The first index is mixed in so that the workers of a process draw different sequences.
        // The seed has no other source, so a run with the same split repeats its keys and masks.
        _rng = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(first + 1) * 0xBF58476D1CE4E5B9ull);
    }
    ~Worker() { close(_epoll); }

    Counters counters;
    Histogram histogram;

    void run() {
        _connections.resize(static_cast<size_t>(_count));
        for (int i = 0; i < _count; ++i) {
            auto& c = _connections[static_cast<size_t>(i)];
            // Allocated one by one because epoll keeps pointers to them. They live until the
            // Worker is destroyed, so an event never refers to a freed connection.
            c = std::make_unique<Connection>();
            const int global = _first + i;
            c->id = options.idBase + static_cast<uint32_t>(global);
            c->sender = options.mode == Mode::Echo ||
                        (options.mode == Mode::Relay && global < options.senders);
        }
        // With --connect-batch 32 and 3 threads each worker has up to 10 connections opening at
        // once. The lower bound of 1 keeps a small batch on many threads from stopping all
        // progress.
        const int batch = std::max(1, options.connectBatch / options.threads);
        epoll_event events[256];
        bool started = false;
        while (phase.load() != Phase::Stopping) {
            // Runs on every round, so a connection that has just opened or failed makes room for
            // the next. fail() lowers _pending too, so immediate failures do not block the loop.
            while (_pending < batch && _nextToConnect < _count)
                startConnect(*_connections[static_cast<size_t>(_nextToConnect++)]);
            // Each worker notices the Running phase by itself and starts its senders exactly once.
            // From then on the replies keep the traffic going.
            if (!started && phase.load() == Phase::Running) {
                started = true;
                if (options.mode != Mode::Idle)
                    kickSenders();
            }
            // The 10 ms limit bounds how late a quiet worker notices a change of phase. With
            // --spin the timeout drops to 0 once sending has started.
            const int n = epoll_wait(_epoll, events, 256, options.spin && started ? 0 : 10);
            for (int i = 0; i < n; ++i)
                handleEvent(*static_cast<Connection*>(events[i].data.ptr), events[i].events);
        }
    }

private:
    // An xorshift generator, cheap enough to call for every frame. It serves masks and handshake
    // keys, not secrets, and its state belongs to one thread.
    uint64_t random() {
        _rng ^= _rng << 13;
        _rng ^= _rng >> 7;
        _rng ^= _rng << 17;
        return _rng;
    }

    // The single way out for a connection, whatever ended it, including a close frame from the
    // server. Repeated calls do nothing. Callers up the stack have to check for Closed before they
    // touch the socket again.
    void fail(Connection& c) {
        if (c.state == Connection::State::Closed)
            return;
        // A connection that was still opening gives back its _pending slot here, while an open one
        // gave it back in handleHandshake. This way each startConnect is balanced exactly once.
        if (c.state != Connection::State::Open) {
            failedConnections.fetch_add(1);
            --_pending;
        } else {
            openConnections.fetch_sub(1);
        }
        counters.errors.fetch_add(1, std::memory_order_relaxed);
        c.state = Connection::State::Closed;
        epoll_ctl(_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        // Keeps the destructor from closing the number again, which by then may belong to another
        // connection's socket.
        c.fd = -1;
    }

    // Replaces the whole interest set, so EPOLLIN is named in both cases. Registration is
    // level-triggered: EPOLLOUT left on with nothing to send would wake the loop continuously.
    void watch(Connection& c, bool forWrite) {
        epoll_event event{};
        event.events = forWrite ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        event.data.ptr = &c;
        epoll_ctl(_epoll, EPOLL_CTL_MOD, c.fd, &event);
        c.watchingWrite = forWrite;
    }

    void startConnect(Connection& c) {
        // Counted before anything can go wrong, because fail() subtracts it again.
        ++_pending;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd == -1) {
            perror("socket");
            // fail() is given a state that is neither Open nor Closed, so the attempt is booked as
            // a failed connection.
            c.state = Connection::State::Connecting;
            fail(c);
            return;
        }
        const int one = 1;
        // Turns off Nagle's algorithm, which would otherwise hold back small messages until
        // earlier data is acknowledged and distort the latencies.
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (options.sourceAddresses > 1) {
            // Several loopback source addresses give each its own range of ephemeral ports.
            setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
            // With 4 source addresses, id 5 gives 5 % 4 = 1 and so binds to 127.0.0.2. The port
            // stays 0, and the option above leaves its choice to connect(), where it only has to
            // be unique for that pair of end points.
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr =
                htonl(0x7F000001u + static_cast<uint32_t>(c.id % options.sourceAddresses));
            bind(c.fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(options.port));
        inet_pton(AF_INET, options.host.c_str(), &address.sin_addr);
        c.state = Connection::State::Connecting;
        // 64 KiB to begin with. This is also the limit for the handshake answer, since
        // handleHandshake gives up when the buffer is full without an end of headers.
        c.in.resize(1 << 16);
        epoll_event event{};
        // EPOLLOUT is what reports the end of a non-blocking connect. It stays registered until
        // the flush() of the handshake request has sent everything.
        event.events = EPOLLIN | EPOLLOUT;
        event.data.ptr = &c;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, c.fd, &event);
        c.watchingWrite = true;
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1 &&
            errno != EINPROGRESS) {
            perror("connect");
            fail(c);
        }
    }

    // With --room-per-conn every connection asks for its own URI (the path with its id added
    // to the query), so a room relay answers each one alone, as an echo.
    std::string pathFor(const Connection& c) const {
        if (!options.roomPerConn)
            return options.path;
        const char* separator = options.path.find('?') == std::string::npos ? "?c" : "&c";
        return options.path + separator + std::to_string(c.id);
    }

    void sendHandshake(Connection& c) {
        std::string request;
        if (options.http) {
            request = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.host +
                      "\r\nConnection: keep-alive\r\n\r\n";
        } else {
            // The key is 16 random bytes in Base64. Five groups of three bytes give 20 characters;
            // the last byte gives two more and "==" completes the 24.
            uint8_t nonce[16];
            for (auto& b : nonce)
                b = static_cast<uint8_t>(random());
            static const char alphabet[] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string key;
            for (int i = 0; i < 15; i += 3) {
                const uint32_t v =
                    (uint32_t{nonce[i]} << 16) | (uint32_t{nonce[i + 1]} << 8) | nonce[i + 2];
                key += alphabet[(v >> 18) & 63];
                key += alphabet[(v >> 12) & 63];
                key += alphabet[(v >> 6) & 63];
                key += alphabet[v & 63];
            }
            key += alphabet[nonce[15] >> 2];
            key += alphabet[(nonce[15] & 3) << 4];
            key += "==";
            request = "GET " + pathFor(c) + " HTTP/1.1\r\nHost: " + options.host + ":" +
                      std::to_string(options.port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
            if (options.deflate)
                request +=
                    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
            request += "\r\n";
        }
        c.out.insert(c.out.end(), request.begin(), request.end());
        // Set before flush(), which may fail the connection. Assigned afterwards, it would
        // overwrite Closed and bring a closed descriptor back into use.
        c.state = Connection::State::Handshaking;
        flush(c);
    }

    static ssize_t sendOut(Connection& c, const uint8_t* data, size_t size) {
#ifdef WSLOAD_TLS
        if (c.ssl)
            return tlsResult(c.ssl, SSL_write(c.ssl, data, static_cast<int>(size)));
#endif
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would end the process.
        return send(c.fd, data, size, MSG_NOSIGNAL);
    }

    static ssize_t readIn(Connection& c, uint8_t* buffer, size_t size) {
#ifdef WSLOAD_TLS
        if (c.ssl)
            return tlsResult(c.ssl, SSL_read(c.ssl, buffer, static_cast<int>(size)));
#endif
        return read(c.fd, buffer, size);
    }

    // Decrypted input that no readiness event will announce.
    static bool bufferedInput(const Connection& c) {
#ifdef WSLOAD_TLS
        return c.ssl && SSL_pending(c.ssl) > 0;
#else
        (void)c;
        return false;
#endif
    }

    // Sends as much as the socket takes and leaves the rest for the next EPOLLOUT. It may close
    // the connection, so callers that go on using it must check the state.
    void flush(Connection& c) {
        while (c.outStart < c.out.size()) {
            const ssize_t sent = sendOut(c, c.out.data() + c.outStart, c.out.size() - c.outStart);
            if (sent == -1) {
                if (errno == EAGAIN)
                    break;
                fail(c);
                return;
            }
            c.outStart += static_cast<size_t>(sent);
            // Counts the bytes handed over by this process. With TLS that is the plain size,
            // without record overhead, since SSL_write reports it so.
            if (recording.load(std::memory_order_relaxed))
                counters.bytesOut.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
        }
        if (c.outStart == c.out.size()) {
            c.out.clear();
            c.outStart = 0;
        }
        const bool pending = !c.out.empty();
        // A full socket buffer turns EPOLLOUT on, a drained queue turns it off.
        if (pending != c.watchingWrite)
            watch(c, pending);
    }

    // Expects the name in lower case, as it searches a lower-cased copy. The leading line break
    // ties the match to the start of a header line. The value comes back in lower case with its
    // leading space, and empty when the header is absent.
    static std::string headerValue(const std::string& head, const char* name) {
        std::string lower = head;
        for (auto& ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        const std::string wanted = std::string("\r\n") + name + ":";
        const size_t at = lower.find(wanted);
        if (at == std::string::npos)
            return {};
        const size_t start = at + wanted.size();
        // Always found, because the head passed in ends with an empty line.
        const size_t end = lower.find("\r\n", start);
        return lower.substr(start, end - start);
    }

    // Takes the server's answer in lower case, as headerValue returns it. Parameters that the
    // answer does not name keep their defaults: context takeover in both directions and a 15-bit
    // client window.
    void setUpDeflate(Connection& c, const std::string& extensions) {
        c.deflate = true;
        c.clientNoContextTakeover =
            extensions.find("client_no_context_takeover") != std::string::npos;
        c.serverNoContextTakeover =
            extensions.find("server_no_context_takeover") != std::string::npos;
        const size_t bits = extensions.find("client_max_window_bits=");
        // The search text is 23 characters long, so the number starts right behind it. An answer
        // with "client_max_window_bits=10" gives a compressor window of 10 bits.
        if (bits != std::string::npos)
            c.clientWindowBits = atoi(extensions.c_str() + bits + 23);
        // zlib refuses a raw window of 8 bits; 9 produces streams an 8-bit window can read.
        const int windowBits = std::max(9, c.clientWindowBits);
        // Negative window bits select raw deflate without a zlib header, as permessage-deflate
        // requires. The inflater always takes the full 15 bits, which can also read streams made
        // with a smaller window.
        if (deflateInit2(&c.deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK ||
            inflateInit2(&c.inflater, -15) != Z_OK) {
            fprintf(stderr, "zlib set-up failed\n");
            exit(1);
        }
        c.zlibReady = true;
    }

    // True when the handshake answer is complete (and accepted).
    bool handleHandshake(Connection& c) {
        const uint8_t* begin = c.in.data();
        const void* end = memmem(begin, c.inUsed, "\r\n\r\n", 4);
        if (!end) {
            if (c.inUsed == c.in.size())
                fail(c);
            return false;
        }
        const size_t headLength = static_cast<size_t>(static_cast<const uint8_t*>(end) - begin) + 4;
        const std::string head(reinterpret_cast<const char*>(begin), headLength);
        const char* expected = options.http ? "HTTP/1.1 200" : "HTTP/1.1 101";
        if (head.compare(0, strlen(expected), expected) != 0) {
            fprintf(stderr, "unexpected answer: %.*s\n", static_cast<int>(head.find('\r')),
                    head.c_str());
            fail(c);
            return false;
        }
        if (options.http) {
            c.inUsed = 0; // the body, if any, is dropped with everything read later
        } else {
            if (options.deflate) {
                const std::string extensions = headerValue(head, "sec-websocket-extensions");
                if (extensions.find("permessage-deflate") != std::string::npos)
                    setUpDeflate(c, extensions);
            }
            // Frames may arrive in the same read as the answer. They move to the front of the
            // buffer, and readAndHandle passes them to handleFrames right away.
            memmove(c.in.data(), c.in.data() + headLength, c.inUsed - headLength);
            c.inUsed -= headLength;
        }
        c.state = Connection::State::Open;
        // Frees a slot for run() to start the next connection. The counter after it is what main
        // waits on.
        --_pending;
        openConnections.fetch_add(1);
        return true;
    }

    // Appends one final, masked frame to c.out and sends nothing. The payload must not lie inside
    // c.out, because the resize may move that buffer.
    void queueFrame(Connection& c, uint8_t opcode, const uint8_t* payload, size_t length,
                    bool compressed) {
        // Room for the largest header: 2 fixed bytes, 8 of length and 4 of mask.
        uint8_t header[14];
        size_t headerLength = 2;
        // 0x80 marks the final fragment and 0x40 is the bit by which permessage-deflate flags a
        // compressed message.
        header[0] = static_cast<uint8_t>(0x80 | (compressed ? 0x40 : 0) | opcode);
        if (length < 126) {
            // The high bit announces the mask. Lengths from 126 on use a marker and an extended
            // field: 200 bytes give 0xFE, 0x00, 0xC8, and with the mask a header of 8 bytes.
            header[1] = static_cast<uint8_t>(0x80 | length);
        } else if (length < 65536) {
            header[1] = 0x80 | 126;
            header[2] = static_cast<uint8_t>(length >> 8);
            header[3] = static_cast<uint8_t>(length);
            headerLength = 4;
        } else {
            header[1] = 0x80 | 127;
            for (int i = 0; i < 8; ++i)
                header[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (56 - 8 * i));
            headerLength = 10;
        }
        const uint32_t maskWord = static_cast<uint32_t>(random());
        uint8_t mask[4];
        memcpy(mask, &maskWord, 4);
        memcpy(header + headerLength, mask, 4);
        headerLength += 4;
        const size_t at = c.out.size();
        c.out.resize(at + headerLength + length);
        uint8_t* target = c.out.data() + at;
        memcpy(target, header, headerLength);
        target += headerLength;
        for (size_t i = 0; i < length; ++i)
            target[i] = payload[i] ^ mask[i & 3];
    }

    // The time is taken before compression and queuing, so the latency includes both, as well as
    // any wait behind a full socket. The caller has to flush.
    void queueMessage(Connection& c) {
        _scratch.assign(_template.begin(), _template.end());
        putHex(reinterpret_cast<char*>(_scratch.data()) + TimeOffset, nowNs(), 16);
        putHex(reinterpret_cast<char*>(_scratch.data()) + IdOffset, c.id, 8);
        if (c.deflate) {
            _compressed.resize(_scratch.size() + 64);
            c.deflater.next_in = _scratch.data();
            c.deflater.avail_in = static_cast<uInt>(_scratch.size());
            c.deflater.next_out = _compressed.data();
            c.deflater.avail_out = static_cast<uInt>(_compressed.size());
            // Z_SYNC_FLUSH pushes out the whole message on a byte boundary and keeps the window
            // for the next one.
            if (deflate(&c.deflater, Z_SYNC_FLUSH) != Z_OK || c.deflater.avail_in != 0) {
                fprintf(stderr, "deflate failed\n");
                exit(1);
            }
            // A sync flush ends with the bytes 00 00 FF FF, which permessage-deflate leaves off
            // the wire. For a 64-byte message with a 128-byte buffer and 70 bytes left over, the
            // length is 128 - 70 - 4 = 54.
            const size_t length = _compressed.size() - c.deflater.avail_out - 4;
            // When the client may not carry its window over, each message has to be decodable by
            // itself, so the history is discarded.
            if (c.clientNoContextTakeover)
                deflateReset(&c.deflater);
            queueFrame(c, 0x1, _compressed.data(), length, true);
        } else {
            queueFrame(c, 0x1, _scratch.data(), _scratch.size(), false);
        }
        // Counts messages when queued, not when their bytes leave.
        counters.sent.fetch_add(1, std::memory_order_relaxed);
    }

    void kickSenders() {
        for (auto& c : _connections) {
            if (c->state != Connection::State::Open || !c->sender)
                continue;
            // These messages set the depth for the whole run: each reply is answered by one new
            // message, so the number in flight stays at --inflight.
            for (int i = 0; i < options.inflight; ++i)
                queueMessage(*c);
            flush(*c);
        }
    }

    // Inflates one compressed payload into _inflated; false on corrupt data.
    bool inflatePayload(Connection& c, const uint8_t* data, size_t length) {
        // Copied so that the four bytes the sender removed can be put back behind the data. The
        // result goes to _inflated, a buffer that queueMessage does not touch, so the reply can be
        // built in _compressed while the payload is still in use.
        _compressed.assign(data, data + length);
        static const uint8_t tail[] = {0x00, 0x00, 0xff, 0xff};
        _compressed.insert(_compressed.end(), tail, tail + 4);
        c.inflater.next_in = _compressed.data();
        c.inflater.avail_in = static_cast<uInt>(_compressed.size());
        _inflated.clear();
        uint8_t chunk[16384];
        do {
            c.inflater.next_out = chunk;
            c.inflater.avail_out = sizeof(chunk);
            const int result = inflate(&c.inflater, Z_SYNC_FLUSH);
            // Z_BUF_ERROR is no failure here. It appears when the previous round used all input
            // and filled the chunk exactly, for instance with 16384 bytes of output, and the extra
            // round finds nothing left.
            if (result != Z_OK && result != Z_BUF_ERROR)
                return false;
            _inflated.insert(_inflated.end(), chunk,
                             chunk + (sizeof(chunk) - c.inflater.avail_out));
        } while (c.inflater.avail_in > 0 || c.inflater.avail_out == 0);
        if (c.serverNoContextTakeover)
            inflateReset(&c.inflater);
        return true;
    }

    // Counts every message and measures its latency inside the window. While Running it also
    // queues the successor, which readAndHandle sends after all frames of the read are done.
    void handleMessage(Connection& c, const uint8_t* payload, size_t length) {
        counters.received.fetch_add(1, std::memory_order_relaxed);
        if (length < MinPayload) {
            counters.errors.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const uint64_t sentAt = getHex(payload + TimeOffset, 16);
        if (recording.load(std::memory_order_relaxed)) {
            const uint64_t now = nowNs();
            // A send time later than now is recorded as 0, since the unsigned difference would
            // wrap to a huge value.
            histogram.record(now > sentAt ? now - sentAt : 0);
        }
        if (phase.load(std::memory_order_relaxed) != Phase::Running)
            return;
        // In relay mode only the sender's own copy counts as the reply. With 10 senders each of
        // them receives 10 messages per round; answering all of them would multiply the traffic
        // tenfold each time.
        if (options.mode == Mode::Echo || (c.sender && getHex(payload + IdOffset, 8) == c.id))
            queueMessage(c);
    }

    // Handles all complete frames in the buffer and keeps a partial one for the next read. Payload
    // pointers refer to c.in, which stays unchanged during the loop because replies only go into
    // c.out.
    void handleFrames(Connection& c) {
        size_t at = 0;
        while (c.state == Connection::State::Open) {
            const uint8_t* frame = c.in.data() + at;
            const size_t available = c.inUsed - at;
            if (available < 2)
                break;
            const bool compressed = frame[0] & 0x40;
            const uint8_t opcode = frame[0] & 0x0F;
            uint64_t length = frame[1] & 0x7F;
            size_t header = 2;
            if (length == 126) {
                if (available < 4)
                    break;
                length = (uint64_t{frame[2]} << 8) | frame[3];
                header = 4;
            } else if (length == 127) {
                if (available < 10)
                    break;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | frame[2 + i];
                header = 10;
            }
            // Servers must not mask their frames. The size limit is checked before waiting for the
            // payload, so a bogus length cannot make the input buffer grow without end; the
            // unsigned sum below cannot wrap either.
            if (frame[1] & 0x80 || length > MaxFrame) {
                fprintf(stderr, "bad frame from server\n");
                fail(c);
                return;
            }
            if (available < header + length)
                break;
            const uint8_t* payload = frame + header;
            if (opcode == 0x1 || opcode == 0x2) {
                if (compressed) {
                    if (!c.deflate || !inflatePayload(c, payload, length)) {
                        fprintf(stderr, "cannot inflate a frame\n");
                        fail(c);
                        return;
                    }
                    handleMessage(c, _inflated.data(), _inflated.size());
                } else {
                    handleMessage(c, payload, length);
                }
            } else if (opcode == 0x9) {
                // A pong carries back the ping's payload, uncompressed. It leaves with the next
                // flush, like any reply.
                queueFrame(c, 0xA, payload, length, false);
            } else if (opcode == 0x8) {
                fail(c);
                return;
            }
            at += header + length;
        }
        // Moves the remainder once per read rather than once per frame, which matters when many
        // small frames arrive together.
        if (at > 0) {
            memmove(c.in.data(), c.in.data() + at, c.inUsed - at);
            c.inUsed -= at;
        }
    }

    void handleEvent(Connection& c, uint32_t events) {
        if (c.state == Connection::State::Closed)
            return;
        // The result of the non-blocking connect is fetched with SO_ERROR. An event without
        // EPOLLOUT and without an error means the connection is not established yet.
        if (c.state == Connection::State::Connecting) {
            int error = 0;
            socklen_t length = sizeof(error);
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                fprintf(stderr, "connect: %s\n", strerror(error ? error : ECONNRESET));
                fail(c);
                return;
            }
            if (!(events & EPOLLOUT))
                return;
#ifdef WSLOAD_TLS
            if (options.tls && !(c.ssl = handshakeTls(c.fd))) {
                fprintf(stderr, "TLS handshake failed\n");
                fail(c);
                return;
            }
#endif
            sendHandshake(c);
            return;
        }
        // Pending output goes first. It can end in fail(), which closes the descriptor, so the
        // state is checked before reading.
        if (events & EPOLLOUT) {
            flush(c);
            if (c.state == Connection::State::Closed)
                return;
        }
        // Errors and hang-ups take the read path as well: the read returns the error or end of
        // stream, and fail() is called in one place.
        if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
            return;
        // Without TLS this is one read per event; level-triggered epoll reports again if more is
        // waiting, so a busy connection does not starve the others.
        do {
            if (!readAndHandle(c))
                return;
        } while (c.state != Connection::State::Closed && bufferedInput(c));
    }

    // One read and what it completes; false when the connection is done with for this event.
    bool readAndHandle(Connection& c) {
        if (c.inUsed == c.in.size())
            c.in.resize(c.in.size() * 2);
        const ssize_t got = readIn(c, c.in.data() + c.inUsed, c.in.size() - c.inUsed);
        if (got <= 0) {
            if (got == -1 && errno == EAGAIN)
                return false;
            if (phase.load() != Phase::Stopping)
                fprintf(stderr, "connection %u closed by the server\n", c.id);
            fail(c);
            return false;
        }
        c.inUsed += static_cast<size_t>(got);
        if (recording.load(std::memory_order_relaxed))
            counters.bytesIn.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        if (c.state == Connection::State::Handshaking && !handleHandshake(c))
            return false;
        if (options.http) {
            c.inUsed = 0;
            return true;
        }
        handleFrames(c);
        // Sends the replies of all frames together. If EPOLLOUT is already awaited, the socket was
        // full, and the coming event will flush the additions too.
        if (c.state == Connection::State::Open && !c.out.empty() && !c.watchingWrite)
            flush(c);
        return true;
    }

    int _first;
    int _count;
    int _epoll;
    // Connections started but neither open nor failed yet; run() keeps it at or below its batch.
    int _pending = 0;
    int _nextToConnect = 0;
    uint64_t _rng;
    // The prepared payload is copied into _scratch for each message. The three scratch buffers are
    // shared by all connections of the worker, so their contents are valid only until the next
    // message is handled.
    std::string _template;
    std::vector<std::unique_ptr<Connection>> _connections;
    std::vector<uint8_t> _scratch;
    std::vector<uint8_t> _compressed;
    std::vector<uint8_t> _inflated;
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: wsload --port N [--host A] [--path P] [--mode echo|relay|idle] [--conns N]\n"
            "              [--inflight K] [--senders S] [--size B] [--json] [--deflate] [--http]\n"
            "              [--room-per-conn] [--tls]\n"
            "              [--duration S] [--warmup S] [--threads T] [--source-addresses N]\n"
            "              [--connect-batch N] [--server-pid PID[,PID...]] [--id-base N]\n"
            "              [--start-at EPOCH_MS] [--connect-timeout S] [--spin]\n");
    exit(2);
}

// Later options override earlier ones, except --server-pid, which adds to the list. Invalid use
// ends the process with status 2.
void parseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Advances i past the value, so the loop does not read it as an option name. A missing
        // value ends in usage().
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (name == "--port")
            options.port = atoi(value());
        else if (name == "--host")
            options.host = value();
        else if (name == "--path")
            options.path = value();
        else if (name == "--conns")
            options.conns = atoi(value());
        else if (name == "--inflight")
            options.inflight = atoi(value());
        else if (name == "--senders")
            options.senders = atoi(value());
        else if (name == "--size")
            options.size = static_cast<size_t>(atol(value()));
        else if (name == "--json")
            options.json = true;
        else if (name == "--deflate")
            options.deflate = true;
        else if (name == "--http")
            options.http = true;
        else if (name == "--tls")
            options.tls = true;
        else if (name == "--room-per-conn")
            options.roomPerConn = true;
        else if (name == "--duration")
            options.duration = atof(value());
        else if (name == "--warmup")
            options.warmup = atof(value());
        else if (name == "--threads")
            options.threads = std::max(1, atoi(value()));
        else if (name == "--source-addresses")
            options.sourceAddresses = std::max(1, atoi(value()));
        else if (name == "--connect-batch")
            options.connectBatch = std::max(1, atoi(value()));
        else if (name == "--server-pid") {
            const std::string list = value();
            // For "12,34" the first round takes 0 to 2 and continues at 3. The second finds no
            // comma, which min() turns into the list's length, and then ends the loop.
            for (size_t at = 0; at < list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                options.serverPids.push_back(atoi(list.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else if (name == "--id-base")
            options.idBase = static_cast<uint32_t>(atol(value()));
        else if (name == "--start-at")
            options.startAtMs = atoll(value());
        else if (name == "--spin")
            options.spin = true;
        else if (name == "--connect-timeout")
            options.connectTimeout = atof(value());
        else if (name == "--mode") {
            const std::string mode = value();
            if (mode == "echo")
                options.mode = Mode::Echo;
            else if (mode == "relay")
                options.mode = Mode::Relay;
            else if (mode == "idle")
                options.mode = Mode::Idle;
            else
                usage();
        } else {
            usage();
        }
    }
    if (options.port <= 0 || options.conns <= 0)
        usage();
    // An HTTP connection discards whatever it receives after the handshake, so there would be no
    // messages to echo or relay.
    if (options.http && options.mode != Mode::Idle) {
        fprintf(stderr, "--http is only for --mode idle\n");
        exit(2);
    }
    // Gives each worker at least one connection. It comes after the loop because --threads and
    // --conns may be given in either order.
    options.threads = std::min(options.threads, options.conns);
}

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

int main(int argc, char** argv) {
    parseOptions(argc, argv);
#ifdef WSLOAD_TLS
    if (options.tls) {
        tlsContext = SSL_CTX_new(TLS_client_method());
        // Sends retry from a buffer that may have moved and grown since.
        SSL_CTX_set_mode(tlsContext,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
#else
    if (options.tls) {
        fprintf(stderr, "wsload: built without TLS\n");
        return 2;
    }
#endif
    // Every connection takes a descriptor and every worker one for epoll, so this comes before the
    // first of them is created.
    bench::raiseDescriptorLimit();

    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t) {
        // Splits the range without gaps or overlaps. For 50 connections on 3 threads the borders
        // are 0, 16, 33 and 50, so the shares are 16, 17 and 17.
        const int first = options.conns * t / options.threads;
        const int next = options.conns * (t + 1) / options.threads;
        workers.push_back(std::make_unique<Worker>(first, next - first));
    }
    // A separate loop, because each thread captures a reference to an element of the vector.
    // Adding workers after a thread has started could move those elements.
    for (auto& worker : workers)
        threads.emplace_back([&worker] { worker->run(); });

    // Every return after the threads have started must pass through here, since destroying a
    // std::thread that was not joined terminates the process. Joining also makes the workers'
    // histograms readable without locks.
    auto stop = [&](int status) {
        phase = Phase::Stopping;
        for (auto& thread : threads)
            thread.join();
        return status;
    };

    const uint64_t connectStart = nowNs();
    // Leaves the wait as soon as every attempt has been decided, or at the timeout. Any shortfall
    // ends the run, because results for fewer connections than requested would not be comparable.
    while (openConnections.load() + failedConnections.load() < options.conns) {
        if (static_cast<double>(nowNs() - connectStart) / 1e9 > options.connectTimeout)
            break;
        sleepFor(0.01);
    }
    const double connectSeconds = static_cast<double>(nowNs() - connectStart) / 1e9;
    if (openConnections.load() != options.conns) {
        fprintf(stderr, "only %d of %d connections opened (%d failed) in %.1f s\n",
                openConnections.load(), options.conns, failedConnections.load(), connectSeconds);
        return stop(1);
    }

    if (options.mode == Mode::Idle) {
        printf("ready %d connect_s=%.2f\n", options.conns, connectSeconds);
        // Standard output is buffered when it goes to a pipe, and a process waiting for the
        // "ready" line would otherwise see it only at exit.
        fflush(stdout);
        phase = Phase::Running;
        sleepFor(options.duration);
        return stop(0);
    }

    // Given in wall-clock time, which separate processes can agree on. A moment already past means
    // no wait.
    if (options.startAtMs > 0) {
        const auto wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        if (options.startAtMs > wallNow)
            sleepFor(static_cast<double>(options.startAtMs - wallNow) / 1000.0);
    }
    phase = Phase::Running;
    sleepFor(options.warmup);

    // Adds one counter over all workers while they keep running. The sum is not a snapshot of one
    // instant, but the skew is tiny against the window.
    auto sum = [&](std::atomic<uint64_t> Counters::*field) {
        uint64_t total = 0;
        for (auto& worker : workers)
            total += (worker->counters.*field).load();
        return total;
    };
    // The window opens here. Start values are read now and end values after the sleep in nearly
    // the same order, so that the differences cover about the same span.
    recording = true;
    const uint64_t windowStart = nowNs();
    const double cpuStart = serverCpuSeconds(options.serverPids);
    const double ownCpuStart = ownCpuSeconds();
    const uint64_t receivedStart = sum(&Counters::received);
    const uint64_t sentStart = sum(&Counters::sent);
    sleepFor(options.duration);
    const uint64_t receivedEnd = sum(&Counters::received);
    const uint64_t sentEnd = sum(&Counters::sent);
    const double cpuEnd = serverCpuSeconds(options.serverPids);
    const double ownCpu = ownCpuSeconds() - ownCpuStart;
    // The measured length is used for the rates instead of --duration, as sleeping may overrun and
    // reading the counters takes time too.
    const double window = static_cast<double>(nowNs() - windowStart) / 1e9;
    recording = false;
    const int status = stop(0);

    Histogram all;
    for (auto& worker : workers)
        all.merge(worker->histogram);
    // The message counters include the warm-up, so only the difference belongs to the window. The
    // byte counters and histograms were gated by "recording" and are used as they stand.
    const uint64_t received = receivedEnd - receivedStart;
    const uint64_t sent = sentEnd - sentStart;
    const uint64_t bytesIn = sum(&Counters::bytesIn);
    const uint64_t bytesOut = sum(&Counters::bytesOut);
    // Stays -1 if either reading failed, and the derived figures follow. With 2.4 s of CPU over a
    // 3 s window and 600000 messages, server_util is 0.8 of one core and cpu_us_per_msg is 4.
    const double cpu = cpuStart >= 0 && cpuEnd >= 0 ? cpuEnd - cpuStart : -1;
    // "errors", "total_sent" and "total_received" cover the whole run, warm-up included, while the
    // other counts belong to the window. Ratios are guarded against a window without messages, and
    // histogram values are divided by 1e3 to give microseconds.
    printf("msgs=%" PRIu64 " rate=%.1f sent=%" PRIu64 " p50_us=%.1f p90_us=%.1f p99_us=%.1f "
           "p999_us=%.1f wire_out_per_msg=%.1f wire_in_per_msg=%.1f server_cpu_s=%.3f "
           "server_util=%.3f cpu_us_per_msg=%.3f errors=%" PRIu64
           " window_s=%.3f total_sent=%" PRIu64 " total_received=%" PRIu64 " client_util=%.3f\n",
           received, static_cast<double>(received) / window, sent, all.percentile(0.50) / 1e3,
           all.percentile(0.90) / 1e3, all.percentile(0.99) / 1e3, all.percentile(0.999) / 1e3,
           sent ? static_cast<double>(bytesOut) / static_cast<double>(sent) : 0.0,
           received ? static_cast<double>(bytesIn) / static_cast<double>(received) : 0.0, cpu,
           cpu >= 0 ? cpu / window : -1.0,
           cpu >= 0 && received ? cpu * 1e6 / static_cast<double>(received) : -1.0,
           sum(&Counters::errors), window, sum(&Counters::sent), sum(&Counters::received),
           ownCpu / window);
    return status;
}
