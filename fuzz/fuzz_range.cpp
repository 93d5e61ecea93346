// Range headers parsed and fitted to files of several sizes.
#include <cstring>
#include <list>
#include <string>

#include "http/RangeParser.h"
#include "kestrune/Logger.h"

namespace {

class QuietLogger : public kestrune::Logger {
public:
    void log(Level, const char*) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuietLogger logger;
    const std::string header(reinterpret_cast<const char*>(data), size);
    std::list<kestrune::http::ByteRange> ranges;
    if (!kestrune::http::parseRangeHeader(header, ranges, logger))
        return 0;
    for (int64_t fileSize : {int64_t{1}, int64_t{1000}, int64_t{1} << 40, INT64_MAX}) {
        std::list<kestrune::http::ByteRange> fitted;
        int64_t total = 0;
        if (!kestrune::http::fitRangesToFile(ranges, fileSize, fitted, total))
            continue;
        int64_t sum = 0;
        for (const auto& range : fitted) {
            // Fitted ranges always lie inside the file and add up to the announced total.
            if (range.start < 0 || range.end >= fileSize || range.end < range.start)
                __builtin_trap();
            sum += range.length();
        }
        if (sum != total)
            __builtin_trap();
        (void)kestrune::http::contentRangeValue(fitted, fileSize);
    }
    return 0;
}
