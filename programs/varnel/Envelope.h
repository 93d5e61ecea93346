// Envelope: the form of a message on a room's Redis channel. varnel's own messages carry the
// publishing process's id, a kind and the process's sequence number, so a process recognises
// what it published itself and which of its messages Redis has passed on:
//
//   "v1 " <origin: 16 hex digits> " " <kind: 'm' message, 'l' late> " " <sequence: 16 hex
//   digits> " " <text>
//
// A late message was delivered at its origin while Redis was away; only the other processes
// deliver it. Any other payload (redis-cli PUBLISH, another publisher) is a plain text for
// every member. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

enum class EnvelopeKind { Message, Late, Foreign };

struct Envelope {
    EnvelopeKind kind = EnvelopeKind::Foreign;
    uint64_t origin = 0;
    uint64_t sequence = 0;
    std::string_view text;
};

std::string encodeEnvelope(const Envelope& envelope);
// The views point into `payload`: valid while it is.
Envelope decodeEnvelope(std::string_view payload);

} // namespace varnel
