/*
 * Runs the server side of one HTTP/2 connection on top of nghttp2. Bytes given to receive() make
 * nghttp2 call the functions of SessionCallbacks, which gather each request in _incoming and
 * report it, its body and its end through SessionEvents. Answers go the other way: respond()
 * queues them, and send() drains the queued frames into a sink, pulling body bytes as it goes.
 * start() or startUpgraded() must succeed before the rest is of use. Exceeded limits and fatal
 * errors meet in fail(), which stops further input while the final GOAWAY can still be sent.
 */
#include "http2/Session.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "http2/Nghttp2.h"

namespace kestrune::http2 {

namespace {

// Fields that describe the HTTP/1.1 connection, not the message: a response must not carry
// them over HTTP/2 (RFC 9113 section 8.2.2).
constexpr const char* ConnectionFields[] = {"connection", "keep-alive", "proxy-connection",
                                            "transfer-encoding", "upgrade"};

// The lengths are compared first because a string_view need not end in a null: strncasecmp() then
// reads no further than the name. The match ignores case, as callers may write Connection or
// connection.
bool isConnectionField(std::string_view name) {
    for (const char* field : ConnectionFields) {
        if (name.size() == strlen(field) && strncasecmp(name.data(), field, name.size()) == 0)
            return true;
    }
    return false;
}

// HTTP/2 requires field names in lower case. Only A to Z are changed, so the result does not
// depend on the locale.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The entry borrows both strings, which must stay alive and unmoved until nghttp2 has been called.
// The casts only satisfy its non-const pointers. With no flags set, nghttp2 makes its own copies
// of name and value when the entry is submitted.
nghttp2_nv field(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 allocates through these, so that a session knows what it holds: each block carries
// its size in front of it.
struct BlockHead {
    size_t size;
    size_t pad; // keeps the block 16-byte aligned
};

// Gives nghttp2 the address just past the head; countedFree() and countedRealloc() step back by
// one head to find the size again. The total counts the bytes asked for, not the heads.
void* countedAlloc(size_t size, void* total) {
    auto* head = static_cast<BlockHead*>(malloc(sizeof(BlockHead) + size));
    if (head == nullptr)
        return nullptr;
    head->size = size;
    *static_cast<size_t*>(total) += size;
    return head + 1;
}

void countedFree(void* block, void* total) {
    if (block == nullptr)
        return;
    BlockHead* head = static_cast<BlockHead*>(block) - 1;
    *static_cast<size_t*>(total) -= head->size;
    free(head);
}

void* countedCalloc(size_t count, size_t size, void* total) {
    // Dividing avoids the overflow that multiplying could cause: what passes leaves count * size
    // plus the head within size_t. A zero size is let through first, since it cannot be a divisor.
    if (size != 0 && count > (SIZE_MAX - sizeof(BlockHead)) / size)
        return nullptr;
    void* block = countedAlloc(count * size, total);
    if (block != nullptr)
        memset(block, 0, count * size);
    return block;
}

void* countedRealloc(void* block, size_t size, void* total) {
    if (block == nullptr)
        return countedAlloc(size, total);
    BlockHead* head = static_cast<BlockHead*>(block) - 1;
    // Read before realloc(), which may release the old head.
    const size_t before = head->size;
    auto* moved = static_cast<BlockHead*>(realloc(head, sizeof(BlockHead) + size));
    // A failed realloc() leaves the old block valid, so its head and the total stay as they were.
    if (moved == nullptr)
        return nullptr;
    // Growing a block from 100 to 150 bytes adds 150 and takes off 100, a net 50.
    moved->size = size;
    *static_cast<size_t*>(total) += size;
    *static_cast<size_t*>(total) -= before;
    return moved + 1;
}

} // namespace

// The callbacks nghttp2 calls, with the session as their user data.
struct SessionCallbacks {
    // The pointer is the one create() passes as user data when it makes the nghttp2 session.
    static Session& of(void* self) { return *static_cast<Session*>(self); }

    // Runs as soon as a frame header is read, so the cost of a frame is counted before its content
    // is handled. Returning the failure code makes nghttp2 stop reading; count() has recorded the
    // reason by then, and receive() keeps it.
    static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* frame, void* self) {
        Session& session = of(self);
        const Limits& limits = session._limits;
        switch (frame->type) {
        case NGHTTP2_SETTINGS:
        case NGHTTP2_PING:
            if (!session.count(&Session::Interval::controlFrames, limits.controlFramesPerInterval,
                               "SETTINGS and PING frames"))
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            break;
        case NGHTTP2_DATA:
        case NGHTTP2_HEADERS:
        case NGHTTP2_CONTINUATION:
            // A frame that carries no byte and ends nothing costs the server work for nothing.
            if (frame->length == 0 && (frame->flags & NGHTTP2_FLAG_END_STREAM) == 0 &&
                !session.count(&Session::Interval::emptyFrames, limits.emptyFramesPerInterval,
                               "empty frames"))
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            break;
        default:
            break;
        }
        return 0;
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
        Session& session = of(self);
        // Trailers also arrive as HEADERS, but in another category, and must not replace the entry
        // of their stream.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        // With a bound of 100, the hundredth new stream in one receive() call is accepted and the
        // next one fails the connection.
        if (++session._newStreamsThisPass > session._limits.newStreamsPerPass) {
            session.fail(NGHTTP2_ENHANCE_YOUR_CALM, "too many new streams at once");
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        ++session._counters.streams;
        // From here until onStreamClose() the entry exists; the other callbacks ignore streams
        // that have none.
        session._incoming[frame->hd.stream_id] = Session::Incoming();
        return 0;
    }

    // Called once for each decoded field. Pseudo-fields go to their own members of the head,
    // cookies are set aside for completeHead(), and the rest keep their order. Once the list is
    // oversize nothing more is stored, though the connection goes on decoding, because the HPACK
    // state is shared by its streams.
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                        void* self) {
        Session& session = of(self);
        auto found = session._incoming.find(frame->hd.stream_id);
        if (found == session._incoming.end())
            return 0;
        Session::Incoming& incoming = found->second;
        // Counted as the limit is advertised, so that a flood of tiny fields (each perhaps one
        // byte on the wire, naming one dynamic-table entry) is bounded by its count too.
        incoming.listSize += nameLength + valueLength + 32;
        if (incoming.listSize > session._limits.maxHeaderListSize)
            incoming.oversize = true;
        if (incoming.oversize || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0; // trailers are read and dropped
        const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
        std::string text(reinterpret_cast<const char*>(value), valueLength);
        RequestHead& head = incoming.head;
        // A pseudo-field that matches none of the names is dropped, not passed on as an ordinary
        // field.
        if (!key.empty() && key[0] == ':') {
            if (key == ":method")
                head.method = std::move(text);
            else if (key == ":path")
                head.path = std::move(text);
            else if (key == ":authority")
                head.authority = std::move(text);
            else if (key == ":scheme")
                head.scheme = std::move(text);
            else if (key == ":protocol")
                head.protocol = std::move(text);
            return 0;
        }
        // HTTP/2 lets a client split its cookies over several fields. The position of the first
        // one is kept so that the joined field can take its place.
        if (key == "cookie") {
            if (incoming.cookies.empty())
                incoming.cookieAt = head.fields.size();
            incoming.cookies.push_back(std::move(text));
            return 0;
        }
        head.fields.push_back(Field{std::string(key), std::move(text)});
        return 0;
    }

    // Runs when a whole frame is in. A header block has gone through onHeader() by now, so the
    // request can be reported. HEADERS and DATA then share the end-of-stream check below, which
    // also covers trailers.
    static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self) {
        Session& session = of(self);
        const int32_t stream = frame->hd.stream_id;
        const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        switch (frame->hd.type) {
        case NGHTTP2_RST_STREAM:
            ++session._counters.resetsReceived;
            if (!session.count(&Session::Interval::resetsReceived,
                               session._limits.resetsReceivedPerInterval, "stream resets"))
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            return 0;
        case NGHTTP2_HEADERS: {
            auto found = session._incoming.find(stream);
            if (found == session._incoming.end())
                return 0;
            if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                // Set before completeHead(), so that the listener learns from onRequest() whether
                // a body will follow.
                found->second.head.endStream = ends;
                session.completeHead(stream, found->second);
            }
            break;
        }
        case NGHTTP2_DATA:
            break;
        default:
            return 0;
        }
        if (ends) {
            // Looked up afresh after the request was reported. An oversize request is never marked
            // as reported, so its end is not announced either.
            auto found = session._incoming.find(stream);
            if (found != session._incoming.end() && found->second.reported)
                session._events.onRequestEnd(stream);
        }
        return 0;
    }

    // Body bytes of a request that was answered here with 431 are dropped, as the application
    // never heard of that stream. The data pointer belongs to nghttp2 and is good only during the
    // call.
    static int onDataChunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data,
                           size_t length, void* self) {
        Session& session = of(self);
        auto found = session._incoming.find(stream);
        if (found != session._incoming.end() && found->second.reported)
            session._events.onBody(stream, data, length);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t errorCode, void* self) {
        Session& session = of(self);
        auto found = session._incoming.find(stream);
        if (found == session._incoming.end())
            return 0;
        const bool reported = found->second.reported;
        // The entry goes before the listener is told, so the flag is copied first. A stream the
        // listener never saw closes silently.
        session._incoming.erase(found);
        if (reported)
            session._events.onStreamClosed(stream, errorCode);
        return 0;
    }

    static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self) {
        Session& session = of(self);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            session._goAwaySent = true;
            session._goAwayCode = frame->goaway.error_code;
            // nghttp2 can end the connection by itself, queueing a GOAWAY without an error from
            // the receive call. Sending that frame is where such a failure becomes known. A
            // failure recorded earlier by fail() keeps its own reason.
            if (frame->goaway.error_code != NGHTTP2_NO_ERROR && !session._failed) {
                session._failed = true;
                session._failure = std::string("connection error ") +
                                   nghttp2_http2_strerror(frame->goaway.error_code);
            }
            return 0;
        }
        if (frame->hd.type != NGHTTP2_RST_STREAM)
            return 0;
        ++session._counters.resetsSent;
        // Each successful reset() leaves one unit here, and a reset that goes out uses it up. Only
        // the number is kept, not which streams were meant.
        if (session._resetsAsked > 0) {
            --session._resetsAsked;
            return 0;
        }
        // A reset the peer provoked (a malformed request, a frame on a closed stream): each
        // one is cheap to cause and frees a stream slot, so they are bounded like the
        // peer's own resets.
        if (frame->rst_stream.error_code != NGHTTP2_NO_ERROR)
            session.count(&Session::Interval::resetsSent, session._limits.resetsSentPerInterval,
                          "resets the peer caused");
        return 0;
    }

    // nghttp2 calls this from send() when it has room for a DATA frame. The source may deliver its
    // last bytes together with the end, so the end is tested before an empty pull is taken to mean
    // that nothing is ready yet.
    static ng::ReadCallbackResult readBody(nghttp2_session*, int32_t, uint8_t* buffer,
                                           size_t length, uint32_t* flags,
                                           nghttp2_data_source* source, void*) {
        auto* body = static_cast<BodySource*>(source->ptr);
        const BodySource::Pull pull = body->pull(buffer, length);
        // This error ends only the one stream with a reset; the connection and its other streams
        // go on.
        if (pull.failed)
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (pull.end)
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (pull.length == 0)
            return NGHTTP2_ERR_DEFERRED;
        return static_cast<ng::ReadCallbackResult>(pull.length);
    }
};

Session::Session(SessionEvents& events, const Limits& limits) : _events(events), _limits(limits) {}

Session::~Session() {
    // nghttp2 gives its memory back through countedFree(), which updates _memory, so this has to
    // happen while the members still exist.
    if (_session != nullptr)
        nghttp2_session_del(_session);
}

// Makes the nghttp2 session but queues nothing. On failure _session stays null, so that fail()
// records the reason without trying to send a GOAWAY.
bool Session::create() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        fail(NGHTTP2_INTERNAL_ERROR, "out of memory");
        return false;
    }
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks,
                                                          SessionCallbacks::onBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            SessionCallbacks::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, SessionCallbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                         SessionCallbacks::onFrameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              SessionCallbacks::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           SessionCallbacks::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, SessionCallbacks::onFrameSent);

    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        fail(NGHTTP2_INTERNAL_ERROR, "out of memory");
        return false;
    }
    nghttp2_option_set_max_continuations(options, _limits.maxContinuations);
    // Closed streams are not kept for the priority tree: a peer that opens and resets
    // streams cannot make the session hold them.
    nghttp2_option_set_no_closed_streams(options, 1);

    // Only the address of _memory is kept for later calls. nghttp2 copies this table, and is also
    // done with the options and callbacks once the session is made, so they are freed on both
    // outcomes.
    nghttp2_mem memory{&_memory, countedAlloc, countedFree, countedCalloc, countedRealloc};
    const int made = nghttp2_session_server_new3(&_session, callbacks, this, options, &memory);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) {
        _session = nullptr;
        fail(NGHTTP2_INTERNAL_ERROR, nghttp2_strerror(made));
        return false;
    }
    return true;
}

bool Session::submitSettings() {
    // The extended CONNECT entry must stay last, because it is left out by shortening the count
    // from 5 to 4.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, _limits.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(_limits.streamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, _limits.maxHeaderListSize},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    // The last entry only when extended CONNECT is on: the default SETTINGS stay as they were.
    const size_t count =
        sizeof(settings) / sizeof(settings[0]) - (_limits.enableConnectProtocol ? 0 : 1);
    int result = nghttp2_submit_settings(_session, NGHTTP2_FLAG_NONE, settings, count);
    // The SETTINGS value sizes stream windows only; the connection window starts at 65535 bytes
    // and is raised separately. A limit at or below that leaves it alone.
    if (result == 0 && _limits.connectionWindow > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
        result = nghttp2_session_set_local_window_size(_session, NGHTTP2_FLAG_NONE, 0,
                                                       _limits.connectionWindow);
    if (result != 0) {
        fail(NGHTTP2_INTERNAL_ERROR, nghttp2_strerror(result));
        return false;
    }
    return true;
}

bool Session::start() {
    return create() && submitSettings();
}

// For a connection that began as HTTP/1.1. The settings are the decoded payload of the client's
// HTTP2-Settings field. nghttp2 needs to know about HEAD because the answer to it carries no body.
bool Session::startUpgraded(const uint8_t* settings, size_t size, bool headRequest) {
    if (!create())
        return false;
    const int result =
        nghttp2_session_upgrade2(_session, settings, size, headRequest ? 1 : 0, nullptr);
    if (result != 0) {
        fail(NGHTTP2_PROTOCOL_ERROR, nghttp2_strerror(result));
        return false;
    }
    // Stream 1 is the request that asked for the upgrade: the caller has its head.
    Incoming upgraded;
    // Marked as reported although onRequest() is not called for it, so that its close still
    // reaches the listener.
    upgraded.reported = true;
    _incoming[1] = std::move(upgraded);
    ++_counters.streams;
    return submitSettings();
}

bool Session::receive(const uint8_t* data, size_t size, time_t now) {
    if (_failed || _session == nullptr)
        return false;
    // Starts all the counters of count() again once the interval is over. The check is made only
    // when bytes arrive, so an interval can last longer than its limit on a quiet connection.
    if (now - _interval.start >= _limits.intervalSeconds)
        _interval = Interval{now};
    _newStreamsThisPass = 0;
    const ng::SignedSize result = ng::memRecv(_session, data, size);
    // When a callback failed the session itself, the reason is already recorded and must not be
    // replaced by the general callback error.
    if (result < 0 && !_failed) {
        // Fatal: the peer is not speaking HTTP/2 (a bad preface), flooded nghttp2's own
        // bounds, or memory ran out. Nothing more is fed to this session.
        const bool flood =
            result == NGHTTP2_ERR_FLOODED || result == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
        const uint32_t code = flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
        fail(code, nghttp2_strerror(static_cast<int>(result)));
    }
    return !_failed;
}

size_t Session::send(FrameSink& sink, size_t most) {
    size_t sent = 0;
    // The limit is tested between pieces, not within them: with a limit of 1000 and pieces of 600
    // bytes, two are sent and 1200 is returned. What was not fetched stays queued in nghttp2.
    while (_session != nullptr && sent < most) {
        const uint8_t* data = nullptr;
        const ng::SignedSize length = ng::memSend(_session, &data);
        if (length < 0) {
            fail(NGHTTP2_INTERNAL_ERROR, nghttp2_strerror(static_cast<int>(length)));
            break;
        }
        if (length == 0)
            break;
        // The bytes stay valid only until the next memSend() call, so the sink has to take them
        // now.
        sink.put(data, static_cast<size_t>(length));
        sent += static_cast<size_t>(length);
    }
    return sent;
}

bool Session::wantsWrite() const {
    return _session != nullptr && nghttp2_session_want_write(_session) != 0;
}

bool Session::alive() const {
    if (_session == nullptr)
        return false;
    // A failed session lives on just long enough to send its GOAWAY; otherwise the peer would not
    // learn why the connection ended.
    if (_failed)
        return nghttp2_session_want_write(_session) != 0 && !_goAwaySent;
    return nghttp2_session_want_read(_session) != 0 || nghttp2_session_want_write(_session) != 0;
}

// Queues the answer; nothing is sent until send(). Without a body the header frame also ends the
// stream. The body source is kept as a bare pointer and must outlive its use by the stream.
bool Session::respond(int32_t stream, int status, const std::vector<Field>& fields,
                      BodySource* body) {
    if (_session == nullptr || _failed)
        return false;
    const std::string code = std::to_string(status);
    static const std::string statusName = ":status";
    std::vector<std::string> names;
    // The entries in list point into these strings. Without the reserve, a growing vector would
    // move them, and short strings hold their characters inside the object, so earlier entries
    // would dangle.
    names.reserve(fields.size());
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size() + 1);
    // Pseudo-fields must come before all ordinary ones.
    list.push_back(field(statusName, code));
    for (const Field& each : fields) {
        if (isConnectionField(each.name))
            continue;
        names.push_back(lowerCase(each.name));
        list.push_back(field(names.back(), each.value));
    }
    ng::DataProvider provider{};
    provider.source.ptr = body;
    provider.read_callback = SessionCallbacks::readBody;
    return ng::submitResponse(_session, stream, list.data(), list.size(),
                              body != nullptr ? &provider : nullptr) == 0;
}

// Sends a header block that leaves the stream open, so that the final answer can still follow
// through respond().
bool Session::interim(int32_t stream, int status) {
    if (_session == nullptr || _failed)
        return false;
    static const std::string statusName = ":status";
    const std::string code = std::to_string(status);
    const nghttp2_nv line = field(statusName, code);
    return nghttp2_submit_headers(_session, NGHTTP2_FLAG_NONE, stream, nullptr, &line, 1,
                                  nullptr) >= 0;
}

// Wakes a body that readBody() deferred. The result is ignored, since a stream with nothing
// deferred needs no waking.
void Session::resume(int32_t stream) {
    if (_session != nullptr)
        nghttp2_session_resume_data(_session, stream);
}

size_t Session::sendWindow(int32_t stream) const {
    if (_session == nullptr)
        return 0;
    const int32_t streamWindow = nghttp2_session_get_stream_remote_window_size(_session, stream);
    const int32_t connectionWindow = nghttp2_session_get_remote_window_size(_session);
    // Both windows limit a DATA frame: with 1000 bytes left on the stream and 400 on the
    // connection, 400 can go. nghttp2 answers -1 for a stream it does not know, which becomes 0
    // below.
    const int32_t window = std::min(streamWindow, connectionWindow);
    return window > 0 ? static_cast<size_t>(window) : 0;
}

void Session::reset(int32_t stream, uint32_t errorCode) {
    if (_session != nullptr &&
        nghttp2_submit_rst_stream(_session, NGHTTP2_FLAG_NONE, stream, errorCode) == 0)
        ++_resetsAsked;
}

void Session::terminate(uint32_t errorCode) {
    if (_session != nullptr && !_goAwaySent)
        nghttp2_session_terminate_session(_session, errorCode);
}

// Announces a graceful end: requests up to the last processed stream can still be answered, and
// the session is not marked as failed.
void Session::shutdown() {
    if (_session == nullptr || _goAwaySent)
        return;
    nghttp2_submit_goaway(_session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(_session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

// Only the first failure counts. Later ones are often consequences of it, and would hide the real
// reason and queue another GOAWAY.
void Session::fail(uint32_t code, std::string reason) {
    if (_failed)
        return;
    _failed = true;
    _failure = std::move(reason);
    terminate(code);
}

// Adds one to the chosen counter of the current interval. With a bound of 5, the fifth event
// passes and the sixth fails the session.
bool Session::count(uint32_t Interval::*counter, uint32_t bound, const char* what) {
    if (++(_interval.*counter) <= bound)
        return true;
    fail(NGHTTP2_ENHANCE_YOUR_CALM, std::string("too many ") + what);
    return false;
}

void Session::completeHead(int32_t stream, Incoming& incoming) {
    if (incoming.oversize) {
        // The request is answered here, whatever it asked: it never reaches the application.
        ++_counters.oversizeHeads;
        respond(stream, 431, {}, nullptr);
        return;
    }
    // Cookies "a=1" and "b=2" become one field, "a=1; b=2". If one field preceded the first
    // cookie, cookieAt is 1 and the joined field is inserted after it.
    if (!incoming.cookies.empty()) {
        std::string joined;
        for (const std::string& cookie : incoming.cookies) {
            if (!joined.empty())
                joined += "; ";
            joined += cookie;
        }
        incoming.head.fields.insert(incoming.head.fields.begin() +
                                        static_cast<std::ptrdiff_t>(incoming.cookieAt),
                                    Field{"cookie", std::move(joined)});
        incoming.cookies.clear();
    }
    // Set before the call, so that the stream already counts as known to the listener while
    // onRequest() runs.
    incoming.reported = true;
    _events.onRequest(stream, incoming.head);
}

} // namespace kestrune::http2
