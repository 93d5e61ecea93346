/*
 * Turns the argument vector into an Options value, stopping at the first mistake with a message in
 * error. The parse helpers accept a text only as a whole and write their result only on success.
 * parseOptions() settles the optional leading port, then walks the options from left to right, and
 * only afterwards tests the combinations, since options may come in any order. Fields set before a
 * mistake keep their new values, so options is of use to the caller only when true is returned.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kestrune/SocketAddress.h"
#include "kestrune/StringUtil.h"

namespace varnel {

namespace {

constexpr int MaxWorkers = 256;

// A whole decimal number within [low, high]; nothing else passes.
bool parseNumber(const char* text, long long low, long long high, long long& value) {
    // strtoll would skip leading blanks and take a sign, so the first character must be a digit: '
    // 80', '+80' and the empty text fail here.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    // strtoll reports overflow through errno and does not reset it on success, so a stale value
    // has to be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// Seconds, a decimal number such as 2 or 0.5, within [low, high]; in milliseconds.
bool parseSeconds(const char* text, double low, double high, long& millis) {
    // A leading point is allowed, so '.5' passes; signs, blanks, 'inf' and 'nan' stop here. A lone
    // '.' gets through to strtod, which converts nothing and leaves end on the point, so the next
    // test refuses it.
    if (text == nullptr || ((*text < '0' || *text > '9') && *text != '.'))
        return false;
    errno = 0;
    char* end = nullptr;
    const double seconds = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(seconds >= low && seconds <= high))
        return false;
    // Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest millisecond:
    // 1.2346 gives 1235.1 and so 1235.
    millis = static_cast<long>(seconds * 1000.0 + 0.5);
    return true;
}

// Splits at the last colon, so 'localhost:6379' gives 'localhost' and 6379. An empty host is
// refused, and so is port 0, which cannot be connected to.
bool parseHostPort(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    long long number = 0;
    if (!parseNumber(text.c_str() + colon + 1, 1, 65535, number))
        return false;
    host = text.substr(0, colon);
    port = static_cast<int>(number);
    return true;
}

} // namespace

const char* usage() {
    return "usage: varnel [PORT] [--listen ADDRESS:PORT]... [--help]\n"
           "                   [--quiet] [--standards] [--metrics]\n"
           "                   [--tls-certificate FILE --tls-key FILE [--http2]]\n"
           "                   [--redis HOST:PORT | --redis-sentinel HOST:PORT[,HOST:PORT...]\n"
           "                    --redis-master NAME] [--workers N] [--redis-prefix TEXT]\n"
           "                   [--redis-queue N] [--redis-backlog N] [--redis-timeout SECONDS]\n"
           "                   [--redis-streams [--redis-shards K] [--redis-stream-length N]\n"
           "                    [--redis-stream-age SECONDS]]\n";
}

bool parseOptions(int argc, const char* const argv[], Options& options, std::string& error) {
    if (argc < 2) {
        error = "no port given";
        return false;
    }
    // A first argument that is not a number is a mistake, not port 0 (a port the system
    // would choose, that no client knows).
    int first = 1;
    // Only a leading '--' marks an option; '-1' is therefore read as a port and refused.
    if (strncmp(argv[1], "--", 2) != 0) {
        long long port = 0;
        if (!parseNumber(argv[1], 0, 65535, port)) {
            error = "'" + std::string(argv[1]) + "' is not a port number";
            return false;
        }
        options.port = static_cast<int>(port);
        first = 2;
    }
    // Kept for the --workers test at the end; a --listen address with port 0 sets it too.
    bool systemChoosesAPort = first == 2 && options.port == 0;
    for (int i = first; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            options.help = true;
            // Returns before the combination tests, so --help works without a port; a mistake
            // further left has already been reported.
            return true;
        }
        // The conditional chain yields the chosen field itself and ends in redisStreams, so a new
        // flag needs both an entry in this test and a branch in the chain.
        if (name == "--quiet" || name == "--standards" || name == "--redis-streams" ||
            name == "--metrics" || name == "--http2") {
            (name == "--quiet"       ? options.quiet
             : name == "--standards" ? options.standards
             : name == "--metrics"   ? options.metrics
             : name == "--http2"     ? options.http2
                                     : options.redisStreams) = true;
            continue;
        }
        static const char* const withValue[] = {"--listen",
                                                "--redis",
                                                "--workers",
                                                "--redis-prefix",
                                                "--redis-queue",
                                                "--redis-backlog",
                                                "--redis-timeout",
                                                "--redis-sentinel",
                                                "--redis-master",
                                                "--redis-shards",
                                                "--redis-stream-length",
                                                "--redis-stream-age",
                                                "--tls-certificate",
                                                "--tls-key"};
        bool known = false;
        for (const char* option : withValue)
            known = known || name == option;
        // Tested before the value is looked for, so a misspelt last option is called unknown
        // rather than short of a value.
        if (!known) {
            error = "unknown option '" + name + "'";
            return false;
        }
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return false;
        }
        // The next argument is the value whatever it looks like: '--redis-prefix --quiet' sets the
        // prefix to '--quiet'.
        const char* value = argv[++i];
        long long number = 0;
        std::string host;
        int port = 0;
        if (name == "--listen") {
            if (!kestrune::splitHostAndPort(value, host, port)) {
                error = "--listen wants ADDRESS:PORT (an IPv6 address in brackets), not '" +
                        std::string(value) + "'";
                return false;
            }
            // The text is stored as given; host and port were split off only to check it and to
            // spot port 0.
            options.listen.push_back(value);
            systemChoosesAPort = systemChoosesAPort || port == 0;
        } else if (name == "--redis") {
            if (!parseHostPort(value, options.redisHost, options.redisPort)) {
                error = "--redis wants HOST:PORT, not '" + std::string(value) + "'";
                return false;
            }
        } else if (name == "--redis-sentinel") {
            // Sentinels add up: a second --redis-sentinel extends the list, where a second --redis
            // replaces the address.
            for (const std::string& item : kestrune::split(value, ',')) {
                std::string host;
                int port = 0;
                if (!parseHostPort(item, host, port)) {
                    error = "--redis-sentinel wants HOST:PORT[,HOST:PORT...], not '" +
                            std::string(value) + "'";
                    return false;
                }
                options.redisSentinels.emplace_back(host, port);
            }
        } else if (name == "--redis-master") {
            if (*value == '\0') {
                error = "--redis-master wants the name the Sentinels monitor";
                return false;
            }
            options.redisMaster = value;
        } else if (name == "--redis-shards" || name == "--redis-stream-length" ||
                   name == "--redis-stream-age") {
            const long long high = name == "--redis-shards" ? 1024 : 1000000000;
            if (!parseNumber(value, 1, high, number)) {
                error = name + " wants a number from 1 to " + std::to_string(high) + ", not '" +
                        value + "'";
                return false;
            }
            if (name == "--redis-shards")
                options.redisShards = static_cast<size_t>(number);
            else if (name == "--redis-stream-length")
                options.redisStreamLength = static_cast<size_t>(number);
            else
                options.redisStreamAge = static_cast<long>(number);
        } else if (name == "--tls-certificate") {
            options.tlsCertificate = value;
        } else if (name == "--tls-key") {
            options.tlsKey = value;
        } else if (name == "--redis-prefix") {
            options.redisPrefix = value;
        } else if (name == "--redis-timeout") {
            if (!parseSeconds(value, 0.1, 3600, options.redisTimeoutMillis)) {
                error = "--redis-timeout wants seconds from 0.1 to 3600, not '" +
                        std::string(value) + "'";
                return false;
            }
        } else if (name == "--workers") {
            if (!parseNumber(value, 1, MaxWorkers, number)) {
                error = "--workers wants a number from 1 to " + std::to_string(MaxWorkers) +
                        ", not '" + value + "'";
                return false;
            }
            options.workers = static_cast<int>(number);
        } else {
            // Only --redis-queue and --redis-backlog are left here, so a name added to withValue
            // without a branch of its own would end up as the backlog. A queue of 0 would drop
            // every message and is refused; a backlog of 0 is allowed and keeps none.
            if (!parseNumber(value, name == "--redis-queue" ? 1 : 0,
                             std::numeric_limits<int>::max(), number)) {
                error = name + " wants a count, not '" + value + "'";
                return false;
            }
            (name == "--redis-queue" ? options.redisQueue : options.redisBacklog) =
                static_cast<size_t>(number);
        }
    }
    // Reached with options but neither a port nor --listen, as in 'varnel --quiet'.
    if (first == 1 && options.listen.empty()) {
        error = "no port given";
        return false;
    }
    if (!options.listen.empty() && first == 2) {
        error = "a port and --listen: the addresses name their ports";
        return false;
    }
    if (!options.redisHost.empty() && !options.redisSentinels.empty()) {
        error = "--redis and --redis-sentinel exclude each other: give one address or the "
                "Sentinels";
        return false;
    }
    // The two sides differ exactly when one of the pair was given without the other.
    if (options.redisSentinels.empty() != options.redisMaster.empty()) {
        error = "--redis-sentinel and --redis-master go together";
        return false;
    }
    if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
        error = "--tls-certificate and --tls-key go together";
        return false;
    }
    if (options.http2 && options.tlsCertificate.empty()) {
        error = "--http2 needs --tls-certificate and --tls-key: browsers speak HTTP/2 over TLS "
                "only";
        return false;
    }
    if (options.redisStreams && !options.sharesRooms()) {
        error = "--redis-streams needs --redis or --redis-sentinel";
        return false;
    }
    if (options.workers > 0 && !options.sharesRooms()) {
        error = "--workers needs --redis: the workers share their rooms through Redis";
        return false;
    }
    // With port 0 the system would pick a port for each worker separately.
    if (options.workers > 0 && systemChoosesAPort) {
        error = "--workers needs a fixed port: every worker listens on the same one";
        return false;
    }
    return true;
}

} // namespace varnel
