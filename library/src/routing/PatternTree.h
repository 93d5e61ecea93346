// Route patterns and the tree they are matched with, shared by the Router and the Server's
// WebSocket routes. A pattern is parsed once at registration; a target is split and decoded
// once per request, then walked segment by segment: at each node a hash lookup for the
// literal and at most four other branches, whatever the number of routes. Built before the
// server runs and then only read, on the server thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrune/RouteMatch.h"

namespace kestrune::routing {

// One segment of a pattern, in the order a request segment tries them.
enum class PieceKind : uint8_t { Literal, Int, Uuid, Param, Tail };

// A literal's decoded text, or a parameter's name.
struct Piece {
    PieceKind kind;
    std::string text;
};

// A parsed pattern; `source` is the text it came from, for messages.
struct Pattern {
    std::string source;
    std::vector<Piece> pieces;

    bool endsWithTail() const { return !pieces.empty() && pieces.back().kind == PieceKind::Tail; }
    // The parameter names, tail included, in order.
    std::vector<std::string> names() const;
    // The same segments with the parameter names left out: "/a/{}/{:int}".
    std::string shape() const;
};

// Throws std::invalid_argument naming the pattern and what is wrong with it.
Pattern parsePattern(const std::string& text);

// A request target taken apart: the path's segments, raw and decoded, and the raw query.
struct Target {
    std::string_view path;
    std::string_view query;
    bool hasQuery = false;
    std::vector<std::string> segments;

    // The raw path from segment `index` on, with its leading '/' ("/" past the end).
    std::string_view rawFrom(size_t index) const;
};

// Empty for a target that is not a path ("*", absolute form) or holds a malformed escape.
// `malformed` tells the second case apart.
std::optional<Target> splitTarget(std::string_view target, bool& malformed);

// The segment index of each parameter a walk has taken, in order (a tail's first segment
// last). Fixed room: patterns are refused beyond MaxParameters, so a walk never needs more.
struct Captures {
    static constexpr size_t MaxParameters = 32;
    uint32_t index[MaxParameters];
    size_t size = 0;

    uint32_t operator[](size_t i) const { return index[i]; }
};

// Adds to `match` the parameters a walk captured, named in pattern order; with `tail`, the last
// name is the tail's.
void addCaptures(RouteMatch& match, const std::vector<std::string>& names, const Target& target,
                 const Captures& captures, bool tail);

bool isIntegerSegment(const std::string& text);
bool isUuidSegment(const std::string& text);

// What a walk reaches: a route's end (a pattern, tail included) or a mount (a prefix that
// takes everything below it). Ids are dense from 0, shared by both kinds.
struct Terminal {
    int id;
    bool mount;
    // The segment after the mount's prefix (mounts only).
    size_t restIndex;
};

class PatternTree {
public:
    PatternTree();
    ~PatternTree();
    PatternTree(PatternTree&&) noexcept;
    PatternTree& operator=(PatternTree&&) noexcept;

    // The terminal of this pattern's shape, made when new. Throws std::invalid_argument when
    // a tail would share its node with a mount.
    int routeTerminal(const Pattern& pattern);
    // The mount terminal of this prefix (no tail), made when new; `created` tells.
    int mountTerminal(const Pattern& prefix, bool& created);
    // Terminals made so far.
    int size() const { return _next; }

    // Calls visit(terminal, captures) for every terminal the segments from `from` on reach,
    // best first, until it returns true; `captures` holds the segment index of each
    // parameter in order and, for a tail, its first segment last. True when a visit did.
    template <typename Visit>
    bool walk(const std::vector<std::string>& segments, size_t from, Visit&& visit) const;

private:
    struct Node;
    Node* nodeFor(const Pattern& pattern, size_t pieces);
    template <typename Visit>
    bool walkNode(const Node& node, const std::vector<std::string>& segments, size_t index,
                  Captures& captures, Visit& visit) const;

    std::unique_ptr<Node> _root;
    int _next = 0;
    // The first pattern of each terminal, for messages.
    std::vector<std::string> _sources;
};

struct PatternTree::Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> literals;
    std::unique_ptr<Node> integer;
    std::unique_ptr<Node> uuid;
    std::unique_ptr<Node> param;
    // A pattern ending here, one ending in a tail here, a mount of this prefix.
    int end = -1;
    int tail = -1;
    int mount = -1;
};

template <typename Visit>
bool PatternTree::walk(const std::vector<std::string>& segments, size_t from, Visit&& visit) const {
    Captures captures;
    return walkNode(*_root, segments, from, captures, visit);
}

template <typename Visit>
bool PatternTree::walkNode(const Node& node, const std::vector<std::string>& segments, size_t index,
                           Captures& captures, Visit& visit) const {
    if (index == segments.size()) {
        if (node.end >= 0 && visit(Terminal{node.end, false, index}, captures))
            return true;
        return node.mount >= 0 && visit(Terminal{node.mount, true, index}, captures);
    }
    const std::string& segment = segments[index];
    if (!node.literals.empty()) {
        const auto found = node.literals.find(segment);
        if (found != node.literals.end() &&
            walkNode(*found->second, segments, index + 1, captures, visit))
            return true;
    }
    const auto tryParam = [&](const std::unique_ptr<Node>& child) {
        captures.index[captures.size++] = static_cast<uint32_t>(index);
        const bool done = walkNode(*child, segments, index + 1, captures, visit);
        --captures.size;
        return done;
    };
    if (node.integer && isIntegerSegment(segment) && tryParam(node.integer))
        return true;
    if (node.uuid && isUuidSegment(segment) && tryParam(node.uuid))
        return true;
    if (node.param && !segment.empty() && tryParam(node.param))
        return true;
    if (node.tail >= 0) {
        captures.index[captures.size++] = static_cast<uint32_t>(index);
        const bool done = visit(Terminal{node.tail, false, index}, captures);
        --captures.size;
        if (done)
            return true;
    }
    return node.mount >= 0 && visit(Terminal{node.mount, true, index}, captures);
}

} // namespace kestrune::routing
