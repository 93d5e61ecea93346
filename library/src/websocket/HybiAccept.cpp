#include "websocket/HybiAccept.h"

#include <cstdint>

#include "websocket/Base64.h"
#include "websocket/sha1.h"

namespace kestrune {

namespace {

// The fixed GUID every WebSocket server appends to the client's key.
const char AcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

std::string getAcceptKey(const std::string& webSocketKey) {
    // The key is used exactly as received: a client computes the answer over the very bytes
    // it sent, so any trimming here would make the handshake fail.
    const std::string text = webSocketKey + AcceptGuid;
    SHA1 sha1;
    sha1.Input(text.data(), static_cast<unsigned>(text.size()));
    unsigned words[5] = {};
    sha1.Result(words);

    uint8_t digest[20];
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<uint8_t>(words[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(words[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(words[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(words[i]);
    }
    return base64Encode(digest, sizeof(digest));
}

} // namespace kestrune
