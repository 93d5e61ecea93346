#include "kestrune/StringUtil.h"

#include "core/CurrentTime.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace kestrune {

namespace {

// isspace() without its call for ASCII, whose white space is the same in every locale.
bool isSpace(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return byte == ' ' || (byte >= '\t' && byte <= '\r');
    return isspace(byte) != 0;
}

} // namespace

char* skipWhitespace(char* p) {
    // Words are mostly set apart by single spaces: those are passed without the full test.
    while (*p == ' ')
        ++p;
    while (*p && isSpace(*p))
        ++p;
    return p;
}

char* skipNonWhitespace(char* p) {
    // Printable ASCII other than the space ('!' to '~') is never white space, and is what
    // request lines and the like are made of: one comparison a byte for it.
    while (static_cast<unsigned char>(*p) - 0x21u < 0x5eu)
        ++p;
    while (*p && !isSpace(*p))
        ++p;
    return p;
}

char* shift(char*& p) {
    if (p == nullptr)
        return nullptr;
    char* start = skipWhitespace(p);
    if (*start == 0) {
        p = start;
        return nullptr;
    }
    char* end = skipNonWhitespace(start);
    if (*end) {
        *end = 0;
        p = end + 1;
    } else {
        p = end;
    }
    return start;
}

std::string trimWhitespace(const std::string& text) {
    size_t first = 0;
    while (first < text.size() && isSpace(text[first]))
        ++first;
    size_t last = text.size();
    while (last > first && isSpace(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

std::string getLastError() {
    int error = errno;
    return "(" + std::to_string(error) + ") " + std::generic_category().message(error);
}

std::string formatAddress(const sockaddr_in& address) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr);
    char buffer[24];
    snprintf(buffer, sizeof(buffer), "%d.%d.%d.%d:%d", bytes[0], bytes[1], bytes[2], bytes[3],
             ntohs(address.sin_port));
    return buffer;
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    size_t position = 0;
    for (;;) {
        size_t found = text.find(delimiter, position);
        if (found == std::string::npos) {
            pieces.emplace_back(text, position);
            return pieces;
        }
        pieces.emplace_back(text, position, found - position);
        position = found + 1;
    }
}

void replace(std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty())
        return;
    size_t position = text.find(search);
    while (position != std::string::npos) {
        text.replace(position, search.size(), replacement);
        position = text.find(search, position + replacement.size());
    }
}

bool caseInsensitiveSame(const std::string& lhs, const std::string& rhs) {
    return strcasecmp(lhs.c_str(), rhs.c_str()) == 0;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string webtime(time_t time) {
    // HTTP dates use English names whatever the process locale is, so the names are not
    // left to strftime, which would follow an application's setlocale().
    static const char* const DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm broken{};
    if (gmtime_r(&time, &broken) == nullptr)
        return std::string(); // a year beyond what the C library can represent
    char buffer[64];
    const int length =
        snprintf(buffer, sizeof(buffer), "%s, %02d %s %lld %02d:%02d:%02d GMT",
                 DayNames[broken.tm_wday], broken.tm_mday, MonthNames[broken.tm_mon],
                 1900LL + broken.tm_year, broken.tm_hour, broken.tm_min, broken.tm_sec);
    if (length <= 0)
        return std::string();
    return std::string(buffer, std::min(static_cast<size_t>(length), sizeof(buffer) - 1));
}

const std::string& core::currentWebtime(time_t& second) {
    // Every response carries the current time once or twice; formatting it anew each time
    // was a visible share of a small response. The text changes once a second, so each thread
    // keeps the last one it made.
    thread_local time_t cachedTime = -1;
    thread_local std::string cachedText;
    const time_t current = ::time(nullptr);
    if (current != cachedTime) {
        cachedText = webtime(current);
        cachedTime = current;
    }
    second = current;
    return cachedText;
}

const std::string& core::currentWebtime() {
    time_t second;
    return currentWebtime(second);
}

std::string now() {
    return core::currentWebtime();
}

size_t CaseInsensitiveHash::operator()(const std::string& text) const {
    uint64_t hash = 0;
#ifdef __GLIBC__
    // Every header name of every request is hashed; a tolower() call per character was a
    // tenth of a small request's work. This is the table tolower() itself reads, for the
    // current locale, fetched once per name: the same folding, so the hash still agrees
    // with strcasecmp.
    const int32_t* lower = *__ctype_tolower_loc();
    for (char c : text)
        hash = hash * 13 + static_cast<uint64_t>(lower[static_cast<unsigned char>(c)]);
#else
    for (char c : text)
        hash = hash * 13 + static_cast<uint64_t>(tolower(static_cast<unsigned char>(c)));
#endif
    return static_cast<size_t>(hash);
}

bool CaseInsensitiveComparison::operator()(const std::string& lhs, const std::string& rhs) const {
    return strcasecmp(lhs.c_str(), rhs.c_str()) == 0;
}

} // namespace kestrune
