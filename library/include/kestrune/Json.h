// Streaming JSON output: callers write keys and values straight into any std::ostream,
// without building a document. Stateless functions, callable on any thread with a stream the
// caller owns. No braces, blanks or line breaks are written.
#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <type_traits>

namespace kestrune {

// Writes a time as a JavaScript expression rendering it in the reader's local time: meant for
// text a browser evaluates, not for strict JSON parsers.
struct EpochTimeAsLocal {
    // A time in seconds since the epoch.
    explicit EpochTimeAsLocal(time_t seconds) : epochSeconds(seconds) {}
    // Writes the expression, e.g. new Date(1700000000000).toLocaleString().
    void jsonToStream(std::ostream& stream) const;
    // The time it writes.
    time_t epochSeconds;
};

// Whether T has a jsonToStream(std::ostream&) const member.
template <typename T, typename = void>
struct is_jsonable : std::false_type {};

template <typename T>
struct is_jsonable<
    T, std::void_t<decltype(std::declval<const T&>().jsonToStream(std::declval<std::ostream&>()))>>
    : std::true_type {};

// A JSON string in double quotes; stops at the first NUL. Always valid JSON: '"', '\\' and
// control characters are escaped, as are U+2028 and U+2029 (for text a script evaluates), and
// each ill-formed UTF-8 sequence becomes U+FFFD (one per maximal ill-formed subpart, as
// browsers and Python decode it).
void jsonToStream(std::ostream& stream, const char* text);
// As for const char*: stops at the first NUL.
void jsonToStream(std::ostream& stream, const std::string& text);
// true or false.
void jsonToStream(std::ostream& stream, bool value);

// A signed integer in decimal, whatever the stream's formatting flags.
void jsonNumberToStream(std::ostream& stream, long long value);
// An unsigned integer in decimal, whatever the stream's formatting flags.
void jsonNumberToStream(std::ostream& stream, unsigned long long value);
// The shortest decimal text that reads back as the same float; null for NaN and infinities,
// which JSON cannot carry.
void jsonNumberToStream(std::ostream& stream, float value);
// The shortest decimal text that reads back as the same double; null for NaN and infinities.
void jsonNumberToStream(std::ostream& stream, double value);
// The shortest decimal text that reads back as the same long double; null for NaN and
// infinities.
void jsonNumberToStream(std::ostream& stream, long double value);

// A number (character types included, as numbers), written by jsonNumberToStream(): always a
// valid JSON number or null.
template <typename T>
typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>::type
jsonToStream(std::ostream& stream, const T& value) {
    if constexpr (std::is_floating_point<T>::value)
        jsonNumberToStream(stream, value);
    else if constexpr (std::is_signed<T>::value)
        jsonNumberToStream(stream, static_cast<long long>(value));
    else
        jsonNumberToStream(stream, static_cast<unsigned long long>(value));
}

// Any type with a jsonToStream(std::ostream&) const member writes itself.
template <typename T>
typename std::enable_if<is_jsonable<T>::value>::type jsonToStream(std::ostream& stream,
                                                                  const T& value) {
    value.jsonToStream(stream);
}

// "key":value, the value written by jsonToStream().
template <typename T>
void jsonKeyPairToStream(std::ostream& stream, const char* key, const T& value) {
    jsonToStream(stream, key);
    stream << ':';
    jsonToStream(stream, value);
}

// Several "key":value pairs separated by commas: key, value, key, value, ...
template <typename T, typename... Rest>
void jsonKeyPairToStream(std::ostream& stream, const char* key, const T& value,
                         const Rest&... rest) {
    jsonKeyPairToStream(stream, key, value);
    stream << ',';
    jsonKeyPairToStream(stream, rest...);
}

} // namespace kestrune
