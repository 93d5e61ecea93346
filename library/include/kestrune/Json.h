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
    explicit EpochTimeAsLocal(time_t seconds) : epochSeconds(seconds) {}
    void jsonToStream(std::ostream& stream) const;
    time_t epochSeconds;
};

template <typename T, typename = void>
struct is_jsonable : std::false_type {};

template <typename T>
struct is_jsonable<T, std::void_t<decltype(std::declval<const T&>().jsonToStream(
                          std::declval<std::ostream&>()))>> : std::true_type {};

// A JSON string in double quotes, escaped; stops at the first NUL.
void jsonToStream(std::ostream& stream, const char* text);
void jsonToStream(std::ostream& stream, const std::string& text);
void jsonToStream(std::ostream& stream, bool value);

template <typename T>
typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>::type
jsonToStream(std::ostream& stream, const T& value) {
    // Unary plus promotes character types, so int8_t and uint8_t come out as numbers too.
    stream << +value;
}

template <typename T>
typename std::enable_if<is_jsonable<T>::value>::type jsonToStream(std::ostream& stream,
                                                                    const T& value) {
    value.jsonToStream(stream);
}

template <typename T>
void jsonKeyPairToStream(std::ostream& stream, const char* key, const T& value) {
    jsonToStream(stream, key);
    stream << ':';
    jsonToStream(stream, value);
}

template <typename T, typename... Rest>
void jsonKeyPairToStream(std::ostream& stream, const char* key, const T& value,
                         const Rest&... rest) {
    jsonKeyPairToStream(stream, key, value);
    stream << ',';
    jsonKeyPairToStream(stream, rest...);
}

}  // namespace kestrune
