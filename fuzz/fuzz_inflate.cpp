// Raw inflate of two messages on one context (the window carries over), with the output limit
// in force, and the round trip back: what was inflated is deflated again by the same context
// and must inflate, on a second context, to exactly the same bytes. The first input byte
// picks the output limit (0: 256 KiB, otherwise a small one), the rest is split in two messages.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "websocket/ZlibContext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t limit = data[0] == 0 ? size_t(1) << 18 : size_t(data[0]) * 64;
    ++data;
    --size;
    kestrune::ZlibContext context;
    context.initialise(15, 15, 6);
    kestrune::ZlibContext checker;
    checker.initialise(15, 15, 6);
    const size_t half = size / 2;
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> input(round == 0 ? data : data + half,
                                   round == 0 ? data + half : data + size);
        std::vector<uint8_t> output;
        int zlibError = 0;
        if (!context.inflate(input, output, zlibError, limit)) {
            if (zlibError == 0)
                abort(); // a failure must say why
            break;
        }
        if (output.size() > limit)
            abort();
        std::vector<uint8_t> compressed;
        context.deflate(output.data(), output.size(), compressed);
        std::vector<uint8_t> restored;
        if (!checker.inflate(compressed, restored, zlibError, 0) || restored != output) {
            fprintf(stderr, "round trip through deflate and inflate changed the message\n");
            abort();
        }
    }
    return 0;
}
