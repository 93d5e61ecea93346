/*
 * Turns a room message into the bytes sent over Redis and back. Both directions share one set of
 * fixed offsets, so the header has one length and the text may hold any bytes, spaces included.
 * Decoding never fails: a payload that misses the format in some point comes back whole as a
 * foreign text.
 */
#include "Envelope.h"

namespace varnel {

namespace {

constexpr std::string_view Magic = "v1 ";
constexpr size_t HexDigits = 16;
constexpr size_t OriginAt = 3;
// With the origin at 3 and 16 digits, the kind is at 3 + 16 + 1 = 20, the sequence at 22 and the
// text at 39.
constexpr size_t KindAt = OriginAt + HexDigits + 1;
constexpr size_t SequenceAt = KindAt + 2;
constexpr size_t TextAt = SequenceAt + HexDigits + 1;

void appendHex(std::string& out, uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4)
        out += digits[(value >> shift) & 0xF];
}

bool readHex(std::string_view digits, uint64_t& value) {
    value = 0;
    for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0)
            return false;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return true;
}

} // namespace

std::string encodeEnvelope(const Envelope& envelope) {
    std::string out;
    out.reserve(TextAt + envelope.text.size());
    out += Magic;
    appendHex(out, envelope.origin);
    out += ' ';
    out += envelope.kind == EnvelopeKind::Late ? 'l' : 'm';
    out += ' ';
    appendHex(out, envelope.sequence);
    out += ' ';
    out += envelope.text;
    return out;
}

Envelope decodeEnvelope(std::string_view payload) {
    Envelope foreign;
    foreign.text = payload;
    // The length test comes first because the later tests index into the payload; exactly 39 bytes
    // pass and give an empty text.
    if (payload.size() < TextAt || payload.substr(0, Magic.size()) != Magic ||
        payload[KindAt - 1] != ' ' || payload[KindAt + 1] != ' ' || payload[TextAt - 1] != ' ')
        return foreign;
    Envelope envelope;
    if (payload[KindAt] == 'm')
        envelope.kind = EnvelopeKind::Message;
    else if (payload[KindAt] == 'l')
        envelope.kind = EnvelopeKind::Late;
    else
        return foreign;
    if (!readHex(payload.substr(OriginAt, HexDigits), envelope.origin) ||
        !readHex(payload.substr(SequenceAt, HexDigits), envelope.sequence))
        return foreign;
    envelope.text = payload.substr(TextAt);
    return envelope;
}

} // namespace varnel
