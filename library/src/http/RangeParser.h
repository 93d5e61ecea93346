// Byte ranges of static files: parsing a "Range: bytes=..." header into ranges and fitting
// them to the size of the file being served. Pure functions over text and numbers, so tests
// and fuzzers reach them without a socket; the connection's members are thin wrappers.
// Stateless and safe on any thread (the logger must be, too).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "kestrune/Logger.h"

namespace kestrune::http {

// One inclusive byte range of a file; a negative start counts back from the end, and the
// largest int64 as end stands for the end of the file.
struct ByteRange {
    int64_t start;
    int64_t end;
    // Written as "-count": "-0" reads as a start of 0 too, and only this tells it from "0-".
    bool suffix = false;
    int64_t length() const { return end - start + 1; }
};

// The only range unit understood, matched case-sensitively at the start of the header.
extern const char RangeUnitPrefix[]; // "bytes="

// Replaces `ranges` with the comma-separated ranges after "bytes=". False when the prefix is
// wrong, a piece is malformed (each logged at Warning with the offending text) or no range
// follows the prefix (not logged). Numbers are read as signed 32-bit decimals.
bool parseRangeHeader(const std::string& header, std::list<ByteRange>& ranges, Logger& logger);

// One piece: "first-last", "first-" (to the end) or "-count" (the last count bytes, start
// negative). Blanks around the piece are tolerated. False, with a Warning, when malformed.
bool parseRangePiece(const std::string& rangeText, ByteRange& range, Logger& logger);

// Fits requested ranges to a file of `fileSize` bytes (which must be positive): suffix
// ranges are counted back from the end (at most the whole file), and starts and ends beyond
// the last byte are pulled back onto it. Replaces `fitted` with the result in request order
// and sets `totalLength` to the sum of their lengths. False when a range would end before
// it starts (e.g. "500-100"), or the total would not fit in 64 bits; nothing of such a
// header may be served.
bool fitRangesToFile(const std::list<ByteRange>& requested, int64_t fileSize,
                     std::list<ByteRange>& fitted, int64_t& totalLength);

// How a range header stands against a file of `fileSize` bytes, as RFC 9110 reads it.
enum class RangeVerdict {
    Satisfiable,   // `requested` now holds only the ranges that select bytes of the file
    Unsatisfiable, // none does ("1000-" on a file of 1000 bytes, "-0"): 416
    Invalid,       // a range ends before it starts: the header is to be ignored
};
// Drops the ranges that select no byte of the file: a start at or beyond its end, or a suffix
// of no bytes. An empty file can satisfy only a suffix range (which selects all of it: none).
RangeVerdict keepSatisfiableRanges(std::list<ByteRange>& requested, int64_t fileSize);

// The value of a Content-Range header for fitted ranges: "bytes 0-99/1000", and for several
// ranges each "start-end" in order, separated by ',': "bytes 0-1,5-6/1000".
std::string contentRangeValue(const std::list<ByteRange>& fitted, int64_t fileSize);

// A boundary for a multipart/byteranges body: 32 random hexadecimal digits, which no file can
// be expected to contain.
std::string multipartBoundary();
// The head of one part: delimiter, Content-Type and Content-Range lines, empty line. Starts
// with CR LF, which before the first part is an empty preamble.
std::string multipartPartHead(const std::string& boundary, const std::string& contentType,
                              const ByteRange& fitted, int64_t fileSize);
// The delimiter that ends the body.
std::string multipartClosing(const std::string& boundary);

} // namespace kestrune::http
