// RouteMatch: what a matched route found in a request target: the path parameters by name, the
// tail of a {rest*} pattern and the decoded query. A value made by the Router (or the Server,
// for a WebSocket route) for one request; the handler may copy it and keep it. Safe to read on
// any thread once made.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrune {

// Names and values are percent-decoded; the query splits at '&' and '=' with '+' as a space.
class RouteMatch {
public:
    // One name and its decoded value, in the order of the pattern or the query.
    using Item = std::pair<std::string, std::string>;
    // Items in order, as the query and form decoders give them.
    using Items = std::vector<Item>;

    // Whether the pattern named this parameter.
    bool hasParam(const std::string& name) const { return findParam(name) != nullptr; }
    // The decoded value of a path parameter; empty when the pattern has none of that name. A
    // {rest*} parameter gives the tail's segments joined by '/'.
    const std::string& param(const std::string& name) const;
    // The parameter as an integer type, e.g. param<int>("id"): empty when it is absent, not a
    // whole decimal number, or out of the type's range.
    template <typename T>
    std::optional<T> param(const std::string& name) const {
        const std::string* text = findParam(name);
        return text ? parseInteger<T>(*text) : std::nullopt;
    }
    // The decoded segments a {rest*} parameter took, in order; empty without one.
    const std::vector<std::string>& tail() const { return _tail; }
    // Every path parameter in pattern order.
    const std::vector<Item>& params() const { return _params; }

    // Whether the query names the key (with or without a value).
    bool hasQuery(const std::string& key) const { return findQuery(key) != nullptr; }
    // The first value of the key in the query; empty when absent (see hasQuery()).
    const std::string& query(const std::string& key) const;
    // The first value of the key as an integer type (see param<T>()).
    template <typename T>
    std::optional<T> query(const std::string& key) const {
        const std::string* text = findQuery(key);
        return text ? parseInteger<T>(*text) : std::nullopt;
    }
    // Every value of a repeated key, in the order of the query.
    std::vector<std::string> queryAll(const std::string& key) const;
    // Every key and value of the query, in order.
    const std::vector<Item>& queryItems() const { return _query; }

    // A whole decimal number (a leading '-' for signed types) within T's range; integer types
    // only.
    template <typename T>
    static std::optional<T> parseInteger(const std::string& text) {
        static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value,
                      "RouteMatch reads integer types");
        T value{};
        const char* end = text.data() + text.size();
        const auto result = std::from_chars(text.data(), end, value, 10);
        if (text.empty() || result.ec != std::errc() || result.ptr != end)
            return std::nullopt;
        return value;
    }

    // Filled by the Router and the Server's WebSocket routes.
    // A parameter the pattern named, in pattern order.
    void addParam(std::string name, std::string value) {
        _params.emplace_back(std::move(name), std::move(value));
    }
    // Room for this many more parameters.
    void reserveParams(size_t count) { _params.reserve(_params.size() + count); }
    // The segments of a {rest*} parameter.
    void setTail(std::vector<std::string> segments) { _tail = std::move(segments); }
    // The decoded query, in order.
    void setQuery(std::vector<Item> items) { _query = std::move(items); }

private:
    const std::string* findParam(const std::string& name) const;
    const std::string* findQuery(const std::string& key) const;

    std::vector<Item> _params;
    std::vector<std::string> _tail;
    std::vector<Item> _query;
};

} // namespace kestrune
