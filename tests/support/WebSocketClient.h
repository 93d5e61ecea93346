// The client side of RFC 6455 for tests, written independently of the library's own frame
// code: the upgrade request, masked client frames, unmasked server frames (to build the bytes
// a test expects), reading server frames from a buffer or a RawClient, and client-side
// permessage-deflate. One copy for every suite, fuzz seed aside.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/Loopback.h"

namespace kestrune::test {

// The key of RFC 6455's example handshake, and the accept value that answers it.
extern const char* const SampleWebSocketKey;
extern const char* const SampleWebSocketAccept;

// A browser-like upgrade request for `path` on Host "localhost" with the sample key.
std::string upgradeRequest(const std::string& path, const std::string& extraHeaders = "",
                           const std::string& version = "13");

// One frame as a client sends it: the first byte is `firstBits | opcode` (FIN alone by
// default), the payload masked with a fixed key.
std::string clientFrame(uint8_t opcode, const std::string& payload, uint8_t firstBits = 0x80);

// One unmasked frame with the given first byte, as a server must send it.
std::string serverFrame(uint8_t firstByte, const std::string& payload);

struct ServerFrame {
    int firstByte = -1; // -1 when no whole frame arrived
    uint8_t opcode = 0;
    bool masked = false;
    std::string payload;
};

// Cuts one frame off the front of `buffer`; false while it is incomplete.
bool takeServerFrame(std::string& buffer, ServerFrame& frame);

// Reads one frame; firstByte -1 when none arrives whole before the deadline.
ServerFrame readServerFrame(RawClient& client,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Raw deflate on the client side, one message at a time as RFC 7692 peers do it: the sync
// flush tail stripped from what compress() returns and put back by decompress(). Context
// takeover both ways unless asked otherwise.
class ClientDeflate {
public:
    explicit ClientDeflate(int windowBits = 15, bool resetAfterEachMessage = false);
    ~ClientDeflate();
    ClientDeflate(const ClientDeflate&) = delete;
    ClientDeflate& operator=(const ClientDeflate&) = delete;

    std::string compress(const std::string& message);
    // "<inflate failed>" when the data is corrupt.
    std::string decompress(std::string compressed);

private:
    z_stream _deflate{};
    z_stream _inflate{};
    bool _reset;
};

// One message compressed by a fresh client context.
std::string deflateMessage(const std::string& message);

} // namespace kestrune::test
