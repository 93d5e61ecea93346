// Raw inflate of one message with the output limit in force, then a second message on the
// same context (the window carries over).
#include <vector>

#include "ZlibContext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrune::ZlibContext context;
    context.initialise(15, 15, 6);
    const size_t half = size / 2;
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> input(round == 0 ? data : data + half,
                                   round == 0 ? data + half : data + size);
        std::vector<uint8_t> output;
        int zlibError = 0;
        if (!context.inflate(input, output, zlibError, 1u << 20))
            break;
        std::vector<uint8_t> again;
        context.deflate(output.data(), output.size(), again);
    }
    return 0;
}
