// RedisBackplane: shares varnel's rooms between processes through Redis, in one of two modes.
// Streams mode (Settings::streams, RedisBackplaneStreams.cpp) keeps every message as an entry
// of one of K streams and reads on from the last delivered entry after any reconnect; the rest
// of this comment describes the pub/sub mode, which keeps nothing. In pub/sub mode each room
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
        // The durable mode: rooms hash into `shards` streams instead of channels.
        bool streams = false;
        size_t shards = 16;
        // Entries a stream keeps (about: XADD MAXLEN ~) and for how long at most (XTRIM MINID
        // ~, every second, by this process's clock).
        size_t streamLength = 10000;
        std::chrono::seconds streamAge{3600};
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

    // Streams mode. Another process's messages in one shard: the highest sequence number
    // seen, and the numbers skipped (with when), filled by a late entry or counted lost.
    struct Peer {
        uint64_t highest = 0;
        std::unordered_map<uint64_t, Clock::time_point> holes;
    };
    struct Shard {
        // Rooms with local members that hash here; the shard is read while there are any.
        size_t rooms = 0;
        // The id the next read starts after: the last entry delivered, or where reading
        // began. Kept over a reconnect, so reading resumes there.
        std::string lastId;
        // Waiting for the reply that gives the start (XREVRANGE) or the oldest entry (XRANGE).
        bool starting = false;
        // Publishes of the shard's rooms waiting for its start, so that their own entries
        // come after it.
        std::vector<Request> held;
        // This process's sequence in the shard, and its entries not yet read back.
        uint64_t sequence = 0;
        std::deque<Queued> unconfirmed;
        std::unordered_map<uint64_t, Peer> peers;
        // After a reconnect found the oldest entry newer than lastId: holes counted as lost
        // to the retention window since.
        bool gap = false;
        uint64_t gapHoles = 0;
        bool addedSinceTrim = false;
    };
    // Replies the writer (the publishing connection) owes, in order.
    enum class WriterReply { Add, Start, Oldest, Trim, Unblock, Ping };
    struct Pending {
        WriterReply kind;
        size_t shard = 0;
        size_t bytes = 0;
        bool track = false;
    };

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
    // Streams mode (RedisBackplaneStreams.cpp).
    size_t shardOf(const std::string& room) const;
    std::string streamOf(size_t shard) const;
    void streamJoin(const std::string& room);
    void streamLeave(const std::string& room);
    void streamPublish(Request& request);
    void streamAdd(size_t shard, const std::string& room, std::string text, EnvelopeKind kind,
                   bool track, uint64_t sequence = 0);
    void askStart(size_t shard);
    void askOldest(size_t shard);
    void issueRead();
    void unblockRead();
    bool readStreamReplies(redisContext* context, bool reader);
    void handleWriterReply(const redisReply& reply);
    void handleReadReply(const redisReply& reply);
    void handleEntry(size_t shard, const redisReply& entry);
    bool fresh(Shard& shard, const Envelope& envelope);
    // Whether this process's own entry was still awaited (it is then no longer).
    bool confirmOwn(Shard& shard, uint64_t sequence);
    void finishCatchUp();
    void streamsDown();
    void streamsReconnected();
    void trimStreams();
    void expireHoles();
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

    // Streams mode, backplane thread only: _sub reads (XREAD BLOCK), _pub writes.
    std::vector<Shard> _shards;
    std::deque<Pending> _writerPending;
    // Replies the reader owes: true for a read, false for a PING.
    std::deque<bool> _readerPending;
    std::vector<size_t> _readShards;
    long long _readerId = -1;
    bool _unblockSent = false;
    // From a reconnect until the reads reach the end of every shard.
    bool _catchingUp = false;
    // Own entries not read back when the connection broke: read back after the reconnect,
    // or added again once caught up.
    std::vector<std::pair<size_t, Queued>> _inDoubt;
    Clock::time_point _nextTrim;
    uint64_t _lostInGaps = 0;
    uint64_t _lostReported = 0;
    uint64_t _duplicatesSkipped = 0;
    uint64_t _duplicatesReported = 0;
    uint64_t _readdedAfterReconnect = 0;
};

} // namespace varnel
