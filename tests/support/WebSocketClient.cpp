/*
 * Builds and reads WebSocket frames and raw deflate data for the client end of a test connection.
 * Outgoing frames go through encodeFrame: clientFrame passes it the fixed mask, serverFrame passes
 * null. Incoming bytes are cut into frames by takeServerFrame, which works on a growing buffer;
 * readServerFrame first pulls one frame's bytes from a RawClient and then hands them to it.
 * ClientDeflate keeps one zlib stream per direction, so messages must pass through it in the order
 * they travel on the connection.
 */
#include "support/WebSocketClient.h"

namespace kestrune::test {

namespace {

// Fixed, so the same call gives the same bytes in each run.
const uint8_t ClientMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// Uses the shortest of the three length forms. A masked payload of 300 bytes (0x012C) gets the
// second byte 0xFE and then 01 2C; an unmasked one of 5 bytes gets just 05.
std::string encodeFrame(uint8_t firstByte, const std::string& payload, const uint8_t* mask) {
    std::string out(1, static_cast<char>(firstByte));
    const uint64_t length = payload.size();
    const uint8_t maskBit = mask ? 0x80 : 0x00;
    if (length <= 125) {
        out += static_cast<char>(maskBit | length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((length >> shift) & 0xFF);
    }
    if (!mask)
        return out + payload;
    out.append(reinterpret_cast<const char*>(mask), 4);
    const size_t start = out.size();
    out += payload;
    // The mask index counts from the start of the payload, not of the frame.
    for (size_t i = 0; i < payload.size(); ++i)
        out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
    return out;
}

} // namespace

const char* const SampleWebSocketKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char* const SampleWebSocketAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string upgradeRequest(const std::string& path, const std::string& extraHeaders,
                           const std::string& version) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive, Upgrade\r\n"
           "Upgrade: websocket\r\nSec-WebSocket-Key: " +
           SampleWebSocketKey + "\r\nSec-WebSocket-Version: " + version + "\r\n" + extraHeaders +
           "\r\n";
}

std::string clientFrame(uint8_t opcode, const std::string& payload, uint8_t firstBits) {
    return encodeFrame(static_cast<uint8_t>(firstBits | opcode), payload, ClientMask);
}

std::string serverFrame(uint8_t firstByte, const std::string& payload) {
    return encodeFrame(firstByte, payload, nullptr);
}

// Changes neither argument until the whole frame is there, so a caller can append more bytes and
// call again. Masked frames are decoded as well and flagged, which lets a test notice one.
bool takeServerFrame(std::string& buffer, ServerFrame& frame) {
    if (buffer.size() < 2)
        return false;
    const auto second = static_cast<uint8_t>(buffer[1]);
    size_t header = 2;
    uint64_t length = second & 0x7F;
    if (length >= 126) {
        const size_t field = length == 126 ? 2 : 8;
        if (buffer.size() < header + field)
            return false;
        length = 0;
        for (size_t i = 0; i < field; ++i)
            length = (length << 8) | static_cast<uint8_t>(buffer[header + i]);
        header += field;
    }
    const bool masked = (second & 0x80) != 0;
    if (masked)
        header += 4;
    // Subtracting the header avoids overflow in header + length for a huge 64-bit length; the
    // first comparison keeps the subtraction from wrapping.
    if (buffer.size() < header || buffer.size() - header < length)
        return false;
    frame.firstByte = static_cast<uint8_t>(buffer[0]);
    frame.opcode = static_cast<uint8_t>(buffer[0]) & 0x0F;
    frame.masked = masked;
    frame.payload = buffer.substr(header, static_cast<size_t>(length));
    if (masked) {
        // header already includes the mask, which therefore starts at header - 4.
        for (size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ buffer[header - 4 + (i & 3)]);
    }
    buffer.erase(0, header + static_cast<size_t>(length));
    return true;
}

// The three reads share one deadline. Each asks for just the bytes this frame still needs, so a
// following frame stays unread.
ServerFrame readServerFrame(RawClient& client, std::chrono::milliseconds timeout) {
    ServerFrame result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now >= deadline
                   ? std::chrono::milliseconds(0)
                   : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    };
    std::string wire = client.readExactly(2, left());
    if (wire.size() < 2)
        return result;
    const uint8_t code = static_cast<uint8_t>(wire[1]) & 0x7F;
    const size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
    const size_t maskSize = (static_cast<uint8_t>(wire[1]) & 0x80) ? 4 : 0;
    wire += client.readExactly(extended + maskSize, left());
    if (wire.size() < 2 + extended + maskSize)
        return result;
    uint64_t length = code;
    if (extended) {
        length = 0;
        for (size_t i = 0; i < extended; ++i)
            length = (length << 8) | static_cast<uint8_t>(wire[2 + i]);
    }
    wire += client.readExactly(static_cast<size_t>(length), left());
    // A payload cut short by the deadline fails here, and the caller sees firstByte -1.
    if (!takeServerFrame(wire, result))
        result = ServerFrame{};
    return result;
}

ClientDeflate::ClientDeflate(int windowBits, bool resetAfterEachMessage)
    : _reset(resetAfterEachMessage) {
    // Negative window bits mean raw deflate without zlib header and checksum. The inflater's 15
    // covers any smaller window a peer compresses with.
    deflateInit2(&_deflate, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&_inflate, -15);
}

ClientDeflate::~ClientDeflate() {
    deflateEnd(&_deflate);
    inflateEnd(&_inflate);
}

std::string ClientDeflate::compress(const std::string& message) {
    std::string out;
    _deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    _deflate.avail_in = static_cast<uInt>(message.size());
    char buffer[4096];
    do {
        _deflate.next_out = reinterpret_cast<Bytef*>(buffer);
        _deflate.avail_out = sizeof(buffer);
        // A full output buffer may mean more is pending, so the loop calls again with the same
        // flush until space is left over.
        deflate(&_deflate, Z_SYNC_FLUSH);
        out.append(buffer, sizeof(buffer) - _deflate.avail_out);
    } while (_deflate.avail_out == 0);
    out.resize(out.size() - 4); // the 00 00 FF FF of the sync flush
    // Forgets the window, so the next message has no references back into this one.
    if (_reset)
        deflateReset(&_deflate);
    return out;
}

std::string ClientDeflate::decompress(std::string compressed) {
    // The explicit length is needed because the literal contains zero bytes.
    compressed.append("\x00\x00\xff\xff", 4);
    std::string out;
    _inflate.next_in = reinterpret_cast<Bytef*>(compressed.data());
    _inflate.avail_in = static_cast<uInt>(compressed.size());
    char buffer[4096];
    do {
        _inflate.next_out = reinterpret_cast<Bytef*>(buffer);
        _inflate.avail_out = sizeof(buffer);
        const int status = inflate(&_inflate, Z_SYNC_FLUSH);
        // Z_BUF_ERROR: no progress possible, as when the output ended exactly with the buffer.
        if (status == Z_BUF_ERROR)
            break;
        if (status < 0)
            return "<inflate failed>";
        out.append(buffer, sizeof(buffer) - _inflate.avail_out);
    } while (_inflate.avail_out == 0);
    return out;
}

std::string deflateMessage(const std::string& message) {
    ClientDeflate deflater;
    return deflater.compress(message);
}

} // namespace kestrune::test
