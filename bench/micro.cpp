// Micro-benchmarks of the library's hot paths, on Google Benchmark.
//
// Request handling drives a real Connection on the fake server through one end of a
// socketpair: each iteration writes one request into the other end, lets the connection read,
// parse and answer it, and drains the answer. The socketpair baselines show what of that is
// system calls; the in-memory variant runs the same over a memory socket, without them. Frame
// encoding goes through Connection::send on an upgraded connection the same way, so it includes one
// send; the raw-send baseline is beside it.
//
// Every heap allocation of the process goes through the counting operator new below, so the
// request benchmarks report how many allocations one request costs (allocs_per_request).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "connection/Connection.h"
#include "doubles/FakeServer.h"
#include "kestrune/BufferedLogger.h"
#include "kestrune/CrackedUri.h"
#include "kestrune/Logger.h"
#include "kestrune/Response.h"
#include "kestrune/Router.h"
#include "kestrune/Server.h"
#include "server/Metrics.h"
#include "websocket/Base64.h"
#include "websocket/HybiAccept.h"
#include "websocket/HybiPacketDecoder.h"
#include "websocket/ZlibContext.h"

namespace {

// Allocations made so far by the whole process (the benchmarks run on one thread).
std::atomic<uint64_t> allocationCount{0};

void* countedAllocation(size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size != 0 ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void* countedAlignedAllocation(size_t size, std::align_val_t alignment) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    const size_t align = static_cast<size_t>(alignment);
    if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align))
        return memory;
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t size) {
    return countedAllocation(size);
}
void* operator new[](size_t size) {
    return countedAllocation(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return countedAlignedAllocation(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return countedAlignedAllocation(size, alignment);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, size_t, std::align_val_t) noexcept {
    std::free(memory);
}

namespace {

using namespace kestrune;

// Keeps only warnings, and says so, as the bench server's logger does.
class QuietLogger : public doubles::QuietLogger {
public:
    QuietLogger() : doubles::QuietLogger(Level::Warning) {}
};

class SilentHandler : public WebSocket::Handler {
public:
    void onConnect(WebSocket*) override {}
    void onDisconnect(WebSocket*) override {}
};

// What a connection sees of its server, answering /hello with a small text response, as the
// bench server does.
// With `routed`, /hello is one of the 100 routes of a Router, as the bench server's --router
// has it.
class MicroServer : public doubles::FakeServer {
public:
    explicit MicroServer(bool routed = false, bool counting = true, bool accessLog = false)
        : _logger(std::make_shared<QuietLogger>()) {
        // Counted as the server counts, unless the cost of counting is what is measured.
        if (counting)
            services.counters = std::make_unique<server::Metrics>();
        // The access log's lines formatted and written in blocks, to nowhere.
        if (accessLog)
            services.accessLog =
                BufferedLogger::openFile("/dev/null", Logger::Level::Access, false);
        pages = [](const Request& request) {
            if (request.getRequestUri() == "/hello")
                return Response::textResponse("Hello, world!\n");
            return Response::unhandled();
        };
        if (routed) {
            const auto other = [](const Request&, const RouteMatch& match) {
                return Response::textResponse(match.param("id"));
            };
            for (int i = 0; _router->size() < 99; ++i) {
                const std::string base = "/api/r" + std::to_string(i);
                _router->get(base + "/{id:int}", other).put(base + "/{id:int}", other);
            }
            _router->get("/hello", [](const Request&, const RouteMatch&) {
                return Response::textResponse("Hello, world!\n");
            });
            pages = [router = _router](const Request& request) { return router->handle(request); };
        }
        webSockets = [this](const char*) { return _handler; };
        crossOrigin = [](const std::string&) { return true; };
    }
    std::shared_ptr<Logger> logger() { return _logger; }

private:
    std::shared_ptr<Logger> _logger;
    std::shared_ptr<WebSocket::Handler> _handler = std::make_shared<SilentHandler>();
    std::shared_ptr<Router> _router = std::make_shared<Router>();
};

// A connection on one end of a socketpair; the benchmark holds the other end.
class Pair {
public:
    explicit Pair(MicroServer& server) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, _fds) != 0)
            abort();
        _connection = std::make_unique<Connection>(server.logger(), server, server.services,
                                                   _fds[0], SocketAddress::ipv4(0, 0));
    }
    ~Pair() {
        _connection.reset(); // closes _fds[0]
        close(_fds[1]);
    }

    Connection& connection() { return *_connection; }

    void deliver(const std::string& bytes) {
        if (::write(_fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            abort();
        _connection->handleDataReadyForRead();
    }

    size_t drain() {
        size_t total = 0;
        ssize_t got;
        while ((got = ::read(_fds[1], _drain, sizeof(_drain))) > 0)
            total += static_cast<size_t>(got);
        return total;
    }

private:
    int _fds[2];
    std::unique_ptr<Connection> _connection;
    char _drain[65536];
};

const std::string BrowserRequest =
    "GET /hello HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
    "Cookie: session=6f1c2b9e4d7a4f0e9b3c8d2a1e5f7c90; theme=dark\r\n"
    "\r\n";

const std::string MinimalRequest = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";

void BM_HttpRequest(benchmark::State& state, const std::string& request) {
    MicroServer server;
    Pair pair(server);
    size_t answered = 0;
    // The first request sets up what the connection keeps (buffers grown once).
    pair.deliver(request);
    answered += pair.drain();
    const uint64_t allocationsBefore = allocationCount.load(std::memory_order_relaxed);
    for (auto _ : state) {
        pair.deliver(request);
        answered += pair.drain();
    }
    const uint64_t allocations =
        allocationCount.load(std::memory_order_relaxed) - allocationsBefore;
    if (pair.connection().closed() || answered == 0)
        state.SkipWithError("the connection did not answer");
    state.counters["allocs_per_request"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
}
BENCHMARK_CAPTURE(BM_HttpRequest, browser, BrowserRequest);
BENCHMARK_CAPTURE(BM_HttpRequest, minimal, MinimalRequest);

// The same request over a memory socket: the library's own work per request, no system call.
void BM_HttpRequestInMemory(benchmark::State& state, const std::string& request,
                            bool routed = false, bool counting = true, bool accessLog = false) {
    MicroServer server(routed, counting, accessLog);
    auto pipe = std::make_shared<doubles::MemoryPipe>();
    std::unique_ptr<Connection> connection(server.connect(pipe, server.logger()));
    size_t answered = 0;
    for (auto _ : state) {
        pipe->send(request);
        connection->handleDataReadyForRead();
        answered += pipe->outbound.size();
        pipe->outbound.clear();
    }
    if (connection->closed() || answered == 0)
        state.SkipWithError("the connection did not answer");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_HttpRequestInMemory, browser, BrowserRequest);
BENCHMARK_CAPTURE(BM_HttpRequestInMemory, browser_router100, BrowserRequest, true);
BENCHMARK_CAPTURE(BM_HttpRequestInMemory, minimal, MinimalRequest);
BENCHMARK_CAPTURE(BM_HttpRequestInMemory, minimal_router100, MinimalRequest, true);
// The metrics' share of a request: the same requests with no counters to count in.
BENCHMARK_CAPTURE(BM_HttpRequestInMemory, browser_uncounted, BrowserRequest, false, false);
BENCHMARK_CAPTURE(BM_HttpRequestInMemory, minimal_uncounted, MinimalRequest, false, false);
// The access log's share: a line per request.
BENCHMARK_CAPTURE(BM_HttpRequestInMemory, browser_logged, BrowserRequest, false, true, true);
BENCHMARK_CAPTURE(BM_HttpRequestInMemory, minimal_logged, MinimalRequest, false, true, true);

// The system calls of one request round above, without the connection: write, read, send,
// read.
void BM_SocketpairRoundTrip(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        abort();
    char buffer[16384];
    const std::string answer(330, 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fds[1], BrowserRequest.data(), BrowserRequest.size()));
        benchmark::DoNotOptimize(::read(fds[0], buffer, sizeof(buffer)));
        benchmark::DoNotOptimize(::send(fds[0], answer.data(), answer.size(), MSG_NOSIGNAL));
        benchmark::DoNotOptimize(::read(fds[1], buffer, sizeof(buffer)));
    }
    close(fds[0]);
    close(fds[1]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketpairRoundTrip);

// Masked client frames of the given payload size, enough of them to fill about 64 KiB.
std::vector<uint8_t> maskedFrames(size_t size, size_t& count) {
    count = std::max<size_t>(1, 65536 / (size + 14));
    std::vector<uint8_t> buffer;
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    for (size_t n = 0; n < count; ++n) {
        buffer.push_back(0x82);
        if (size < 126) {
            buffer.push_back(static_cast<uint8_t>(0x80 | size));
        } else {
            buffer.push_back(0x80 | 126);
            buffer.push_back(static_cast<uint8_t>(size >> 8));
            buffer.push_back(static_cast<uint8_t>(size));
        }
        buffer.insert(buffer.end(), mask, mask + 4);
        for (size_t i = 0; i < size; ++i)
            buffer.push_back(static_cast<uint8_t>((i * 31 + n) ^ mask[i & 3]));
    }
    return buffer;
}

void BM_HybiDecode(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    size_t count = 0;
    const std::vector<uint8_t> buffer = maskedFrames(size, count);
    QuietLogger logger;
    std::vector<uint8_t> payload;
    for (auto _ : state) {
        HybiPacketDecoder decoder(logger, buffer);
        bool deflateNeeded = false;
        size_t decoded = 0;
        while (decoder.decodeNextMessage(payload, deflateNeeded) ==
               HybiPacketDecoder::MessageState::BinaryMessage)
            ++decoded;
        if (decoded != count) {
            state.SkipWithError("frames were not decoded");
            break;
        }
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count * size));
}
BENCHMARK(BM_HybiDecode)->Arg(16)->Arg(1024)->Arg(16384);

// Encoding: Connection::send of a binary message on an upgraded connection, then the
// benchmark drains the socket.
void BM_HybiEncodeAndSend(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    MicroServer server;
    Pair pair(server);
    pair.deliver("GET /echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    pair.drain();
    if (pair.connection().state() != Connection::State::HANDLING_HYBI_WEBSOCKET) {
        state.SkipWithError("the upgrade was not accepted");
        return;
    }
    const std::vector<uint8_t> payload(size, 0x5a);
    size_t drained = 0;
    for (auto _ : state) {
        pair.connection().send(payload.data(), payload.size());
        drained += pair.drain();
    }
    if (drained < state.iterations() * size)
        state.SkipWithError("frames were not sent");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_HybiEncodeAndSend)->Arg(16)->Arg(1024)->Arg(16384);

void BM_RawSendBaseline(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        abort();
    const std::vector<uint8_t> payload(size + 4, 0x5a);
    static char buffer[65536];
    for (auto _ : state) {
        benchmark::DoNotOptimize(::send(fds[0], payload.data(), payload.size(), MSG_NOSIGNAL));
        while (::read(fds[1], buffer, sizeof(buffer)) > 0) {
        }
    }
    close(fds[0]);
    close(fds[1]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_RawSendBaseline)->Arg(16)->Arg(1024)->Arg(16384);

void BM_GetAcceptKey(benchmark::State& state) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    for (auto _ : state)
        benchmark::DoNotOptimize(getAcceptKey(key));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAcceptKey);

// A request the router sees: a method and a target, nothing else.
class RouteRequest : public Request {
public:
    Server& server() const override { std::abort(); }
    Verb verb() const override { return Verb::Get; }
    std::shared_ptr<Credentials> credentials() const override { return nullptr; }
    const sockaddr_in& getRemoteAddress() const override { return address; }
    const std::string& getRequestUri() const override { return uri; }
    size_t contentLength() const override { return 0; }
    const uint8_t* content() const override { return nullptr; }
    bool hasHeader(const std::string&) const override { return false; }
    std::string getHeader(const std::string&) const override { return {}; }

    std::string uri;
    sockaddr_in address{};
};

// Matching a request against a router of N routes (a literal, an int parameter and a plain
// parameter at each, as a REST API has them), the targets spread over all of them: the
// handler returns a shared response, so what is measured is the split, decode and walk and
// the match handed to the handler.
void BM_RouterMatch(benchmark::State& state) {
    const auto routes = static_cast<int>(state.range(0));
    const auto answer = Response::textResponse("ok");
    Router router;
    for (int i = 0; router.size() < static_cast<size_t>(routes); ++i) {
        const std::string base = "/api/r" + std::to_string(i);
        router.get(base + "/items/{id:int}",
                   [&answer](const Request&, const RouteMatch&) { return answer; });
        if (router.size() < static_cast<size_t>(routes))
            router.post(base + "/items/{id:int}/tags/{tag}",
                        [&answer](const Request&, const RouteMatch&) { return answer; });
    }
    std::vector<RouteRequest> requests(64);
    for (size_t n = 0; n < requests.size(); ++n) {
        const size_t route = (n * 7919) % static_cast<size_t>((routes + 1) / 2);
        requests[n].uri = "/api/r" + std::to_string(route) + "/items/" + std::to_string(n);
    }
    size_t n = 0;
    const uint64_t allocationsBefore = allocationCount.load(std::memory_order_relaxed);
    for (auto _ : state) {
        auto response = router.handle(requests[n++ % requests.size()]);
        if (response != answer)
            state.SkipWithError("a request missed its route");
        benchmark::DoNotOptimize(response);
    }
    const uint64_t allocations =
        allocationCount.load(std::memory_order_relaxed) - allocationsBefore;
    state.counters["allocs_per_match"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RouterMatch)->Arg(10)->Arg(100)->Arg(1000);

void BM_Base64Encode(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131);
    for (auto _ : state)
        benchmark::DoNotOptimize(base64Encode(data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(20)->Arg(1024);

// JSON-like messages of about 1 KiB that differ in a few values, as an application's do.
std::vector<std::string> jsonMessages(size_t count) {
    std::vector<std::string> messages;
    for (size_t n = 0; n < count; ++n) {
        std::string text =
            "{\"type\":\"update\",\"seq\":" + std::to_string(n * 7 + 1000) + ",\"items\":[";
        for (int i = 0; text.size() < 980; ++i) {
            text += (i ? "," : "");
            text += "{\"id\":" + std::to_string((n * 13 + static_cast<size_t>(i) * 17) % 997) +
                    ",\"name\":\"item-" + std::to_string(i) +
                    "\",\"active\":" + (((n + static_cast<size_t>(i)) % 3) ? "true" : "false") +
                    "}";
        }
        text += "]}";
        messages.push_back(text);
    }
    return messages;
}

void BM_Deflate1KiB(benchmark::State& state) {
    const auto messages = jsonMessages(64);
    ZlibContext context;
    context.initialise(15, 15, 8);
    std::vector<uint8_t> output;
    size_t n = 0;
    size_t bytesIn = 0;
    size_t bytesOut = 0;
    for (auto _ : state) {
        const std::string& message = messages[n++ % messages.size()];
        output.clear();
        context.deflate(reinterpret_cast<const uint8_t*>(message.data()), message.size(), output);
        bytesIn += message.size();
        bytesOut += output.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytesIn));
    state.counters["ratio"] = bytesIn ? static_cast<double>(bytesOut) / bytesIn : 0;
}
BENCHMARK(BM_Deflate1KiB);

void BM_Inflate1KiB(benchmark::State& state) {
    // A run of compressed messages made with one context; inflating them in order needs a
    // fresh context each time the run starts over.
    const auto messages = jsonMessages(64);
    std::vector<std::vector<uint8_t>> compressed;
    {
        ZlibContext producer;
        producer.initialise(15, 15, 8);
        for (size_t n = 0; n < 4096; ++n) {
            const std::string& message = messages[n % messages.size()];
            compressed.emplace_back();
            producer.deflate(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                             compressed.back());
        }
    }
    ZlibContext context;
    context.initialise(15, 15, 8);
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    size_t n = 0;
    size_t bytesOut = 0;
    for (auto _ : state) {
        if (n == compressed.size()) {
            state.PauseTiming();
            context.initialise(15, 15, 8);
            n = 0;
            state.ResumeTiming();
        }
        input = compressed[n];
        output.clear();
        int error = 0;
        if (!context.inflate(input, output, error) || output.size() != messages[n % 64].size()) {
            state.SkipWithError("inflate failed");
            break;
        }
        ++n;
        bytesOut += output.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytesOut));
}
BENCHMARK(BM_Inflate1KiB);

void BM_CrackedUri(benchmark::State& state) {
    const std::string uri =
        "/api/v1/rooms/lobby?alpha=1&beta=two&gamma=%20three%20&delta=4.5&epsilon=five%2Fsix";
    for (auto _ : state) {
        CrackedUri cracked(uri);
        benchmark::DoNotOptimize(cracked.path().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrackedUri);

} // namespace

BENCHMARK_MAIN();
