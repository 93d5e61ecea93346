// varnel: a WebSocket relay with rooms. Every text message a client sends at "/" goes to
// every client connected with the same request URI, the sender included, so the query string
// names the room. Everything the library logs goes to standard output.
//
//   varnel [PORT] [--listen ADDRESS:PORT]... [--help] [--quiet] [--standards]
//               [--tls-certificate FILE --tls-key FILE [--http2]]
//               [--redis HOST:PORT | --redis-sentinel HOST:PORT[,...] --redis-master NAME]
//               [--workers N] [--redis-prefix TEXT] [--redis-queue N] [--redis-backlog N]
//               [--redis-timeout SECONDS] [--redis-streams [--redis-shards K]
//               [--redis-stream-length N] [--redis-stream-age SECONDS]]
//
// With --redis, rooms are shared with every other varnel process on the same Redis; with
// --workers, N processes serve the port together (see the README's "Scaling out").
//
// Exit status: 255 without any argument, 2 for a mistake in the options (a first argument that
// is not a port number among them) and for --help, 1 when the port cannot be listened on or
// Redis cannot be reached, 0 when the server is stopped (SIGINT, SIGTERM).
#include <netinet/in.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Options.h"
#include "RoomRelay.h"
#include "ShutdownSignals.h"
#include "Supervisor.h"
#include "kestrune/BufferedLogger.h"
#include "kestrune/Credentials.h"
#include "kestrune/Logger.h"
#include "kestrune/MetricsPage.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"

#ifdef VARNEL_HAVE_REDIS
#include "RedisBackplane.h"
#endif

using namespace kestrune;

namespace {

// Names every client by its address, so the statistics page shows who is connected, then
// lets the request go on to the relay or the server's own answers.
class MyAuthHandler : public PageHandler {
public:
    std::shared_ptr<Response> handle(const Request& request) override {
        auto credentials = request.credentials();
        if (credentials)
            credentials->username = request.remoteAddress().text();
        return Response::unhandled();
    }
};

// One server in this process, until SIGINT or SIGTERM. `readyFd` (when not -1) gets one byte
// once it listens.
int serve(const varnel::Options& options, const std::shared_ptr<Logger>& logger, int readyFd) {
    Server server(logger);
    // Classic by default, as varnel has always served; --standards for a public relay.
    ServerOptions serverOptions = options.standards ? ServerOptions::standards() : ServerOptions();
    serverOptions.metrics.enabled = options.metrics;
    serverOptions.tls.certificateChainFile = options.tlsCertificate;
    serverOptions.tls.privateKeyFile = options.tlsKey;
    // The rooms on HTTP/2 streams too: a page over h2 needs no second connection to join.
    serverOptions.http.http2 = options.http2;
    serverOptions.webSocket.overHttp2 = options.http2;
    // The workers share their port; a lone varnel refuses a port another process holds.
    serverOptions.listen.reusePort = options.workers > 0;
    if (!server.configure(serverOptions))
        return 1;
    auto relay = std::make_shared<varnel::RoomRelay>();
    if (options.metrics) {
        server.addMetricsWriter([relay](std::string& page) {
            appendMetricFamily(page, "varnel_rooms", "gauge", "Rooms with a member here.");
            appendMetricSample(page, "varnel_rooms", "", double(relay->roomCount()));
            appendMetricFamily(page, "varnel_members", "gauge", "Connections in a room here.");
            appendMetricSample(page, "varnel_members", "", double(relay->memberCount()));
            appendMetricFamily(page, "varnel_deliveries_total", "counter",
                               "Messages sent to local members, once per recipient.");
            appendMetricSample(page, "varnel_deliveries_total", "", double(relay->deliveries()));
            appendMetricFamily(page, "varnel_backplane_up", "gauge",
                               "1 while the Redis backplane carries the rooms' messages.");
            appendMetricSample(page, "varnel_backplane_up", "", relay->backplaneUp() ? 1 : 0);
        });
    }
    server.addPageHandler(std::make_shared<MyAuthHandler>());
    server.addWebSocketHandler("/", relay, false);
#ifdef VARNEL_HAVE_REDIS
    // Made before the signal watcher, which may have to abandon its start; it starts no
    // thread before start().
    std::unique_ptr<varnel::RedisBackplane> backplane;
    if (options.sharesRooms()) {
        varnel::RedisBackplane::Settings settings;
        settings.target.host = options.redisHost;
        settings.target.port = options.redisPort;
        settings.target.sentinels = options.redisSentinels;
        settings.target.masterName = options.redisMaster;
        settings.streams = options.redisStreams;
        settings.shards = options.redisShards;
        settings.streamLength = options.redisStreamLength;
        settings.streamAge = std::chrono::seconds(options.redisStreamAge);
        settings.prefix = options.redisPrefix;
        settings.queueLimit = options.redisQueue;
        settings.backlogLimit = options.redisBacklog;
        settings.target.replyTimeout = std::chrono::milliseconds(options.redisTimeoutMillis);
        // A frame's header is at most 10 bytes from server to client.
        settings.foreignLimit = server.clientBufferSize() - 10;
        settings.requireUtf8 = options.standards;
        // From the environment, not the command line, which every user can read in ps.
        if (const char* password = getenv("VARNEL_REDIS_PASSWORD"))
            settings.target.password = password;
        if (const char* username = getenv("VARNEL_REDIS_USERNAME"))
            settings.target.username = username;
        backplane = std::make_unique<varnel::RedisBackplane>(settings, server, relay, logger);
    }
#endif
    // The first signal ends the loop; a second one ends a loop that cannot finish (a log
    // reader that stopped reading holds the server thread in a write) at once.
    int signalsSeen = 0;
    varnel::ShutdownSignals signals([&](int signal) {
        // The system call itself: a sanitizer's _exit would first wait for locks the stuck
        // thread may hold.
        if (++signalsSeen > 1)
            syscall(SYS_exit_group, 128 + signal);
        // Logged by the server thread, so this thread never waits on the log.
        server.execute([logger, signal] { logger->info("Signal %d received: stopping", signal); });
        server.terminate();
#ifdef VARNEL_HAVE_REDIS
        if (backplane)
            backplane->abandon();
#endif
    });
#ifdef VARNEL_HAVE_REDIS
    if (backplane) {
        switch (backplane->start()) {
        case varnel::RedisBackplane::StartResult::Started:
            break;
        case varnel::RedisBackplane::StartResult::Failed:
            return 1;
        case varnel::RedisBackplane::StartResult::Abandoned:
            logger->info("Stopped by a signal while connecting to Redis");
            return 0;
        }
        relay->setBackplane(backplane.get());
    }
#endif
    if (options.listen.empty()) {
        if (!server.startListening(INADDR_ANY, options.port))
            return 1;
    }
    for (const std::string& address : options.listen) {
        if (!server.listen(address))
            return 1;
    }
    if (readyFd != -1) {
        const char ready = 1;
        if (::write(readyFd, &ready, 1) != 1)
            logger->warning("Unable to tell the supervisor this worker is listening");
        ::close(readyFd);
    }
    const bool stopped = server.loop();
    // The loop has said goodbye to every client; nothing calls the backplane any more.
    relay->setBackplane(nullptr);
#ifdef VARNEL_HAVE_REDIS
    if (backplane)
        backplane->stop();
#endif
    return stopped ? 0 : 1;
}

} // namespace

int main(int argc, const char* argv[]) {
    if (argc < 2) {
        printf("syntax: varnel [port]\n");
        fflush(stdout);
        return -1;
    }
    varnel::Options options;
    std::string error;
    if (!varnel::parseOptions(argc, argv, options, error)) {
        fprintf(stderr, "varnel: %s\n%s", error.c_str(), varnel::usage());
        return 2;
    }
    // Asked for help, varnel starts nothing either: the usage, and the status of a run that
    // did not serve.
    if (options.help) {
        fputs(varnel::usage(), stdout);
        return 2;
    }
#ifndef VARNEL_HAVE_REDIS
    if (options.sharesRooms()) {
        fprintf(stderr, "varnel: --redis is not available: this varnel was built without Redis "
                        "support (install libhiredis-dev and build it again)\n");
        return 2;
    }
#endif
    // A reader of the log that goes away (varnel PORT | head) must not end the relay: the
    // writes fail with EPIPE instead, and the lines are dropped.
    signal(SIGPIPE, SIG_IGN);
    const Logger::Level level = options.quiet ? Logger::Level::Warning : Logger::Level::Debug;
    // The supervisor logs a line now and then and runs no server: its lines go out one by
    // one, even to a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A server logs every message: its lines go out in blocks, written at the end of each
    // event pass (so the log can still be followed live) and when the server stops (SIGINT,
    // SIGTERM). What a SIGKILL loses is the lines of the pass that was running. Each worker
    // makes its own after the fork, so no block is ever written by two processes.
    auto serverLogger = [level] { return std::make_shared<BufferedLogger>(level); };
    if (options.workers > 0) {
        std::shared_ptr<Logger> logger = std::make_shared<PrintfLogger>(level);
        varnel::Supervisor supervisor(logger, options.workers, [&](int readyFd) {
            return serve(options, serverLogger(), readyFd);
        });
        return supervisor.run();
    }
    return serve(options, serverLogger(), -1);
}
