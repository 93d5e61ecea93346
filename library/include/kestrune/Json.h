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

// A JSON string in double quotes, escaped; stops at the first NUL.
void jsonToStream(std::ostream& stream, const char* text);
// A JSON string in double quotes, escaped; stops at the first NUL.
void jsonToStream(std::ostream& stream, const std::string& text);
// true or false.
void jsonToStream(std::ostream& stream, bool value);

// A number as the stream formats it.
template <typename T>
typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>::type
jsonToStream(std::ostream& stream, const T& value) {
    // Unary plus promotes character types, so int8_t and uint8_t come out as numbers too.
    stream << +value;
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
