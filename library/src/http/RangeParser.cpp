#include "http/RangeParser.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "kestrune/StringUtil.h"

namespace kestrune::http {

const char RangeUnitPrefix[] = "bytes=";

namespace {

constexpr int64_t EndOfFile = std::numeric_limits<int64_t>::max();

bool isBlank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads a signed decimal the way strtol would (leading blanks, optional sign, digits up to the
// first non-digit), but only into the 32-bit range: a number that does not fit, or text with
// no digit after the blanks and sign, is refused.
bool readInt32(const std::string& text, int64_t& value) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i])))
        return false;
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    int64_t magnitude = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Checked per digit, so the accumulator can never overflow however long the text.
        if (magnitude > limit)
            return false;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

bool badRange(const std::string& rangeText, Logger& logger) {
    logger.log(Logger::Level::Warning, ("Bad range: '" + rangeText + "'").c_str());
    return false;
}

} // namespace

bool parseRangePiece(const std::string& rangeText, ByteRange& range, Logger& logger) {
    // Blanks may surround each piece of the list; without trimming, " -100" would look like a
    // range with an empty start instead of a suffix range, and "500- " like one with a bad end.
    const std::string piece = trimWhitespace(rangeText);
    const size_t dash = piece.find('-');
    if (dash == std::string::npos)
        return badRange(rangeText, logger);

    int64_t start = 0;
    int64_t end = EndOfFile;
    if (dash == 0) {
        // A suffix range: the whole piece reads as the negative count.
        if (!readInt32(piece, start))
            return badRange(rangeText, logger);
    } else {
        if (!readInt32(piece.substr(0, dash), start))
            return badRange(rangeText, logger);
        if (dash + 1 < piece.size() && !readInt32(piece.substr(dash + 1), end))
            return badRange(rangeText, logger);
    }
    range.start = start;
    range.end = end;
    range.suffix = dash == 0;
    return true;
}

bool parseRangeHeader(const std::string& header, std::list<ByteRange>& ranges, Logger& logger) {
    ranges.clear();
    const std::string prefix = RangeUnitPrefix;
    if (header.size() < prefix.size() || header.compare(0, prefix.size(), prefix) != 0) {
        logger.log(Logger::Level::Warning, ("Bad range request prefix: '" + header + "'").c_str());
        return false;
    }
    for (const auto& piece : split(header.substr(prefix.size()), ',')) {
        ByteRange range{};
        if (!parseRangePiece(piece, range, logger)) {
            ranges.clear();
            return false;
        }
        ranges.push_back(range);
    }
    return !ranges.empty();
}

bool fitRangesToFile(const std::list<ByteRange>& requested, int64_t fileSize,
                     std::list<ByteRange>& fitted, int64_t& totalLength) {
    fitted.clear();
    totalLength = 0;
    if (fileSize <= 0)
        return false;
    for (ByteRange range : requested) {
        if (range.start < 0) {
            // Parsed starts are 32-bit, so this sum cannot overflow.
            range.start += fileSize;
            if (range.start < 0)
                range.start = 0;
        }
        if (range.start >= fileSize)
            range.start = fileSize - 1;
        if (range.end >= fileSize)
            range.end = fileSize - 1;
        // An end before the start (as written, "500-100", or a negative end as in "5--3")
        // would give a zero or negative length: refuse the header rather than send a body
        // that does not match its Content-Length.
        if (range.end < range.start) {
            fitted.clear();
            totalLength = 0;
            return false;
        }
        // Repeated ranges can make the total exceed the file many times over.
        if (__builtin_add_overflow(totalLength, range.length(), &totalLength)) {
            fitted.clear();
            totalLength = 0;
            return false;
        }
        fitted.push_back(range);
    }
    return true;
}

RangeVerdict keepSatisfiableRanges(std::list<ByteRange>& requested, int64_t fileSize) {
    for (const ByteRange& range : requested) {
        if (!range.suffix && range.end < range.start)
            return RangeVerdict::Invalid;
    }
    requested.remove_if([fileSize](const ByteRange& range) {
        return range.suffix ? range.start == 0 : range.start >= fileSize;
    });
    return requested.empty() ? RangeVerdict::Unsatisfiable : RangeVerdict::Satisfiable;
}

std::string contentRangeValue(const std::list<ByteRange>& fitted, int64_t fileSize) {
    std::string value = "bytes ";
    bool first = true;
    for (const auto& range : fitted) {
        if (!first)
            value += ',';
        first = false;
        value += toString(range.start);
        value += '-';
        value += toString(range.end);
    }
    value += '/';
    value += toString(fileSize);
    return value;
}

std::string multipartBoundary() {
    uint8_t random[16] = {};
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        // Without the random source the boundary is still unlikely in a file: the clock.
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        memcpy(random, &ticks, std::min(sizeof(random), sizeof(ticks)));
    }
    static const char digits[] = "0123456789abcdef";
    std::string boundary;
    for (uint8_t byte : random) {
        boundary += digits[byte >> 4];
        boundary += digits[byte & 15];
    }
    return boundary;
}

std::string multipartPartHead(const std::string& boundary, const std::string& contentType,
                              const ByteRange& fitted, int64_t fileSize) {
    return "\r\n--" + boundary + "\r\nContent-Type: " + contentType + "\r\nContent-Range: bytes " +
           toString(fitted.start) + "-" + toString(fitted.end) + "/" + toString(fileSize) +
           "\r\n\r\n";
}

std::string multipartClosing(const std::string& boundary) {
    return "\r\n--" + boundary + "--\r\n";
}

} // namespace kestrune::http
