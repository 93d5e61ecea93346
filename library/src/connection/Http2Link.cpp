/*
 * Carries one client's HTTP/2 connection: received bytes go to the session, whose callbacks build
 * a Stream for each request, collect its body and hand it to the server's page handlers, a static
 * file or a WebSocket. An answer is submitted as header fields plus the stream itself as body
 * source, from which the session pulls as it can send. Output is driven by schedule() and
 * sendFrames(), which keep the transport's queue short. Frames are not sent from inside receive(),
 * and WebSocket input and disconnects wait until the session has returned, so handlers never run
 * inside its callbacks for them. The link's counters of held body, output and coder bytes must
 * follow each buffer as it grows, moves or is dropped.
 */
#include "connection/Http2Link.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>

#include "connection/Connection.h"
#include "connection/Http2StreamHead.h"
#include "connection/Http2WebSocket.h"
#include "connection/WebSocketRules.h"
#include "core/CurrentTime.h"
#include "core/LogMessage.h"
#include "core/PageRequest.h"
#include "files/FileTransfer.h"
#include "files/OpenBeneath.h"
#include "files/StaticPath.h"
#include "http/BodyCompressor.h"
#include "http/ContentCoding.h"
#include "http/ContentType.h"
#include "http/Embedded.h"
#include "http/ErrorPage.h"
#include "http/HeaderList.h"
#include "http/RangeParser.h"
#include "http/Validators.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseWriter.h"
#include "kestrune/StringUtil.h"
#include "server/Metrics.h"

namespace kestrune::connection {

namespace {

using Level = Logger::Level;
using http2::Field;

constexpr const char LiveStatsPath[] = "/_livestats.js";
// What the streams may queue before it is sent and the session asked for more frames. Small:
// what the socket does not take stays at the front of the queue and is moved down on each
// partial send, which with 64 KiB queued cost a third more CPU per 64 KiB file over TLS.
constexpr size_t OutputHighWater = 16u * 1024u;
// The most bytes one pump hands to the socket before other connections get their turn.
constexpr size_t BytesPerTurn = 1u << 20;
// The most ranges one request may ask for as a multipart body.
constexpr size_t MaxRangesPerRequest = 16;
// The access log's protocol field for a stream.
constexpr char ProtocolText[] = "HTTP/2.0";

// The view points into the embedded page itself, so nothing is copied; without such a page it is
// empty, and errorDocument() gets the empty view.
std::string_view errorPageTemplate() {
    const EmbeddedContent* page = findEmbeddedContent("/_error.html");
    return page ? std::string_view(page->data, page->length) : std::string_view();
}

// HTTP/2 forbids CR and LF in field values, and a hop that turns the answer into HTTP/1.1 would
// read them as the end of the field.
bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

} // namespace

// One request and its response on a stream. It is the response's body source: the bytes the
// application wrote, a memory document, or the file being served.
class Http2Link::Stream final : public http2::BodySource,
                                public Http2WebSocket::Carrier,
                                public std::enable_shared_from_this<Http2Link::Stream> {
public:
    class Writer;

    // A handler's answer moves down this list one step at a time, and the Writer refuses calls
    // that come in the wrong phase. answer(), answerFile() and resetStream() jump straight to
    // Done. From then on request body bytes still arriving are dropped by onBody(), which takes
    // them in Reading and WebSocket alone.
    enum class Phase {
        Reading,   // the request's body is still arriving
        Awaiting,  // handed to the application, nothing written yet
        Headers,   // begin() came: header fields are collected
        Body,      // the head is submitted, the body goes out as it is written
        Done,      // the application is finished; what it wrote may still be leaving
        WebSocket, // an extended CONNECT answered 200: the stream carries a WebSocket
    };

    Stream(Http2Link& link, int32_t id) : link(link), id(id) {}
    ~Stream() override;

    Pull pull(uint8_t* buffer, size_t size) override;
    // Http2WebSocket::Carrier
    bool queue(const void* data, size_t size, bool complete) override;
    void end() override;
    void abort(uint32_t errorCode) override;
    void enterCall() override;
    void leaveCall() override;
    // Sent bytes are not erased from the front of `out`; `outAt` moves past them instead. With 10
    // bytes in `out` and outAt at 4, 6 are pending. outAt never passes the size, because pull()
    // takes at most what is pending.
    size_t pendingBytes() const { return out.size() - outAt; }
    // A file coded on the fly: reads and codes it until `wanted` coded bytes wait in `out`
    // or the file is all read. False when reading or coding failed (logged).
    bool codeFromFile(size_t wanted);
    // The request is missing until onRequest() has built it, hence the null test.
    bool isHead() const { return request && request->verb() == Request::Verb::Head; }

    Http2Link& link;
    const int32_t id;
    std::unique_ptr<PageRequest> request;
    // The request's body while it arrives. onRequestEnd() moves it into the request, so its bytes
    // are afterwards counted through the request and no longer here.
    std::vector<uint8_t> body;
    std::shared_ptr<Response> response;
    std::shared_ptr<Writer> writer;
    Phase phase = Phase::Reading;
    int status = 0;
    std::vector<Field> fields;
    // Set once, by submit(). It decides what a failure can still do: before it an error page can
    // be sent, after it the status has been given and resetting the stream is what remains.
    bool submitted = false;
    // When false the session gets no body source and the header fields end the stream, as for
    // HEAD, 304 and empty answers.
    bool withBody = false;
    std::string out;
    size_t outAt = 0;
    // Nothing more will be added to `out`. The stream does not end at once: pull() reports the end
    // when the bytes still waiting have gone as well.
    bool ended = false;
    files::FileTransfer file;
    // The phase's start, and the send timeout's view: the bytes pulled at the last sweep and
    // since when that count has not moved.
    time_t since = 0;
    // Body bytes handed to the session so far, after any coding. The sweep compares it with its
    // last value to see progress, and the access log and metrics take it as the size of the
    // answer.
    uint64_t pulled = 0;
    uint64_t pulledAtSweep = 0;
    time_t stillSince = 0;
    // The coder's state counted in the link's held bytes.
    size_t codingHeld = 0;
    // The access log's and the metrics' view of the exchange.
    connection::ExchangeLog log;
    // The body's coder, while a coded body is being produced.
    std::unique_ptr<http::BodyCompressor> compressor;
    // An extended CONNECT for a WebSocket: its scheme (for the origin check), the session
    // once the end point is found, whether onConnect is due, whether it waits to be served,
    // and what its buffers were last counted at.
    std::string scheme;
    std::unique_ptr<Http2WebSocket> webSocket;
    bool connectDue = false;
    bool toServe = false;
    size_t heldCounted = 0;
    // Application calls running into the WebSocket, and the stream kept alive for them.
    int calls = 0;
    // A reference from the stream to itself, held while `calls` is above zero. The cycle is broken
    // by leaveCall(), so the two calls must stay paired or the stream is never freed.
    std::shared_ptr<Stream> keeper;
};

// Takes bytes of the WebSocket for sending, or returns false when the stream can carry no more.
// After a refusal for size the reset has set the phase to Done, so later calls stop at the first
// test.
bool Http2Link::Stream::queue(const void* data, size_t size, bool complete) {
    if (link._dying || phase != Phase::WebSocket)
        return false;
    // Every stream's unsent output counts against the one client buffer, as a WebSocket's
    // queue does on HTTP/1.1: a client that falls that far behind is cut off. As there, what
    // can leave at once (here: what the window lets go) does not wait.
    const size_t limit = link._connection._origin.server.clientBufferSize();
    // With a limit of 1000, 200 bytes in the transport and 900 waiting here, the sum is 1100 and
    // over. If the stream's window lets 300 go, 1100 - 300 = 800 is under the limit and the bytes
    // are taken.
    const size_t waiting = pendingBytes() + size;
    size_t queued = link._connection._transport.queuedBytes() + waiting;
    if (queued >= limit)
        queued -= std::min(waiting, link._session.sendWindow(id));
    if (queued >= limit) {
        KESTRUNE_LOG(link._connection._peerLogger, Level::Warning,
                     "Closing WebSocket stream " << id << ": buffer size too large (" << queued
                                                 << " >= " << limit << ")");
        link.resetStream(*this, NGHTTP2_CANCEL);
        return false;
    }
    out.append(static_cast<const char*>(data), size);
    link._heldOutput += size;
    // Bytes without `complete` just wait in `out`. The session is woken by the piece that
    // completes them, so that they can leave together.
    if (complete)
        link.bodyMoved(*this);
    return true;
}

void Http2Link::Stream::end() {
    if (link._dying || ended)
        return;
    ended = true;
    link.bodyMoved(*this);
}

void Http2Link::Stream::abort(uint32_t errorCode) {
    if (!link._dying)
        link.resetStream(*this, errorCode);
}

// Calls can nest, so the outermost one alone takes the keeper. The link's own depth counts calls
// over all its streams and holds back deliverDisconnects() while one is running.
void Http2Link::Stream::enterCall() {
    if (calls++ == 0)
        keeper = shared_from_this();
    ++link._callDepth;
}

void Http2Link::Stream::leaveCall() {
    // Comes first because the stream, and with it the way to the link, may be gone once the keeper
    // is released.
    --link._callDepth;
    // The last thing done: letting go of the keeper may free this stream.
    if (--calls == 0) {
        // The keeper is moved to a local so that the member is already empty if this was the last
        // reference. The stream is then destroyed as the local leaves scope, with no further
        // member touched.
        std::shared_ptr<Stream> last = std::move(keeper);
    }
}

// What the application holds to give its answer. It may keep it longer than the stream lives, so
// it points to the stream plainly and is detached when the answer is finished or the stream
// destroyed; after that its calls do nothing and isActive() is false. The phases enforce the order
// begin, header, payload, finish, with error() in place of all of them.
class Http2Link::Stream::Writer final : public ResponseWriter {
public:
    explicit Writer(Stream& stream) : _stream(&stream) {}
    void detach() { _stream = nullptr; }

    // The transfer encoding is ignored: HTTP/2 frames mark where a body ends, so there is nothing
    // to choose. The status is kept until the first payload() or finish() submits the head.
    void begin(ResponseCode code, TransferEncoding) override {
        const auto keep = enter("begin");
        if (!keep)
            return;
        if (_stream->phase != Phase::Awaiting)
            return wrongPhase("begin");
        _stream->status = static_cast<int>(code);
        _stream->phase = Phase::Headers;
    }

    void header(const std::string& name, const std::string& value) override {
        const auto keep = enter("header");
        if (!keep)
            return;
        if (_stream->phase != Phase::Headers)
            return wrongPhase("header");
        if (hasLineBreak(name) || hasLineBreak(value)) {
            KESTRUNE_LOG(logger(), Level::Error, "header() refused: line break in name or value");
            return;
        }
        // Collected, not sent: chooseCoding() still has to read these fields, and may add to them
        // or take the length out.
        _stream->fields.push_back(Field{name, value});
    }

    void payload(const void* data, size_t size, bool flush) override {
        const auto keep = enter("payload");
        if (!keep)
            return;
        Stream& stream = *_stream;
        if (stream.phase == Phase::Headers) {
            // The first payload closes the head. withBody has to be known before chooseCoding(),
            // which starts no compressor without a body, and the coding before submit(), which
            // moves the fields out. A HEAD answer goes the same way, so its head is decided by the
            // same rules.
            stream.withBody = !stream.isHead();
            stream.phase = Phase::Body;
            stream.link.chooseCoding(stream);
            stream.link.submit(stream);
        } else if (stream.phase != Phase::Body) {
            return wrongPhase("payload");
        }
        // For HEAD the bytes are dropped but the phase is already Body, so finish() works as
        // usual. An empty payload still matters when flushing a coded body: the compressor may
        // hold earlier input that the sync flush brings out.
        if (stream.isHead() || (size == 0 && !(flush && stream.compressor)))
            return;
        stream.link.queueBody(stream, data, size,
                              flush ? http::BodyCompressor::Flush::Sync
                                    : http::BodyCompressor::Flush::None);
    }

    void finish(bool) override {
        // Over HTTP/2 keeping the connection is not the response's call: the stream ends,
        // the connection goes on with its other streams.
        const auto keep = enter("finish");
        if (!keep)
            return;
        Stream& stream = *_stream;
        // No payload ever came, so the header fields end the stream and `withBody` stays false.
        if (stream.phase == Phase::Headers) {
            stream.withBody = false;
            stream.phase = Phase::Done;
            stream.ended = true;
            stream.link.chooseCoding(stream);
            stream.link.submit(stream);
        } else if (stream.phase == Phase::Body) {
            // The coder's last bytes must be in `out` before `ended` is set. The other way round,
            // pull() could find `out` empty and end the stream without them, and the client could
            // not decode the body.
            if (stream.compressor) {
                stream.link.queueBody(stream, nullptr, 0, http::BodyCompressor::Flush::Finish);
                // Reset on the way (the coded end did not fit): nothing more to end.
                if (stream.phase == Phase::Done)
                    return stream.link.finished(stream);
            }
            stream.phase = Phase::Done;
            stream.ended = true;
            // Wakes the session even when nothing was added: it may be waiting on an empty `out`
            // and has to pull once more to learn that the stream has ended.
            stream.link.bodyMoved(stream);
        } else {
            return wrongPhase("finish");
        }
        // Left to the end because it detaches this writer. `stream` is still valid here since
        // `keep` holds it.
        stream.link.finished(stream);
    }

    void error(ResponseCode code, const std::string& message) override {
        const auto keep = enter("error");
        if (!keep)
            return;
        // An error page can replace the answer only before begin(); later the handler has already
        // chosen a status.
        if (_stream->phase != Phase::Awaiting)
            return wrongPhase("error");
        if (isOk(code))
            KESTRUNE_LOG(logger(), Level::Error, "error() called with a non-error code");
        Stream& stream = *_stream;
        // A handler's 404 takes the same path as an unhandled request, so embedded content, the
        // metrics page or the live statistics can still answer the URI with 200. The handler's
        // message is not used then.
        if (code == ResponseCode::NotFound)
            stream.link.answerNotFound(stream);
        else
            stream.link.answerError(stream, static_cast<int>(code), message);
        stream.link.finished(stream);
    }

    bool isActive() const override {
        return _stream != nullptr && _stream->link._connection._transport.acceptsOutput();
    }

    bool sendsErrorsAsBuilt() const override {
        return _stream != nullptr &&
               _stream->link._connection._origin.server.settings().http.handlerErrorsAsBuilt;
    }

private:
    // The stream may close while the call sends (its last frame going out), which must not
    // free it under the call: each call holds it until it returns.
    std::shared_ptr<Stream> enter(const char* operation) {
        // Null after detach(): the answer is over or the stream gone, and the caller returns
        // without doing anything.
        if (_stream == nullptr)
            return nullptr;
        _stream->link._connection._origin.server.checkThread(operation);
        return _stream->shared_from_this();
    }
    void wrongPhase(const char* operation) {
        KESTRUNE_LOG(logger(), Level::Error, operation << "() called when in wrong state");
    }
    Logger& logger() { return _stream->link._connection._peerLogger; }

    Stream* _stream;
};

// Runs for streams that end early too. A response still in flight is cancelled so that it stops
// producing, and the writer is detached because the application may hold its own reference to it
// and would otherwise write through a dangling pointer.
Http2Link::Stream::~Stream() {
    if (response) {
        response->cancel();
        response.reset();
    }
    if (writer)
        writer->detach();
}

// A coder can take in a whole chunk and give nothing out, so this goes on reading until enough
// coded bytes wait. What it produces beyond `wanted` stays in `out` for the next pull.
bool Http2Link::Stream::codeFromFile(size_t wanted) {
    uint8_t chunk[16384];
    while (pendingBytes() < wanted && file.active()) {
        const ssize_t got = file.fill(chunk, sizeof(chunk));
        if (got <= 0) {
            KESTRUNE_LOG(link._connection._peerLogger, Level::Error,
                         "Error reading file: " << (got == 0 ? "Unexpected EOF" : getLastError()));
            file.close();
            return false;
        }
        // Asked between reading and coding, so that the chunk that completes the file carries
        // Finish and the coder writes its trailer with it.
        const bool last = file.finished();
        const size_t before = out.size();
        if (!compressor->compress(chunk, static_cast<size_t>(got),
                                  last ? http::BodyCompressor::Flush::Finish
                                       : http::BodyCompressor::Flush::None,
                                  out)) {
            KESTRUNE_LOG(link._connection._peerLogger, Level::Error, "Compression failed");
            file.close();
            return false;
        }
        link._heldOutput += out.size() - before;
        // Closing makes the file inactive, which ends this loop and lets pull() hand out the rest
        // of `out` and then report the end.
        if (last) {
            file.close();
            link.endCoding(*this);
        }
    }
    return true;
}

// Fills the session's buffer from one of three places: coded file bytes by way of `out`, file
// bytes read straight into the buffer, or what was queued in `out`. The session learns besides the
// length whether the body ended, failed, or has nothing for now.
http2::BodySource::Pull Http2Link::Stream::pull(uint8_t* buffer, size_t size) {
    Pull pull;
    if (compressor && file.active() && !codeFromFile(size)) {
        pull.failed = true;
        return pull;
    }
    if (file.active() && !compressor) {
        const ssize_t got = file.fill(buffer, size);
        // Zero is a failure too: the file is still active, so bytes that were promised are
        // missing, as when it shrank after fstat().
        if (got <= 0) {
            KESTRUNE_LOG(link._connection._peerLogger, Level::Error,
                         "Error reading file: " << (got == 0 ? "Unexpected EOF" : getLastError()));
            file.close();
            pull.failed = true;
            return pull;
        }
        pull.length = static_cast<size_t>(got);
        pulled += pull.length;
        // The end is reported together with the last bytes, so the session need not pull again
        // just to find nothing.
        if (file.finished()) {
            file.close();
            pull.end = true;
        }
        return pull;
    }
    pull.length = std::min(size, pendingBytes());
    memcpy(buffer, out.data() + outAt, pull.length);
    outAt += pull.length;
    link._heldOutput -= std::min(link._heldOutput, pull.length);
    pulled += pull.length;
    // Storage is reset once all of it has gone; until then the sent bytes stay in front of the
    // pending ones.
    if (outAt == out.size()) {
        out.clear();
        outAt = 0;
    }
    // With `out` empty and `ended` false the result is length 0, no end, and `wait`: the session
    // leaves the stream alone until bodyMoved() resumes it. With `ended` true the same empty `out`
    // gives the end instead.
    pull.end = ended && pendingBytes() == 0 && !file.active();
    pull.wait = !pull.end && pull.length == 0;
    return pull;
}

// The session needs its limits when it is constructed, so a lambda called on the spot fills them
// in within the initializer list.
Http2Link::Http2Link(Connection& connection)
    : _connection(connection), _session(*this, [&connection] {
          const Http2Options& from = connection._origin.server.settings().http2;
          http2::Limits limits;
          limits.maxConcurrentStreams = from.maxConcurrentStreams;
          limits.maxHeaderListSize = from.maxHeaderListSize;
          limits.streamWindow = from.streamWindow;
          limits.connectionWindow = from.connectionWindow;
          limits.newStreamsPerPass = from.newStreamsPerRead;
          limits.resetsReceivedPerInterval = from.resetsReceivedPerSecond;
          limits.resetsSentPerInterval = from.resetsSentPerSecond;
          // Offered only where a WebSocket could answer it.
          limits.enableConnectProtocol = connection._origin.server.settings().webSocket.overHttp2 &&
                                         connection._services.hasWebSocketEndpoints();
          return limits;
      }()) {}

Http2Link::~Http2Link() {
    // The WebSockets hear onDisconnect as their streams go; whatever their handlers send
    // meanwhile goes nowhere.
    _dying = true;
    // Told while their streams are still held, so that a handler's call on them meets a
    // stream that says no rather than one half destroyed.
    for (const auto& stream : _closedWebSockets)
        stream->webSocket->disconnect();
    // No WebSocket is told twice: onStreamClosed() takes a stream out of this map when it puts it
    // on the closed list.
    for (const auto& entry : _streams) {
        if (entry.second->webSocket)
            entry.second->webSocket->disconnect();
    }
    // Emptied here and not left to the members' own destruction: a stream's destructor cancels its
    // response, and streams refer back to the link, which is still whole at this point.
    _closedWebSockets.clear();
    _streams.clear();
}

bool Http2Link::start() {
    if (!_session.start()) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Error,
                     "Unable to start HTTP/2: " << _session.failure());
        return false;
    }
    schedule();
    return true;
}

// Input is consumed whole or, after a failure, thrown away; either way the vector comes back
// empty. What follows runs after a failure too, so frames the session still wants to write can
// leave.
void Http2Link::receive(std::vector<uint8_t>& input) {
    if (!input.empty() && !_session.failed()) {
        // Frames that handlers produce meanwhile are sent after, not from inside the session.
        _receiving = true;
        _session.receive(input.data(), input.size(), _clock);
        _receiving = false;
    }
    input.clear();
    if (_session.failed()) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Warning,
                     "Ending HTTP/2 connection: " << _session.failure());
    }
    // The order matters: WebSocket handlers first, so that what they send joins the same pass of
    // frames, and disconnects last, when the streams closed on the way are all known.
    serveWebSockets();
    schedule();
    deliverDisconnects();
}

void Http2Link::serveWebSockets() {
    // Handlers run in here and may cause more streams to be queued, so it goes on until a round
    // leaves the list empty.
    while (!_webSocketsToServe.empty()) {
        // Swapped with a list kept for it, so that neither gives its storage up.
        std::vector<int32_t>& due = _webSocketsServing;
        due.clear();
        // New ids land in the other vector, so the one being walked is not changed under the loop.
        due.swap(_webSocketsToServe);
        // The list holds ids, not pointers: a handler served earlier in the round may have closed
        // a later stream, and the lookup then skips it.
        for (const int32_t id : due) {
            auto found = _streams.find(id);
            if (found == _streams.end())
                continue;
            // Keeps the stream alive while its handler runs, even if the handler gets it closed
            // and taken off the map.
            std::shared_ptr<Stream> stream = found->second;
            // Cleared before serving, so that input arriving meanwhile puts the stream on the list
            // again.
            stream->toServe = false;
            if (!stream->webSocket)
                continue;
            // onConnect goes ahead of the input, since the client's first message may have come in
            // the same read as its request.
            if (stream->connectDue) {
                stream->connectDue = false;
                stream->webSocket->connect();
            }
            stream->webSocket->serveInput();
            recountHeld(*stream);
        }
    }
}

// Replaces the stream's last count with the present one. With _heldBody at 500, 100 counted before
// and 300 held now, it goes to 800 and then to 700. The clamp keeps the unsigned total from
// wrapping below zero.
void Http2Link::recountHeld(Stream& stream) {
    const size_t held = stream.webSocket ? stream.webSocket->heldBytes() : 0;
    _heldBody += held;
    _heldBody -= std::min(_heldBody, stream.heldCounted);
    stream.heldCounted = held;
    updateHeld();
}

void Http2Link::deliverDisconnects() {
    // The streams stay on the list; receive(), pump() and checkDeadlines() each try again.
    if (_callDepth > 0)
        return;
    while (!_closedWebSockets.empty()) {
        // These streams have left the map, so this local list is what keeps them alive while they
        // are told. A handler that closes another stream adds to the emptied member, which the
        // outer loop picks up.
        std::vector<std::shared_ptr<Stream>> closed;
        closed.swap(_closedWebSockets);
        for (const auto& stream : closed)
            stream->webSocket->disconnect();
    }
}

// A stream owns its WebSocket object before it is accepted; going by the phase leaves out those
// whose 200 has not been submitted.
std::vector<std::pair<int32_t, std::string>> Http2Link::webSocketStreams() const {
    std::vector<std::pair<int32_t, std::string>> list;
    for (const auto& [id, stream] : _streams) {
        if (stream->phase == Stream::Phase::WebSocket)
            list.emplace_back(id, stream->request->getRequestUri());
    }
    return list;
}

// Call it after anything that gives the session a frame to send. During receive() it does nothing,
// as the session must not be entered again; receive() calls it once more at its end. If the
// transport defers the frame, sending is left to a later pass.
void Http2Link::schedule() {
    // Frames several streams (and several handler calls) produce in one pass leave together.
    if (!_receiving && !_dying && !_connection._transport.deferFrame(0))
        sendFrames();
}

void Http2Link::put(const uint8_t* data, size_t size) {
    _connection._transport.write(data, size, false);
}

void Http2Link::pump() {
    sendFrames();
    deliverDisconnects();
}

// Moves frames from the session to the transport in slices of at most 16 KiB until the session has
// none, the socket stops taking them or the turn of 1 MiB is used up, which is about 64 full
// slices.
void Http2Link::sendFrames() {
    // Sending pulls bodies and may close streams, and both can lead back to schedule(); the flag
    // turns such a nested call into nothing while the outer loop carries on.
    if (_pumping || _dying)
        return;
    _pumping = true;
    transport::Transport& transport = _connection._transport;
    size_t turn = BytesPerTurn;
    while (!transport.closed() && _session.wantsWrite() && turn > 0) {
        // Still full after a flush means that the socket takes no more for now. Stopping here
        // leaves body bytes in the streams, where the send timeout sees them, instead of piling
        // them up in the transport.
        if (transport.queuedBytes() >= OutputHighWater) {
            transport.flush();
            if (transport.queuedBytes() >= OutputHighWater)
                break;
        }
        const size_t sent = _session.send(*this, std::min(turn, OutputHighWater));
        if (sent == 0)
            break;
        // The session may give more than it was asked for, so the subtraction is clamped; an
        // unsigned `turn` would wrap to a huge value.
        turn -= std::min(turn, sent);
    }
    if (!transport.closed()) {
        transport.flush();
        // Covers a turn that ended with frames left over: the transport has to know that there is
        // more than its own queue to send.
        transport.setMoreToSend(_session.wantsWrite());
    }
    _pumping = false;
    updateHeld();
    // The session has nothing more to do, but its last frames, such as a GOAWAY, may still be
    // queued; the close waits for them.
    if (!_session.alive() && !transport.closed())
        _connection.closeWhenEmpty();
}

// The request that asked for the upgrade came over HTTP/1.1 and becomes stream 1, as RFC 7540 lays
// down. The session never receives a HEADERS frame for it, so onRequest() is called by hand. It is
// told of HEAD because such an answer carries no body.
bool Http2Link::startUpgraded(const std::string& settings, http2::RequestHead& request) {
    if (!_session.startUpgraded(reinterpret_cast<const uint8_t*>(settings.data()), settings.size(),
                                request.method == "HEAD")) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Warning,
                     "Refusing the upgrade to HTTP/2: " << _session.failure());
        return false;
    }
    onRequest(1, request);
    schedule();
    return true;
}

void Http2Link::refuseInsecure() {
    _session.terminate(NGHTTP2_INADEQUATE_SECURITY);
    pump();
}

void Http2Link::goingAway() {
    // Each WebSocket hears why it goes (1001) before the GOAWAY does.
    std::vector<std::shared_ptr<Stream>> webSockets;
    // Collected first, as telling a WebSocket may close its stream and change the map during the
    // walk.
    for (const auto& entry : _streams) {
        if (entry.second->phase == Stream::Phase::WebSocket)
            webSockets.push_back(entry.second);
    }
    for (const auto& stream : webSockets)
        stream->webSocket->goingAway();
    if (!webSockets.empty())
        sendFrames();
    _session.shutdown();
    pump();
}

// The pointer is good until the stream closes, which a call into the application or a send can
// bring about; look the id up again after either.
Http2Link::Stream* Http2Link::find(int32_t id) {
    auto found = _streams.find(id);
    return found == _streams.end() ? nullptr : found->second.get();
}

// Turns a request's head into a PageRequest and sends it one of three ways: a WebSocket start, an
// immediate refusal, or dispatch. The stream is put in the map before any of that, because the
// later callbacks and find() know it by its id there.
void Http2Link::onRequest(int32_t id, http2::RequestHead& head) {
    ServerImpl& server = _connection._origin.server;
    const HttpOptions& options = server.settings().http;
    auto made = std::make_shared<Stream>(*this, id);
    Stream& stream = *made;
    _streams[id] = std::move(made);
    // Lets checkDeadlines() tell a connection that has gone idle from one that has not carried a
    // request yet.
    ++_streamsSeen;
    stream.since = _clock;
    stream.log.requestStarted(_connection._services.now());
    KESTRUNE_LOG(_connection._peerLogger, Level::Access,
                 "Request: " << head.method << " " << head.path << " HTTP/2");
    http::HeaderList headers;
    if (!head.authority.empty())
        headers.add("Host", head.authority);
    for (const Field& field : head.fields) {
        // :authority stands for Host; a Host field beside it says nothing more.
        if (!head.authority.empty() && field.name == "host")
            continue;
        headers.add(field.name, field.value);
    }
    // PATCH is recognised only when the option is on; otherwise it keeps whatever the general
    // lookup gives.
    Request::Verb verb = Request::verb(head.method.c_str());
    if (options.patch && head.method == "PATCH")
        verb = Request::Verb::Patch;
    // RFC 8441's extended CONNECT, when this session offered it; nghttp2 has checked its
    // pseudo-header fields (:scheme, :path and :authority present).
    const bool webSocket = head.method == "CONNECT" && head.protocol == "websocket" &&
                           server.settings().webSocket.overHttp2 &&
                           _connection._services.hasWebSocketEndpoints();
    if (webSocket)
        verb = Request::Verb::WebSocket;
    stream.request =
        std::make_unique<PageRequest>(_connection._origin, head.path, verb, std::move(headers));
    if (webSocket) {
        startWebSocket(stream, head);
        return;
    }
    // A plain CONNECT (kestrune is no proxy) or another :protocol.
    if (verb == Request::Verb::Invalid || !head.protocol.empty()) {
        answerError(stream, static_cast<int>(ResponseCode::NotImplemented), "Unsupported method");
        return;
    }
    const size_t limit = server.clientBufferSize();
    const size_t length = stream.request->contentLength();
    // Judged by the declared length, before any body has been held. The refusal sets the phase to
    // Done, so body bytes the client sends all the same are dropped by onBody(), which also checks
    // the bytes as they come in.
    if (length > limit) {
        answerError(stream,
                    static_cast<int>(options.payloadTooLarge413 ? ResponseCode::PayloadTooLarge
                                                                : ResponseCode::BadRequest),
                    "Content length too long");
        return;
    }
    if (length > 0 && !_connection._services.admitsBody(length)) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Warning,
                     "Refusing a body of " << length
                                           << " bytes: the server's memory budget is spent");
        if (server::Metrics* counters = _connection.metrics())
            counters->memoryRefusal();
        answerError(stream, static_cast<int>(ResponseCode::ServiceUnavailable),
                    "The server is busy; try again later");
        return;
    }
    // No body follows, so the request is complete. Otherwise the dispatch is left to
    // onRequestEnd().
    if (head.endStream) {
        dispatch(stream);
        return;
    }
    // The client waits for our word before it sends the body.
    if (caseInsensitiveSame(trimWhitespace(stream.request->getHeader("Expect")), "100-continue"))
        _session.interim(id, 100);
}

// Finds the end point and prepares the session, but accepts nothing yet: dispatch() asks the page
// handlers first and comes to acceptWebSocket() if none of them answers.
void Http2Link::startWebSocket(Stream& stream, const http2::RequestHead& head) {
    ServerImpl& server = _connection._origin.server;
    const std::string& uri = stream.request->getRequestUri();
    KESTRUNE_LOG(_connection._peerLogger, Level::Info,
                 "WebSocket request for " << uri << "' on stream " << stream.id);
    // The stream is the WebSocket's byte stream both ways: a request that ends it at once
    // cannot carry one.
    if (head.endStream) {
        answerError(stream, 400, "WebSocket stream ended by its request");
        return;
    }
    auto handler = server.getWebSocketHandler(uri.c_str());
    if (!handler) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Warning,
                     "Couldn't find WebSocket end point for '" << uri << "'");
        answerNotFound(stream);
        return;
    }
    stream.scheme = head.scheme;
    stream.webSocket =
        std::make_unique<Http2WebSocket>(server, _connection._services, _connection._peerLogger,
                                         stream, *stream.request, std::move(handler));
    const ServerOptions& settings = server.settings();
    if (settings.webSocket.perMessageDeflate &&
        stream.request->hasHeader("Sec-WebSocket-Extensions")) {
        try {
            websocket_rules::negotiateDeflate(stream.webSocket->session(),
                                              stream.request->getHeader("Sec-WebSocket-Extensions"),
                                              settings, _connection._peerLogger);
        } catch (const std::exception& e) {
            KESTRUNE_LOG(_connection._peerLogger, Level::Error, "page error: " << e.what());
            // Dropped before the error is answered: record() passes over streams that have a
            // WebSocket, and this refusal is to be logged and counted like any other answer. The
            // refusals in acceptWebSocket() do the same.
            stream.webSocket.reset();
            answerError(stream, 500, e.what());
            return;
        }
    }
    // As on HTTP/1.1 the page handlers see the upgrade first; unanswered, it goes ahead.
    dispatch(stream);
}

void Http2Link::acceptWebSocket(Stream& stream) {
    Logger& logger = _connection._peerLogger;
    const std::string versionText = stream.request->getHeader("Sec-WebSocket-Version");
    int version = 0;
    // std::stoi throws for text without a number and for one out of range, and both exceptions are
    // logic_errors. A missing header gives an empty text and so 426, while a readable "8" gets
    // past this and is refused with 400 below.
    try {
        version = std::stoi(versionText, nullptr, 10);
    } catch (const std::logic_error&) {
        KESTRUNE_LOG(logger, Level::Warning,
                     "Invalid Sec-WebSocket-Version '" << versionText << "'");
        stream.webSocket.reset();
        answerError(stream, static_cast<int>(ResponseCode::UpgradeRequired),
                    "Invalid Sec-WebSocket-Version received");
        return;
    }
    // RFC 8441 carries version 13 alone; version 8 and Hixie-76 stay on HTTP/1.1.
    if (version != 13) {
        stream.webSocket.reset();
        answerError(stream, 400, "Invalid websocket version");
        return;
    }
    ServerImpl& server = _connection._origin.server;
    if (!websocket_rules::originAccepted(server, *stream.request, stream.scheme, logger)) {
        stream.webSocket.reset();
        answerError(stream, static_cast<int>(ResponseCode::Forbidden),
                    websocket_rules::ForeignOriginRefusal);
        return;
    }
    Http2WebSocket& webSocket = *stream.webSocket;
    websocket_rules::configureReader(webSocket.session().reader(), server.settings(),
                                     MaxWebsocketMessageSize, MaxUncompressedFrame);
    std::vector<Field> fields;
    if (webSocket.session().deflates())
        fields.push_back(
            Field{"sec-websocket-extensions", websocket_rules::deflateAnswer(webSocket.session())});
    const std::string protocol =
        websocket_rules::chooseSubprotocol(webSocket.handler(), *stream.request, logger);
    if (!protocol.empty())
        fields.push_back(Field{"sec-websocket-protocol", protocol});
    KESTRUNE_LOG(logger, Level::Debug, "Accepting a WebSocket on stream " << stream.id);
    stream.phase = Stream::Phase::WebSocket;
    stream.status = 200;
    stream.fields = std::move(fields);
    // `ended` stays false beside it, so the 200 is followed by a body that stays open: pull()
    // answers `wait` while there is nothing to send, until Stream::end() is called.
    stream.withBody = true;
    submit(stream);
    // onConnect once the receive is over, so that what it sends follows the 200.
    stream.connectDue = true;
    // The flag keeps a stream's id from being on the list twice, when its acceptance and its first
    // bytes fall in the same read.
    if (!stream.toServe) {
        stream.toServe = true;
        _webSocketsToServe.push_back(stream.id);
    }
}

// Called from within the session's receive. WebSocket bytes are put aside for serveWebSockets();
// those of an ordinary request collect in the stream until onRequestEnd().
void Http2Link::onBody(int32_t id, const uint8_t* data, size_t size) {
    Stream* stream = find(id);
    if (stream == nullptr)
        return;
    if (stream->phase == Stream::Phase::WebSocket) {
        // Read once the receive is over, outside nghttp2's callbacks.
        stream->webSocket->received(data, size);
        if (!stream->toServe) {
            stream->toServe = true;
            _webSocketsToServe.push_back(id);
        }
        return;
    }
    if (stream->phase != Stream::Phase::Reading)
        return;
    ServerImpl& server = _connection._origin.server;
    // Every stream's body counts against the one client buffer and the server's budget.
    if (_heldBody + size > server.clientBufferSize() || !_connection._services.admitsBody(size)) {
        answerError(*stream,
                    static_cast<int>(server.settings().http.payloadTooLarge413
                                         ? ResponseCode::PayloadTooLarge
                                         : ResponseCode::BadRequest),
                    "Content length too long");
        return;
    }
    stream->body.insert(stream->body.end(), data, data + size);
    stream->log.requestBytes += size;
    _heldBody += size;
    updateHeld();
}

void Http2Link::onRequestEnd(int32_t id) {
    Stream* stream = find(id);
    if (stream != nullptr && stream->phase == Stream::Phase::WebSocket) {
        // The client has closed its side only. The WebSocket notes it and is served after the
        // receive, behind any input it has still to read.
        stream->webSocket->peerEnded();
        if (!stream->toServe) {
            stream->toServe = true;
            _webSocketsToServe.push_back(id);
        }
        return;
    }
    if (stream == nullptr || stream->phase != Stream::Phase::Reading)
        return;
    // The bytes change owner but are still held, so _heldBody stays as it is; onStreamClosed()
    // gives them back.
    if (!stream->body.empty())
        stream->request->setContent(std::move(stream->body));
    dispatch(*stream);
}

// The one place where a stream leaves the map while the link lives. What it held is given back
// first, and a WebSocket's stream moves to the closed list, which keeps it alive until it has been
// told.
void Http2Link::onStreamClosed(int32_t id, uint32_t errorCode) {
    auto found = _streams.find(id);
    if (found == _streams.end())
        return;
    if (errorCode != NGHTTP2_NO_ERROR) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Debug,
                     "Stream " << id << " reset: " << nghttp2_http2_strerror(errorCode));
    }
    Stream& closed = *found->second;
    // Done now because the count of bytes sent is final and the request, which the log line needs,
    // still exists.
    record(closed);
    // The body is in the request if it was complete and in the stream if not. Adding both covers
    // either case, and heldCounted covers a WebSocket's buffers.
    const size_t held = closed.request ? closed.request->heldBytes() : 0;
    _heldBody -= std::min(_heldBody, held + closed.body.size() + closed.heldCounted);
    _heldOutput -= std::min(_heldOutput, closed.pendingBytes());
    endCoding(closed);
    // Its WebSocket hears onDisconnect once no application call is running.
    if (closed.webSocket && closed.webSocket->connected())
        _closedWebSockets.push_back(found->second);
    // May free the stream; `closed` must not be used below this.
    _streams.erase(found);
    if (_streams.empty())
        _idleSince = _clock;
    updateHeld();
}

// Asks the server for a response object. With one, the application answers through a Writer,
// possibly long after this returns; without one, the request falls to the WebSocket end point or
// to serve().
void Http2Link::dispatch(Stream& stream) {
    stream.phase = Stream::Phase::Awaiting;
    stream.since = _clock;
    std::shared_ptr<Response> response;
    try {
        response = _connection._origin.server.handle(*stream.request);
    } catch (const std::exception& e) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Error, "page error: " << e.what());
        answerError(stream, 500, e.what());
        return;
    }
    if (!response || response == Response::unhandled()) {
        if (stream.webSocket)
            acceptWebSocket(stream);
        else
            serve(stream);
        return;
    }
    stream.response = response;
    stream.writer = std::make_shared<Stream::Writer>(stream);
    // Remembered apart from the stream, which the handler may bring to its close before it throws;
    // the reference may then dangle, and the id is looked up instead.
    const int32_t id = stream.id;
    try {
        response->handle(stream.writer);
    } catch (const std::exception& e) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Error, "page error: " << e.what());
        Stream* still = find(id);
        if (still == nullptr)
            return;
        response->cancel();
        still->response.reset();
        // Once the head has been submitted there is no second status to send, and a reset tells
        // the client that the body is incomplete. Before that, the error page replaces whatever
        // fields the handler had collected.
        if (still->submitted)
            resetStream(*still, NGHTTP2_INTERNAL_ERROR);
        else
            answerError(*still, 500, e.what());
    }
}

// A file goes before the built-in pages: answerNotFound() still tries those before it gives up
// with a 404.
void Http2Link::serve(Stream& stream) {
    if (!_connection._origin.server.getStaticPath().empty() && answerFile(stream))
        return;
    answerNotFound(stream);
}

// Also writes the response's line at Access level, so it must run once for each answer; submit()
// sees to that with its `submitted` test.
std::vector<Field> Http2Link::commonFields(int status) const {
    KESTRUNE_LOG(_connection._peerLogger, Level::Access,
                 "Response: HTTP/2 " << status << " " << ::name(static_cast<ResponseCode>(status)));
    std::vector<Field> fields;
    fields.reserve(8);
    int given = status;
    Http2StreamHead head(given, fields);
    _connection.addCommonFields(head);
    return fields;
}

// Every answer goes through here, with status, fields, withBody and the phase set beforehand. A
// second call does nothing. The common fields go in front of the stream's own.
void Http2Link::submit(Stream& stream) {
    if (stream.submitted)
        return;
    stream.submitted = true;
    std::vector<Field> fields = commonFields(stream.status);
    fields.insert(fields.end(), std::make_move_iterator(stream.fields.begin()),
                  std::make_move_iterator(stream.fields.end()));
    stream.fields.clear();
    stream.since = _clock;
    // The send timeout counts from here and not from the request, so the time a handler took to
    // answer is not held against the client.
    stream.stillSince = _clock;
    // A null source means that the header fields end the stream.
    if (!_session.respond(stream.id, stream.status, fields, stream.withBody ? &stream : nullptr))
        resetStream(stream, NGHTTP2_INTERNAL_ERROR);
    schedule();
}

void Http2Link::bodyMoved(Stream& stream) {
    _session.resume(stream.id);
    schedule();
}

// Lets go of the application's side when its part is over, although bytes it wrote may still be
// waiting in `out`.
void Http2Link::finished(Stream& stream) {
    stream.response.reset();
    if (stream.writer) {
        stream.writer->detach();
        stream.writer.reset();
    }
}

// Ends a stream without completing its answer. Nothing is removed here: the map entry and the
// counted bytes go in onStreamClosed().
void Http2Link::resetStream(Stream& stream, uint32_t code) {
    stream.file.close();
    stream.phase = Stream::Phase::Done;
    _session.reset(stream.id, code);
    schedule();
}

// For documents that are complete in memory. The length is that of the body even for HEAD, where
// the body itself is left out. `ended` is set before submit(), because the first pull may follow
// at once and should report the end with the last bytes.
void Http2Link::answer(Stream& stream, int status, std::vector<Field> fields, std::string body) {
    stream.phase = Stream::Phase::Done;
    stream.status = status;
    fields.push_back(Field{"content-length", std::to_string(body.size())});
    stream.fields = std::move(fields);
    stream.withBody = !stream.isHead() && !body.empty();
    if (stream.withBody) {
        _heldOutput += body.size();
        stream.out = std::move(body);
    }
    stream.ended = true;
    submit(stream);
}

// The message is escaped because it can contain text from the client, such as the URI of a 404,
// and goes into an HTML page.
void Http2Link::answerError(Stream& stream, int status, const std::string& message) {
    answer(stream, status, {},
           http::errorDocument(errorPageTemplate(), static_cast<ResponseCode>(status),
                               http::htmlEscape(message)));
}

void Http2Link::answerNotFound(Stream& stream) {
    const std::string& uri = stream.request->getRequestUri();
    const ServerOptions& settings = _connection._origin.server.settings();
    if (const EmbeddedContent* content = _connection.findServedEmbeddedContent(uri)) {
        answer(stream, 200, {{"content-type", _connection.contentTypeFor(uri)}},
               std::string(content->data, content->length));
        return;
    }
    if (_connection.servesMetricsPage(uri)) {
        answer(stream, 200, {{"content-type", server::MetricsContentType}},
               _connection._services.metricsDocument());
        return;
    }
    if (uri == LiveStatsPath && settings.http.statisticsEnabled) {
        answer(stream, 200, {{"content-type", "text/javascript"}},
               _connection._origin.server.getStatsDocument());
        return;
    }
    answerError(stream, 404, "Unable to find resource for: " + uri);
}

// Returns false before anything was submitted, so that serve() can go on to answerNotFound(); true
// means that the stream has been dealt with, be it by the file, a 304, an error page or a reset.
bool Http2Link::answerFile(Stream& stream) {
    const ServerOptions& settings = _connection._origin.server.settings();
    const std::string& staticPath = settings.http.staticPath;
    const std::string& uri = stream.request->getRequestUri();
    // For "/docs/?v=2" and a static directory "/srv/www" this is "/docs/", and the file becomes
    // "/srv/www/docs/index.html". The confined open gets the part below the directory,
    // "/docs/index.html".
    const std::string uriPath = uri.substr(0, uri.find('?'));
    if (uri.empty() || uri[0] != '/' || files::hasParentSegment(uriPath) ||
        uriPath.find('\0') != std::string::npos)
        return false;
    std::string path = staticPath + uriPath;
    if (path.back() == '/')
        path += "index.html";
    stream.file.open(
        settings.http.confineStaticFiles
            ? files::openBeneath(staticPath, path.substr(staticPath.size()), O_RDONLY | O_NONBLOCK)
            : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // `st` means something only if the file opened and fstat() worked, hence this order of tests.
    // Directories and devices count as not found, since they have no size to announce.
    if (!stream.file.active() || ::fstat(stream.file.fd(), &st) == -1 || !S_ISREG(st.st_mode)) {
        stream.file.close();
        return false;
    }
    PageRequest& request = *stream.request;
    // The coding comes first: each coded form is a representation with a tag of its own.
    bool precompressed = false, vary = false;
    const http::ContentCoding coding =
        _connection.chooseStaticCoding(request, stream.file, path, st, precompressed, vary);
    // True when the bytes will be compressed while they are sent. The size on disk is then not the
    // size of the answer, which decides about content-length and the tag below.
    const bool onTheFly = coding != http::ContentCoding::Identity && !precompressed;
    const int64_t fileSize = st.st_size;
    const HttpOptions& options = settings.http;
    const std::string& type = _connection.contentTypeFor(path);
    std::vector<Field> fields;
    Http2StreamHead head(stream.status, fields);
    std::string tag;
    // With the option off the tag stays empty; no etag field is sent, and addCachingFields() hears
    // that there is no validator.
    if (options.conditionalRequests) {
        tag = http::entityTag({static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                               static_cast<int64_t>(st.st_mtim.tv_sec),
                               static_cast<int64_t>(st.st_mtim.tv_nsec)});
        if (onTheFly)
            tag = http::codedEntityTag(tag, http::codingName(coding));
        time_t since = 0;
        // If-None-Match, when present, decides alone: a client whose tag differs gets the file
        // even if its If-Modified-Since date would have matched.
        const bool unchanged =
            request.hasHeader("If-None-Match")
                ? http::noneMatchNames(request.getHeader("If-None-Match"), tag)
                : request.hasHeader("If-Modified-Since") &&
                      http::parseHttpDate(request.getHeader("If-Modified-Since"), since) &&
                      st.st_mtime <= since;
        const bool readOnly =
            request.verb() == Request::Verb::Get || request.verb() == Request::Verb::Head;
        if (readOnly && unchanged) {
            // A 304 has no body. Left open, the file would count as output still waiting, and the
            // sweep would take the stream for one that is stuck.
            stream.file.close();
            head.status(ResponseCode::NotModified);
            head.field("last-modified", webtime(st.st_mtime));
            head.field("etag", tag);
            _connection.addCachingFields(head, path, true);
            stream.phase = Stream::Phase::Done;
            stream.fields = std::move(fields);
            stream.withBody = false;
            submit(stream);
            return true;
        }
    }
    std::string rangeHeader = request.getHeader("Range");
    if (!rangeHeader.empty() && request.hasHeader("If-Range") &&
        !http::ifRangeMatches(request.getHeader("If-Range"), tag, st.st_mtime,
                              _connection._services.now()))
        rangeHeader.clear();
    // Ranges as RFC 9110 reads them, when asked for: an unreadable header is ignored, and one
    // that selects no byte of the file is 416.
    if (!rangeHeader.empty() && options.rangeNotSatisfiable && fileSize > 0) {
        std::list<http::ByteRange> ranges;
        if (!http::parseRangeHeader(rangeHeader, ranges, _connection._peerLogger) ||
            http::keepSatisfiableRanges(ranges, fileSize) == http::RangeVerdict::Invalid) {
            rangeHeader.clear();
        } else if (ranges.empty()) {
            stream.file.close();
            answer(stream, 416, {{"content-range", "bytes */" + toString(fileSize)}},
                   http::errorDocument(errorPageTemplate(), ResponseCode::RangeNotSatisfiable,
                                       "The requested range is not satisfiable"));
            return true;
        }
    }
    std::list<http::ByteRange> fitted;
    int64_t total = fileSize;
    int status = 200;
    std::string contentType = type;
    std::vector<std::string> partHeads;
    std::string closing;
    if (!rangeHeader.empty() && fileSize > 0) {
        std::list<http::ByteRange> ranges;
        // Kept apart from `total`, which must still be the file's size if the ranges are given up
        // below.
        int64_t wanted = 0;
        if (!http::parseRangeHeader(rangeHeader, ranges, _connection._peerLogger) ||
            !http::fitRangesToFile(ranges, fileSize, fitted, wanted)) {
            stream.file.close();
            answerError(stream, 400, "Bad range header");
            return true;
        }
        // For "bytes=0-99" of a 1000-byte file `wanted` is 100, which becomes the content-length,
        // and the content-range is "bytes 0-99/1000".
        if (fitted.size() == 1) {
            status = 206;
            total = wanted;
            head.field("content-range", http::contentRangeValue(fitted, fileSize));
        } else if (options.multipartRanges && ranges.size() <= MaxRangesPerRequest &&
                   wanted <= fileSize) {
            // Several ranges: one multipart body, each range behind its part head.
            status = 206;
            const std::string boundary = http::multipartBoundary();
            // The announced length must cover all that is sent, not just file bytes: two ranges of
            // 100 bytes, part heads of 80 each and a closing of 30 make 200 + 160 + 30 = 390.
            total = wanted;
            for (const http::ByteRange& range : fitted) {
                partHeads.push_back(http::multipartPartHead(boundary, type, range, fileSize));
                total += static_cast<int64_t>(partHeads.back().size());
            }
            closing = http::multipartClosing(boundary);
            total += static_cast<int64_t>(closing.size());
            contentType = "multipart/byteranges; boundary=" + boundary;
        } else {
            // Otherwise several, repeated or overlapping ranges get the whole file.
            fitted.clear();
        }
    }
    // Holds when no range was asked for and when several were given up. Both ends are inclusive,
    // so 1000 bytes are 0 to 999. An empty file has no such range and gets no body.
    if (fitted.empty() && fileSize > 0)
        fitted.push_back(http::ByteRange{0, fileSize - 1});
    head.status(static_cast<ResponseCode>(status));
    // A body coded on the fly has a length known only at its end: the stream's end marks it.
    if (!onTheFly)
        head.field("content-length", toString(total));
    head.field("content-type", contentType);
    if (vary)
        head.field("vary", "Accept-Encoding");
    if (coding != http::ContentCoding::Identity)
        head.field("content-encoding", http::codingName(coding));
    head.field("accept-ranges", "bytes");
    head.field("last-modified", webtime(st.st_mtime));
    if (!tag.empty())
        head.field("etag", tag);
    _connection.addCachingFields(head, path, !tag.empty());
    size_t part = 0;
    for (const http::ByteRange& range : fitted) {
        // A single range has no part head, so an empty string goes with it.
        stream.file.addRange(range.start, range.end,
                             part < partHeads.size() ? std::move(partHeads[part]) : std::string());
        ++part;
    }
    stream.file.setClosing(std::move(closing));
    stream.phase = Stream::Phase::Done;
    stream.fields = std::move(fields);
    // HEAD gets the same fields as GET but no source. The file is closed in that case so that it
    // does not look like a body on its way.
    stream.withBody = !stream.isHead() && total > 0;
    if (!stream.withBody)
        stream.file.close();
    if (stream.withBody && onTheFly) {
        // Has to be ready before submit(), which may pull at once: pull() tells a coded file from
        // a plain one by the compressor. After a failure the result is still true, as the reset
        // stream must not be answered again.
        if (!_connection.startCompressor(stream.compressor, coding, fileSize)) {
            resetStream(stream, NGHTTP2_INTERNAL_ERROR);
            return true;
        }
        noteCoding(stream);
    }
    stream.ended = true;
    submit(stream);
    return true;
}

// Decides whether a handler's answer is compressed, from the fields it has set, and rewrites them
// to suit. It has to run between the last header() and submit().
void Http2Link::chooseCoding(Stream& stream) {
    const CompressionOptions& settings = _connection._origin.server.settings().compression;
    if (!settings.enabled || !settings.dynamic)
        return;
    // A view into one of the stream's fields. It has to be used up before a field is added below,
    // since the vector may then move its elements.
    std::string_view type;
    std::string length;
    bool coded = false;
    for (const Field& field : stream.fields) {
        if (caseInsensitiveSame(field.name, "content-type"))
            type = field.value;
        else if (caseInsensitiveSame(field.name, "content-encoding"))
            coded = true;
        else if (caseInsensitiveSame(field.name, "content-length"))
            length = field.value;
    }
    const http::CompressionDecision decision =
        _connection.decideCoding(*stream.request, stream.status, type, length, coded);
    // Added even if this body goes out uncoded: another Accept-Encoding could have led to another
    // answer, and a shared cache has to know that.
    if (decision.vary)
        stream.fields.push_back(Field{"vary", "Accept-Encoding"});
    if (decision.coding == http::ContentCoding::Identity || !stream.withBody ||
        !_connection.startCompressor(stream.compressor, decision.coding,
                                     Connection::declaredLength(length)))
        return;
    // The length is of the body as it is; the coded body's end is the stream's end.
    stream.fields.erase(std::remove_if(stream.fields.begin(), stream.fields.end(),
                                       [](const Field& field) {
                                           return caseInsensitiveSame(field.name, "content-length");
                                       }),
                        stream.fields.end());
    stream.fields.push_back(Field{"content-encoding", http::codingName(decision.coding)});
    noteCoding(stream);
}

// Adds a piece of a handler's body, coded if the stream has a compressor. It can end in a reset,
// so a caller that goes on afterwards has to look at the phase, as finish() does.
void Http2Link::queueBody(Stream& stream, const void* data, size_t size,
                          http::BodyCompressor::Flush flush) {
    const char* bytes = static_cast<const char*>(data);
    if (stream.compressor) {
        // One buffer for all streams of the link, reused to spare allocations. Its content is good
        // until the next call and is copied into `out` below.
        _coded.clear();
        if (!stream.compressor->compress(data, size, flush, _coded)) {
            KESTRUNE_LOG(_connection._peerLogger, Level::Error,
                         "Compression failed: resetting stream " << stream.id);
            resetStream(stream, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        if (flush == http::BodyCompressor::Flush::Finish)
            endCoding(stream);
        else
            noteCoding(stream);
        bytes = _coded.data();
        size = _coded.size();
        // A coder may keep small input to itself, and then there is nothing to queue. finish()
        // wakes the session on its own, so an empty last piece does not hang the stream.
        if (size == 0)
            return;
    }
    // Every stream's unsent output counts against the one client buffer.
    const size_t limit = _connection._origin.server.clientBufferSize();
    // Reaching the limit exactly is still allowed. The test comes before the append, so a piece
    // that is too large is never stored.
    if (_connection._transport.queuedBytes() + stream.pendingBytes() + size > limit) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Error,
                     "Response body cut off: the client buffer limit of "
                         << limit
                         << " bytes was reached before the client read it "
                            "(Server::setClientBufferSize raises it)");
        // A reset and not an early end, so that the client cannot take the cut body for a complete
        // one.
        resetStream(stream, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    stream.out.append(bytes, size);
    _heldOutput += size;
    bodyMoved(stream);
}

// Swaps the stream's old share of the total for its present one: with 300 in all, 100 of them this
// stream's, and 150 now, the total becomes 300 + 150 - 100 = 350.
void Http2Link::noteCoding(Stream& stream) {
    const size_t held = stream.compressor ? stream.compressor->stateBytes() : 0;
    _heldCoding = _heldCoding + held - std::min(_heldCoding, stream.codingHeld);
    stream.codingHeld = held;
    updateHeld();
}

// Can be called again without harm once the compressor is gone. onStreamClosed() relies on that,
// since it calls this for every stream, with a body finished or cut off.
void Http2Link::endCoding(Stream& stream) {
    if (!stream.compressor)
        return;
    _connection.endCompressor(stream.compressor);
    noteCoding(stream);
}

void Http2Link::record(Stream& stream) {
    // A WebSocket stream is counted by its session (opened, messages), not as an answer.
    if (!stream.submitted || !stream.request || stream.webSocket)
        return;
    stream.log.status = stream.status;
    if (server::Metrics* counters = _connection.metrics()) {
        counters->response(stream.request->verb(), stream.status, stream.log.requestBytes,
                           stream.pulled, stream.log.secondsSinceStart());
    }
    if (Logger* accessLog = _connection._services.accessLogger()) {
        _connection.writeAccessLogLine(*accessLog, stream.log, stream.request.get(), ProtocolText,
                                       stream.pulled);
    }
}

// The periodic sweep. It also sets the link's clock, from which all the `since` stamps are taken,
// so times are as coarse as the sweeps are apart.
void Http2Link::checkDeadlines(time_t now) {
    _clock = now;
    const TimeoutOptions& limits = _connection._origin.server.settings().timeouts;
    // Ids are gathered first and the streams reset after the walk, because a reset may send and
    // close streams, which changes the map.
    std::vector<int32_t> late;
    for (auto& entry : _streams) {
        Stream& stream = *entry.second;
        // The stamp is from the request's head and is not renewed by arriving bytes, so the whole
        // body has to be in within this time, however steadily it comes.
        if (stream.phase == Stream::Phase::Reading && limits.requestBodySeconds > 0 &&
            now - stream.since >= limits.requestBodySeconds) {
            KESTRUNE_LOG(_connection._peerLogger, Level::Info,
                         "Ending stream " << stream.id << ": no complete request body within "
                                          << limits.requestBodySeconds << " s");
            _connection.countTimeout(server::TimeoutKind::RequestBody);
            answerError(stream, 408, "The request body did not arrive in time");
            continue;
        }
        // A stream counts as waiting only if it has something to send; one whose handler is still
        // working is not timed here.
        const bool waits = stream.submitted && (stream.pendingBytes() > 0 || stream.file.active());
        // Progress starts the count again. With a limit of 30 s and `pulled` last seen to move at
        // second 100, the stream is reset by the first sweep at or after second 130.
        if (!waits || stream.pulled != stream.pulledAtSweep) {
            stream.pulledAtSweep = stream.pulled;
            stream.stillSince = now;
            continue;
        }
        if (limits.sendSeconds > 0 && now - stream.stillSince >= limits.sendSeconds)
            late.push_back(stream.id);
    }
    for (int32_t id : late) {
        if (Stream* stream = find(id)) {
            KESTRUNE_LOG(_connection._peerLogger, Level::Info,
                         "Ending stream " << id << ": nothing could be sent for "
                                          << limits.sendSeconds << " s");
            _connection.countTimeout(server::TimeoutKind::Send);
            resetStream(*stream, NGHTTP2_CANCEL);
        }
    }
    // The WebSockets' own deadlines: pings, the close wait, a fragmented message.
    std::vector<std::shared_ptr<Stream>> webSockets;
    // Held by shared pointers in a list of their own, since a timer may end a stream and take it
    // off the map.
    for (const auto& entry : _streams) {
        if (entry.second->phase == Stream::Phase::WebSocket)
            webSockets.push_back(entry.second);
    }
    for (const auto& stream : webSockets)
        stream->webSocket->checkTimers(now);
    deliverDisconnects();
    // A WebSocket stream is open for as long as it lives: no keep-alive end meanwhile.
    if (_streams.empty() && _streamsSeen > 0 && limits.keepAliveSeconds > 0 &&
        now - _idleSince >= limits.keepAliveSeconds) {
        KESTRUNE_LOG(_connection._peerLogger, Level::Debug,
                     "Closing idle keep-alive connection after " << limits.keepAliveSeconds
                                                                 << " s");
        _connection.countTimeout(server::TimeoutKind::KeepAlive);
        _connection.noteCloseReason(server::CloseReason::Timeout);
        // The GOAWAY is put in line before the close is asked for, and the close waits until the
        // queue is empty, so the client gets to see it.
        goingAway();
        _connection.closeWhenEmpty();
    }
}

// To be called after the held counters change, so that the connection reports the new sum. pull()
// only lowers its counter, and sendFrames() reports once when the whole pass is over.
void Http2Link::updateHeld() {
    _connection.reportHeld();
}

} // namespace kestrune::connection
