/*
 * Opens hiredis connections on non-blocking sockets and turns their buffer-level calls into
 * bounded waits. waitFor is the poll loop under connectTo and awaitReply, and authenticate,
 * findPrimary and open are built from those two. redisAppendCommand only queues a command; the
 * bytes go out while awaitReply waits, or in serviceWatch for the watch connection. findPrimary
 * and serviceWatch both set _host and _port, which open connects to, and findPrimary and
 * keepWatching share the _nextSentinel cursor. Failures travel as text, with Abandoned passed on
 * unwrapped so that a caller can tell it from an ordinary error.
 */
#include "RedisLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace varnel {

namespace {

std::string joinAddress(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

} // namespace

std::string describeWait(std::chrono::milliseconds timeout) {
    char text[32];
    // %g drops trailing zeros: 1500 ms is divided to 1.5 and gives "1.5 s", 5000 ms gives "5 s".
    snprintf(text, sizeof(text), "%g s", static_cast<double>(timeout.count()) / 1000.0);
    return text;
}

uint64_t randomProcessId() {
    // Two 32-bit draws fill the high and low halves; the process id is mixed in from bit 16 up, so
    // two processes that drew the same numbers would still differ.
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device() ^
           (static_cast<uint64_t>(getpid()) << 16);
}

bool replyIs(const redisReply* reply, const char* word) {
    // The length is compared before the bytes, so memcmp stays inside the reply and a longer text
    // with the same start does not match: "OKAY" has length 4, "OK" 2.
    return reply != nullptr &&
           (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS) &&
           reply->len == strlen(word) && memcmp(reply->str, word, reply->len) == 0;
}

std::string replyText(const redisReply* reply) {
    // Error replies count as text too, which lets the failure messages below quote what Redis
    // said. Integers, arrays and nil give "".
    if (reply == nullptr || reply->str == nullptr ||
        (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS &&
         reply->type != REDIS_REPLY_ERROR))
        return {};
    return std::string(reply->str, reply->len);
}

bool hasOutput(const redisContext* context) {
    return sdslen(context->obuf) > 0;
}

// _host and _port are read from _target, not from the moved-from parameter, so _target must stay
// declared before them. The stopping flag is kept by reference and has to outlive this object.
RedisLink::RedisLink(RedisTarget target, int abandonFd, const std::atomic<bool>& stopping)
    : _target(std::move(target)), _abandonFd(abandonFd), _stopping(stopping), _host(_target.host),
      _port(_target.port) {}

// Only the watch connection is freed here; a context returned by open belongs to its caller.
RedisLink::~RedisLink() {
    closeWatch();
}

std::string RedisLink::address() const {
    if (!usesSentinels())
        return joinAddress(_host, _port);
    if (_host.empty())
        return "the primary '" + _target.masterName + "'";
    return joinAddress(_host, _port) + " (primary '" + _target.masterName + "')";
}

bool RedisLink::waitFor(int fd, short events, Clock::time_point deadline,
                        std::string& failure) const {
    for (;;) {
        // Recomputed on each pass, so an interrupted poll does not extend the wait beyond the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            failure = "no answer within " + describeWait(_target.replyTimeout);
            return false;
        }
        pollfd fds[2] = {{fd, events, 0}, {_abandonFd, POLLIN, 0}};
        // The cast above rounds down, so one millisecond is added: with 1.6 ms left, poll gets 2
        // and does not wake early to spin.
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) {
            failure = std::string("poll failed: ") + strerror(errno);
            return false;
        }
        // Checked before the connection's own events, so abandoning wins even when data is ready.
        if (_stopping || (fds[1].revents & POLLIN)) {
            failure = Abandoned;
            return false;
        }
        // POLLERR and POLLHUP count as ready as well; the caller learns the actual error from its
        // next socket call.
        if (ready > 0 && fds[0].revents != 0)
            return true;
    }
}

redisContext* RedisLink::connectTo(const std::string& host, int port, Clock::time_point deadline,
                                   std::string& failure) const {
    // Non-blocking from the start: neither an unreachable host nor a Redis that accepts and
    // answers nothing may hold the thread past the timeout.
    redisContext* context = redisConnectNonBlock(host.c_str(), port);
    if (context == nullptr) {
        failure = "out of memory";
        return nullptr;
    }
    // hiredis returns a context even when the attempt failed at once, so it must be freed here
    // after its message is copied.
    if (context->err) {
        failure = context->errstr;
        redisFree(context);
        return nullptr;
    }
    if (!waitFor(context->fd, POLLOUT, deadline, failure)) {
        if (failure != Abandoned)
            failure = "no connection within " + describeWait(_target.replyTimeout);
        redisFree(context);
        return nullptr;
    }
    // A socket becomes writable when its connect fails as well as when it succeeds; SO_ERROR tells
    // the two apart.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(context->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        failure = strerror(error);
        redisFree(context);
        return nullptr;
    }
    redisEnableKeepAlive(context);
    return context;
}

redisReply* RedisLink::awaitReply(redisContext* context, std::string& failure) const {
    // One deadline covers the whole reply, however many partial reads it takes.
    const auto deadline = Clock::now() + _target.replyTimeout;
    for (;;) {
        void* reply = nullptr;
        // The reader is asked before any waiting, because an earlier read may already have brought
        // this reply in, as with the two commands open sends together.
        if (redisGetReplyFromReader(context, &reply) == REDIS_ERR) {
            failure = context->errstr;
            return nullptr;
        }
        if (reply != nullptr)
            return static_cast<redisReply*>(reply);
        // POLLOUT is requested only while output remains; an idle socket is nearly always
        // writable, and poll would return at once in a loop.
        const short events = static_cast<short>(POLLIN | (hasOutput(context) ? POLLOUT : 0));
        if (!waitFor(context->fd, events, deadline, failure))
            return nullptr;
        int done = 0;
        if ((hasOutput(context) && redisBufferWrite(context, &done) == REDIS_ERR) ||
            redisBufferRead(context) == REDIS_ERR) {
            failure = context->errstr;
            return nullptr;
        }
    }
}

bool RedisLink::authenticate(redisContext* context, std::string& failure) const {
    if (_target.password.empty())
        return true;
    // Passed as arguments, never formatted into text of ours: the password is in no message.
    if (_target.username.empty())
        redisAppendCommand(context, "AUTH %s", _target.password.c_str());
    else
        redisAppendCommand(context, "AUTH %s %s", _target.username.c_str(),
                           _target.password.c_str());
    std::string why;
    ReplyPtr reply(awaitReply(context, why));
    if (!reply) {
        failure = why == Abandoned ? why : "no answer to AUTH: " + why;
        return false;
    }
    if (!replyIs(reply.get(), "OK")) {
        failure = "AUTH was refused: " + replyText(reply.get());
        return false;
    }
    return true;
}

// Tries each Sentinel at most once per call, each with its own timeout, and stops at the first
// that gives a host and port. The reasons of those that failed are joined into one message.
bool RedisLink::findPrimary(std::string& failure) {
    std::string reasons;
    for (size_t tried = 0; tried < _target.sentinels.size(); ++tried) {
        const auto& [host, port] = _target.sentinels[_nextSentinel];
        // Advanced before the attempt, so the next call starts elsewhere. With three Sentinels and
        // the cursor at 2, the order is 2, 0, 1.
        _nextSentinel = (_nextSentinel + 1) % _target.sentinels.size();
        std::string why;
        redisContext* sentinel = connectTo(host, port, Clock::now() + _target.replyTimeout, why);
        if (sentinel != nullptr) {
            redisAppendCommand(sentinel, "SENTINEL get-master-addr-by-name %b",
                               _target.masterName.data(), _target.masterName.size());
            ReplyPtr reply(awaitReply(sentinel, why));
            // The reply is a separate allocation and stays valid after its connection is freed.
            redisFree(sentinel);
            if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2) {
                _host = replyText(reply->element[0]);
                _port = atoi(replyText(reply->element[1]).c_str());
                return true;
            }
            if (reply)
                why = reply->type == REDIS_REPLY_NIL
                          ? "does not know the primary '" + _target.masterName + "'"
                          : "answered '" + replyText(reply.get()) + "'";
        }
        // Abandoning ends the search at once instead of moving on to the next Sentinel.
        if (why == Abandoned) {
            failure = why;
            return false;
        }
        reasons += (reasons.empty() ? "" : "; ") + std::string("Sentinel ") +
                   joinAddress(host, port) + ": " + why;
    }
    failure = "no Sentinel named the primary: " + reasons;
    return false;
}

// The failure string must be empty on entry: the checks at the end treat text in it as an error
// and close the connection. The caller owns the returned context.
redisContext* RedisLink::open(std::string& failure) {
    if (usesSentinels() && !findPrimary(failure))
        return nullptr;
    redisContext* context = connectTo(_host, _port, Clock::now() + _target.replyTimeout, failure);
    if (context == nullptr || !authenticate(context, failure)) {
        if (context != nullptr)
            redisFree(context);
        return nullptr;
    }
    // A PING proves that Redis itself answers and takes commands (without a password set, one
    // that wants one says NOAUTH here); behind Sentinels, ROLE also proves that the address
    // is still the primary's, not a demoted one's.
    const char* command = usesSentinels() ? "ROLE" : "PING";
    // Named, so that CLIENT LIST shows whose connection it is.
    const std::string name = "varnel:" + std::to_string(getpid());
    redisAppendCommand(context, "CLIENT SETNAME %b", name.data(), name.size());
    redisAppendCommand(context, command);
    std::string why;
    // Replies come back in command order, so the answer to SETNAME must be taken first. Its
    // content is ignored: a refused name does not fail the connection.
    ReplyPtr named(awaitReply(context, why));
    ReplyPtr reply(named ? awaitReply(context, why) : nullptr);
    if (!reply) {
        failure = why == Abandoned ? why : "no answer to " + std::string(command) + ": " + why;
    } else if (usesSentinels()) {
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0)
            failure = "ROLE was answered with '" + replyText(reply.get()) + "'";
        else if (!replyIs(reply->element[0], "master"))
            failure = "not the primary (its role is " + replyText(reply->element[0]) + ")";
    } else if (!replyIs(reply.get(), "PONG")) {
        failure = "PING was answered with '" + replyText(reply.get()) + "'";
    }
    if (!failure.empty()) {
        redisFree(context);
        return nullptr;
    }
    return context;
}

int RedisLink::watchFd() const {
    return _watch != nullptr ? _watch->fd : -1;
}

bool RedisLink::watchWantsWrite() const {
    return _watch != nullptr && hasOutput(_watch);
}

// Clearing the pointer makes a second call harmless and lets keepWatching open a new connection.
void RedisLink::closeWatch() {
    if (_watch != nullptr)
        redisFree(_watch);
    _watch = nullptr;
}

void RedisLink::keepWatching() {
    if (!usesSentinels() || _watch != nullptr || Clock::now() < _nextWatchAttempt)
        return;
    // Set before connecting, so that failed attempts are spaced out too.
    _nextWatchAttempt = Clock::now() + std::chrono::seconds(1);
    const auto& [host, port] = _target.sentinels[_nextSentinel];
    _nextSentinel = (_nextSentinel + 1) % _target.sentinels.size();
    // The reason is dropped; a later call simply tries the next Sentinel.
    std::string failure;
    // A short wait: this runs on the backplane thread between its other work.
    _watch = connectTo(host, port, Clock::now() + std::chrono::milliseconds(200), failure);
    if (_watch != nullptr)
        redisAppendCommand(_watch, "SUBSCRIBE +switch-master");
}

// Expects the poll result for watchFd. It flushes the queued SUBSCRIBE, does one read, then
// handles each complete message that is buffered. On an error the watch is closed and keepWatching
// has to reopen it.
bool RedisLink::serviceWatch(short events) {
    if (_watch == nullptr)
        return false;
    int done = 0;
    if (hasOutput(_watch) && redisBufferWrite(_watch, &done) == REDIS_ERR) {
        closeWatch();
        return false;
    }
    // Hang-ups and errors go on to the read, whose failure closes the watch.
    if (!(events & (POLLIN | POLLHUP | POLLERR)))
        return false;
    if (redisBufferRead(_watch) == REDIS_ERR) {
        closeWatch();
        return false;
    }
    bool switched = false;
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(_watch, &raw) == REDIS_ERR) {
            closeWatch();
            return switched;
        }
        // No complete message is left; a partial one stays in the reader until the next call.
        if (raw == nullptr)
            return switched;
        ReplyPtr reply(static_cast<redisReply*>(raw));
        // ["message", "+switch-master", "NAME OLD-HOST OLD-PORT NEW-HOST NEW-PORT"]
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3 ||
            !replyIs(reply->element[0], "message"))
            continue;
        const std::string text = replyText(reply->element[2]);
        // The %255s widths leave room for the terminating zero in these buffers, so they must
        // change together.
        char name[256], oldHost[256], newHost[256];
        int oldPort = 0, newPort = 0;
        if (sscanf(text.c_str(), "%255s %255s %d %255s %d", name, oldHost, &oldPort, newHost,
                   &newPort) != 5 ||
            _target.masterName != name)
            continue;
        // An announcement of the address already in use is no switch, for instance when
        // findPrimary learned it first. From "a" 6379, the text "NAME a 6379 b 6380" sets "b" and
        // 6380 and returns true.
        if (newHost != _host || newPort != _port) {
            _host = newHost;
            _port = newPort;
            switched = true;
        }
    }
}

} // namespace varnel
