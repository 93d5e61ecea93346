// Text, socket and header-name helpers shared by the whole library. All are stateless and
// safe to call from any thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace kestrune {

// First character at or after p that is not whitespace (the terminating NUL stops it).
char* skipWhitespace(char* p);
// First character at or after p that is whitespace or the terminating NUL.
char* skipNonWhitespace(char* p);
// Next whitespace-separated token of a NUL-terminated buffer, cut in place: the separator
// after the token becomes a NUL and p moves past it. Null when no token is left.
char* shift(char*& p);

// The text without leading and trailing whitespace.
std::string trimWhitespace(const std::string& text);

// "(" errno ") " and the system's text for it, e.g. "(98) Address already in use".
std::string getLastError();

// "a.b.c.d:port".
std::string formatAddress(const sockaddr_in& address);

// Pieces between delimiters, empty pieces kept; an empty text gives no pieces.
std::vector<std::string> split(const std::string& text, char delimiter);

// Replaces every occurrence in place; inserted text is never searched again.
void replace(std::string& text, const std::string& search, const std::string& replacement);

// Whether two texts are equal ignoring ASCII letter case.
bool caseInsensitiveSame(const std::string& lhs, const std::string& rhs);

// The value of one hexadecimal digit (either letter case), or -1 for any other character.
int hexDigitValue(char c);

// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, surrogates or code
// points above U+10FFFF), the check a WebSocket client makes of every text message.
bool isValidUtf8(const char* data, size_t length);

// HTTP date text, e.g. "Thu, 01 Jan 1970 00:00:00 GMT".
std::string webtime(time_t time);
// webtime() of the current time.
std::string now();

// std::to_string, for generic code.
template <typename T>
std::string toString(const T& value) {
    return std::to_string(value);
}

// Hash and equality for maps keyed by HTTP header name: a name matches in any letter case.
struct CaseInsensitiveHash {
    // The same value for texts that differ only in ASCII letter case.
    size_t operator()(const std::string& text) const;
};

// Equality to go with CaseInsensitiveHash.
struct CaseInsensitiveComparison {
    // caseInsensitiveSame().
    bool operator()(const std::string& lhs, const std::string& rhs) const;
};

} // namespace kestrune
