/*
 * Shares a relay's rooms with other processes through Redis, using one background thread and two
 * connections, one to subscribe and one to publish. Calls from the server thread only append to a
 * locked inbox and signal a descriptor; run() takes the inbox, writes commands, reads replies and
 * gathers messages for local members in _batch, which flushBatch() hands to the server. While _up
 * is false, messages are delivered locally at once and kept for publishing after a reconnect. The
 * connections belong to the thread, except in start() before it exists and in the destructor after
 * stop() has joined it.
 */
#include "RedisBackplane.h"

#include <hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "Envelope.h"
#include "kestrune/StringUtil.h"

namespace varnel {

namespace {

using namespace std::chrono_literals;

// Waits between attempts run 100, 200, 400, 800, 1600 and then 2000 ms: goDown() starts the series
// and tryReconnect() doubles it up to the cap.
constexpr std::chrono::milliseconds FirstBackoff = 100ms;
constexpr std::chrono::milliseconds MaxBackoff = 2000ms;
// After a reconnect, rooms stay local a little longer than the other processes take to come
// back (they retry at most MaxBackoff apart): what was kept meanwhile is published only then,
// when every process listens again.
constexpr std::chrono::milliseconds CatchUpDelay = 2500ms;
constexpr auto DropReportInterval = 1s;
// An idle connection is sent a PING this often (or at half the reply timeout, when that is
// shorter), so that a silent Redis is noticed.
constexpr auto HeartbeatInterval = 1s;
// The thread wakes at least this often to report drops and to retry a connection.
constexpr int PollMillis = 250;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Members are initialised in the order the class declares them, so _settings and _abandonFd have
// to be declared before _link. At least one shard is made, as start() logs _shards.size() - 1,
// which would wrap round for none.
RedisBackplane::RedisBackplane(Settings settings, kestrune::Server& server,
                               std::shared_ptr<RoomRelay> relay,
                               std::shared_ptr<kestrune::Logger> logger)
    : _settings(std::move(settings)), _server(server), _relay(std::move(relay)),
      _logger(std::move(logger)), _id(randomProcessId()),
      _abandonFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      _link(_settings.target, _abandonFd, _stopping) {
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_settings.streams)
        _shards.resize(std::max<size_t>(_settings.shards, 1));
}

RedisBackplane::~RedisBackplane() {
    stop();
    disconnect();
    for (const int fd : {_wakeFd, _abandonFd}) {
        if (fd != -1)
            ::close(fd);
    }
}

std::string RedisBackplane::address() const {
    return _link.address();
}

std::string RedisBackplane::channelOf(const std::string& room) const {
    return _settings.prefix + room;
}

// Makes the first connection on the caller's thread, so an unreachable Redis is a result to
// return, not something to retry. The relay is called directly here; goDown() and
// goUpWhenSubscribed() go through the server instead.
RedisBackplane::StartResult RedisBackplane::start() {
    std::string failure;
    if (_wakeFd == -1 || _abandonFd == -1)
        failure = std::string("no wake descriptor: ") + strerror(errno);
    else
        connect(failure);
    if (failure == RedisLink::Abandoned)
        return StartResult::Abandoned;
    if (!failure.empty()) {
        _logger->error("Redis backplane: cannot reach %s: %s", address().c_str(), failure.c_str());
        return StartResult::Failed;
    }
    _up = true;
    _relay->setBackplaneUp(true);
    _nextDropReport = Clock::now();
    if (_settings.streams) {
        streamsReconnected();
        _catchingUp = false;
        _logger->info("Redis backplane: rooms are shared through %s in %zu streams '%sstream:0' "
                      "to '%sstream:%zu', each kept to about %zu entries and %lld s",
                      address().c_str(), _shards.size(), _settings.prefix.c_str(),
                      _settings.prefix.c_str(), _shards.size() - 1, _settings.streamLength,
                      static_cast<long long>(_settings.streamAge.count()));
    } else {
        _logger->info("Redis backplane: rooms are shared through %s on channels '%s' + request "
                      "URI",
                      address().c_str(), _settings.prefix.c_str());
    }
    // Started last: the thread uses _up, _nextDropReport and the connections without a lock, and
    // creating it makes the writes above visible to it.
    _thread = std::thread(&RedisBackplane::run, this);
    return StartResult::Started;
}

// Asks the thread to end without waiting for it. The flag is set before the descriptor is written,
// so whoever wakes finds it set; run() never drains _abandonFd, so no later poll sleeps.
void RedisBackplane::abandon() {
    _stopping = true;
    const uint64_t one = 1;
    if (::write(_abandonFd, &one, sizeof(one)) < 0) {
        // A full counter already wakes every wait.
    }
}

// A second call, or one without a successful start(), finds no thread to join and returns. run()
// tests _stopping before it takes the inbox, so requests that arrive with the stop stay unhandled.
void RedisBackplane::stop() {
    if (!_thread.joinable())
        return;
    abandon();
    _thread.join();
}

// Server thread.

void RedisBackplane::pushRequest(Request request) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_inboxMutex);
        wake = _inbox.empty();
        _inbox.push_back(std::move(request));
    }
    // Only the first request of a batch wakes the thread: it takes the whole inbox at once.
    if (wake) {
        const uint64_t one = 1;
        if (::write(_wakeFd, &one, sizeof(one)) < 0) {
            // EAGAIN: the counter is saturated, so a wake is already pending.
        }
    }
}

void RedisBackplane::join(const std::string& room) {
    pushRequest({RequestKind::Join, room, {}, false});
}

void RedisBackplane::leave(const std::string& room) {
    pushRequest({RequestKind::Leave, room, {}, false});
}

// Reserves a place in the queue or drops the message, without waiting. With a limit of 2, a third
// message is dropped until release() gives a place back. The counters are raised before the
// request is pushed, or the thread could release what was not yet counted and wrap them below
// zero.
void RedisBackplane::publish(const std::string& room, std::string_view text, bool deliveredHere) {
    const size_t length = text.size();
    if (_queuedCount.load(std::memory_order_relaxed) >= _settings.queueLimit ||
        _queuedBytes.load(std::memory_order_relaxed) + length > QueueByteLimit) {
        _droppedFull.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    _queuedCount.fetch_add(1, std::memory_order_relaxed);
    _queuedBytes.fetch_add(length, std::memory_order_relaxed);
    pushRequest({RequestKind::Publish, room, std::string(text), deliveredHere});
}

// Backplane thread.

void RedisBackplane::release(size_t count, size_t bytes) {
    // Each message counted by publish() has to be released exactly once: when it is sent
    // untracked, moves to the backlog, comes back from Redis or is given up in goDown(). A missed
    // release would shrink the queue for good.
    _queuedCount.fetch_sub(count, std::memory_order_relaxed);
    _queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// While disconnected the loop keeps taking requests, so joins and leaves still update the rooms
// and messages still reach local members; only the connection work is replaced by attempts to
// reconnect.
void RedisBackplane::run() {
    while (!_stopping) {
        // poll() passes over the entries whose descriptor is -1.
        pollfd fds[5] = {{_wakeFd, POLLIN, 0},
                         {_abandonFd, POLLIN, 0},
                         {-1, 0, 0},
                         {-1, 0, 0},
                         {_link.watchFd(),
                          static_cast<short>(POLLIN | (_link.watchWantsWrite() ? POLLOUT : 0)), 0}};
        int timeout = PollMillis;
        if (_sub != nullptr && !_up)
            timeout = std::min(
                timeout,
                static_cast<int>(std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(_upAt - Clock::now())
                        .count(),
                    0, PollMillis)));
        if (_sub != nullptr) {
            fds[2] = {_sub->fd, static_cast<short>(POLLIN | (hasOutput(_sub) ? POLLOUT : 0)), 0};
            fds[3] = {_pub->fd, static_cast<short>(POLLIN | (hasOutput(_pub) ? POLLOUT : 0)), 0};
        } else {
            const auto untilAttempt =
                std::chrono::duration_cast<std::chrono::milliseconds>(_nextAttempt - Clock::now())
                    .count();
            timeout = static_cast<int>(std::clamp<long long>(untilAttempt, 0, PollMillis));
        }
        if (::poll(fds, 5, timeout) < 0 && errno != EINTR) {
            _logger->error("Redis backplane: poll failed: %s", strerror(errno));
            break;
        }
        // Drained before handleRequests() takes the inbox. The other way round, a request pushed
        // between the two would lose its wake and sit until the timeout.
        if (fds[0].revents & POLLIN) {
            uint64_t drained = 0;
            if (::read(_wakeFd, &drained, sizeof(drained)) < 0) {
                // EAGAIN: another read took it.
            }
        }
        if (_stopping)
            break;
        handleRequests();
        const bool switched = _link.serviceWatch(fds[4].revents);
        _link.keepWatching();
        if (_sub != nullptr) {
            std::string failure = serviceConnections(fds[2].revents, fds[3].revents);
            if (failure.empty())
                failure = checkAnswers();
            // The present connections may still work, but they lead to the former primary, so a
            // switch is treated as a failure and they are opened anew.
            if (failure.empty() && switched)
                failure = "the Sentinels switched the primary to " + address();
            if (failure.empty() && _settings.streams) {
                issueRead();
                trimStreams();
            }
            flushBatch();
            if (!failure.empty())
                goDown(failure);
            else
                goUpWhenSubscribed();
        } else {
            flushBatch();
            if (switched || Clock::now() >= _nextAttempt)
                tryReconnect();
        }
        reportDrops();
    }
}

void RedisBackplane::handleRequests() {
    {
        // _work was cleared at the end of the last round, so the swap empties the inbox and the
        // server thread is not kept waiting while requests are handled.
        std::lock_guard<std::mutex> lock(_inboxMutex);
        _work.swap(_inbox);
    }
    for (Request& request : _work) {
        switch (request.kind) {
        case RequestKind::Join: {
            if (_settings.streams) {
                streamJoin(request.room);
                break;
            }
            // Without a connection only the wish is recorded, and tryReconnect() subscribes each
            // room in _rooms. A count is needed because join, leave, join can put two SUBSCRIBEs
            // under way: the first is undone by the UNSUBSCRIBE between them, so its confirmation
            // leaves 1 and only the second makes the room ready.
            RoomState& room = _rooms[request.room];
            room.wanted = true;
            if (_sub != nullptr) {
                const std::string channel = channelOf(request.room);
                redisAppendCommand(_sub, "SUBSCRIBE %b", channel.data(), channel.size());
                owe(_subOwed);
                ++room.unconfirmedSubscribes;
            }
            break;
        }
        case RequestKind::Leave: {
            if (_settings.streams) {
                streamLeave(request.room);
                break;
            }
            auto found = _rooms.find(request.room);
            if (found == _rooms.end())
                break;
            RoomState& room = found->second;
            room.wanted = false;
            if (_sub != nullptr) {
                const std::string channel = channelOf(request.room);
                redisAppendCommand(_sub, "UNSUBSCRIBE %b", channel.data(), channel.size());
                owe(_subOwed);
                // Messages waiting for the subscription still belong to the other processes.
                for (std::string& text : room.held) {
                    // The size is read for release() before the text is moved away. No echo is
                    // tracked, as this process no longer listens to the room.
                    release(1, text.size());
                    publishNow(request.room, std::move(text), EnvelopeKind::Message, false);
                }
                room.held.clear();
            }
            // A confirmation still under way needs the entry to count down;
            // handleSubscriberReply() erases it then.
            if (room.unconfirmedSubscribes == 0 && room.held.empty())
                _rooms.erase(found);
            break;
        }
        case RequestKind::Publish:
            handlePublish(request);
            break;
        }
    }
    _work.clear();
}

// Sorts a message by who has it already and whether its echo will arrive. On channels, local
// members get a message only when Redis passes it back, so each path must wait for that echo,
// deliver through _batch, or know that nobody here needs it.
void RedisBackplane::handlePublish(Request& request) {
    const size_t length = request.text.size();
    if (request.deliveredHere) {
        // The relay delivered it during an outage: the other processes get it late.
        release(1, length);
        // The relay learns of a recovery only through the server's queue, so a message marked as
        // delivered can arrive here when _up is already true.
        if (_up)
            publishNow(request.room, std::move(request.text), EnvelopeKind::Late, false);
        else
            keepLate(std::move(request.room), std::move(request.text));
        return;
    }
    if (!_up) {
        // Redis went away after the relay handed this over: nobody has it yet.
        release(1, length);
        _batch.emplace_back(request.room, request.text);
        keepLate(std::move(request.room), std::move(request.text));
        return;
    }
    if (_settings.streams) {
        streamPublish(request);
        return;
    }
    auto found = _rooms.find(request.room);
    if (found == _rooms.end() || !found->second.wanted) {
        // Its sender has left and the room with it: nothing comes back here.
        release(1, length);
        publishNow(request.room, std::move(request.text), EnvelopeKind::Message, false);
        return;
    }
    // SUBSCRIBE and PUBLISH travel on separate connections, so Redis may take the PUBLISH first;
    // its echo would then never come and the local members would miss the message. It waits here,
    // still counted in the queue.
    if (found->second.unconfirmedSubscribes > 0) {
        found->second.held.push_back(std::move(request.text));
        return;
    }
    publishNow(request.room, std::move(request.text), EnvelopeKind::Message, true);
}

// On channels, numbers run across all rooms and are also spent on untracked messages, so
// _awaitingEcho is in ascending order but may have gaps.
void RedisBackplane::publishNow(const std::string& room, std::string text, EnvelopeKind kind,
                                bool track) {
    if (_settings.streams) {
        streamAdd(shardOf(room), room, std::move(text), kind, track);
        return;
    }
    Envelope envelope;
    envelope.kind = kind;
    envelope.origin = _id;
    envelope.sequence = ++_sequence;
    // Only a view of text, so encoding has to be done before text is moved into _awaitingEcho.
    envelope.text = text;
    const std::string payload = encodeEnvelope(envelope);
    const std::string channel = channelOf(room);
    redisAppendCommand(_pub, "PUBLISH %b %b", channel.data(), channel.size(), payload.data(),
                       payload.size());
    owe(_pubOwed);
    if (track)
        _awaitingEcho.push_back({_sequence, room, std::move(text)});
}

// When either limit is reached the new message is refused and the older ones stay, so a backlog of
// 1 keeps the first message of an outage. The sequence stays 0 here, as publishNow() assigns the
// number when it is sent.
void RedisBackplane::keepLate(std::string room, std::string text) {
    if (_late.size() >= _settings.backlogLimit || _lateBytes + text.size() > QueueByteLimit) {
        ++_lateDropped;
        return;
    }
    _lateBytes += text.size();
    _late.push_back({0, std::move(room), std::move(text)});
}

std::string RedisBackplane::serviceConnections(short subEvents, short pubEvents) {
    // Write first: the requests just handled have added commands.
    for (redisContext* context : {_sub, _pub}) {
        int done = 0;
        // A partial write is no failure: the rest stays in the output buffer, and the next round
        // goes on with it.
        if (hasOutput(context) && redisBufferWrite(context, &done) == REDIS_ERR)
            return context->errstr;
    }
    const short readable = POLLIN | POLLHUP | POLLERR;
    const bool streams = _settings.streams;
    if ((subEvents & readable) &&
        !(streams ? readStreamReplies(_sub, true) : readReplies(_sub, true)))
        return _sub->errstr[0] ? _sub->errstr : "unexpected reply";
    if ((pubEvents & readable) &&
        !(streams ? readStreamReplies(_pub, false) : readReplies(_pub, false)))
        return _pub->errstr[0] ? _pub->errstr : "unexpected reply";
    return {};
}

// One read may bring several replies and end within another. The loop takes each complete one; a
// null reply means the rest stays in the reader until more bytes come.
bool RedisBackplane::readReplies(redisContext* context, bool subscriber) {
    if (redisBufferRead(context) == REDIS_ERR)
        return false;
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(context, &raw) == REDIS_ERR)
            return false;
        if (raw == nullptr)
            return true;
        ReplyPtr reply(static_cast<redisReply*>(raw));
        if (subscriber) {
            // A message is no answer to anything, but proves Redis is alive.
            const bool push = reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
                              replyIs(reply->element[0], "message");
            if (push)
                _subOwed.since = Clock::now();
            else
                paid(_subOwed);
            handleSubscriberReply(*reply);
            continue;
        }
        paid(_pubOwed);
        // A refused PUBLISH leaves the connection usable, so it is counted for reportDrops()
        // instead of ending the link.
        if (reply->type == REDIS_REPLY_ERROR) {
            ++_publishErrors;
            _lastPublishError.assign(reply->str, reply->len);
        }
    }
}

void RedisBackplane::handleSubscriberReply(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ERROR) {
        _logger->error("Redis backplane: Redis refused a subscription: %.*s",
                       static_cast<int>(reply.len), reply.str);
        return;
    }
    // Messages and confirmations have three elements. The answer to a PING on a subscribed
    // connection has two, so it ends here.
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements < 3 ||
        reply.element[1]->type != REDIS_REPLY_STRING)
        return;
    const redisReply* channel = reply.element[1];
    const size_t prefixLength = _settings.prefix.size();
    if (channel->len < prefixLength ||
        memcmp(channel->str, _settings.prefix.data(), prefixLength) != 0)
        return;
    std::string room(channel->str + prefixLength, channel->len - prefixLength);
    if (replyIs(reply.element[0], "message")) {
        if (reply.element[2]->type == REDIS_REPLY_STRING)
            handleMessage(std::move(room), reply.element[2]->str, reply.element[2]->len);
        return;
    }
    if (!replyIs(reply.element[0], "subscribe"))
        return; // "unsubscribe": nothing waits for it
    auto found = _rooms.find(room);
    if (found == _rooms.end())
        return;
    RoomState& state = found->second;
    if (state.unconfirmedSubscribes > 0)
        --state.unconfirmedSubscribes;
    if (state.unconfirmedSubscribes > 0)
        return;
    // The held messages go out in the order they came, now that their echoes will be heard. They
    // are still counted, so they are tracked and not released.
    if (state.wanted && _up) {
        for (std::string& text : state.held)
            publishNow(room, std::move(text), EnvelopeKind::Message, true);
        state.held.clear();
    } else if (!state.wanted && state.held.empty()) {
        // The last member left while the confirmation was under way; the entry was kept only for
        // this count.
        _rooms.erase(found);
    }
    goUpWhenSubscribed();
}

// This process's own messages take the same way to local members as those of others, at the moment
// Redis returns them. With 4, 7 and 9 waiting, the return of 7 releases 4 and 7 and leaves 9.
void RedisBackplane::handleMessage(std::string room, const char* payload, size_t length) {
    const Envelope envelope = decodeEnvelope(std::string_view(payload, length));
    if (!acceptable(envelope))
        return;
    if (envelope.kind != EnvelopeKind::Foreign && envelope.origin == _id) {
        if (envelope.kind == EnvelopeKind::Late)
            return; // delivered here when it was sent
        // Redis passes this process's messages on in the order they were published: any
        // earlier one still waiting went to a room this process no longer listens to.
        size_t count = 0;
        size_t bytes = 0;
        while (!_awaitingEcho.empty() && _awaitingEcho.front().sequence <= envelope.sequence) {
            bytes += _awaitingEcho.front().text.size();
            ++count;
            _awaitingEcho.pop_front();
        }
        release(count, bytes);
    }
    _batch.emplace_back(std::move(room), std::string(envelope.text));
}

// Refusals are counted for reportDrops(). This process's own messages pass first, since refusing
// one would leave its place in the queue occupied.
bool RedisBackplane::acceptable(const Envelope& envelope) {
    if (envelope.kind != EnvelopeKind::Foreign && envelope.origin == _id)
        return true; // one of this process's own clients sent it
    // Other varnel processes' messages are bounded by their maximum message size; a foreign
    // one longer than a client's buffer would close every member it was sent to.
    if (envelope.kind == EnvelopeKind::Foreign && envelope.text.size() > _settings.foreignLimit) {
        ++_droppedLong;
        return false;
    }
    // Another process may run without the check (or take Hixie clients' texts).
    if (_settings.requireUtf8 &&
        !kestrune::isValidUtf8(envelope.text.data(), envelope.text.size())) {
        ++_droppedNotUtf8;
        return false;
    }
    return true;
}

// Gives the server one task, however many messages were gathered. The task holds its own reference
// to the relay and nothing of this object, so it does not depend on the backplane still existing.
void RedisBackplane::flushBatch() {
    if (_batch.empty())
        return;
    auto relay = _relay;
    _server.execute([relay, batch = std::move(_batch)] {
        for (const auto& [room, text] : batch)
            relay->deliver(room, text);
    });
    _batch.clear();
}

// Opens both connections or leaves neither. It may be called only while disconnected, because a
// null _pub is what tells failure. Answers owed on former connections will never come and are
// forgotten.
bool RedisBackplane::connect(std::string& failure) {
    _sub = _link.open(failure);
    if (_sub != nullptr)
        _pub = _link.open(failure);
    if (_pub == nullptr) {
        disconnect();
        return false;
    }
    _subOwed = {};
    _pubOwed = {};
    _lastHeartbeat = Clock::now();
    _link.keepWatching();
    return true;
}

// The clock starts when the first answer becomes due; further commands do not restart it, or
// steady traffic could hide a silent Redis.
void RedisBackplane::owe(Owed& owed, size_t replies) {
    if (owed.count == 0)
        owed.since = Clock::now();
    owed.count += replies;
}

// An answer gives the remaining ones a full timeout again: with 5 s allowed, an answer at 4 s
// extends the wait for the next to 9 s. The test keeps an unexpected reply from wrapping the
// count.
void RedisBackplane::paid(Owed& owed) {
    if (owed.count > 0)
        --owed.count;
    owed.since = Clock::now();
}

std::string RedisBackplane::checkAnswers() {
    const auto now = Clock::now();
    for (const Owed* owed : {&_subOwed, &_pubOwed}) {
        if (owed->count > 0 && now - owed->since > _settings.target.replyTimeout)
            return "no answer within " + describeWait(_settings.target.replyTimeout);
    }
    // A connection that owes nothing is asked now and then, so a Redis that stops answering
    // is noticed while the rooms are quiet too.
    if (now - _lastHeartbeat >=
        std::min<Clock::duration>(HeartbeatInterval, _settings.target.replyTimeout / 2)) {
        _lastHeartbeat = now;
        // A connection that already owes an answer needs no PING, as the timeout above covers it.
        // With a reply timeout of 1 s the checks are at least 500 ms apart.
        if (_subOwed.count == 0) {
            redisAppendCommand(_sub, "PING");
            owe(_subOwed);
            if (_settings.streams)
                _readerPending.push_back(false);
        }
        if (_pubOwed.count == 0) {
            redisAppendCommand(_pub, "PING");
            owe(_pubOwed);
            if (_settings.streams)
                _writerPending.push_back({WriterReply::Ping});
        }
    }
    return {};
}

void RedisBackplane::disconnect() {
    for (redisContext** context : {&_sub, &_pub}) {
        if (*context != nullptr) {
            // Closed with a reset: commands still in the kernel's buffer are dropped there.
            // A plain close would go on sending them, and a Redis reached again after a
            // partition would take them long after this process gave up on them (and
            // delivered or added them again).
            const linger abort{1, 0};
            setsockopt((*context)->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            redisFree(*context);
        }
        *context = nullptr;
    }
}

// Also runs when a new connection fails during the catch-up delay; _up is then already false, so
// the outage keeps its start time, its counts and its single warning, and only the queues are
// settled.
void RedisBackplane::goDown(const std::string& reason) {
    disconnect();
    if (_up) {
        _up = false;
        _downSince = Clock::now();
        _lateDropped = 0;
        _deliveredHereOnly = 0;
        _logger->warning("Redis backplane: lost the connection to %s (%s); rooms are served by "
                         "this process alone until it is back",
                         address().c_str(), reason.c_str());
        auto relay = _relay;
        _server.execute([relay] { relay->setBackplaneUp(false); });
    }
    // Messages Redis has not passed back may or may not have reached the other processes:
    // they are delivered here and not published again, which could deliver them twice.
    size_t bytes = 0;
    for (Queued& queued : _awaitingEcho) {
        bytes += queued.text.size();
        _batch.emplace_back(std::move(queued.room), std::move(queued.text));
    }
    _deliveredHereOnly += _awaitingEcho.size();
    release(_awaitingEcho.size(), bytes);
    _awaitingEcho.clear();
    if (_settings.streams)
        streamsDown();
    // Messages held for a subscription never reached Redis: delivered here, late elsewhere.
    for (auto room = _rooms.begin(); !_settings.streams && room != _rooms.end();) {
        for (std::string& text : room->second.held) {
            release(1, text.size());
            _batch.emplace_back(room->first, text);
            keepLate(room->first, std::move(text));
        }
        room->second.held.clear();
        // The confirmations were lost with the connection, so rooms kept for them alone are erased
        // and those left are all wanted; tryReconnect() relies on that when it subscribes them.
        room->second.unconfirmedSubscribes = 0;
        room = room->second.wanted ? std::next(room) : _rooms.erase(room);
    }
    flushBatch();
    _backoff = FirstBackoff;
    _nextAttempt = Clock::now() + _backoff;
}

void RedisBackplane::tryReconnect() {
    std::string failure;
    if (!connect(failure)) {
        _backoff = std::min(_backoff * 2, MaxBackoff);
        _nextAttempt = Clock::now() + _backoff;
        return;
    }
    if (_settings.streams) {
        // Entries are kept: the other processes read what is published late whenever they
        // are back, so there is nothing to wait for.
        streamsReconnected();
        _upAt = Clock::now();
        goUpWhenSubscribed();
        return;
    }
    for (auto& [room, state] : _rooms) {
        const std::string channel = channelOf(room);
        redisAppendCommand(_sub, "SUBSCRIBE %b", channel.data(), channel.size());
        owe(_subOwed);
        ++state.unconfirmedSubscribes;
    }
    _resubscribed = _rooms.size();
    _upAt = Clock::now() + CatchUpDelay;
    goUpWhenSubscribed();
}

// Ends an outage once a connection exists, _upAt has passed and each room's subscription is
// confirmed. It is called from several places, as the condition met last may be the time or a
// reply.
void RedisBackplane::goUpWhenSubscribed() {
    if (_up || _sub == nullptr || Clock::now() < _upAt)
        return;
    for (const auto& entry : _rooms) {
        if (entry.second.unconfirmedSubscribes > 0)
            return;
    }
    _up = true;
    const size_t late = _late.size();
    // The backlog goes out in its original order and before the relay hears of the recovery. It is
    // untracked, since handleMessage() drops late messages that come back to their origin.
    for (Queued& queued : _late)
        publishNow(queued.room, std::move(queued.text), EnvelopeKind::Late, false);
    _late.clear();
    _lateBytes = 0;
    auto relay = _relay;
    // Until this task runs, the relay goes on delivering by itself and marks its messages so,
    // which handlePublish() turns into late ones.
    _server.execute([relay] { relay->setBackplaneUp(true); });
    if (_settings.streams) {
        size_t reading = 0;
        for (const Shard& shard : _shards)
            reading += shard.rooms > 0;
        _logger->warning("Redis backplane: connected again to %s after %.1f s, %zu streams read "
                         "on from the last delivered entries; of the messages sent meanwhile, "
                         "%zu were published late and %llu dropped",
                         address().c_str(), secondsSince(_downSince), reading, late,
                         static_cast<unsigned long long>(_lateDropped));
        return;
    }
    _logger->warning("Redis backplane: connected again to %s after %.1f s, %zu rooms subscribed "
                     "again; of the messages sent meanwhile, %zu were published late and %llu "
                     "dropped; %llu in flight when it broke were delivered here only",
                     address().c_str(), secondsSince(_downSince), _resubscribed, late,
                     static_cast<unsigned long long>(_lateDropped),
                     static_cast<unsigned long long>(_deliveredHereOnly));
}

// Each counter has a twin holding the value last reported: 120 dropped with 100 reported logs 20
// new and 120 in all. A report closes the gate for DropReportInterval, but the tests below it
// still run in the same pass.
void RedisBackplane::reportDrops() {
    const auto now = Clock::now();
    if (now < _nextDropReport)
        return;
    const uint64_t dropped = _droppedFull.load(std::memory_order_relaxed);
    if (dropped != _droppedReported) {
        _logger->warning("Redis backplane: the publish queue is full (%zu messages or %zu bytes "
                         "waiting for Redis); %llu messages dropped since the last report, %llu "
                         "in all",
                         _settings.queueLimit, QueueByteLimit,
                         static_cast<unsigned long long>(dropped - _droppedReported),
                         static_cast<unsigned long long>(dropped));
        _droppedReported = dropped;
        _nextDropReport = now + DropReportInterval;
    }
    const uint64_t foreign = _droppedLong + _droppedNotUtf8;
    if (foreign != _droppedForeignReported) {
        _logger->warning("Redis backplane: %llu messages from Redis dropped since the last "
                         "report, %llu in all: %llu longer than a client's buffer (%zu bytes), "
                         "%llu not UTF-8",
                         static_cast<unsigned long long>(foreign - _droppedForeignReported),
                         static_cast<unsigned long long>(foreign),
                         static_cast<unsigned long long>(_droppedLong), _settings.foreignLimit,
                         static_cast<unsigned long long>(_droppedNotUtf8));
        _droppedForeignReported = foreign;
        _nextDropReport = now + DropReportInterval;
    }
    if (_duplicatesSkipped != _duplicatesReported) {
        _logger->warning("Redis backplane: %llu entries already delivered were skipped, %llu in "
                         "all",
                         static_cast<unsigned long long>(_duplicatesSkipped - _duplicatesReported),
                         static_cast<unsigned long long>(_duplicatesSkipped));
        _duplicatesReported = _duplicatesSkipped;
        _nextDropReport = now + DropReportInterval;
    }
    if (_lostInGaps != _lostReported) {
        _logger->warning("Redis backplane: %llu messages of other processes never arrived (gaps "
                         "in their numbers), %llu in all",
                         static_cast<unsigned long long>(_lostInGaps - _lostReported),
                         static_cast<unsigned long long>(_lostInGaps));
        _lostReported = _lostInGaps;
        _nextDropReport = now + DropReportInterval;
    }
    if (_publishErrors != _publishErrorsReported) {
        _logger->error("Redis backplane: Redis refused %llu messages, the last with: %s",
                       static_cast<unsigned long long>(_publishErrors - _publishErrorsReported),
                       _lastPublishError.c_str());
        _publishErrorsReported = _publishErrors;
        _nextDropReport = now + DropReportInterval;
    }
}

} // namespace varnel
