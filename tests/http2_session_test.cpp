// The HTTP/2 session unit in memory, with libnghttp2's client session (or hand-made frames)
// as the peer: request and response mapping, flow control, resets, shutdown and the floods.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "doubles/Http2Peer.h"
#include "http2/Session.h"
#include "support/Bytes.h"

namespace kestrune::http2 {
namespace {

using doubles::Http2Peer;

// A body held in memory; `parts` lets a test hand it out piece by piece (wait in between).
class MemoryBody : public BodySource {
public:
    // With `complete` false the body counts as unfinished: once its bytes run out, `pull` reports
    // a wait instead of an end, until `append` adds more.
    explicit MemoryBody(std::string bytes, bool complete = true)
        : _bytes(std::move(bytes)), _complete(complete) {}
    // Copies what fits from `_at` onward. A body of "first 1" that is not complete gives 7 bytes
    // with neither flag set, then on the next pull 0 bytes with `wait` set. An empty, complete
    // body gives 0 bytes with `end` set at once.
    Pull pull(uint8_t* buffer, size_t size) override {
        ++pulls;
        Pull pull;
        pull.length = std::min(size, _bytes.size() - _at);
        memcpy(buffer, _bytes.data() + _at, pull.length);
        _at += pull.length;
        // The end is reported together with the last bytes, so a complete body needs no extra
        // empty pull to finish.
        pull.end = _complete && _at == _bytes.size();
        pull.wait = !pull.end && pull.length == 0;
        return pull;
    }
    // Adds bytes behind those already read; `_at` is an index, so it stays valid when the string
    // reallocates. Nothing here wakes the session: the test must call `resume` on the stream
    // afterwards.
    void append(const std::string& more, bool complete) {
        _bytes += more;
        _complete = complete;
    }
    // Counts the calls to `pull`, so a test can prove that a body is no longer being read after a
    // reset.
    size_t pulls = 0;

private:
    std::string _bytes;
    size_t _at = 0;
    bool _complete;
};

// What the session reported about one stream. The defaults stand for events that have not arrived,
// so a stream with no close event keeps `closed` false and a code of 0.
struct Seen {
    RequestHead head;
    std::string body;
    bool ended = false;
    bool closed = false;
    uint32_t closeCode = 0;
};

// Files each event under its stream id. `streams[...]` creates an entry on first use, so an empty
// map means that no event came; a test that reads a missing id this way also creates one, which is
// why map sizes are checked before entries are read.
class Recorder : public SessionEvents {
public:
    // The head is stored before `answer` runs, so the hook already finds the request recorded. The
    // hook runs inside this callback, which means a `respond` made there re-enters the session
    // while it is still reporting the request.
    void onRequest(int32_t stream, RequestHead& head) override {
        order.push_back(stream);
        streams[stream].head = head;
        if (answer)
            answer(stream);
    }
    void onBody(int32_t stream, const uint8_t* data, size_t size) override {
        streams[stream].body.append(reinterpret_cast<const char*>(data), size);
    }
    void onRequestEnd(int32_t stream) override { streams[stream].ended = true; }
    void onStreamClosed(int32_t stream, uint32_t code) override {
        streams[stream].closed = true;
        streams[stream].closeCode = code;
    }
    std::map<int32_t, Seen> streams;
    // Stream ids in the order their requests were reported, which the map, sorted by id, cannot
    // show.
    std::vector<int32_t> order;
    // Optional hook for answering at once. Left empty, the request stays open and the test
    // responds when it chooses.
    std::function<void(int32_t)> answer;
};

// Collects what the session sends, so that the test can hand it to the peer in one piece after
// `send` returns.
class StringSink : public FrameSink {
public:
    void put(const uint8_t* data, size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
    }
    std::string bytes;
};

class SessionTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a session
    // that did not start.
    void SetUp() override { ASSERT_TRUE(server->start()); }

    // Moves bytes both ways until neither side has any to send.
    void pump(Http2Peer& peer) {
        // The bound turns an endless exchange of frames into a test failure instead of a hang.
        for (int round = 0; round < 100000; ++round) {
            bool moved = false;
            const std::string out = peer.output();
            if (!out.empty()) {
                // The result is ignored here; tests that care about failure ask `failed()`
                // afterwards.
                server->receive(reinterpret_cast<const uint8_t*>(out.data()), out.size(), now);
                moved = true;
            }
            StringSink sink;
            server->send(sink, 1 << 20);
            if (!sink.bytes.empty()) {
                peer.input(sink.bytes);
                moved = true;
            }
            // Input given to the client in this round can produce output that is seen only in the
            // next one, so the loop stops only after a whole round in which both sides were
            // silent.
            if (!moved)
                return;
        }
        // `FAIL` returns from this helper alone; the calling test goes on to its own checks.
        FAIL() << "the peers never went quiet";
    }
    void pump() { pump(client); }

    // Members are initialised in this order and destroyed in reverse, so `limits` and `events`
    // must stay above `server`, whose constructor receives both.
    Limits limits;
    Recorder events;
    std::unique_ptr<Session> server = std::make_unique<Session>(events, limits);
    Http2Peer client;
    // A fixed clock handed to `receive`. All that `pump` feeds therefore arrives at the same
    // instant, and time passes only where a test adds to it.
    time_t now = 1000;
};

TEST_F(SessionTest, RequestsAreMappedFromTheirPseudoHeaderFields) {
    struct Case {
        std::string method, path;
        Http2Peer::Fields fields;
        std::string body;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // The third case sends three cookie fields with another field among them. They must come out
    // as one field joined with "; ", in the place of the first, so `x-one` ends up second.
    const std::vector<Case> cases = {
        {"GET", "/a?b=c", {{"accept", "*/*"}}, "", {{"accept", "*/*"}}},
        {"POST",
         "/form",
         {{"content-type", "text/plain"}},
         "hello",
         {{"content-type", "text/plain"}}},
        {"GET",
         "/c",
         {{"cookie", "a=1"}, {"x-one", "1"}, {"cookie", "b=2"}, {"cookie", "c=3"}},
         "",
         {{"cookie", "a=1; b=2; c=3"}, {"x-one", "1"}}},
        {"HEAD", "/h", {}, "", {}},
    };
    // Points into `cases`, which is const and never resized, so the pointers hold for the whole
    // test.
    std::map<int32_t, const Case*> byStream;
    for (const Case& each : cases)
        byStream[client.request(each.method, each.path, each.fields, each.body, "example.org:8")] =
            &each;
    pump();
    ASSERT_EQ(events.streams.size(), cases.size());
    for (const auto& [stream, expected] : byStream) {
        const Seen& seen = events.streams[stream];
        EXPECT_EQ(seen.head.method, expected->method);
        EXPECT_EQ(seen.head.path, expected->path);
        EXPECT_EQ(seen.head.authority, "example.org:8");
        EXPECT_EQ(seen.head.scheme, "https");
        // A request without a body must say so in its head already. For "hello" the flag is false,
        // and the end shows up later through `onRequestEnd`.
        EXPECT_EQ(seen.head.endStream, expected->body.empty());
        ASSERT_EQ(seen.head.fields.size(), expected->expected.size()) << expected->path;
        // Compared by position, so the order of the fields matters as well as their content.
        for (size_t i = 0; i < expected->expected.size(); ++i) {
            EXPECT_EQ(seen.head.fields[i].name, expected->expected[i].first);
            EXPECT_EQ(seen.head.fields[i].value, expected->expected[i].second);
        }
        EXPECT_EQ(seen.body, expected->body);
        EXPECT_TRUE(seen.ended);
    }
}

// HTTP/2 forbids connection-specific fields and requires lower-case names. The four such fields
// must vanish, and the names of the other two are lowered while the value "Yes" keeps its capital.
TEST_F(SessionTest, ResponsesDropConnectionFieldsAndCarryTheirBody) {
    MemoryBody body("<p>hi</p>");
    events.answer = [&](int32_t stream) {
        // The session gets a bare pointer to the body, so `body` has to live until the pumping is
        // over; here it is a local of the test.
        server->respond(stream, 200,
                        {{"Content-Type", "text/html"},
                         {"Connection", "keep-alive"},
                         {"Keep-Alive", "timeout=5"},
                         {"Transfer-Encoding", "chunked"},
                         {"Upgrade", "h2c"},
                         {"X-Custom", "Yes"}},
                        &body);
    };
    const int32_t stream = client.request("GET", "/");
    pump();
    const auto& got = client.stream(stream);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "<p>hi</p>");
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.errorCode, 0u);
    const Http2Peer::Fields expected = {{"content-type", "text/html"}, {"x-custom", "Yes"}};
    EXPECT_EQ(got.headers, expected);
    EXPECT_TRUE(events.streams[stream].closed);
}

TEST_F(SessionTest, InterleavedStreamsFinishOutOfOrder) {
    std::vector<int32_t> streams;
    // Twenty streams stay well under the limit of 100 concurrent streams that the server
    // advertises.
    for (int i = 0; i < 20; ++i)
        streams.push_back(client.request("GET", "/" + std::to_string(i)));
    pump();
    ASSERT_EQ(events.order.size(), streams.size());
    // Owns the bodies while the session holds plain pointers to them. Each sits behind a
    // `unique_ptr`, so its address stays the same however the map grows.
    std::map<int32_t, std::unique_ptr<MemoryBody>> bodies;
    // Answered last first, each body in two pieces with a wait in between.
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
        // Not complete, so after the first piece the body answers with a wait and its stream must
        // stay open.
        bodies[*it] = std::make_unique<MemoryBody>("first " + std::to_string(*it), false);
        server->respond(*it, 200, {}, bodies[*it].get());
    }
    pump();
    for (int32_t stream : streams)
        EXPECT_FALSE(client.stream(stream).closed);
    for (int32_t stream : streams) {
        // The bytes are appended before `resume`, so the next pull finds data; in the other order
        // the session could pull first and be told to wait again.
        bodies[stream]->append(" then " + std::to_string(stream), true);
        server->resume(stream);
    }
    pump();
    for (int32_t stream : streams) {
        EXPECT_EQ(client.stream(stream).body,
                  "first " + std::to_string(stream) + " then " + std::to_string(stream));
        EXPECT_TRUE(client.stream(stream).closed);
    }
    EXPECT_EQ(server->openStreams(), 0u);
}

// 10 MiB is 640 times 16384 bytes, so the body cannot pass in one window. It arrives whole only if
// the server takes up sending again after each stall for credit.
TEST_F(SessionTest, ABigBodyCrossesSmallWindowsByteForByte) {
    Http2Peer small({16384, 16384, true, false});
    // In noise, a chunk that is lost, repeated or swapped shows up in the comparison, which a body
    // of one repeated letter could hide.
    const std::string big = test::noiseBytes(10u << 20, 12345);
    MemoryBody body(big);
    events.answer = [&](int32_t stream) { server->respond(stream, 200, {}, &body); };
    const int32_t stream = small.request("GET", "/big");
    pump(small);
    ASSERT_TRUE(small.stream(stream).closed);
    EXPECT_EQ(small.stream(stream).body.size(), big.size());
    // A plain `==` inside `EXPECT_TRUE` keeps a mismatch from printing two 10 MiB strings.
    EXPECT_TRUE(small.stream(stream).body == big);
}

TEST_F(SessionTest, AResetStreamIsReportedAndItsBodyNoLongerAsked) {
    Http2Peer slow({16384, 65535, false, false});
    MemoryBody body(test::noiseBytes(1 << 20, 12345));
    events.answer = [&](int32_t stream) { server->respond(stream, 200, {}, &body); };
    const int32_t stream = slow.request("GET", "/slow");
    pump(slow);
    // Taken once the exchange has gone quiet with the stream still open: the 1 MiB body is stalled
    // partway, and this is the count that must not rise after the reset.
    const size_t pulls = body.pulls;
    EXPECT_GT(pulls, 0u);
    EXPECT_FALSE(events.streams[stream].closed);
    slow.resetStream(stream, NGHTTP2_CANCEL);
    pump(slow);
    EXPECT_TRUE(events.streams[stream].closed);
    EXPECT_EQ(events.streams[stream].closeCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
    // Credit returned after the reset is what would set a stalled body moving again, so an
    // unchanged pull count shows that the server has let go of it.
    slow.consume(stream, 1 << 20);
    pump(slow);
    EXPECT_EQ(body.pulls, pulls);
    EXPECT_EQ(server->openStreams(), 0u);
}

TEST_F(SessionTest, ContinueComesBeforeTheFinalResponse) {
    MemoryBody body("done");
    // Only the interim 100 is sent from the hook. The final 201 follows after a first `pump`, so
    // the two answers travel separately and the client must keep them apart.
    events.answer = [&](int32_t stream) { server->interim(stream, 100); };
    const int32_t stream = client.request("POST", "/upload", {{"expect", "100-continue"}}, "data");
    pump();
    server->respond(stream, 201, {}, &body);
    pump();
    EXPECT_EQ(client.stream(stream).interim, std::vector<int>{100});
    EXPECT_EQ(client.stream(stream).status, 201);
    EXPECT_EQ(events.streams[stream].body, "data");
}

TEST_F(SessionTest, ShutdownNamesTheLastStreamAndLetsItFinish) {
    const int32_t first = client.request("GET", "/1");
    const int32_t second = client.request("GET", "/2");
    pump();
    // Both requests have been received but not answered, so GOAWAY has to name the second one, and
    // both responses given after this call must still be delivered.
    server->shutdown();
    pump();
    EXPECT_TRUE(client.goAwayReceived());
    EXPECT_EQ(client.goAwayCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(client.goAwayLastStream(), second);
    MemoryBody a("a"), b("b");
    server->respond(first, 200, {}, &a);
    server->respond(second, 200, {}, &b);
    pump();
    EXPECT_EQ(client.stream(first).body, "a");
    EXPECT_EQ(client.stream(second).body, "b");
    EXPECT_FALSE(server->failed());
}

// Some flood rows depend on these values: 110 streams against the 100 allowed, and header lists
// larger than 65536 bytes.
TEST_F(SessionTest, SettingsAreAdvertised) {
    client.request("GET", "/");
    pump();
    const auto& settings = client.serverSettings();
    EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
    EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 65536u);
    EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 65536u);
}

// An HTTP/1.1 request line stands where the HTTP/2 client preface must be. The first `receive`
// fails the session, and the second must be refused too, with no request ever reported.
TEST_F(SessionTest, ABadPrefaceFailsTheSessionAndNothingMoreIsFed) {
    const std::string http1 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_FALSE(
        server->receive(reinterpret_cast<const uint8_t*>(http1.data()), http1.size(), now));
    EXPECT_TRUE(server->failed());
    EXPECT_FALSE(
        server->receive(reinterpret_cast<const uint8_t*>(http1.data()), http1.size(), now));
    EXPECT_TRUE(events.streams.empty());
}

// The floods: each a table row, played with hand-made frames, with the answer it must get.
struct Attack {
    const char* name;
    // Only queues frames inside the peer; the session sees them when the test takes `output()` and
    // feeds it in.
    std::function<void(Http2Peer&)> play;
    // The GOAWAY code expected, or -1 when the connection must survive.
    int goAway;
    // At least this many RST_STREAM frames (or 431 answers) must come back.
    size_t resets;
    // Set for rows whose header list is too large. The request is then answered on its stream
    // without reaching `onRequest`, and the connection lives on.
    bool answers431 = false;
};

// The pseudo-header fields come first because HTTP/2 treats one that follows a regular field as
// malformed, and a row would then be testing the wrong error.
std::string requestBlock(Http2Peer& peer, const std::string& path,
                         const Http2Peer::Fields& more = {}, const std::string& method = "GET") {
    Http2Peer::Fields fields = {
        {":method", method}, {":path", path}, {":scheme", "https"}, {":authority", "x"}};
    fields.insert(fields.end(), more.begin(), more.end());
    return peer.headerBlock(fields);
}

// Builds the four-byte, big-endian payload of a WINDOW_UPDATE frame: 0x7fffffff becomes 7f ff ff
// ff.
std::string windowUpdate(uint32_t increment) {
    const char bytes[4] = {static_cast<char>(increment >> 24), static_cast<char>(increment >> 16),
                           static_cast<char>(increment >> 8), static_cast<char>(increment)};
    return std::string(bytes, 4);
}

const std::vector<Attack>& attacks() {
    static const std::vector<Attack> table = {
        {"rapid reset",
         [](Http2Peer& peer) {
             // Runs over the odd ids 1 to 999, which makes 500 streams. Ids opened by a client
             // must be odd and rising.
             for (int32_t id = 1; id < 2 * 500; id += 2) {
                 peer.rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                               id, requestBlock(peer, "/"));
                 peer.resetStream(id);
             }
         },
         NGHTTP2_ENHANCE_YOUR_CALM, 0},
        {"more than 8 CONTINUATION frames",
         [](Http2Peer& peer) {
             const std::string block = requestBlock(peer, "/", {{"x-pad", std::string(900, 'a')}});
             // Cuts the block into at most 12 pieces. A block of 920 bytes gives pieces of 77: one
             // HEADERS frame and 11 CONTINUATION frames, the last with END_HEADERS.
             const size_t piece = block.size() / 12 + 1;
             peer.rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, block.substr(0, piece));
             for (size_t at = piece; at < block.size(); at += piece)
                 peer.rawFrame(NGHTTP2_CONTINUATION,
                               at + piece >= block.size() ? NGHTTP2_FLAG_END_HEADERS : 0, 1,
                               block.substr(at, piece));
         },
         NGHTTP2_ENHANCE_YOUR_CALM, 0},
        {"a header list over the limit",
         [](Http2Peer& peer) {
             Http2Peer::Fields big;
             // Ten values of 7000 bytes make 70,000, above the advertised 65536 before names are
             // even counted.
             for (int i = 0; i < 10; ++i)
                 big.emplace_back("x-big-" + std::to_string(i), std::string(7000, 'v'));
             const std::string block = requestBlock(peer, "/", big);
             // The default maximum frame size in HTTP/2. Such a block needs about five frames at
             // most, so it stays under the CONTINUATION bound and it is the size of the list that
             // gets tested.
             const size_t piece = 16384;
             peer.rawFrame(NGHTTP2_HEADERS,
                           NGHTTP2_FLAG_END_STREAM |
                               (block.size() <= piece ? NGHTTP2_FLAG_END_HEADERS : 0),
                           1, block.substr(0, piece));
             for (size_t at = piece; at < block.size(); at += piece)
                 peer.rawFrame(NGHTTP2_CONTINUATION,
                               at + piece >= block.size() ? NGHTTP2_FLAG_END_HEADERS : 0, 1,
                               block.substr(at, piece));
         },
         -1, 0, true},
        {"10,000 tiny fields re-indexing one HPACK entry",
         [](Http2Peer& peer) {
             // One literal with incremental indexing puts "x: y" in the dynamic table (index
             // 62); each further byte 0xbe names it again.
             std::string block = requestBlock(peer, "/");
             // 0x40 starts a literal with a new name, followed by length 1 and "x", then length 1
             // and "y". The static table ends at 61, so the newest entry is 62, and 0x80 + 62 is
             // 0xbe.
             block += std::string("\x40\x01x\x01y", 5);
             // HTTP/2 counts a field as name plus value plus 32 bytes, here 34. Ten thousand of
             // them come to 340,000 bytes, far over 65536, from about 10 KB on the wire.
             block += std::string(9999, '\xbe');
             peer.rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 1,
                           block);
         },
         -1, 0, true},
        {"SETTINGS flood",
         [](Http2Peer& peer) {
             for (int i = 0; i < 5000; ++i)
                 peer.rawFrame(NGHTTP2_SETTINGS, 0, 0, {});
         },
         NGHTTP2_ENHANCE_YOUR_CALM, 0},
        {"PING flood",
         [](Http2Peer& peer) {
             for (int i = 0; i < 5000; ++i)
                 peer.ping();
         },
         NGHTTP2_ENHANCE_YOUR_CALM, 0},
        {"WINDOW_UPDATE overflow",
         [](Http2Peer& peer) {
             // The connection window starts at 65535 and may not pass 2^31-1, so adding 2^31-1 to
             // it must overflow. Stream 0 makes this an error of the whole connection.
             peer.rawFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, windowUpdate(0x7fffffff));
         },
         NGHTTP2_FLOW_CONTROL_ERROR, 0},
        {"zero-length DATA flood",
         [](Http2Peer& peer) {
             // Without END_STREAM the request stays open and can take the DATA frames that follow.
             // Being empty, they use up no window, so flow control cannot slow them.
             peer.rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                           requestBlock(peer, "/", {}, "POST"));
             for (int i = 0; i < 5000; ++i)
                 peer.rawFrame(NGHTTP2_DATA, 0, 1, {});
         },
         NGHTTP2_ENHANCE_YOUR_CALM, 0},
        {"zero-length HEADERS flood",
         [](Http2Peer& peer) {
             // 3000 streams whose header blocks are empty, and so lack even the required
             // pseudo-header fields.
             for (int32_t id = 1; id < 2 * 3000; id += 2)
                 peer.rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, {});
         },
         NGHTTP2_ENHANCE_YOUR_CALM, 0},
        {"server-induced resets (MadeYouReset)",
         [](Http2Peer& peer) {
             // Each request is malformed (an upper-case field name), which the server must
             // answer with RST_STREAM: resets the peer never sent itself.
             for (int32_t id = 1; id < 2 * 1000; id += 2)
                 peer.rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                               id, requestBlock(peer, "/", {{"X-Bad", "1"}}));
         },
         NGHTTP2_ENHANCE_YOUR_CALM, 100},
        {"more streams than allowed",
         [](Http2Peer& peer) {
             // Ids 1 to 219 make 110 streams. None carries END_STREAM, so they stay open, and the
             // 10 beyond the allowed 100 must be reset while the connection survives.
             for (int32_t id = 1; id <= 2 * 110; id += 2)
                 peer.rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id,
                               requestBlock(peer, "/", {}, "POST"));
         },
         -1, 10},
    };
    return table;
}

TEST_F(SessionTest, EveryFloodGetsABoundedAnswer) {
    for (const Attack& attack : attacks()) {
        SCOPED_TRACE(attack.name);
        Recorder recorder;
        // A new session, peer and recorder for each row, because a session that has failed takes
        // no more input and counters would carry over.
        Session session(recorder, limits);
        ASSERT_TRUE(session.start());
        Http2Peer peer({65535, 65535, true, true});
        recorder.answer = [&](int32_t) {};
        // Settled first, so that what follows is the attack's alone.
        StringSink settled;
        std::string out = peer.output();
        session.receive(reinterpret_cast<const uint8_t*>(out.data()), out.size(), now);
        session.send(settled, SIZE_MAX);
        peer.input(settled.bytes);
        // Measured after the handshake, so the later comparison shows only what the attack added.
        const size_t before = session.memory();
        attack.play(peer);
        out = peer.output();
        // The whole attack goes in with one call at one instant, so no counting interval can run
        // out halfway through it.
        session.receive(reinterpret_cast<const uint8_t*>(out.data()), out.size(), now);
        StringSink answer;
        // Sending still matters after a failure: the GOAWAY reaches the peer only through this
        // output, and the checks below read it from the peer.
        session.send(answer, SIZE_MAX);
        peer.input(answer.bytes);
        if (attack.goAway >= 0) {
            EXPECT_TRUE(peer.goAwayReceived());
            EXPECT_EQ(peer.goAwayCode(), static_cast<uint32_t>(attack.goAway));
            EXPECT_TRUE(session.failed());
            EXPECT_FALSE(session.alive());
            // Nothing more is fed to a failed session.
            EXPECT_FALSE(
                session.receive(reinterpret_cast<const uint8_t*>(out.data()), out.size(), now));
        } else {
            EXPECT_FALSE(peer.goAwayReceived()) << peer.goAwayCode();
            EXPECT_FALSE(session.failed()) << session.failure();
        }
        // A row with 0 passes here whatever comes back. The check bites for the malformed
        // requests, which need 100 resets before the connection ends, and for the surplus streams,
        // which need 10.
        EXPECT_GE(peer.resetsReceived(), attack.resets);
        if (attack.answers431) {
            EXPECT_EQ(session.counters().oversizeHeads, 1u);
            // Exactly one HEADERS frame on stream 1 is the refusal itself, and the empty recorder
            // shows that the application was never told of the request.
            EXPECT_EQ(peer.headersFrames()[1], 1u);
            EXPECT_TRUE(recorder.streams.empty());
        }
        // Whatever the attack made nghttp2 hold is bounded (tens of KiB, not megabytes).
        EXPECT_LT(session.memory(), before + (256u << 10)) << "before " << before;
        printf("%-48s goaway=%-3d resets=%-4zu memory %zu -> %zu\n", attack.name,
               peer.goAwayReceived() ? static_cast<int>(peer.goAwayCode()) : -1,
               peer.resetsReceived(), before, session.memory());
    }
}

TEST_F(SessionTest, FloodCountersStartAgainEachInterval) {
    // Pings well under the bound in each second, for many seconds, never end the session.
    Http2Peer peer({65535, 65535, true, true});
    // Ten seconds of 500 pings add up to 5000, the same number that ends the connection in the
    // PING flood row. Only the advancing clock makes the difference.
    for (int second = 0; second < 10; ++second) {
        for (int i = 0; i < 500; ++i)
            peer.ping();
        const std::string out = peer.output();
        EXPECT_TRUE(server->receive(reinterpret_cast<const uint8_t*>(out.data()), out.size(),
                                    now + second));
        StringSink sink;
        // Draining each second keeps the ping replies from piling up in the session, so the test
        // measures the rate and not a backlog.
        server->send(sink, SIZE_MAX);
    }
    EXPECT_FALSE(server->failed()) << server->failure();
}

} // namespace
} // namespace kestrune::http2
