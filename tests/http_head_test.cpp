// The request head parser in memory: refusals, the lines it reports, the framing it finds,
// and a pipelined stream fed split at every offset and one byte at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/RequestHead.h"

namespace kestrune::http {
namespace {

// Keeps every reported line as text: "R <request line>" or "H <name>|<value>".
class RecordingSink : public HeadSink {
public:
    // The line is kept whole, with its inner and trailing blanks, so a test can show what was
    // reported even when the request line itself is refused afterwards.
    void requestLine(const char* line) override { events.push_back(std::string("R ") + line); }
    void header(std::string_view name, std::string_view value) override {
        // The views end where the NULs cut into the buffer are.
        EXPECT_EQ(name.data()[name.size()], 0);
        // This reads one byte past the view, so an empty name or value must still point into the
        // buffer and may not be a null view.
        EXPECT_EQ(value.data()[value.size()], 0);
        events.push_back("H " + std::string(name) + "|" + std::string(value));
    }
    // Kept in the order of the calls. Tests compare the entire vector, so a repeated, missing or
    // late report fails as much as a wrong text.
    std::vector<std::string> events;
};

// The head points into the buffer beside it, so the two have to travel together. Moving the struct
// keeps the vector's storage and with it the pointers, whereas the head of a copy would still
// point into the buffer of the object it was copied from.
struct Parsed {
    std::vector<uint8_t> buffer; // what the head's pointers point into
    HeadResult result;
    RequestHead head;
    std::vector<std::string> events;
};

// Parses a complete text in one call, with 0 as the count of bytes already looked at. The text is
// copied first because the parser writes NULs into what it is given. The default rules apply
// unless the caller passes its own.
Parsed parseAll(const std::string& text, const HeadRules& rules = {}) {
    Parsed parsed{};
    parsed.buffer.assign(text.begin(), text.end());
    RecordingSink sink;
    // The head now refers to this buffer, so nothing may be added to or removed from it after this
    // call.
    parsed.result =
        parseRequestHead(parsed.buffer.data(), parsed.buffer.size(), 0, rules, sink, parsed.head);
    parsed.events = sink.events;
    return parsed;
}

// A GET with `count` header lines "X-N: N".
std::string manyHeaders(size_t count) {
    std::string head = "GET / HTTP/1.1\r\n";
    // Numbering starts at 0: a count of 2 gives "X-0: 0" and "X-1: 1". The names differ, so the
    // number of lines is what gets tested and not a repeated name.
    for (size_t i = 0; i < count; ++i)
        head += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    // The blank line ends the head; without it the parser would ask for more input instead of
    // judging the lines.
    return head + "\r\n";
}

// What parsing manyHeaders(count) should report: the request line and then count headers, so count
// + 1 events. The refusal table pairs manyHeaders(MaxHeaderLines + 1) with the events for
// MaxHeaderLines, because the line beyond the limit is refused before it is reported.
std::vector<std::string> manyHeaderEvents(size_t count) {
    std::vector<std::string> events = {"R GET / HTTP/1.1"};
    for (size_t i = 0; i < count; ++i)
        events.push_back("H X-" + std::to_string(i) + "|" + std::to_string(i));
    return events;
}

struct RefusalCase {
    const char* name;
    // A std::string and not a C string because some heads contain a NUL. Those are put together
    // with + '\0', since a plain literal converted to a string would end at that byte.
    std::string head;
    int code;
    const char* reason;
    // Lines reported before the refusal.
    std::vector<std::string> events;
};

// The event lists fix the moment of each refusal. A request line is reported before its method and
// version are judged, and a Content-Length line before its number is. A NUL, a bare CR or LF, or a
// blank before the colon keeps its own line from being reported. A transfer coding is refused only
// after the later header "X: y" has been reported too.
TEST(RequestHead, RefusalsNameTheirStatusAndReasonAfterTheLinesBeforeThem) {
    // All cases run under the default rules. For lengths, a list or repeated lines whose numbers
    // differ, as in "0, 40", count as conflicting, while an item that is not purely digits, as in
    // "+5", "5abc" or the empty one in "5,", counts as malformed. 2147483648 is one more than a
    // 32-bit int holds; 2147483647 is accepted in a later test.
    const std::vector<RefusalCase> cases = {
        {"lower-case method",
         "get / HTTP/1.1\r\n\r\n",
         400,
         "Malformed request line",
         {"R get / HTTP/1.1"}},
        {"unknown method",
         "PATCH / HTTP/1.1\r\n\r\n",
         400,
         "Malformed request line",
         {"R PATCH / HTTP/1.1"}},
        {"empty request line", "\r\n\r\n", 400, "Malformed request line", {"R "}},
        {"no URI", "GET\r\n\r\n", 400, "Malformed request line", {"R GET"}},
        {"no protocol", "GET /\r\n\r\n", 400, "Malformed request line", {"R GET /"}},
        {"HTTP/1.0",
         "GET / HTTP/1.0\r\n\r\n",
         501,
         "Unsupported HTTP version",
         {"R GET / HTTP/1.0"}},
        {"lower-case protocol",
         "GET / http/1.1\r\n\r\n",
         501,
         "Unsupported HTTP version",
         {"R GET / http/1.1"}},
        {"two trailing blanks",
         "GET / HTTP/1.1  \r\n\r\n",
         400,
         "Trailing crap after http version",
         {"R GET / HTTP/1.1  "}},
        {"trailing word",
         "GET / HTTP/1.1 x\r\n\r\n",
         400,
         "Trailing crap after http version",
         {"R GET / HTTP/1.1 x"}},
        {"header without colon",
         "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\nX: y\r\n\r\n",
         400,
         "Malformed header",
         {"R GET / HTTP/1.1", "H Host|a"}},
        {"content length without digits",
         "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
         400,
         "Malformed content length",
         {"R POST / HTTP/1.1", "H Content-Length|abc"}},
        {"content length beyond int",
         "POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n",
         400,
         "Malformed content length",
         {"R POST / HTTP/1.1", "H Content-Length|2147483648"}},
        {"transfer coding",
         "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\nX: y\r\n\r\n",
         501,
         "Transfer-Encoding not supported",
         {"R POST / HTTP/1.1", "H transfer-encoding|chunked", "H X|y"}},
        // A NUL would end the name the map keeps, where a proxy may read on: refused whatever
        // the rules, before the line is reported.
        {"NUL inside a length's name",
         std::string("POST / HTTP/1.1\r\nContent-Length") + '\0' + "x: 5\r\n\r\n",
         400,
         "NUL in request head",
         {"R POST / HTTP/1.1"}},
        {"NUL in the request line",
         std::string("GET /a") + '\0' + " HTTP/1.1\r\n\r\n",
         400,
         "NUL in request head",
         {}},
        // Request smuggling: framing a proxy in front may read otherwise.
        {"differing lengths",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n",
         400,
         "Conflicting content lengths",
         {"R POST / HTTP/1.1", "H Content-Length|5", "H content-length|6"}},
        {"length list",
         "POST / HTTP/1.1\r\nContent-Length: 0, 40\r\n\r\n",
         400,
         "Conflicting content lengths",
         {"R POST / HTTP/1.1", "H Content-Length|0, 40"}},
        {"negative length",
         "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
         400,
         "Malformed content length",
         {"R POST / HTTP/1.1", "H Content-Length|-5"}},
        {"length with letters",
         "POST / HTTP/1.1\r\nContent-Length: 5abc\r\n\r\n",
         400,
         "Malformed content length",
         {"R POST / HTTP/1.1", "H Content-Length|5abc"}},
        {"signed length",
         "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
         400,
         "Malformed content length",
         {"R POST / HTTP/1.1", "H Content-Length|+5"}},
        {"empty list item",
         "POST / HTTP/1.1\r\nContent-Length: 5,\r\n\r\n",
         400,
         "Malformed content length",
         {"R POST / HTTP/1.1", "H Content-Length|5,"}},
        {"bad second length",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5x\r\n\r\n",
         400,
         "Malformed content length",
         {"R POST / HTTP/1.1", "H Content-Length|5", "H Content-Length|5x"}},
        {"bare LF in a value",
         "GET / HTTP/1.1\r\nX-A: a\nContent-Length: 5\r\nHost: h\r\n\r\n",
         400,
         "Bare CR or LF in request head",
         {"R GET / HTTP/1.1"}},
        {"bare CR in a value",
         "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Protocol: a\rX-Injected: 1\r\n\r\n",
         400,
         "Bare CR or LF in request head",
         {"R GET / HTTP/1.1", "H Host|h"}},
        {"bare LF in the request line",
         "GET /\n HTTP/1.1\r\n\r\n",
         400,
         "Bare CR or LF in request head",
         {}},
        {"blank before colon",
         "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n",
         400,
         "Whitespace before colon in header",
         {"R POST / HTTP/1.1"}},
        {"tab before colon",
         "POST / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n",
         400,
         "Whitespace before colon in header",
         {"R POST / HTTP/1.1"}},
        {"too many header lines", manyHeaders(MaxHeaderLines + 1), 431, "Too many headers",
         manyHeaderEvents(MaxHeaderLines)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = parseAll(c.head);
        // The refusal's code and reason mean something only for this status, so the test stops
        // here when it differs.
        ASSERT_EQ(parsed.result.status, HeadStatus::Refused);
        EXPECT_EQ(static_cast<int>(parsed.result.refusal.code), c.code);
        EXPECT_STREQ(parsed.result.refusal.reason, c.reason);
        // Comparing the full list also proves that nothing behind the refused line was reported.
        EXPECT_EQ(parsed.events, c.events);
        // The whole head is accounted for, so the caller can drop it.
        EXPECT_EQ(parsed.head.length, c.head.size());
    }
}

TEST(RequestHead, EveryControlByteIsFoundAtEveryOffsetOfALine) {
    // Lines are scanned several bytes at a time: a control byte must be seen wherever it
    // falls in a line (first, in a whole word, in the tail), and a printable byte never
    // taken for one (0x20, 0x7e and bytes of 0x80 and above pass).
    const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789";
    // An int counter, since a one-byte counter could never reach 256 and the loop would not end.
    for (int byte = 0; byte < 256; ++byte) {
        // The value starts after "X-V: ", five bytes into its line, so these offsets put the byte
        // 5 to 24 bytes into the line.
        for (size_t at = 0; at < 20; ++at) {
            SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(at));
            // Offset 3 gives "abc", the byte, then "defghij". Filler always follows the byte, so a
            // CR here is never followed by an LF and is always a bare one.
            std::string value =
                filler.substr(0, at) + static_cast<char>(byte) + filler.substr(at, 7);
            const std::string head = "GET / HTTP/1.1\r\nX-V: " + value + "\r\n\r\n";
            for (const bool strict : {false, true}) {
                HeadRules rules;
                rules.strictFraming = strict;
                const Parsed parsed = parseAll(head, rules);
                // This includes tab, CR, LF and NUL, which have rules of their own; the order of
                // the branches below sorts them out.
                const bool control = byte < 0x20 || byte == 0x7f;
                if (byte == '\r' || byte == '\n') {
                    // CR and LF are refused with the same reason under both settings of
                    // strictFraming.
                    ASSERT_EQ(parsed.result.status, HeadStatus::Refused);
                    EXPECT_STREQ(parsed.result.refusal.reason, "Bare CR or LF in request head");
                } else if (byte == 0) {
                    // NUL does not depend on strictFraming either, and its reason differs from
                    // that of the other control bytes.
                    ASSERT_EQ(parsed.result.status, HeadStatus::Refused);
                    EXPECT_STREQ(parsed.result.refusal.reason, "NUL in request head");
                } else if (control && byte != '\t' && strict) {
                    // Byte 0x01, for instance, is refused here under strict framing but reaches
                    // the last branch without it. Tab reaches that branch under both settings.
                    ASSERT_EQ(parsed.result.status, HeadStatus::Refused);
                    EXPECT_STREQ(parsed.result.refusal.reason, "Control character in request head");
                } else {
                    ASSERT_EQ(parsed.result.status, HeadStatus::Complete);
                    // Leading white space (blanks, and \v and \f as isspace() has it) is
                    // skipped as the value's start.
                    const bool leading = at == 0 && (byte == ' ' || (byte >= '\t' && byte <= '\r'));
                    // Just one byte can be dropped, because at offset 0 the filler's "a" follows
                    // and ends the skipping. The same byte at offset 3 stays inside the value.
                    const std::string kept = leading ? value.substr(1) : value;
                    // X-V is the last line of the head, so its report is the last event.
                    EXPECT_EQ(parsed.events.back(), "H X-V|" + kept);
                }
            }
        }
    }
}

TEST(RequestHead, TheFirstColonEndsTheNameWhereverItFalls) {
    // The colon is looked for in the same scan as the control bytes: wherever it falls (in
    // the first sixteen bytes, past them, right after a tab the scan stopped at), the first
    // one of the line counts, and none of the next line's is taken for a line without one.
    for (size_t length = 1; length <= 40; ++length) {
        for (const bool tab : {false, true}) {
            SCOPED_TRACE("name of " + std::to_string(length) + (tab ? " with a tab" : ""));
            std::string name(length, 'n');
            // From length 3 on, the tab at length / 2 has name bytes on both sides: "n", tab, "n"
            // for length 3. At length 2 it would stand right before the colon, which is refused
            // for another reason, so lengths 1 and 2 run twice without a tab.
            if (tab && length >= 3)
                name[length / 2] = '\t';
            const Parsed parsed = parseAll("GET / HTTP/1.1\r\n" + name + ": a:b\r\n\r\n");
            ASSERT_EQ(parsed.result.status, HeadStatus::Complete);
            // The value holds a second colon. Splitting at the last one instead would turn "n:
            // a:b" into the name "n: a" and the value "b".
            EXPECT_EQ(parsed.events.back(), "H " + name + "|a:b");

            // The next line does have a colon, so a search running past the line's end would find
            // one and miss the malformed line.
            const Parsed missing = parseAll("GET / HTTP/1.1\r\n" + name + "\r\nX: y\r\n\r\n");
            ASSERT_EQ(missing.result.status, HeadStatus::Refused);
            EXPECT_STREQ(missing.result.refusal.reason, "Malformed header");
        }
    }
}

TEST(RequestHead, LinesAreReportedAsWritten) {
    // Several blanks between the tokens and one after the protocol are accepted; a value keeps
    // its trailing blanks; a leading blank is part of the name; the first of two agreeing
    // lengths is as good as the second.
    const Parsed parsed = parseAll("GET   /h?q=1   HTTP/1.1 \r\nHost:example\r\nX-A:   b  \r\n"
                                   " Host: spaced\r\ncontent-length: 7\r\nContent-Length: 7\r\n"
                                   ": empty name\r\n\r\n");
    ASSERT_EQ(parsed.result.status, HeadStatus::Complete);
    // " Host" stays a header of its own with the blank in its name; it is not joined to the X-A
    // line before it. The empty name of the last line is reported as well.
    EXPECT_EQ(parsed.events,
              (std::vector<std::string>{"R GET   /h?q=1   HTTP/1.1 ", "H Host|example", "H X-A|b  ",
                                        "H  Host|spaced", "H content-length|7",
                                        "H Content-Length|7", "H |empty name"}));
    EXPECT_EQ(parsed.head.verb, Request::Verb::Get);
    // The URI ends at the first blank after it and keeps its query, although the reported request
    // line still shows all the blanks.
    EXPECT_STREQ(parsed.head.uri, "/h?q=1");
    EXPECT_EQ(parsed.head.minorVersion, 1);
    EXPECT_TRUE(parsed.head.hasContentLength);
    EXPECT_EQ(parsed.head.contentLength, 7u);
    EXPECT_FALSE(parsed.head.chunked);
}

// Under the rule, scheme and host are taken off the target, and the target's host replaces the
// value of the Host header. The reported request line still shows the target as sent.
TEST(RequestHead, AbsoluteFormTargetsBecomeTheirPathWithTheirHost) {
    struct Case {
        const char* target;
        const char* uri;  // as served under acceptAbsoluteForm
        // With null, the Host line that was sent, "other", is expected unchanged.
        const char* host; // the Host reported, null when the target is not absolute
    };
    const Case cases[] = {
        {"http://example.com/a/b?x=1", "/a/b?x=1", "example.com"},
        {"HTTPS://example.com:8443/", "/", "example.com:8443"},
        {"http://h", "/", "h"},
        {"http://h?q=%41", "/?q=%41", "h"},
        {"http:///nohost", "http:///nohost", nullptr},
        {"/plain", "/plain", nullptr},
        {"ftp://h/x", "ftp://h/x", nullptr},
    };
    HeadRules rules;
    // Both rules are on together, so the results must also satisfy the demand for exactly one
    // Host.
    rules.acceptAbsoluteForm = rules.requireHost = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Parsed parsed =
            parseAll(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: other\r\n\r\n", rules);
        ASSERT_EQ(parsed.result.status, HeadStatus::Complete);
        EXPECT_STREQ(parsed.head.uri, c.uri);
        // One Host event is expected in each case: the target's host takes the place of "other"
        // and is not reported in addition to it.
        const std::string host = c.host ? std::string("H Host|") + c.host : "H Host|other";
        EXPECT_EQ(parsed.events,
                  (std::vector<std::string>{std::string("R GET ") + c.target + " HTTP/1.1", host}));
        // Without the rule the target is left as written.
        const Parsed classic =
            parseAll(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: other\r\n\r\n");
        EXPECT_STREQ(classic.head.uri, c.target);
    }
}

TEST(RequestHead, HostIsRequiredOnceUnderTheRule) {
    HeadRules rules;
    rules.requireHost = rules.acceptHttp10 = true;
    // HTTP/1.1 needs a Host and HTTP/1.0 may go without one, but two are refused in both versions.
    // Equal values do not help, and "HOST" counts as the same name as "Host".
    const struct {
        const char* head;
        const char* refusal; // null: complete
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\r\n\r\n", "Missing Host header"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", "More than one Host header"},
        {"GET / HTTP/1.0\r\n\r\n", nullptr},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "More than one Host header"},
        {"GET http://h/ HTTP/1.1\r\n\r\n", "Missing Host header"}, // not taken without the rule
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const Parsed parsed = parseAll(c.head, rules);
        if (c.refusal == nullptr) {
            EXPECT_EQ(parsed.result.status, HeadStatus::Complete);
        } else {
            ASSERT_EQ(parsed.result.status, HeadStatus::Refused);
            EXPECT_EQ(parsed.result.refusal.code, ResponseCode::BadRequest);
            EXPECT_STREQ(parsed.result.refusal.reason, c.refusal);
        }
        // The same heads under the default rules: a missing or repeated Host passes, and the two
        // HTTP/1.0 heads are refused for their version.
        EXPECT_EQ(parseAll(c.head).result.status,
                  std::string(c.head).find("1.0") == std::string::npos ? HeadStatus::Complete
                                                                       : HeadStatus::Refused);
    }
}

TEST(RequestHead, AgreeingLengthsAndTheLineLimitPass) {
    // A list of equal numbers, a leading zero and surrounding blanks all read as 5. Only the
    // leading blanks are skipped before the value is reported, so reading the number has to cope
    // with the trailing one. The last value is the largest that fits a 32-bit int.
    for (const char* value : {"5, 5", "05", " 5 ", "2147483647"}) {
        SCOPED_TRACE(value);
        const Parsed parsed =
            parseAll(std::string("POST / HTTP/1.1\r\nContent-Length: ") + value + "\r\n\r\n");
        ASSERT_EQ(parsed.result.status, HeadStatus::Complete);
        EXPECT_EQ(parsed.head.contentLength, std::string(value) == "2147483647" ? 2147483647u : 5u);
    }
    // One line more than this is refused with 431 in the refusal table.
    const Parsed atLimit = parseAll(manyHeaders(MaxHeaderLines));
    EXPECT_EQ(atLimit.result.status, HeadStatus::Complete);
    // The request line adds one event to those of the headers.
    EXPECT_EQ(atLimit.events.size(), MaxHeaderLines + 1);
}

TEST(RequestHead, WaitsForTheEndOfTheHeadUpToTheLimit) {
    RecordingSink sink;
    RequestHead head;
    std::string text = "GET / HTTP/1.1\r\nX-Long: ";
    // Pads the unfinished header with "a" to exactly MaxHeadSize bytes, so the head is as long as
    // allowed and its end has not come.
    text.resize(MaxHeadSize, 'a');
    std::vector<uint8_t> buffer(text.begin(), text.end());
    EXPECT_EQ(parseRequestHead(buffer.data(), buffer.size(), 0, {}, sink, head).status,
              HeadStatus::NeedMore);
    buffer.push_back('a');
    // The third argument says that all but the newest byte were looked at before. The buffer's
    // address is asked for again because push_back may have moved its storage.
    const HeadResult over =
        parseRequestHead(buffer.data(), buffer.size(), buffer.size() - 1, {}, sink, head);
    ASSERT_EQ(over.status, HeadStatus::Refused);
    EXPECT_EQ(over.refusal.code, ResponseCode::NotImplemented);
    EXPECT_STREQ(over.refusal.reason, "Headers too big");
    // Neither waiting nor the refusal for size reports a line, so a caller can retry with the same
    // sink and get no duplicates.
    EXPECT_TRUE(sink.events.empty());
    // The last text lacks only its final LF. The empty one gives an empty vector, whose data
    // pointer may be null, together with size 0.
    for (const std::string partial : {"", "GET", "GET / HTTP/1.1\r\n\r"}) {
        std::vector<uint8_t> bytes(partial.begin(), partial.end());
        EXPECT_EQ(parseRequestHead(bytes.data(), bytes.size(), 0, {}, sink, head).status,
                  HeadStatus::NeedMore);
    }
}

// What a connection does with a stream: heads parsed as they complete, bodies of the announced
// length skipped, the rest kept for the next request.
struct StreamReader {
    // Only bytes not yet used up: its front is either the rest of a body or the start of a head.
    std::vector<uint8_t> buffer;
    // How many bytes at the front an earlier parse has already looked at without finding the end
    // of a head. It counts from the buffer's start, so it has to return to 0 once a head is
    // removed.
    size_t previousSize = 0;
    // Above 0 while a body is being read; the next head is not looked for until this reaches 0.
    size_t bodyLeft = 0;
    RecordingSink sink;
    // One entry for each finished request, with an empty string for a request without a body.
    std::vector<std::string> bodies;
    std::string body;

    // Takes as many requests from the buffer as are complete and returns when a body or a head
    // needs more bytes. One call may therefore finish several requests or none.
    void feed(const std::string& bytes) {
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        for (;;) {
            if (bodyLeft > 0) {
                // The smaller of the two, so the bytes of a following request are never taken as
                // body. With 2 bytes left to read and 30 buffered, it takes 2.
                const size_t take = std::min(bodyLeft, buffer.size());
                body.append(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(take));
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(take));
                bodyLeft -= take;
                if (bodyLeft > 0)
                    return;
                bodies.push_back(body);
                body.clear();
            }
            RequestHead head;
            const HeadResult result =
                parseRequestHead(buffer.data(), buffer.size(), previousSize, {}, sink, head);
            if (result.status == HeadStatus::NeedMore) {
                // The next call can go on from here instead of starting over.
                previousSize = buffer.size();
                return;
            }
            // On failure this leaves feed() only; the calling test continues and then fails on its
            // own comparisons.
            ASSERT_EQ(result.status, HeadStatus::Complete);
            previousSize = 0;
            // Erasing shifts the remaining bytes, so the head's pointers are no longer usable.
            // What is read after this is its content length, a plain number.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(head.length));
            bodyLeft = head.contentLength;
            // A request without a body is finished here, as the body branch above is skipped for
            // it.
            if (bodyLeft == 0)
                bodies.push_back("");
        }
    }
};

// One request with a body and two without, so the splits fall inside request lines, headers, blank
// lines and the body, and also between requests.
TEST(RequestHead, PipelinedStreamSplitAnywhereParsesIdentically) {
    const std::string stream = "POST /split HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                               "GET /next HTTP/1.1\r\nX-A: b\r\n\r\n"
                               "GET /last HTTP/1.1\r\n\r\n";
    const std::vector<std::string> events = {
        "R POST /split HTTP/1.1", "H Host|h", "H Content-Length|3",
        "R GET /next HTTP/1.1",   "H X-A|b",  "R GET /last HTTP/1.1"};
    const std::vector<std::string> bodies = {"abc", "", ""};
    // Both ends are included: at offset 0 and at the full size one of the two feeds is empty and
    // must change nothing.
    for (size_t offset = 0; offset <= stream.size(); ++offset) {
        SCOPED_TRACE(offset);
        StreamReader reader;
        reader.feed(stream.substr(0, offset));
        reader.feed(stream.substr(offset));
        EXPECT_EQ(reader.sink.events, events);
        EXPECT_EQ(reader.bodies, bodies);
        // Nothing may be left over, which shows that the lengths of heads and bodies add up to the
        // whole stream.
        EXPECT_TRUE(reader.buffer.empty());
    }
    // With one byte per feed, each head is parsed again and again before it completes, yet its
    // lines must appear once.
    StreamReader byteByByte;
    for (char c : stream)
        byteByByte.feed(std::string(1, c));
    EXPECT_EQ(byteByByte.sink.events, events);
    EXPECT_EQ(byteByByte.bodies, bodies);
}

} // namespace
} // namespace kestrune::http
