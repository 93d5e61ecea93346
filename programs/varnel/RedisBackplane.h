// RedisBackplane: shares varnel's rooms between processes through Redis pub/sub. Each room
// with local members is one channel (prefix + request URI): subscribed on its first member,
// unsubscribed after its last. Every text message is published to its room's channel and
// delivered here when Redis passes it back, so every process delivers a room's messages in
// the one order Redis gives the channel, the sender's own process included.
//
// Owns two Redis connections (subscribing, publishing) and the thread that drives them. The
// server thread only queues work under a lock (join, leave, publish: never blocks); the
// backplane thread hands messages and its state to the relay with Server::execute.
//
// Connecting, AUTH and PING, at start and on every reconnect, wait at most the reply timeout
// and never past abandon(), so neither a Redis that accepts and answers nothing nor a signal
// during the start can hold the process.
//
// When the connection breaks, the relay is told to deliver at once (rooms keep working in
// this process); messages sent meanwhile are kept, up to the backlog limit, and published
// late once Redis is back (the other processes deliver them, this one skips them); messages
// in flight when it broke are delivered here only. The thread reconnects with backoff
// (100 ms doubling to 2 s) and subscribes again to every room with local members; the rooms
// stay local for 2.5 s more, so that the other processes are listening again when the kept
// messages are published. Publishing
// is bounded by the queue limit (messages and bytes not yet passed back): past it a message
// is dropped, and drops are counted in a Warning at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Backplane.h"
#include "Envelope.h"
#include "RedisLink.h"
#include "RoomRelay.h"
#include "kestrune/Logger.h"
#include "kestrune/Server.h"

namespace varnel {

class RedisBackplane : public Backplane {
public:
    struct Settings {
        // Where Redis is, the password and the reply timeout: how long Redis may take to
        // connect and to answer, at start, on every reconnect and while running (past it,
        // Redis is taken for down).
        RedisTarget target;
        std::string prefix;
        size_t queueLimit = 10000;
        size_t backlogLimit = 1000;
        // Payloads from other publishers longer than this are dropped (and counted): every
        // member's send would overflow its client buffer and close it.
        size_t foreignLimit = SIZE_MAX;
        // Drop (and count) payloads that are not UTF-8, which a conforming client refuses
        // with 1007 (standards mode).
        bool requireUtf8 = false;
    };
    // Bytes of message text queued at most, whatever the counts allow.
    static constexpr size_t QueueByteLimit = 64u * 1024u * 1024u;

    RedisBackplane(Settings settings, kestrune::Server& server, std::shared_ptr<RoomRelay> relay,
                   std::shared_ptr<kestrune::Logger> logger);
    ~RedisBackplane() override;
    RedisBackplane(const RedisBackplane&) = delete;
    RedisBackplane& operator=(const RedisBackplane&) = delete;

    enum class StartResult { Started, Failed, Abandoned };
    // Connects and checks that Redis answers (each step within the reply timeout), then
    // starts the thread and tells the relay the backplane is up. Failed, with an Error
    // logged, when Redis cannot be reached or does not answer in time; Abandoned when
    // abandon() was called meanwhile. Call before the server loop starts.
    StartResult start();
    // Any thread (a signal watcher): a start() in progress returns Abandoned at once, and
    // the thread's reconnect attempts stop waiting.
    void abandon();
    // Stops and joins the thread; call after the server loop has ended.
    void stop();

    // Backplane, server thread only.
    void join(const std::string& room) override;
    void leave(const std::string& room) override;
    void publish(const std::string& room, std::string_view text, bool deliveredHere) override;

private:
    enum class RequestKind { Join, Leave, Publish };
    struct Request {
        RequestKind kind;
        std::string room;
        std::string text;
        bool deliveredHere = false;
    };
    struct Queued {
        uint64_t sequence = 0;
        std::string room;
        std::string text;
    };
    struct RoomState {
        bool wanted = false;
        // SUBSCRIBE commands sent and not yet confirmed: until they are, the room's own
        // messages wait, or Redis could pass them on before this process listens.
        int unconfirmedSubscribes = 0;
        std::vector<std::string> held;
    };
    using Clock = std::chrono::steady_clock;
    using Batch = std::vector<std::pair<std::string, std::string>>;

    void run();
    void pushRequest(Request request);
    void handleRequests();
    void handlePublish(Request& request);
    void publishNow(const std::string& room, std::string text, EnvelopeKind kind, bool track);
    bool connect(std::string& failure);
    // Replies each connection owes, and since when it has been silent while owing them.
    struct Owed {
        size_t count = 0;
        Clock::time_point since;
    };
    void owe(Owed& owed, size_t replies = 1);
    void paid(Owed& owed);
    // "" while Redis answers in time, else the failure; asks an idle connection now and then.
    std::string checkAnswers();
    void disconnect();
    void goDown(const std::string& reason);
    void tryReconnect();
    void goUpWhenSubscribed();
    // Writes what is queued and reads what arrived; the failure, or "" when all went well.
    std::string serviceConnections(short subEvents, short pubEvents);
    bool readReplies(redisContext* context, bool subscriber);
    void handleSubscriberReply(const redisReply& reply);
    void handleMessage(std::string room, const char* payload, size_t length);
    void keepLate(std::string room, std::string text);
    // Whether a message from Redis may go to the members (else it is counted).
    bool acceptable(const Envelope& envelope);
    void release(size_t count, size_t bytes);
    void flushBatch();
    void reportDrops();
    std::string channelOf(const std::string& room) const;
    std::string address() const;

    const Settings _settings;
    kestrune::Server& _server;
    std::shared_ptr<RoomRelay> _relay;
    std::shared_ptr<kestrune::Logger> _logger;
    const uint64_t _id;
    // Written once by abandon(): ends every wait for Redis.
    const int _abandonFd;

    // Shared with the server thread.
    std::mutex _inboxMutex;
    std::vector<Request> _inbox;
    int _wakeFd = -1;

    std::atomic<bool> _stopping{false};
    // Publishes accepted and not yet passed back by Redis (or given up on).
    std::atomic<size_t> _queuedCount{0};
    std::atomic<size_t> _queuedBytes{0};
    std::atomic<uint64_t> _droppedFull{0};

    // Backplane thread only.
    RedisLink _link;
    std::thread _thread;
    Owed _subOwed;
    Owed _pubOwed;
    Clock::time_point _lastHeartbeat;
    redisContext* _sub = nullptr;
    redisContext* _pub = nullptr;
    bool _up = false;
    std::unordered_map<std::string, RoomState> _rooms;
    // The own messages published and not yet passed back, in publishing order.
    std::deque<Queued> _awaitingEcho;
    std::deque<Queued> _late;
    size_t _lateBytes = 0;
    uint64_t _sequence = 0;
    Batch _batch;
    std::vector<Request> _work;
    // The outage's counts, logged when Redis is back.
    Clock::time_point _downSince;
    uint64_t _lateDropped = 0;
    uint64_t _deliveredHereOnly = 0;
    Clock::time_point _nextAttempt;
    // After a reconnect: rooms are shared again once subscribed and this time has come.
    Clock::time_point _upAt;
    std::chrono::milliseconds _backoff{0};
    size_t _resubscribed = 0;
    uint64_t _droppedReported = 0;
    // Payloads from Redis not relayed: too long for a client's buffer, or not UTF-8.
    uint64_t _droppedLong = 0;
    uint64_t _droppedNotUtf8 = 0;
    uint64_t _droppedForeignReported = 0;
    uint64_t _publishErrors = 0;
    uint64_t _publishErrorsReported = 0;
    std::string _lastPublishError;
    Clock::time_point _nextDropReport;
};

} // namespace varnel
