// Socket-free pieces of the Hixie-76 handshake, used by the connection and by the tests:
// the key number of a Sec-WebSocket-Key1/Key2 header and the 16-byte answer to the
// challenge. Stateless; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::websocket::hixie {

// Bytes of the third key, which follows the request headers on the wire.
constexpr size_t Key3Size = 8;
constexpr size_t AnswerSize = 16;

// The decimal digits of the key read as one number (wrapping modulo 2^32), divided by the
// number of spaces in it; 0 when there is no space. Other characters are ignored.
uint32_t parseWebSocketKey(const std::string& key);

// MD5 of key number 1 and key number 2 (each 32-bit big-endian) followed by the 8 bytes of
// the third key as received.
std::array<uint8_t, AnswerSize> challengeAnswer(uint32_t key1, uint32_t key2,
                                                const uint8_t key3[Key3Size]);

} // namespace kestrune::websocket::hixie
