#include "http/ChunkedBody.h"

#include <algorithm>
#include <cstring>

#include "kestrune/StringUtil.h"

namespace kestrune::http {

namespace {

// The end of the line starting at `from`: the position of its CR, which must be followed by
// LF. Null when the line is not complete yet; `bare` is set for a CR or LF standing alone,
// which a proxy might read as a line end where we do not.
const uint8_t* findLineEnd(const uint8_t* from, const uint8_t* end, bool& bare) {
    bare = false;
    for (const uint8_t* p = from; p < end; ++p) {
        if (*p == '\n') {
            bare = true;
            return nullptr;
        }
        if (*p == '\r') {
            if (p + 1 == end)
                return nullptr;
            if (p[1] != '\n') {
                bare = true;
                return nullptr;
            }
            return p;
        }
    }
    return nullptr;
}

} // namespace

void ChunkedBodyDecoder::reset(size_t limit) {
    _part = Part::SizeLine;
    _left = 0;
    _limit = limit;
    _trailerBytes = 0;
    _failed = Status::NeedMore;
    _reason = "";
    _body.clear();
}

ChunkedBodyDecoder::Status ChunkedBodyDecoder::fail(Status status, const char* reason) {
    _failed = status;
    _reason = reason;
    return status;
}

ChunkedBodyDecoder::Status ChunkedBodyDecoder::readSizeLine(const uint8_t* line,
                                                            const uint8_t* end) {
    const uint8_t* p = line;
    uint64_t size = 0;
    for (; p < end && hexDigitValue(static_cast<char>(*p)) >= 0; ++p) {
        // Checked per digit, so the value never overflows however many digits come.
        size = size * 16 + static_cast<uint64_t>(hexDigitValue(static_cast<char>(*p)));
        if (size > _limit)
            return fail(Status::TooLarge, "Request body too large");
    }
    if (p == line)
        return fail(Status::Malformed, "Malformed chunk size");
    // After the size only blanks and extensions (";name=value", skipped) may follow.
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p < end && *p != ';')
        return fail(Status::Malformed, "Malformed chunk size");
    if (_body.size() + size > _limit)
        return fail(Status::TooLarge, "Request body too large");
    _left = size;
    _part = size == 0 ? Part::Trailer : Part::Data;
    return Status::NeedMore;
}

namespace {

// A trailer line is a field line: a name of token bytes, a colon, a value without NUL. Anything
// else is not one a proxy would read the same way, and is refused rather than skipped.
bool isFieldLine(const uint8_t* line, const uint8_t* end) {
    const uint8_t* colon = std::find(line, end, ':');
    if (colon == line || colon == end)
        return false;
    for (const uint8_t* p = line; p < colon; ++p) {
        if (*p <= 0x20 || *p >= 0x7f)
            return false;
    }
    return std::find(colon, end, 0) == end;
}

} // namespace

ChunkedBodyDecoder::Status ChunkedBodyDecoder::decode(const uint8_t* data, size_t size,
                                                      size_t& consumed) {
    consumed = 0;
    if (_failed != Status::NeedMore)
        return _failed;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (p < end && _part != Part::Done) {
        switch (_part) {
        case Part::SizeLine: {
            bool bare = false;
            const uint8_t* lineEnd = findLineEnd(p, end, bare);
            if (bare)
                return fail(Status::Malformed, "Bare CR or LF in chunked body");
            if (lineEnd == nullptr) {
                if (static_cast<size_t>(end - p) > MaxChunkLineSize)
                    return fail(Status::Malformed, "Chunk size line too long");
                consumed = static_cast<size_t>(p - data);
                return Status::NeedMore;
            }
            if (static_cast<size_t>(lineEnd - p) > MaxChunkLineSize)
                return fail(Status::Malformed, "Chunk size line too long");
            const Status status = readSizeLine(p, lineEnd);
            if (status != Status::NeedMore)
                return status;
            p = lineEnd + 2;
            break;
        }
        case Part::Data: {
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(_left, static_cast<uint64_t>(end - p)));
            _body.insert(_body.end(), p, p + take);
            p += take;
            _left -= take;
            if (_left == 0)
                _part = Part::DataEnd;
            break;
        }
        case Part::DataEnd:
            if (end - p < 2) {
                if (*p != '\r')
                    return fail(Status::Malformed, "Chunk data not ended by CR LF");
                consumed = static_cast<size_t>(p - data);
                return Status::NeedMore;
            }
            if (p[0] != '\r' || p[1] != '\n')
                return fail(Status::Malformed, "Chunk data not ended by CR LF");
            p += 2;
            _part = Part::SizeLine;
            break;
        case Part::Trailer: {
            bool bare = false;
            const uint8_t* lineEnd = findLineEnd(p, end, bare);
            if (bare)
                return fail(Status::Malformed, "Bare CR or LF in chunked body");
            if (lineEnd == nullptr) {
                if (_trailerBytes + static_cast<size_t>(end - p) > MaxTrailerSize)
                    return fail(Status::Malformed, "Trailers too big");
                consumed = static_cast<size_t>(p - data);
                return Status::NeedMore;
            }
            _trailerBytes += static_cast<size_t>(lineEnd - p) + 2;
            if (_trailerBytes > MaxTrailerSize)
                return fail(Status::Malformed, "Trailers too big");
            if (lineEnd == p)
                _part = Part::Done;
            else if (!isFieldLine(p, lineEnd))
                return fail(Status::Malformed, "Malformed trailer line");
            p = lineEnd + 2;
            break;
        }
        case Part::Done:
            break;
        }
    }
    consumed = static_cast<size_t>(p - data);
    return _part == Part::Done ? Status::Complete : Status::NeedMore;
}

} // namespace kestrune::http
