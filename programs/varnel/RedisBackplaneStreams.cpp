// RedisBackplane's streams mode: rooms hash into a fixed set of Redis streams (shards), every
// message is an entry (XADD ... MAXLEN ~ N * r ROOM m ENVELOPE), and each process reads the
// shards its members' rooms hash into with one XREAD BLOCK from the last entry it delivered.
// The ids carried through make a reconnect a resume: nothing added meanwhile is missed while
// the stream still holds it, and no entry is delivered twice.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "RedisBackplane.h"

namespace varnel {

namespace {

using namespace std::chrono_literals;

// Entries one read takes at most; a read that returns fewer has reached the end.
constexpr long long ReadCount = 1000;
constexpr auto TrimInterval = 1s;
// A number skipped in another process's sequence that no late entry has filled this long is
// counted lost.
constexpr auto HoleLifetime = 30s;
// Skipped numbers kept per process at most; a larger jump is counted lost at once.
constexpr uint64_t MaxHoles = 10000;

// "MS-SEQ" as two numbers, so that ids compare as Redis orders them.
bool parseId(const std::string& id, uint64_t& ms, uint64_t& seq) {
    return sscanf(id.c_str(), "%" SCNu64 "-%" SCNu64, &ms, &seq) == 2;
}

bool idAfter(const std::string& a, const std::string& b) {
    uint64_t aMs = 0, aSeq = 0, bMs = 0, bSeq = 0;
    if (!parseId(a, aMs, aSeq) || !parseId(b, bMs, bSeq))
        return false;
    return aMs > bMs || (aMs == bMs && aSeq > bSeq);
}

const redisReply* field(const redisReply& fields, const char* name) {
    for (size_t i = 0; i + 1 < fields.elements; i += 2) {
        if (replyIs(fields.element[i], name))
            return fields.element[i + 1];
    }
    return nullptr;
}

} // namespace

size_t RedisBackplane::shardOf(const std::string& room) const {
    // FNV-1a: the same room maps to the same shard in every process and every version.
    uint64_t hash = 1469598103934665603ull;
    for (const char c : room) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash % _settings.shards);
}

std::string RedisBackplane::streamOf(size_t shard) const {
    return _settings.prefix + "stream:" + std::to_string(shard);
}

void RedisBackplane::streamJoin(const std::string& room) {
    RoomState& state = _rooms[room];
    if (state.wanted)
        return;
    state.wanted = true;
    Shard& shard = _shards[shardOf(room)];
    if (++shard.rooms == 1 && _pub != nullptr)
        askStart(shardOf(room));
}

void RedisBackplane::streamLeave(const std::string& room) {
    auto found = _rooms.find(room);
    if (found == _rooms.end() || !found->second.wanted)
        return;
    _rooms.erase(found);
    const size_t index = shardOf(room);
    Shard& shard = _shards[index];
    if (--shard.rooms > 0)
        return;
    // Nobody here reads the shard any more: what waits for it goes out untracked, and a
    // later member starts from the end again, not from old entries.
    std::vector<Request> held = std::move(shard.held);
    for (const Queued& queued : shard.unconfirmed)
        release(1, queued.text.size());
    shard = Shard{};
    for (Request& request : held) {
        release(1, request.text.size());
        if (_pub != nullptr)
            streamAdd(index, request.room, std::move(request.text), EnvelopeKind::Message, false);
    }
    unblockRead();
}

void RedisBackplane::streamPublish(Request& request) {
    const size_t index = shardOf(request.room);
    Shard& shard = _shards[index];
    auto found = _rooms.find(request.room);
    if (found == _rooms.end() || !found->second.wanted) {
        // Its sender has left and the room with it: nothing is read back here.
        release(1, request.text.size());
        streamAdd(index, request.room, std::move(request.text), EnvelopeKind::Message, false);
        return;
    }
    if (shard.starting || shard.lastId.empty()) {
        shard.held.push_back(std::move(request));
        return;
    }
    streamAdd(index, request.room, std::move(request.text), EnvelopeKind::Message, true);
}

void RedisBackplane::streamAdd(size_t index, const std::string& room, std::string text,
                               EnvelopeKind kind, bool track, uint64_t sequence) {
    Shard& shard = _shards[index];
    Envelope envelope;
    envelope.kind = kind;
    envelope.origin = _id;
    envelope.sequence = sequence != 0 ? sequence : ++shard.sequence;
    envelope.text = text;
    const std::string payload = encodeEnvelope(envelope);
    const std::string key = streamOf(index);
    const std::string length = std::to_string(_settings.streamLength);
    redisAppendCommand(_pub, "XADD %b MAXLEN ~ %b * r %b m %b", key.data(), key.size(),
                       length.data(), length.size(), room.data(), room.size(), payload.data(),
                       payload.size());
    owe(_pubOwed);
    _writerPending.push_back({WriterReply::Add, index, 0, track});
    shard.addedSinceTrim = true;
    if (track)
        shard.unconfirmed.push_back({envelope.sequence, room, std::move(text)});
}

void RedisBackplane::askStart(size_t index) {
    // The newest entry now: reading starts after it, and this process's own entries, added
    // on the same connection after this command, come later.
    const std::string key = streamOf(index);
    redisAppendCommand(_pub, "XREVRANGE %b + - COUNT 1", key.data(), key.size());
    owe(_pubOwed);
    _writerPending.push_back({WriterReply::Start, index});
    _shards[index].starting = true;
}

void RedisBackplane::askOldest(size_t index) {
    const std::string key = streamOf(index);
    redisAppendCommand(_pub, "XRANGE %b - + COUNT 1", key.data(), key.size());
    owe(_pubOwed);
    _writerPending.push_back({WriterReply::Oldest, index});
    _shards[index].starting = true;
}

void RedisBackplane::issueRead() {
    if (_sub == nullptr || !_readerPending.empty())
        return;
    _readShards.clear();
    for (size_t index = 0; index < _shards.size(); ++index) {
        const Shard& shard = _shards[index];
        if (shard.rooms > 0 && !shard.starting && !shard.lastId.empty())
            _readShards.push_back(index);
    }
    if (_readShards.empty())
        return;
    const long long block = std::min<long long>(1000, _settings.target.replyTimeout.count() / 2);
    std::vector<std::string> words{"XREAD",
                                   "COUNT",
                                   std::to_string(ReadCount),
                                   "BLOCK",
                                   std::to_string(std::max<long long>(block, 1)),
                                   "STREAMS"};
    for (const size_t index : _readShards)
        words.push_back(streamOf(index));
    for (const size_t index : _readShards)
        words.push_back(_shards[index].lastId);
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    redisAppendCommandArgv(_sub, static_cast<int>(argv.size()), argv.data(), lengths.data());
    owe(_subOwed);
    _readerPending.push_back(true);
    _unblockSent = false;
}

void RedisBackplane::unblockRead() {
    // The shards to read changed while a read waits: end its wait, so the next one names
    // them (CLIENT UNBLOCK makes it return nothing).
    if (_pub == nullptr || _readerId < 0 || _readerPending.empty() || _unblockSent)
        return;
    const std::string id = std::to_string(_readerId);
    redisAppendCommand(_pub, "CLIENT UNBLOCK %b", id.data(), id.size());
    owe(_pubOwed);
    _writerPending.push_back({WriterReply::Unblock});
    _unblockSent = true;
}

bool RedisBackplane::readStreamReplies(redisContext* context, bool reader) {
    if (redisBufferRead(context) == REDIS_ERR)
        return false;
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(context, &raw) == REDIS_ERR)
            return false;
        if (raw == nullptr)
            return true;
        ReplyPtr reply(static_cast<redisReply*>(raw));
        if (!reader) {
            paid(_pubOwed);
            handleWriterReply(*reply);
            continue;
        }
        paid(_subOwed);
        const bool wasRead = !_readerPending.empty() && _readerPending.front();
        if (!_readerPending.empty())
            _readerPending.pop_front();
        if (wasRead)
            handleReadReply(*reply);
    }
}

void RedisBackplane::handleWriterReply(const redisReply& reply) {
    if (_writerPending.empty())
        return;
    const Pending pending = _writerPending.front();
    _writerPending.pop_front();
    if (reply.type == REDIS_REPLY_ERROR && pending.kind != WriterReply::Unblock) {
        ++_publishErrors;
        _lastPublishError.assign(reply.str, reply.len);
    }
    if (pending.kind == WriterReply::Start || pending.kind == WriterReply::Oldest) {
        Shard& shard = _shards[pending.shard];
        if (!shard.starting)
            return; // left meanwhile
        shard.starting = false;
        const bool any = reply.type == REDIS_REPLY_ARRAY && reply.elements > 0 &&
                         reply.element[0]->type == REDIS_REPLY_ARRAY &&
                         reply.element[0]->elements > 0;
        const std::string id = any ? replyText(reply.element[0]->element[0]) : "";
        if (pending.kind == WriterReply::Start) {
            shard.lastId = any ? id : "0-0";
        } else if (any && idAfter(id, shard.lastId) && shard.lastId != "0-0") {
            // The entries between the last delivered one and the oldest still kept are gone.
            shard.gap = true;
            shard.gapHoles = 0;
            _logger->warning("Redis backplane: %s was trimmed past this process's place: the "
                             "oldest entry %s is newer than %s, the last delivered; what was "
                             "added in between cannot be replayed",
                             streamOf(pending.shard).c_str(), id.c_str(), shard.lastId.c_str());
        }
        std::vector<Request> held = std::move(shard.held);
        shard.held.clear();
        for (Request& request : held)
            streamPublish(request);
        unblockRead();
    }
}

void RedisBackplane::handleReadReply(const redisReply& reply) {
    // Nothing (the BLOCK passed, or CLIENT UNBLOCK) or one [key, entries] per shard read.
    bool reachedEnd = true;
    if (reply.type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < reply.elements; ++i) {
            const redisReply* stream = reply.element[i];
            if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2 ||
                stream->element[1]->type != REDIS_REPLY_ARRAY)
                continue;
            const std::string key = replyText(stream->element[0]);
            size_t index = _shards.size();
            for (const size_t candidate : _readShards) {
                if (streamOf(candidate) == key)
                    index = candidate;
            }
            if (index == _shards.size())
                continue;
            const redisReply* entries = stream->element[1];
            if (entries->elements >= static_cast<size_t>(ReadCount))
                reachedEnd = false;
            for (size_t e = 0; e < entries->elements; ++e)
                handleEntry(index, *entries->element[e]);
        }
    }
    if (_catchingUp && reachedEnd) {
        bool starting = false;
        for (const Shard& shard : _shards)
            starting = starting || shard.starting;
        if (!starting)
            finishCatchUp();
    }
}

void RedisBackplane::handleEntry(size_t index, const redisReply& entry) {
    Shard& shard = _shards[index];
    if (shard.rooms == 0 || entry.type != REDIS_REPLY_ARRAY || entry.elements != 2)
        return;
    const std::string id = replyText(entry.element[0]);
    // Ids only grow: an entry at or before the last delivered one was delivered already.
    if (!idAfter(id, shard.lastId))
        return;
    shard.lastId = id;
    const redisReply* fields = entry.element[1];
    if (fields->type != REDIS_REPLY_ARRAY)
        return;
    const redisReply* room = field(*fields, "r");
    const redisReply* payload = field(*fields, "m");
    if (room == nullptr || payload == nullptr || room->type != REDIS_REPLY_STRING ||
        payload->type != REDIS_REPLY_STRING)
        return;
    const Envelope envelope = decodeEnvelope(std::string_view(payload->str, payload->len));
    if (envelope.kind != EnvelopeKind::Foreign && envelope.origin == _id) {
        // A late one was delivered here when it was sent; one that is no longer awaited was
        // delivered already.
        if (envelope.kind == EnvelopeKind::Late)
            return;
        if (!confirmOwn(shard, envelope.sequence)) {
            ++_duplicatesSkipped;
            return;
        }
    } else if (!fresh(shard, envelope) || !acceptable(envelope)) {
        return;
    }
    _batch.emplace_back(std::string(room->str, room->len), std::string(envelope.text));
}

bool RedisBackplane::fresh(Shard& shard, const Envelope& envelope) {
    if (envelope.kind == EnvelopeKind::Foreign)
        return true;
    Peer& peer = shard.peers[envelope.origin];
    const uint64_t sequence = envelope.sequence;
    if (peer.highest == 0 || sequence > peer.highest) {
        if (peer.highest != 0 && sequence > peer.highest + 1) {
            const uint64_t skipped = sequence - peer.highest - 1;
            if (shard.gap)
                shard.gapHoles += skipped;
            if (skipped > MaxHoles || peer.holes.size() + skipped > MaxHoles) {
                _lostInGaps += skipped;
            } else {
                const auto now = Clock::now();
                for (uint64_t missing = peer.highest + 1; missing < sequence; ++missing)
                    peer.holes.emplace(missing, now);
            }
        }
        peer.highest = sequence;
        return true;
    }
    // An older number: a message its process added again after a reconnect, taken once.
    if (peer.holes.erase(sequence) > 0)
        return true;
    ++_duplicatesSkipped;
    return false;
}

bool RedisBackplane::confirmOwn(Shard& shard, uint64_t sequence) {
    for (auto it = _inDoubt.begin(); it != _inDoubt.end(); ++it) {
        if (&_shards[it->first] == &shard && it->second.sequence == sequence) {
            release(1, it->second.text.size());
            _inDoubt.erase(it);
            return true;
        }
    }
    const bool awaited =
        std::any_of(shard.unconfirmed.begin(), shard.unconfirmed.end(),
                    [sequence](const Queued& queued) { return queued.sequence == sequence; });
    if (!awaited)
        return false;
    // Entries are read back in the order they were added; earlier ones not seen were trimmed
    // before this process read them.
    size_t count = 0, bytes = 0;
    while (!shard.unconfirmed.empty()) {
        const bool last = shard.unconfirmed.front().sequence == sequence;
        bytes += shard.unconfirmed.front().text.size();
        ++count;
        shard.unconfirmed.pop_front();
        if (last)
            break;
    }
    release(count, bytes);
    return true;
}

void RedisBackplane::finishCatchUp() {
    _catchingUp = false;
    // Own entries in flight when the connection broke that the resumed reads did not find:
    // Redis never kept them (or lost them in a failover). Added again, with their numbers.
    uint64_t readded = 0;
    for (auto& [index, queued] : _inDoubt) {
        release(1, queued.text.size());
        if (_shards[index].rooms == 0)
            continue;
        _queuedCount.fetch_add(1, std::memory_order_relaxed);
        _queuedBytes.fetch_add(queued.text.size(), std::memory_order_relaxed);
        streamAdd(index, queued.room, std::move(queued.text), EnvelopeKind::Message, true,
                  queued.sequence);
        ++readded;
    }
    _inDoubt.clear();
    _readdedAfterReconnect += readded;
    for (size_t index = 0; index < _shards.size(); ++index) {
        Shard& shard = _shards[index];
        if (!shard.gap)
            continue;
        shard.gap = false;
        _logger->warning("Redis backplane: %s: %llu messages of other processes could not be "
                         "replayed (beyond the retained window)",
                         streamOf(index).c_str(), static_cast<unsigned long long>(shard.gapHoles));
        _lostInGaps += shard.gapHoles;
        // Counted now: the holes are not waited for.
        for (auto& [origin, peer] : shard.peers)
            peer.holes.clear();
    }
    if (readded > 0)
        _logger->warning("Redis backplane: %llu messages in flight when the connection broke "
                         "were not in Redis after the reconnect: added again",
                         static_cast<unsigned long long>(readded));
}

void RedisBackplane::streamsDown() {
    // Own entries not read back may or may not be in Redis: the reads after the reconnect
    // tell.
    for (size_t index = 0; index < _shards.size(); ++index) {
        Shard& shard = _shards[index];
        for (Queued& queued : shard.unconfirmed)
            _inDoubt.emplace_back(index, std::move(queued));
        shard.unconfirmed.clear();
        // Held publishes never reached Redis: delivered here, published late.
        for (Request& request : shard.held) {
            release(1, request.text.size());
            _batch.emplace_back(request.room, request.text);
            keepLate(std::move(request.room), std::move(request.text));
        }
        shard.held.clear();
        shard.starting = false;
    }
    _writerPending.clear();
    _readerPending.clear();
    _readShards.clear();
    _readerId = -1;
}

void RedisBackplane::streamsReconnected() {
    // The reader's id, for CLIENT UNBLOCK (a short wait, on a fresh connection).
    redisAppendCommand(_sub, "CLIENT ID");
    std::string failure;
    ReplyPtr id(_link.awaitReply(_sub, failure));
    if (id && id->type == REDIS_REPLY_INTEGER)
        _readerId = id->integer;
    _catchingUp = true;
    for (size_t index = 0; index < _shards.size(); ++index) {
        Shard& shard = _shards[index];
        if (shard.rooms == 0)
            continue;
        if (shard.lastId.empty())
            askStart(index);
        else
            askOldest(index);
    }
}

void RedisBackplane::trimStreams() {
    const auto now = Clock::now();
    if (now < _nextTrim || _pub == nullptr)
        return;
    _nextTrim = now + TrimInterval;
    expireHoles();
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch() - _settings.streamAge)
            .count();
    const std::string minimum = std::to_string(std::max<long long>(since, 0));
    for (size_t index = 0; index < _shards.size(); ++index) {
        Shard& shard = _shards[index];
        if (!shard.addedSinceTrim)
            continue;
        shard.addedSinceTrim = false;
        const std::string key = streamOf(index);
        redisAppendCommand(_pub, "XTRIM %b MINID ~ %b", key.data(), key.size(), minimum.data(),
                           minimum.size());
        owe(_pubOwed);
        _writerPending.push_back({WriterReply::Trim, index});
    }
}

void RedisBackplane::expireHoles() {
    const auto now = Clock::now();
    for (Shard& shard : _shards) {
        for (auto& [origin, peer] : shard.peers) {
            for (auto it = peer.holes.begin(); it != peer.holes.end();) {
                if (now - it->second < HoleLifetime) {
                    ++it;
                    continue;
                }
                ++_lostInGaps;
                it = peer.holes.erase(it);
            }
        }
    }
}

} // namespace varnel
