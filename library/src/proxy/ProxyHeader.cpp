// PROXY protocol headers, versions 1 and 2.
#include "proxy/ProxyHeader.h"

#include <algorithm>
#include <cstring>

#include "kestrune/StringUtil.h"

namespace kestrune::proxy {

namespace {

// Matched by length with memcmp, since the input is raw bytes without a terminating NUL. The
// trailing space belongs to the prefix, so the first field starts right after it.
constexpr char Version1Prefix[] = "PROXY ";
constexpr size_t Version1PrefixLength = sizeof(Version1Prefix) - 1;
// Its first byte differs from 'P', which lets parse() pick the version from a single byte. It
// contains a zero byte, so it has to be compared by size and not as a C string.
constexpr uint8_t Version2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The signature, then one byte for version and command, one for family and transport, and two for
// the length of what follows.
constexpr size_t Version2FixedLength = 16;
// Address blocks of version 2: two addresses, then two ports (none for Unix-domain sockets).
constexpr size_t Ipv4Block = 4 + 4 + 2 + 2;
constexpr size_t Ipv6Block = 16 + 16 + 2 + 2;
constexpr size_t UnixPathLength = 108;
constexpr size_t UnixBlock = UnixPathLength * 2;

// Only the pointer is kept, so `problem` must outlive the result; the callers here pass string
// literals.
Result malformed(const char* problem) {
    Result result;
    result.status = Status::Malformed;
    result.problem = problem;
    return result;
}

// A default Result already has the status Incomplete.
Result incomplete() {
    return Result();
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal port, 0 to 65535, without a sign or a leading zero.
bool parsePort(const char* text, size_t length, uint16_t& port) {
    // Five digits at most keep the value within 99999, so the sum below cannot overflow. "0"
    // passes while "080" does not.
    if (length == 0 || length > 5 || (length > 1 && text[0] == '0'))
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!isDigit(text[i]))
            return false;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The high byte comes first: 0x01 0xBB gives 1 * 256 + 187 = 443.
uint16_t bigEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n" and its TCP6 and UNKNOWN forms.
Result parseVersion1(const uint8_t* data, size_t size) {
    // With fewer bytes than the prefix, only those present are compared: "PRO" goes on to be
    // incomplete, "PRI" is refused at once.
    const size_t checked = std::min(size, Version1PrefixLength);
    if (memcmp(data, Version1Prefix, checked) != 0)
        return malformed("not a PROXY protocol header");
    // The search stops at the longest legal line, so a line feed further on is not found. With 107
    // bytes and no line feed among them, waiting for more could not help.
    const size_t window = std::min(size, MaxVersion1Length);
    const auto* end = static_cast<const uint8_t*>(memchr(data, '\n', window));
    if (end == nullptr)
        return size >= MaxVersion1Length ? malformed("version 1 line longer than 107 bytes")
                                         : incomplete();
    const size_t length = static_cast<size_t>(end - data) + 1;
    // The shortest length let through is 8, the prefix and CRLF. This keeps `length - 2` in range
    // and puts `lineEnd` at or after the first field.
    if (length < Version1PrefixLength + 2 || data[length - 2] != '\r')
        return malformed("version 1 line not ended by CRLF");
    const char* line = reinterpret_cast<const char*>(data);
    // The fields between "PROXY " and CRLF, each after one space.
    const char* fields[5];
    size_t lengths[5];
    size_t count = 0;
    const char* cursor = line + Version1PrefixLength;
    const char* lineEnd = line + length - 2;
    // Using <= lets a space just before CRLF yield an empty last field. Two spaces in a row also
    // yield an empty field, which the address and port parsers refuse.
    while (cursor <= lineEnd && count < 5) {
        const char* space =
            static_cast<const char*>(memchr(cursor, ' ', static_cast<size_t>(lineEnd - cursor)));
        const char* fieldEnd = space ? space : lineEnd;
        fields[count] = cursor;
        lengths[count] = static_cast<size_t>(fieldEnd - cursor);
        ++count;
        if (!space)
            break;
        cursor = space + 1;
        // "UNKNOWN" may be followed by anything: the receiver ignores it.
        if (count == 1 && lengths[0] == 7 && memcmp(fields[0], "UNKNOWN", 7) == 0)
            break;
    }
    Result result;
    result.status = Status::Complete;
    result.header.version = 1;
    result.header.length = length;
    // The family stays Unspecified and the endpoints empty, but `length` covers the whole line, so
    // the ignored text is still skipped.
    if (count >= 1 && lengths[0] == 7 && memcmp(fields[0], "UNKNOWN", 7) == 0)
        return result;
    const bool tcp4 = count >= 1 && lengths[0] == 4 && memcmp(fields[0], "TCP4", 4) == 0;
    const bool tcp6 = count >= 1 && lengths[0] == 4 && memcmp(fields[0], "TCP6", 4) == 0;
    if (!tcp4 && !tcp6)
        return malformed("version 1 protocol is not TCP4, TCP6 or UNKNOWN");
    // Five fields, and nothing after the last.
    if (count != 5 || fields[4] + lengths[4] != lineEnd)
        return malformed("version 1 line does not have its six fields");
    Header& header = result.header;
    header.family = tcp4 ? Family::Ipv4 : Family::Ipv6;
    // The line gives both addresses before both ports, so the source takes fields 1 and 3 and the
    // destination takes fields 2 and 4.
    for (int end = 0; end < 2; ++end) {
        Endpoint& endpoint = end == 0 ? header.source : header.destination;
        const char* text = fields[1 + end];
        const size_t textLength = lengths[1 + end];
        bool parsed;
        if (tcp4) {
            uint8_t address[4];
            parsed = parseIpv4(text, textLength, address);
            memcpy(endpoint.address.data(), address, sizeof(address));
        } else {
            uint8_t address[16];
            parsed = parseIpv6(text, textLength, address);
            memcpy(endpoint.address.data(), address, sizeof(address));
        }
        if (!parsed)
            return malformed(tcp4 ? "version 1 address is not IPv4"
                                  : "version 1 address is not IPv6");
        if (!parsePort(fields[3 + end], lengths[3 + end], endpoint.port))
            return malformed("version 1 port is not a number from 0 to 65535");
    }
    return result;
}

// The path ends at the first NUL, or fills all 108 bytes when there is none. A field that starts
// with NUL gives an empty path.
std::string unixPath(const uint8_t* field) {
    const auto* nul = static_cast<const uint8_t*>(memchr(field, 0, UnixPathLength));
    const size_t length = nul ? static_cast<size_t>(nul - field) : UnixPathLength;
    return std::string(reinterpret_cast<const char*>(field), length);
}

// TLVs: a type byte, a 16-bit length and that many value bytes, each within the header.
bool tlvsFit(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        if (size - at < 3)
            return false;
        const size_t length = bigEndian16(data + at + 1);
        // Compared by subtraction, which cannot wrap because at least 3 bytes are known to be
        // left.
        if (size - at - 3 < length)
            return false;
        at += 3 + length;
    }
    return true;
}

Result parseVersion2(const uint8_t* data, size_t size) {
    const size_t checked = std::min(size, sizeof(Version2Signature));
    if (memcmp(data, Version2Signature, checked) != 0)
        return malformed("not a PROXY protocol header");
    if (size < Version2FixedLength)
        return incomplete();
    // The high half of the byte is the version, the low half the command: 0x21 is version 2 with
    // command 1, and 0x20 is LOCAL.
    if ((data[12] >> 4) != 2)
        return malformed("version 2 signature with another version");
    const int command = data[12] & 0x0F;
    if (command > 1)
        return malformed("version 2 command is neither LOCAL nor PROXY");
    const int family = data[13] >> 4;
    const int transport = data[13] & 0x0F;
    // The length field leaves out the fixed part: 12 bytes of IPv4 addresses and ports give 16 +
    // 12 = 28.
    const size_t length = Version2FixedLength + bigEndian16(data + 14);
    // Checked before waiting for the rest. Otherwise Reader could fill its buffer at
    // MaxHeaderLength and stay incomplete for good.
    if (length > MaxHeaderLength)
        return malformed("version 2 header longer than this server takes");
    if (size < length)
        return incomplete();
    Result result;
    result.status = Status::Complete;
    result.header.version = 2;
    // Set before the LOCAL return, so the caller skips the address block even though nothing in it
    // is read.
    result.header.length = length;
    // LOCAL: the balancer speaks for itself (a health check); whatever follows is skipped.
    if (command == 0)
        return result;
    // Checked after the LOCAL return, so a LOCAL header may carry any family and transport.
    // Transport 0 is let through here as well as 1.
    if (family > 3 || transport > 2)
        return malformed("version 2 address family or transport unknown");
    if (transport == 2)
        return malformed("version 2 header for a datagram connection");
    const uint8_t* block = data + Version2FixedLength;
    const size_t blockLength = length - Version2FixedLength;
    // The size of the family's address block, and so the offset at which the TLVs begin.
    size_t addresses = 0;
    Header& header = result.header;
    switch (family) {
    case 1:
        addresses = Ipv4Block;
        if (blockLength < addresses)
            return malformed("version 2 IPv4 addresses cut short");
        header.family = Family::Ipv4;
        // The bytes are already in network order, as Endpoint wants them; the other 12 bytes of
        // the array stay zero.
        memcpy(header.source.address.data(), block, 4);
        memcpy(header.destination.address.data(), block + 4, 4);
        header.source.port = bigEndian16(block + 8);
        header.destination.port = bigEndian16(block + 10);
        break;
    case 2:
        addresses = Ipv6Block;
        if (blockLength < addresses)
            return malformed("version 2 IPv6 addresses cut short");
        header.family = Family::Ipv6;
        memcpy(header.source.address.data(), block, 16);
        memcpy(header.destination.address.data(), block + 16, 16);
        header.source.port = bigEndian16(block + 32);
        header.destination.port = bigEndian16(block + 34);
        break;
    case 3:
        addresses = UnixBlock;
        if (blockLength < addresses)
            return malformed("version 2 Unix-domain addresses cut short");
        header.family = Family::Unix;
        header.source.path = unixPath(block);
        header.destination.path = unixPath(block + UnixPathLength);
        break;
    default:
        // Unspecified: the connection's own addresses stand; nothing of the block is read.
        return result;
    }
    if (!tlvsFit(block + addresses, blockLength - addresses))
        return malformed("version 2 TLV runs past the header");
    return result;
}

} // namespace

// Takes exactly four decimal parts and no surrounding text. `address` is filled part by part, so
// it may be partly written when this returns false.
bool parseIpv4(const char* text, size_t length, uint8_t (&address)[4]) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= length || text[at] != '.')
                return false;
            ++at;
        }
        const size_t start = at;
        unsigned value = 0;
        // Stopping after three digits bounds the value at 999. In "1234.0.0.1" the fourth digit
        // then stands where a dot is required, and the text is refused.
        while (at < length && isDigit(text[at]) && at - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        address[part] = static_cast<uint8_t>(value);
    }
    return at == length;
}

// Collects the written groups in order and remembers where "::" stood, then spreads them over
// eight. "2001:db8::1" gives three groups with the gap at 2, so the first two stay in front, the
// last goes to index 7 and the rest are zero.
bool parseIpv6(const char* text, size_t length, uint8_t (&address)[16]) {
    uint16_t groups[8] = {};
    int count = 0;
    int gap = -1; // the group index where "::" stands
    size_t at = 0;
    // A leading "::" is taken here because the loop expects each group to start with a digit. "::"
    // alone skips the loop and gives the all-zero address.
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        at = 2;
    } else if (length >= 1 && text[0] == ':') {
        return false;
    }
    while (at < length) {
        if (count == 8)
            return false;
        // An IPv4 tail takes the last two groups: "::ffff:192.0.2.1".
        const char* rest = text + at;
        const size_t restLength = length - at;
        // Tested before the hex digits are read, since "192" would also pass as a hex group. It
        // applies only to the last piece, where no colon follows.
        if (memchr(rest, ':', restLength) == nullptr && memchr(rest, '.', restLength) != nullptr) {
            uint8_t v4[4];
            if (count > 6 || !parseIpv4(rest, restLength, v4))
                return false;
            groups[count++] = static_cast<uint16_t>((v4[0] << 8) | v4[1]);
            groups[count++] = static_cast<uint16_t>((v4[2] << 8) | v4[3]);
            at = length;
            break;
        }
        unsigned value = 0;
        size_t digits = 0;
        // Four digits at most keep the value within 16 bits; a fifth fails the colon test below.
        while (at < length && digits < 4 && hexDigitValue(text[at]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hexDigitValue(text[at]));
            ++at;
            ++digits;
        }
        if (digits == 0)
            return false;
        groups[count++] = static_cast<uint16_t>(value);
        if (at == length)
            break;
        if (text[at] != ':')
            return false;
        ++at;
        if (at < length && text[at] == ':') {
            // A second "::" would leave it open how many zero groups each one stands for.
            if (gap != -1)
                return false;
            gap = count;
            ++at;
        } else if (at == length) {
            return false; // a trailing single colon
        }
    }
    // Without "::" all eight groups must be written. With it at most seven may be, so that it
    // stands for at least one zero group.
    if (gap == -1 ? count != 8 : count > 7)
        return false;
    uint16_t full[8] = {};
    if (gap == -1) {
        memcpy(full, groups, sizeof(full));
    } else {
        const int tail = count - gap;
        for (int i = 0; i < gap; ++i)
            full[i] = groups[i];
        for (int i = 0; i < tail; ++i)
            full[8 - tail + i] = groups[gap + i];
    }
    for (int i = 0; i < 8; ++i) {
        address[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        address[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xFF);
    }
    return true;
}

// Keeps no state: each call reads from the first byte, so a caller with a longer input passes all
// of it again.
Result parse(const uint8_t* data, size_t size) {
    if (size == 0)
        return incomplete();
    if (data[0] == 'P')
        return parseVersion1(data, size);
    if (data[0] == Version2Signature[0])
        return parseVersion2(data, size);
    return malformed("not a PROXY protocol header");
}

Status Reader::feed(const uint8_t* data, size_t size, size_t& consumed) {
    consumed = 0;
    // Once Complete or Malformed, the result is final; later bytes are neither buffered nor
    // counted as consumed.
    if (_result.status != Status::Incomplete)
        return _result.status;
    const size_t before = _buffer.size();
    // The piece may run past the header's end, as that is not known until it is parsed; `consumed`
    // is what separates the two.
    const size_t taken = std::min(size, room());
    _buffer.append(reinterpret_cast<const char*>(data), taken);
    _result = parse(reinterpret_cast<const uint8_t*>(_buffer.data()), _buffer.size());
    switch (_result.status) {
    case Status::Complete:
        // Earlier calls already reported `before` bytes as consumed. With 10 buffered and a header
        // of 28, 18 of this piece belong to it. The difference is positive, since a header
        // complete in the earlier bytes would have ended the reading then.
        consumed = _result.header.length - before;
        break;
    case Status::Incomplete:
        // parse() refuses a header past the bound before it fills the buffer, so there is
        // room for the rest.
        consumed = taken;
        break;
    case Status::Malformed:
        // No header end is known here, so every byte buffered from this piece counts as consumed.
        consumed = taken;
        break;
    }
    return _result.status;
}

size_t Reader::room() const {
    // The minimum keeps the unsigned subtraction from wrapping; an empty reader has room for 4096
    // bytes, a full one for 0.
    return MaxHeaderLength - std::min(_buffer.size(), MaxHeaderLength);
}

} // namespace kestrune::proxy
