/*
 * Parses route patterns into pieces, splits request targets into decoded segments, and builds the
 * tree in which the two meet. At registration parsePattern() checks the text, then routeTerminal()
 * or mountTerminal() finds or makes the nodes for its pieces and gives the last one an id. For a
 * request, splitTarget() supplies the segments to walk, and addCaptures() turns the indexes the
 * walk recorded into named parameters. Names are not part of the tree, so patterns that differ
 * only in them share a terminal. Bad patterns throw, while bad targets return an empty optional.
 */
#include "routing/PatternTree.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_set>

#include "kestrune/UrlCoding.h"

namespace kestrune::routing {

namespace {

[[noreturn]] void refuse(const std::string& pattern, const std::string& reason) {
    throw std::invalid_argument("Route pattern '" + pattern + "': " + reason);
}

bool isNameStart(char c) {
    // The cast matters: the <cctype> functions are undefined for negative values other than EOF,
    // which a plain char can hold.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Turns "{id:int}" into an Int piece named "id", and a last "{rest*}" into a Tail named "rest".
// The star is taken off before the colon is looked for, so "{a:int*}" counts as a typed tail and
// is refused.
Piece parseParameter(const std::string& pattern, const std::string& segment, bool last) {
    // segment is "{...}".
    std::string inner = segment.substr(1, segment.size() - 2);
    PieceKind kind = PieceKind::Param;
    if (!inner.empty() && inner.back() == '*') {
        if (!last)
            refuse(pattern, "a tail parameter {" + inner + "} must be the last segment");
        inner.pop_back();
        kind = PieceKind::Tail;
    }
    const auto colon = inner.find(':');
    // Without a colon the count is npos, which takes the whole text as the name.
    std::string name = inner.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string type = inner.substr(colon + 1);
        if (kind == PieceKind::Tail)
            refuse(pattern, "a tail parameter takes no type");
        if (type == "int")
            kind = PieceKind::Int;
        else if (type == "uuid")
            kind = PieceKind::Uuid;
        else
            refuse(pattern, "unknown parameter type '" + type + "' (int or uuid)");
    }
    if (name.empty() || !isNameStart(name[0]))
        refuse(pattern, "a parameter needs a name of letters, digits and '_'");
    for (char c : name) {
        if (!isNameChar(c))
            refuse(pattern, "a parameter needs a name of letters, digits and '_'");
    }
    return Piece{kind, std::move(name)};
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

// The order is that of the captures in a walk, so names[i] belongs to captures[i].
std::vector<std::string> Pattern::names() const {
    std::vector<std::string> names;
    for (const Piece& piece : pieces) {
        if (piece.kind != PieceKind::Literal)
            names.push_back(piece.text);
    }
    return names;
}

std::string Pattern::shape() const {
    std::string shape;
    for (const Piece& piece : pieces) {
        shape += '/';
        switch (piece.kind) {
        case PieceKind::Literal:
            // Literals are held decoded, so they are encoded again to give path text.
            shape += encodePathSegment(piece.text);
            break;
        case PieceKind::Int:
            shape += "{:int}";
            break;
        case PieceKind::Uuid:
            shape += "{:uuid}";
            break;
        case PieceKind::Param:
            shape += "{}";
            break;
        case PieceKind::Tail:
            shape += "{*}";
            break;
        }
    }
    // The pattern "/" has no pieces, so the loop adds nothing for it.
    return shape.empty() ? "/" : shape;
}

Pattern parsePattern(const std::string& text) {
    if (text.empty() || text[0] != '/')
        refuse(text, "it must start with '/'");
    if (text.find_first_of("?#") != std::string::npos)
        refuse(text, "a pattern is a path, without '?' or '#'");
    Pattern pattern;
    pattern.source = text;
    // The root has no segments; the loop below would give it one empty literal. A trailing slash
    // does count: "/a/" becomes "a" and "", a different pattern from "/a".
    if (text == "/")
        return pattern;
    std::unordered_set<std::string> names;
    size_t start = 1;
    while (true) {
        const size_t slash = text.find('/', start);
        // At the last segment slash is npos, and the oversized count is cut to the end of the
        // text.
        const std::string segment = text.substr(start, slash - start);
        const bool last = slash == std::string::npos;
        const bool opens = segment.find('{') != std::string::npos;
        const bool closes = segment.find('}') != std::string::npos;
        if (opens || closes) {
            // The first brace after the opening one must be the final character. In "{a}{b}" it is
            // at 2 while the last index is 5, so the segment is refused.
            if (segment.size() < 2 || segment.front() != '{' || segment.back() != '}' ||
                segment.find_first_of("{}", 1) != segment.size() - 1)
                refuse(text, "a parameter must be a whole segment, as in /{name}");
            Piece piece = parseParameter(text, segment, last);
            // Tested before the insertion, so the 32nd parameter passes and the 33rd is refused.
            // walkNode() relies on this limit when it fills the fixed array in Captures.
            if (names.size() == Captures::MaxParameters)
                refuse(text, "more than 32 parameters");
            if (!names.insert(piece.text).second)
                refuse(text, "the parameter name '" + piece.text + "' is used twice");
            pattern.pieces.push_back(std::move(piece));
        } else {
            // Request segments are decoded too, so the tree compares decoded text with decoded
            // text.
            auto decoded = decodePathSegment(segment);
            if (!decoded)
                refuse(text, "malformed percent escape in '" + segment + "'");
            pattern.pieces.push_back(Piece{PieceKind::Literal, std::move(*decoded)});
        }
        if (last)
            break;
        start = slash + 1;
    }
    return pattern;
}

std::string_view Target::rawFrom(size_t index) const {
    if (index >= segments.size())
        return "/";
    // Only mounts need it: found again rather than kept for every request.
    size_t slash = 0;
    // Segments were split at raw slashes, so counting those finds the right one even where an
    // escape decodes to '/'. For "/a/b/c" and index 2, slash goes 0, 2, 4 and the result is "/c".
    for (size_t i = 0; i < index; ++i)
        slash = path.find('/', slash + 1);
    return path.substr(slash);
}

std::optional<Target> splitTarget(std::string_view target, bool& malformed) {
    malformed = false;
    if (target.empty() || target[0] != '/')
        return std::nullopt;
    Target split;
    const size_t question = target.find('?');
    split.path = target.substr(0, question);
    if (question != std::string_view::npos) {
        split.hasQuery = true;
        split.query = target.substr(question + 1);
    }
    // A fragment never belongs on the wire; a client that sends one gets it ignored.
    const size_t hash = split.path.find('#');
    if (hash != std::string_view::npos)
        split.path = split.path.substr(0, hash);
    // A bare "/" has no segments, just as the pattern "/" has no pieces.
    if (split.path.size() <= 1)
        return split;
    // The path starts with '/', so it has as many segments as slashes: 2 for "/a/b".
    const auto count = static_cast<size_t>(std::count(split.path.begin(), split.path.end(), '/'));
    split.segments.reserve(count);
    size_t start = 1;
    while (true) {
        const size_t slash = split.path.find('/', start);
        // Split first and decoded after, so "/a%2Fb" stays one segment, "a/b".
        const std::string_view raw = split.path.substr(start, slash - start);
        if (raw.find('%') == std::string_view::npos) {
            split.segments.emplace_back(raw);
        } else {
            auto decoded = decodePathSegment(raw);
            if (!decoded) {
                malformed = true;
                return std::nullopt;
            }
            split.segments.push_back(std::move(*decoded));
        }
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return split;
}

// Expects a capture for each name. For the pattern "/files/{rest*}" and the path "/files/a/b",
// captures[0] is 1, so "rest" becomes "a/b" and the tail is the list "a", "b".
void addCaptures(RouteMatch& match, const std::vector<std::string>& names, const Target& target,
                 const Captures& captures, bool tail) {
    match.reserveParams(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const auto first = target.segments.begin() + captures[i];
        if (!tail || i + 1 < names.size()) {
            match.addParam(names[i], *first);
            continue;
        }
        std::vector<std::string> segments(first, target.segments.end());
        std::string text;
        for (size_t j = 0; j < segments.size(); ++j)
            text += (j == 0 ? "" : "/") + segments[j];
        // The list goes along with the joined text because a segment may itself hold a '/', which
        // the joined form cannot show.
        match.addParam(names[i], std::move(text));
        match.setTail(std::move(segments));
    }
}

bool isIntegerSegment(const std::string& text) {
    // The comparison subtracts 1 for a leading '-': "-7" has one digit, while "-" has none and is
    // refused, as is the empty string.
    const size_t digits = text.size() - (!text.empty() && text[0] == '-');
    if (digits == 0 || digits > 19)
        return false;
    for (size_t i = text.size() - digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

bool isUuidSegment(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes at these places leave groups of 8, 4, 4, 4 and 12 hex digits, in either letter
        // case.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i]))
            return false;
    }
    return true;
}

// These are defined here because Node is still incomplete inside the class, and destroying a
// unique_ptr needs the whole type. A moved-from tree has no root, so assign to it before adding
// patterns.
PatternTree::PatternTree() : _root(std::make_unique<Node>()) {}
PatternTree::~PatternTree() = default;
PatternTree::PatternTree(PatternTree&&) noexcept = default;
PatternTree& PatternTree::operator=(PatternTree&&) noexcept = default;

// Follows the first `pieces` pieces from the root, making the nodes that are not there yet.
// Parameters branch by kind alone, so "/u/{id}" and "/u/{name}" end at the same node.
PatternTree::Node* PatternTree::nodeFor(const Pattern& pattern, size_t pieces) {
    Node* node = _root.get();
    for (size_t i = 0; i < pieces; ++i) {
        const Piece& piece = pattern.pieces[i];
        std::unique_ptr<Node>* child = nullptr;
        switch (piece.kind) {
        case PieceKind::Literal:
            // For a new literal, operator[] inserts an empty pointer, which is filled below.
            child = &node->literals[piece.text];
            break;
        case PieceKind::Int:
            child = &node->integer;
            break;
        case PieceKind::Uuid:
            child = &node->uuid;
            break;
        case PieceKind::Param:
            child = &node->param;
            break;
        case PieceKind::Tail:
            // A tail has no node of its own: its id is kept on the node it hangs from.
            return node;
        }
        if (!*child)
            *child = std::make_unique<Node>();
        node = child->get();
    }
    return node;
}

int PatternTree::routeTerminal(const Pattern& pattern) {
    const bool tail = pattern.endsWithTail();
    Node* node = nodeFor(pattern, pattern.pieces.size());
    int& slot = tail ? node->tail : node->end;
    if (slot >= 0)
        return slot;
    // An existing tail has returned above, so this concerns only a new one. A route that ends
    // exactly at the mount's prefix is allowed, and the walk tries it first.
    if (tail && node->mount >= 0)
        throw std::invalid_argument("Route '" + pattern.source + "' is ambiguous with the mount '" +
                                    _sources[node->mount] + "': both take every path below it");
    // The id is also the index into _sources, so both must grow together.
    slot = _next++;
    _sources.push_back(pattern.source);
    return slot;
}

int PatternTree::mountTerminal(const Pattern& prefix, bool& created) {
    if (prefix.endsWithTail())
        refuse(prefix.source, "a mount prefix takes no tail parameter");
    Node* node = nodeFor(prefix, prefix.pieces.size());
    // Set before the early return, so the caller can tell a reused mount from a new one.
    created = node->mount < 0;
    if (!created)
        return node->mount;
    if (node->tail >= 0)
        throw std::invalid_argument("Mount '" + prefix.source + "' is ambiguous with the route '" +
                                    _sources[node->tail] + "': both take every path below it");
    node->mount = _next++;
    _sources.push_back(prefix.source);
    return node->mount;
}

} // namespace kestrune::routing
