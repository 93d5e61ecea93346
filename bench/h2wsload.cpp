// h2wsload: WebSocket echo load over HTTP/2 (RFC 8441) on libnghttp2's client session: --conns
// h2c connections (prior knowledge), each opening --streams extended CONNECT streams to --path,
// each stream keeping --inflight messages of --size bytes in flight and sending one more for
// every echo it reads. Frames are masked as a client must; DATA goes as flow control allows,
// windows are opened as the bytes are read. Each thread owns an epoll instance and a share of
// the connections. After all streams are answered 200, sending starts; after --warmup seconds
// the measuring window opens for --duration seconds, over which the server's CPU time
// (--server-pid) is read too. The result is one line of key=value pairs on standard output, as
// wsload prints it for HTTP/1.1: msgs, rate, cpu_us_per_msg (the server's).
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>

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
#include "http2/Nghttp2.h"

namespace {

namespace ng = kestrune::http2::ng;

// Filled by main before any thread starts and only read afterwards. Connections keep a pointer to
// it, so it has to outlive them.
struct Options {
    int port = 0;
    std::string path = "/echo";
    int conns = 1;
    int streams = 50;
    int inflight = 1;
    size_t size = 64;
    int threads = 1;
    double warmup = 1;
    double duration = 3;
    int serverPid = 0;
};

// These four are the only state the workers and main share while running. main drives `measuring`
// and `stopping`; the workers count answered streams in `streamsOpen`; either side may set
// `failed`, which ends every worker's loop and makes the exit status 1.
std::atomic<bool> measuring{false};
std::atomic<bool> stopping{false};
std::atomic<int> streamsOpen{0};
std::atomic<bool> failed{false};

struct Connection;

// nghttp2 holds the address of a Stream as stream user data and as the body source, so it lives
// behind a unique_ptr and does not move when the vector grows.
struct Stream {
    Connection* connection = nullptr;
    int32_t id = 0;
    // Masked frames waiting for nghttp2 to fetch them through readBody; the first `outAt` bytes
    // have been taken already.
    std::string out;
    size_t outAt = 0;
    // Received bytes that do not yet form a whole frame, because DATA chunks need not end where
    // WebSocket frames do.
    std::string in;
};

// Used by one worker thread alone once the threads run, so neither the session nor the counters
// need a lock.
struct Connection {
    const Options* options = nullptr;
    int fd = -1;
    nghttp2_session* session = nullptr;
    std::vector<std::unique_ptr<Stream>> streams;
    // Bytes nghttp2 has already produced but the socket has not accepted. They cannot be produced
    // again, so they are kept and sent before anything newer.
    std::string pendingOut;
    // Echoes counted while `measuring` is set. main reads it only after joining the worker.
    uint64_t received = 0;
    uint32_t maskState = 0x9e3779b9u;
    std::string payload;

    // Appends one masked binary frame to the stream's output and wakes the stream. Nothing is sent
    // here: this runs inside nghttp2's receive callbacks, where its send function must not be
    // called, so the bytes leave with the next flush.
    void queueMessage(Stream& stream) {
        const size_t length = payload.size();
        uint8_t head[14];
        size_t headSize = 2;
        head[0] = 0x82;
        // The length goes into the second byte up to 125, and beyond that into two big-endian
        // bytes behind the marker 126. A size of 64 gives 0xC0 with the mask bit; a size of 300
        // gives 0xFE, 0x01, 0x2C.
        if (length < 126) {
            head[1] = static_cast<uint8_t>(0x80 | length);
        } else {
            head[1] = 0x80 | 126;
            head[2] = static_cast<uint8_t>(length >> 8);
            head[3] = static_cast<uint8_t>(length);
            headSize = 4;
        }
        // Each message gets a new mask from a cheap generator; the values need to vary, not to be
        // unpredictable.
        maskState = maskState * 1664525u + 1013904223u;
        uint8_t mask[4];
        memcpy(mask, &maskState, 4);
        memcpy(head + headSize, mask, 4);
        headSize += 4;
        stream.out.append(reinterpret_cast<const char*>(head), headSize);
        for (size_t i = 0; i < length; ++i)
            stream.out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        // readBody defers a stream that has run out of bytes, and nghttp2 does not ask it again
        // until it is resumed. Without this call the new frame would stay in `out`. Resuming a
        // stream that is not deferred changes nothing, so the result is ignored.
        nghttp2_session_resume_data(session, stream.id);
    }

    // Whole frames off the front of a stream's input; each one is an echo.
    void readFrames(Stream& stream) {
        // `at` passes over whole frames only. With 64-byte messages an echo takes 66 bytes, so 100
        // buffered bytes yield one echo and leave 34 for the next chunk.
        size_t at = 0;
        for (;;) {
            if (stream.in.size() - at < 2)
                break;
            const auto* bytes = reinterpret_cast<const uint8_t*>(stream.in.data() + at);
            // Frames from a server carry no mask, so the payload follows the length directly. The
            // opcode is not looked at.
            size_t length = bytes[1] & 0x7f, headSize = 2;
            if (length == 126) {
                if (stream.in.size() - at < 4)
                    break;
                length = (size_t(bytes[2]) << 8) | bytes[3];
                headSize = 4;
            } else if (length == 127) {
                failed = true; // never for these sizes
                break;
            }
            if (stream.in.size() - at < headSize + length)
                break;
            at += headSize + length;
            if (measuring)
                ++received;
            // One new message per echo keeps the number in flight constant, during warm-up as well
            // as in the measuring window.
            if (!stopping)
                queueMessage(stream);
        }
        stream.in.erase(0, at);
    }

    // Alternates between sending what is left over and asking nghttp2 for more, until the session
    // has nothing to send or the socket is full. False means the connection or the session is
    // broken; true may still leave bytes in `pendingOut`, for which the caller must watch
    // EPOLLOUT.
    bool flush() {
        for (;;) {
            if (!pendingOut.empty()) {
                const ssize_t sent = ::send(fd, pendingOut.data(), pendingOut.size(), MSG_NOSIGNAL);
                if (sent < 0)
                    return errno == EAGAIN;
                pendingOut.erase(0, static_cast<size_t>(sent));
                // After a short send no more is fetched from nghttp2, which bounds what piles up
                // here when the server reads slowly.
                if (!pendingOut.empty())
                    return true;
            }
            const uint8_t* data = nullptr;
            const ng::SignedSize length = ng::memSend(session, &data);
            if (length < 0)
                return false;
            // Zero means that nothing can go now: all streams are deferred or flow control holds
            // them back.
            if (length == 0)
                return true;
            // The memory behind `data` belongs to the session and is valid only until its next
            // send call, so the bytes are copied.
            pendingOut.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        }
    }
};

// Called once per header field, of which only the status matters. A 200 starts its own stream at
// once, without waiting for the others, by queueing the first --inflight messages; from then on
// the echoes drive the sending.
int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
             const uint8_t* value, size_t valueLength, uint8_t, void* self) {
    auto* connection = static_cast<Connection*>(self);
    if (nameLength == 7 && memcmp(name, ":status", 7) == 0) {
        auto* stream = static_cast<Stream*>(
            nghttp2_session_get_stream_user_data(connection->session, frame->hd.stream_id));
        if (valueLength != 3 || memcmp(value, "200", 3) != 0 || stream == nullptr) {
            fprintf(stderr, "h2wsload: status %.*s\n", static_cast<int>(valueLength), value);
            failed = true;
            // Returning 0 keeps the session usable; the run ends because the worker loop sees
            // `failed`.
            return 0;
        }
        ++streamsOpen;
        for (int i = 0; i < connection->options->inflight; ++i)
            connection->queueMessage(*stream);
    }
    return 0;
}

// Receives DATA payload in whatever pieces nghttp2 delivers and joins them per stream before
// looking for frames.
int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length,
           void* self) {
    auto* connection = static_cast<Connection*>(self);
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    if (stream == nullptr)
        return 0;
    stream->in.append(reinterpret_cast<const char*>(data), length);
    connection->readFrames(*stream);
    return 0;
}

// The streams are meant to stay open for the whole run, so one that closes before `stopping` is
// set, even with code 0, fails the run.
int onClose(nghttp2_session*, int32_t, uint32_t code, void*) {
    if (!stopping) {
        fprintf(stderr, "h2wsload: stream closed (%u)\n", code);
        failed = true;
    }
    return 0;
}

// nghttp2 calls this while flush is collecting output, with `length` already limited by frame size
// and flow control. The end-of-file flag is not set, so the request side of the stream stays open.
ng::SignedSize readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t*,
                        nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const size_t count = std::min(length, stream->out.size() - stream->outAt);
    // Returning 0 would not pause the stream; the deferred code does, until queueMessage resumes
    // it.
    if (count == 0)
        return NGHTTP2_ERR_DEFERRED;
    memcpy(buffer, stream->out.data() + stream->outAt, count);
    stream->outAt += count;
    // Resetting only when everything has been taken avoids shifting the rest of the string after
    // each partial read, and clear leaves its memory ready for the next message.
    if (stream->outAt == stream->out.size()) {
        stream->out.clear();
        stream->outAt = 0;
    }
    return static_cast<ng::SignedSize>(count);
}

// Connects and queues the settings and all CONNECT requests in the session. They reach the wire
// with the first flush in `run`.
bool open(Connection& connection, const Options& options) {
    connection.options = &options;
    connection.payload.assign(options.size, 'x');
    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    // The socket is still blocking here, so connect returns with a final result; it becomes
    // non-blocking only afterwards. A failed socket call shows up here too, as a bad descriptor.
    if (connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    const int one = 1;
    // Small frames would otherwise be held back by Nagle's algorithm, and that delay would be
    // measured as the server's.
    setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(connection.fd, F_SETFL, fcntl(connection.fd, F_GETFL) | O_NONBLOCK);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
    nghttp2_session_client_new(&connection.session, callbacks, &connection);
    // The session keeps its own copy of the callback table.
    nghttp2_session_callbacks_del(callbacks);
    // This window of 1 MiB applies to each stream. The connection's window is not governed by
    // SETTINGS, so the call after the submit raises it to 16 MiB under stream id 0.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
                                               {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(connection.session, NGHTTP2_FLAG_NONE, 0, 1 << 24);
    // Extended CONNECT may go before the server's SETTINGS arrive only if it advertises the
    // protocol; it does, and a refusal shows as a reset.
    const std::string authority = "127.0.0.1:" + std::to_string(options.port);
    // The entries only point at the caller's strings, which must live until the request is
    // submitted; with no flags set, nghttp2 copies them then.
    auto nv = [](const char* name, const std::string& value) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), strlen(name),
                          value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    // Named strings, because literals passed to `nv` would become temporaries that are gone before
    // submitRequest reads the pointers.
    const std::string connectMethod = "CONNECT", websocket = "websocket", http = "http",
                      version = "13";
    for (int i = 0; i < options.streams; ++i) {
        auto stream = std::make_unique<Stream>();
        stream->connection = &connection;
        const nghttp2_nv fields[] = {
            nv(":method", connectMethod), nv(":protocol", websocket),
            nv(":scheme", http),          nv(":path", options.path),
            nv(":authority", authority),  nv("sec-websocket-version", version)};
        ng::DataProvider provider{};
        provider.source.ptr = stream.get();
        provider.read_callback = readBody;
        // The id is stored before any byte is received, so it is in place when the callbacks first
        // call queueMessage.
        stream->id = ng::submitRequest(connection.session, fields, 6, &provider, stream.get());
        if (stream->id < 0)
            return false;
        connection.streams.push_back(std::move(stream));
    }
    return true;
}

// The loop of one worker, which owns its epoll instance and the connections handed to it.
void run(std::vector<Connection*> connections) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (Connection* connection : connections) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = connection;
        epoll_ctl(epoll, EPOLL_CTL_ADD, connection->fd, &event);
        // The server says nothing until the preface and requests arrive, so they are sent before
        // the first wait.
        if (!connection->flush())
            failed = true;
    }
    // One buffer serves all connections of the thread, since memRecv works through the bytes
    // before it returns.
    std::vector<uint8_t> buffer(1 << 16);
    epoll_event events[64];
    while (!stopping && !failed) {
        // The timeout lets a quiet thread notice `stopping` or `failed` within about 20 ms.
        const int count = epoll_wait(epoll, events, 64, 20);
        for (int i = 0; i < count; ++i) {
            auto* connection = static_cast<Connection*>(events[i].data.ptr);
            if (events[i].events & EPOLLIN) {
                // Reading on until EAGAIN gathers the answers to many echoes, which the single
                // flush below then sends together.
                for (;;) {
                    const ssize_t got = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        if (ng::memRecv(connection->session, buffer.data(),
                                        static_cast<size_t>(got)) < 0)
                            failed = true;
                        continue;
                    }
                    if (got == 0 || errno != EAGAIN)
                        failed = true;
                    break;
                }
            }
            if (!connection->flush())
                failed = true;
            epoll_event event{};
            // EPOLLOUT is asked for only while bytes are left over; a socket with room would
            // otherwise report it constantly and keep the thread spinning.
            event.events = EPOLLIN | (connection->pendingOut.empty() ? 0u : EPOLLOUT);
            event.data.ptr = connection;
            epoll_ctl(epoll, EPOLL_CTL_MOD, connection->fd, &event);
        }
    }
    close(epoll);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    // Arguments are taken in pairs of name and value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port")
            options.port = atoi(value);
        else if (name == "--path")
            options.path = value;
        else if (name == "--conns")
            options.conns = atoi(value);
        else if (name == "--streams")
            options.streams = atoi(value);
        else if (name == "--inflight")
            options.inflight = atoi(value);
        else if (name == "--size")
            options.size = static_cast<size_t>(atoi(value));
        else if (name == "--threads")
            options.threads = atoi(value);
        else if (name == "--warmup")
            options.warmup = atof(value);
        else if (name == "--duration")
            options.duration = atof(value);
        else if (name == "--server-pid")
            options.serverPid = atoi(value);
        else {
            fprintf(stderr, "usage: h2wsload --port P [--path /echo] [--conns N] [--streams N] "
                            "[--inflight N] [--size B] [--threads N] [--warmup S] [--duration S] "
                            "[--server-pid PID]\n");
            return 2;
        }
    }
    bench::raiseDescriptorLimit();
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < options.conns; ++i) {
        connections.push_back(std::make_unique<Connection>());
        if (!open(*connections.back(), options)) {
            perror("h2wsload: connect");
            return 1;
        }
    }
    std::vector<std::vector<Connection*>> shares(static_cast<size_t>(options.threads));
    // Deals the connections out in turn: five over two threads gives indices 0, 2, 4 to the first
    // and 1, 3 to the second.
    for (size_t i = 0; i < connections.size(); ++i)
        shares[i % shares.size()].push_back(connections[i].get());
    std::vector<std::thread> threads;
    for (auto& share : shares)
        threads.emplace_back(run, share);
    const auto started = std::chrono::steady_clock::now();
    const int wanted = options.conns * options.streams;
    // Waits up to 20 seconds for all streams to be answered. A shortfall sets `failed`, which also
    // stops the workers.
    while (streamsOpen < wanted && !failed &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (streamsOpen < wanted)
        failed = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
    // The CPU readings lie just outside the counted window, and the second is taken before
    // `stopping` is set, so the shutdown is not charged to the messages.
    const double cpuBefore = bench::processCpuSeconds(options.serverPid);
    const auto windowStart = std::chrono::steady_clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.duration));
    measuring = false;
    // The elapsed time is measured because a sleep may last longer than asked.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
    const double cpuAfter = bench::processCpuSeconds(options.serverPid);
    stopping = true;
    for (auto& thread : threads)
        thread.join();
    uint64_t messages = 0;
    for (const auto& connection : connections)
        messages += connection->received;
    // The workers have been joined, so the sessions can be freed from this thread.
    for (const auto& connection : connections) {
        nghttp2_session_del(connection->session);
        close(connection->fd);
    }
    if (failed) {
        fprintf(stderr, "h2wsload: failed (%d of %d streams open)\n", streamsOpen.load(), wanted);
        return 1;
    }
    const double rate = static_cast<double>(messages) / seconds;
    // Microseconds of server CPU per echo: 1.5 seconds over 300000 messages gives 5.000. It is -1
    // when a CPU reading is negative or nothing was counted.
    const double cpu = cpuBefore >= 0 && cpuAfter >= 0 && messages > 0
                           ? (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(messages)
                           : -1;
    printf("msgs=%" PRIu64 " rate=%.1f streams=%d cpu_us_per_msg=%.3f\n", messages, rate, wanted,
           cpu);
    return 0;
}
