#include "http/RequestHead.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrune/StringUtil.h"

namespace kestrune::http {

namespace {

constexpr size_t EndOfHeadLength = 4;

constexpr char ContentLengthName[] = "Content-Length";
constexpr char TransferEncodingName[] = "Transfer-Encoding";
constexpr char HostName[] = "Host";

HeadResult needMore() {
    return {HeadStatus::NeedMore, {ResponseCode::Ok, ""}};
}

HeadResult refuse(ResponseCode code, const char* reason) {
    return {HeadStatus::Refused, {code, reason}};
}

HeadResult badRequest(const char* reason) {
    return refuse(ResponseCode::BadRequest, reason);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool named(const char* name, size_t length, const char* wanted, size_t wantedLength) {
    return length == wantedLength && strncasecmp(name, wanted, length) == 0;
}

enum class LineFault { None, BareLineBreak, Nul, Control };

// The first byte of [p, last) below 0x20 or equal to 0x7f, or `last`; `colon`, while null,
// gets the first ':' met before it. The lines of a head are mostly printable text, so with
// SSE2 sixteen bytes are tested at a time while they fit (a byte is below 0x20 when its
// unsigned minimum with 0x1f is itself).
const uint8_t* findControl(const uint8_t* p, const uint8_t* last, const uint8_t*& colon) {
#if defined(__SSE2__)
    const __m128i belowSpace = _mm_set1_epi8(0x1f);
    const __m128i deleteByte = _mm_set1_epi8(0x7f);
    const __m128i colonByte = _mm_set1_epi8(':');
    while (last - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, belowSpace), bytes),
                                             _mm_cmpeq_epi8(bytes, deleteByte));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(control));
        if (colon == nullptr) {
            // Only colons before the control byte belong to the text scanned so far.
            const unsigned before = found != 0 ? (found & (0u - found)) - 1 : 0xffffu;
            const auto colons =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, colonByte))) & before;
            if (colons != 0)
                colon = p + __builtin_ctz(colons);
        }
        if (found != 0)
            return p + __builtin_ctz(found);
        p += 16;
    }
#endif
    for (; p < last && *p >= 0x20 && *p != 0x7f; ++p) {
        if (*p == ':' && colon == nullptr)
            colon = p;
    }
    return p;
}

// Where the CR LF CR LF ending a head starts in [from, end), or null. One memchr per line (for
// its LF) is cheaper than a search for the four bytes: lines average a few dozen bytes.
const uint8_t* findEndOfHead(const uint8_t* from, const uint8_t* end) {
    for (const uint8_t* p = from; p < end;) {
        const auto* lineFeed =
            static_cast<const uint8_t*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lineFeed == nullptr)
            return nullptr;
        if (lineFeed - from >= 3 && lineFeed[-1] == '\r' && lineFeed[-2] == '\n' &&
            lineFeed[-3] == '\r')
            return lineFeed - 3;
        p = lineFeed + 1;
    }
    return nullptr;
}

// Cuts the line starting at `first` at its CR LF (written over with a NUL) and moves `first`
// past it; `end` gets the end of the line's text and `colon`, when given, the first ':' of
// the line. The block [first, last) ends with CR LF, so the scan always stops inside it. A CR
// or LF that is not part of a CR LF pair is a fault: a peer or proxy reading the head another
// way would see other lines than we do. So is a NUL: it ends the text of a name or value
// here, where a proxy may read on past it ("Content-Length\0x: 5"). Other control characters
// are one under `strict` only (tabs never are).
LineFault cutLine(uint8_t*& first, const uint8_t* last, bool strict, char*& line, char*& end,
                  char** colon) {
    const uint8_t* firstColon = nullptr;
    for (uint8_t* p = first;; ++p) {
        p = const_cast<uint8_t*>(findControl(p, last, firstColon));
        const uint8_t c = *p;
        if (c == '\r') {
            if (p[1] != '\n')
                return LineFault::BareLineBreak;
            *p = 0;
            line = reinterpret_cast<char*>(first);
            end = reinterpret_cast<char*>(p);
            if (colon)
                *colon = reinterpret_cast<char*>(const_cast<uint8_t*>(firstColon));
            first = p + 2;
            return LineFault::None;
        }
        if (c == '\n')
            return LineFault::BareLineBreak;
        if (c == 0)
            return LineFault::Nul;
        if (c != '\t' && strict)
            return LineFault::Control;
    }
}

HeadResult lineFault(LineFault fault) {
    switch (fault) {
    case LineFault::BareLineBreak:
        return badRequest("Bare CR or LF in request head");
    case LineFault::Nul:
        return badRequest("NUL in request head");
    case LineFault::Control:
    case LineFault::None:
        break;
    }
    return badRequest("Control character in request head");
}

// What the Content-Length lines of a head said, taken together.
struct LengthFinding {
    bool seen = false;
    bool malformed = false;
    bool conflicting = false;
    size_t value = 0;
};

// A Content-Length value is a list of decimal numbers (usually one), blanks allowed around the
// items; a sign, other characters or a number beyond int make it malformed, and items that
// differ from each other or from an earlier line make the lengths conflict. Both would let a
// proxy in front of us and this server delimit the body differently.
void readContentLength(const char* value, LengthFinding& finding) {
    const char* p = value;
    for (;;) {
        while (isBlank(*p))
            ++p;
        if (*p < '0' || *p > '9') {
            finding.malformed = true;
            return;
        }
        size_t number = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            number = number * 10 + static_cast<size_t>(*p - '0');
            if (number > static_cast<size_t>(INT_MAX)) {
                finding.malformed = true;
                return;
            }
        }
        while (isBlank(*p))
            ++p;
        if (finding.seen && number != finding.value)
            finding.conflicting = true;
        finding.seen = true;
        finding.value = number;
        if (*p == 0)
            return;
        if (*p != ',') {
            finding.malformed = true;
            return;
        }
        ++p;
    }
}

// The one transfer coding this server decodes, alone, as the value of one line.
bool isChunkedAlone(const char* value) {
    constexpr char Chunked[] = "chunked";
    constexpr size_t ChunkedLength = sizeof(Chunked) - 1;
    if (strncasecmp(value, Chunked, ChunkedLength) != 0)
        return false;
    for (const char* p = value + ChunkedLength; *p; ++p) {
        if (!isBlank(*p))
            return false;
    }
    return true;
}

// "http://authority/path?query" (either scheme, in any letter case) is rewritten in place: the
// authority moves to the front of the target, NUL-terminated, and the target becomes the path
// and query, "/" standing in for an empty path. The authority needs one byte more than it had
// and the scheme's "://" gave up at least seven, so both fit where the target was. False when
// the target is not in absolute form or has no authority.
bool takeAbsoluteForm(char* target, const char*& authority, const char*& path) {
    size_t schemeLength = 0;
    if (strncasecmp(target, "http://", 7) == 0)
        schemeLength = 7;
    else if (strncasecmp(target, "https://", 8) == 0)
        schemeLength = 8;
    else
        return false;
    char* from = target + schemeLength;
    const size_t authorityLength = strcspn(from, "/?#");
    if (authorityLength == 0)
        return false;
    char* rest = from + authorityLength;
    memmove(target, from, authorityLength);
    target[authorityLength] = 0;
    if (*rest != '/')
        *--rest = '/';
    authority = target;
    path = rest;
    return true;
}

HeadResult parseRequestLine(uint8_t*& first, const uint8_t* last, const HeadRules& rules,
                            HeadSink& sink, RequestHead& head) {
    char* requestLine = nullptr;
    char* lineEnd = nullptr;
    const LineFault fault =
        cutLine(first, last, rules.strictFraming, requestLine, lineEnd, nullptr);
    if (fault != LineFault::None)
        return lineFault(fault);
    sink.requestLine(requestLine);

    const char* method = shift(requestLine);
    if (method == nullptr)
        return badRequest("Malformed request line");
    head.verb = Request::verb(method);
    if (head.verb == Request::Verb::Invalid && rules.acceptPatch && strcmp(method, "PATCH") == 0)
        head.verb = Request::Verb::Patch;
    if (head.verb == Request::Verb::Invalid)
        return badRequest("Malformed request line");
    char* target = shift(requestLine);
    if (target == nullptr)
        return badRequest("Malformed request line");
    head.uri = target;
    const char* protocol = shift(requestLine);
    if (protocol == nullptr)
        return badRequest("Malformed request line");
    if (strcmp(protocol, "HTTP/1.1") == 0)
        head.minorVersion = 1;
    else if (rules.acceptHttp10 && strcmp(protocol, "HTTP/1.0") == 0)
        head.minorVersion = 0;
    else
        return refuse(ResponseCode::NotImplemented, "Unsupported HTTP version");
    if (*requestLine != 0)
        return badRequest("Trailing crap after http version");
    if (rules.acceptAbsoluteForm && takeAbsoluteForm(target, head.authority, head.uri))
        sink.header(HostName, head.authority);
    return {HeadStatus::Complete, {ResponseCode::Ok, ""}};
}

// The framing the header lines announced, checked once all of them have been reported.
HeadResult checkFraming(const LengthFinding& length, int transferCodings, bool chunkedAlone,
                        const HeadRules& rules, RequestHead& head) {
    if (transferCodings > 0) {
        if (rules.strictFraming && length.seen)
            return badRequest("Content-Length with Transfer-Encoding");
        if (!rules.acceptChunked)
            return refuse(ResponseCode::NotImplemented, "Transfer-Encoding not supported");
        if (head.minorVersion == 0)
            return badRequest("Transfer-Encoding in an HTTP/1.0 request");
        if (transferCodings != 1 || !chunkedAlone)
            return refuse(ResponseCode::NotImplemented, "Transfer-Encoding not supported");
        head.chunked = true;
    }
    if (length.malformed)
        return badRequest("Malformed content length");
    if (length.conflicting)
        return badRequest("Conflicting content lengths");
    head.hasContentLength = length.seen;
    head.contentLength = length.value;
    return {HeadStatus::Complete, {ResponseCode::Ok, ""}};
}

// Parses the lines of [first, last), which ends with the CR LF of the last header line.
HeadResult parseBlock(uint8_t* first, uint8_t* last, const HeadRules& rules, HeadSink& sink,
                      RequestHead& head) {
    const HeadResult requestLine = parseRequestLine(first, last, rules, sink, head);
    if (requestLine.status != HeadStatus::Complete)
        return requestLine;

    LengthFinding length;
    int transferCodings = 0;
    bool chunkedAlone = false;
    size_t lines = 0;
    size_t hostLines = 0;
    while (first < last) {
        if (++lines > MaxHeaderLines)
            return refuse(ResponseCode::RequestHeaderFieldsTooLarge, "Too many headers");
        char* colon = nullptr;
        char* line = nullptr;
        char* lineEnd = nullptr;
        const LineFault fault = cutLine(first, last, rules.strictFraming, line, lineEnd, &colon);
        if (fault != LineFault::None)
            return lineFault(fault);
        // A line opening with a blank continued the previous one in old HTTP; read on its own
        // it is a header whose name starts with blanks.
        if (rules.strictFraming && isBlank(line[0]))
            return badRequest("Obsolete line folding in header");
        if (colon == nullptr)
            return badRequest("Malformed header");
        // "Transfer-Encoding : chunked" is no Transfer-Encoding line here, but a proxy that
        // trims the name would frame the body by it.
        if (colon > line && isBlank(colon[-1]))
            return badRequest("Whitespace before colon in header");
        *colon = 0;
        // Mostly a single space, then printable text: passed without the white-space call.
        const char* value = colon + 1;
        if (value[0] == ' ' && static_cast<unsigned char>(value[1]) - 0x21u < 0x5eu)
            ++value;
        else
            value = skipWhitespace(colon + 1);
        const size_t nameLength = static_cast<size_t>(colon - line);
        const bool isHost = named(line, nameLength, HostName, sizeof(HostName) - 1);
        hostLines += isHost;
        // With an absolute-form target its authority is the Host, reported already.
        if (!(isHost && head.authority))
            sink.header(std::string_view(line, nameLength),
                        std::string_view(value, static_cast<size_t>(lineEnd - value)));

        if (named(line, nameLength, ContentLengthName, sizeof(ContentLengthName) - 1)) {
            readContentLength(value, length);
        } else if (named(line, nameLength, TransferEncodingName,
                         sizeof(TransferEncodingName) - 1)) {
            ++transferCodings;
            chunkedAlone = isChunkedAlone(value);
        }
    }
    if (rules.requireHost) {
        if (hostLines > 1)
            return badRequest("More than one Host header");
        if (hostLines == 0 && head.minorVersion >= 1 && !head.authority)
            return badRequest("Missing Host header");
    }
    return checkFraming(length, transferCodings, chunkedAlone, rules, head);
}

} // namespace

HeadResult parseRequestHead(uint8_t* data, size_t size, size_t previousSize, const HeadRules& rules,
                            HeadSink& sink, RequestHead& head) {
    if (size < EndOfHeadLength)
        return needMore();
    // Resume where the previous search stopped, less the three bytes a terminator split across
    // reads may have left behind: a peer sending one byte at a time costs linear work.
    const size_t from = std::min(
        previousSize > EndOfHeadLength - 1 ? previousSize - (EndOfHeadLength - 1) : 0, size);
    const uint8_t* found = findEndOfHead(data + from, data + size);
    if (found == nullptr) {
        if (size > MaxHeadSize)
            return refuse(ResponseCode::NotImplemented, "Headers too big");
        return needMore();
    }
    const size_t position = static_cast<size_t>(found - data);
    head = RequestHead{};
    head.length = position + EndOfHeadLength;
    return parseBlock(data, data + position + 2, rules, sink, head);
}

} // namespace kestrune::http
