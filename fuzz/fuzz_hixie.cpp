// The Hixie-76 path: the fuzzer supplies the key headers' values, the 8 key bytes and the
// framed stream that follows them.
#include "FuzzConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestrune::fuzz::FuzzServer server(false);
    // Up to the first two newlines the input names the two keys; the rest is the stream.
    std::string keys[2];
    size_t position = 0;
    for (auto& key : keys) {
        while (position < size && data[position] != '\n') {
            const char c = static_cast<char>(data[position++]);
            if (c != '\r' && c != 0)
                key += c;
        }
        if (position < size)
            ++position;
    }
    const std::string handshake = "GET /ws?room HTTP/1.1\r\nHost: fuzz\r\nConnection: Upgrade\r\n"
                                  "Upgrade: WebSocket\r\nOrigin: http://elsewhere\r\n"
                                  "Sec-WebSocket-Version: 0\r\nSec-WebSocket-Protocol: a, b\r\n"
                                  "Sec-WebSocket-Key1: " +
                                  keys[0] + "\r\nSec-WebSocket-Key2: " + keys[1] + "\r\n\r\n";
    // A stream byte of its own selects the chunk size inside feedConnection.
    kestrune::fuzz::feedConnection(server, handshake, data + position, size - position);
    return 0;
}
