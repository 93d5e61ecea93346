/*
 * Keeps routes and mounts in a pattern tree and finds the one that answers a request. Registration
 * turns a pattern into a terminal id, which indexes a vector of terminals holding one route slot
 * per method. A request first tries a hash lookup of its raw path among the all-literal patterns;
 * failing that, the path is split and the tree walked, with a callback accepting or declining each
 * candidate. Mounted routers continue the same walk from a later segment. Paths that match without
 * a route for the method get a 405, OPTIONS or preflight answer built here.
 */
#include "kestrune/Router.h"

#include <algorithm>
#include <array>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "kestrune/StringUtil.h"
#include "kestrune/UrlCoding.h"
#include "routing/PatternTree.h"
#include "routing/RouterAnswers.h"

namespace kestrune {

namespace {

using Verb = Request::Verb;
using routing::HeaderItems;

// Route slots by Verb value (Get = 2 ... Patch = 8), and one for any().
constexpr size_t AnySlot = 9;
// Slots are indexed by the Verb value itself, so those below Get stay empty in exchange for
// needing no mapping.
constexpr size_t SlotCount = 10;

// One bit per Verb value, so Get (2) is 1 << 2 = 4. Terminal::methods is a set of these.
constexpr uint32_t bit(Verb verb) {
    return 1u << static_cast<unsigned>(verb);
}
constexpr uint32_t AllMethods = bit(Verb::Get) | bit(Verb::Head) | bit(Verb::Post) |
                                bit(Verb::Put) | bit(Verb::Patch) | bit(Verb::Delete) |
                                bit(Verb::Options);

// The order Allow lists them in.
constexpr std::pair<Verb, const char*> MethodNames[] = {
    {Verb::Get, "GET"},         {Verb::Head, "HEAD"},   {Verb::Post, "POST"},
    {Verb::Put, "PUT"},         {Verb::Patch, "PATCH"}, {Verb::Delete, "DELETE"},
    {Verb::Options, "OPTIONS"},
};

// Empty for a verb outside the table, so callers name any() themselves.
const char* methodName(Verb verb) {
    for (const auto& [known, name] : MethodNames) {
        if (known == verb)
            return name;
    }
    return "";
}

// The method a preflight names (PATCH included); Invalid for any other.
Verb methodNamed(const std::string& name) {
    // The comparison is exact, as method names are case-sensitive: "get" comes back as Invalid.
    for (const auto& [verb, known] : MethodNames) {
        if (name == known)
            return verb;
    }
    return Verb::Invalid;
}

// The table's order decides, not the order of registration: bits for POST and GET give "GET,
// POST".
std::string methodList(uint32_t methods) {
    std::string list;
    for (const auto& [verb, name] : MethodNames) {
        if (!(methods & bit(verb)))
            continue;
        if (!list.empty())
            list += ", ";
        list += name;
    }
    return list;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty())
            text += ", ";
        text += item;
    }
    return text;
}

// What one slot holds: either a handler or a page, and neither while the slot is free, which is
// what the bool conversion tests. The names belong to the route and not the terminal, because GET
// "/u/{id}" and POST "/u/{name}" share a terminal.
struct Route {
    Router::Handler handler;
    std::shared_ptr<PageHandler> page;
    std::vector<std::string> names;
    bool tail = false;
    // The pattern as registered, quoted when a later route turns out ambiguous with this one.
    std::string source;

    explicit operator bool() const { return handler || page; }
};

// Everything kept for one id of the tree. A mount's terminal has no methods; a route's has neither
// router nor tree.
struct Terminal {
    std::array<Route, SlotCount> routes;
    // The methods routed here, HEAD included with GET, all of them with any().
    uint32_t methods = 0;
    std::shared_ptr<const CorsPolicy> cors;
    // A mount: one of the two handlers, and the prefix's parameter names.
    std::shared_ptr<Router> router;
    std::shared_ptr<CrackedUriPageHandler> tree;
    std::vector<std::string> mountNames;
};

// Tries the method's own slot, then GET's for a HEAD, and only then any(). A HEAD therefore goes
// to the GET route even where any() is also registered. Null means the path matched but the method
// did not.
const Route* pick(const Terminal& terminal, Verb verb) {
    const auto slot = static_cast<size_t>(verb);
    if (terminal.routes[slot])
        return &terminal.routes[slot];
    if (verb == Verb::Head && terminal.routes[static_cast<size_t>(Verb::Get)])
        return &terminal.routes[static_cast<size_t>(Verb::Get)];
    if (terminal.routes[AnySlot])
        return &terminal.routes[AnySlot];
    return nullptr;
}

bool headerAllowed(const CorsPolicy& policy, const std::string& name) {
    for (const auto& allowed : policy.headers) {
        // "*" is a wildcard only without credentials, as in the Fetch standard. With them it
        // matches nothing but a header literally named "*".
        if ((allowed == "*" && !policy.credentials) || caseInsensitiveSame(allowed, name))
            return true;
    }
    return false;
}

// The CORS headers of an answer to an allowed origin (preflight or not).
void addOriginHeaders(HeaderItems& headers, const CorsPolicy& policy, const std::string& origin) {
    // A literal "*" goes out only when the answer is the same for every origin. Browsers refuse
    // "*" on credentialed requests, and an allowOrigin decision holds for one origin, so those
    // cases echo the request's origin.
    const bool any =
        !policy.allowOrigin && !policy.credentials &&
        std::find(policy.origins.begin(), policy.origins.end(), "*") != policy.origins.end();
    headers.emplace_back("Access-Control-Allow-Origin", any ? "*" : origin);
    if (policy.credentials)
        headers.emplace_back("Access-Control-Allow-Credentials", "true");
}

} // namespace

struct Router::Impl {
    routing::PatternTree tree;
    // Indexed by the tree's terminal id.
    std::vector<Terminal> terminals;
    // The terminals of patterns made of literals only, by their path as a request spells it
    // without escapes: found with one lookup of the raw path, no split and no walk. Such a
    // route is the best match its path can have, so the walk would reach it first anyway.
    std::unordered_map<std::string_view, int> literalPaths;
    // Owns the text behind the keys of literalPaths. A deque leaves its elements in place as it
    // grows; a vector would move the strings and leave the views dangling.
    std::deque<std::string> literalPathTexts;
    std::shared_ptr<const CorsPolicy> cors;
    size_t routes = 0;

    // Grows the vector to reach the id. Growing may move the elements, so a reference from an
    // earlier call must not be used after another one.
    Terminal& terminal(int id) {
        if (static_cast<size_t>(id) >= terminals.size())
            terminals.resize(static_cast<size_t>(id) + 1);
        return terminals[static_cast<size_t>(id)];
    }

    // Checks for a conflict before it changes the terminal, so a refused route leaves the earlier
    // one in its slot untouched. The names, tail flag and source are filled in here from the
    // parsed pattern; callers set only the handler or page.
    void add(Verb verb, const std::string& text, Route route) {
        size_t slot = static_cast<size_t>(verb);
        if (verb == Verb::Invalid || verb == Verb::WebSocket)
            throw std::invalid_argument("Route '" + text + "': no route for the method " +
                                        Request::name(verb));
        // Keeps the index inside the array: a value past 9 lands in the any() slot.
        if (slot > AnySlot)
            slot = AnySlot;
        const routing::Pattern pattern = routing::parsePattern(text);
        const int id = tree.routeTerminal(pattern);
        addLiteralPath(pattern, id);
        Terminal& target = terminal(id);
        Route& existing = target.routes[slot];
        const std::string method = slot == AnySlot ? "any method" : methodName(verb);
        // Only the same slot conflicts. GET "/u/{id}" after GET "/u/{name}" is refused, since
        // parameter names do not tell paths apart, while a POST there is accepted.
        if (existing)
            throw std::invalid_argument("Route " + method + " '" + text + "' is ambiguous with " +
                                        method + " '" + existing.source +
                                        "': both match the same paths (" + pattern.shape() + ")");
        route.names = pattern.names();
        route.tail = pattern.endsWithTail();
        route.source = text;
        existing = std::move(route);
        target.methods |= slot == AnySlot ? AllMethods : bit(verb);
        // pick() serves HEAD from the GET route, so Allow has to list it too.
        if (verb == Verb::Get)
            target.methods |= bit(Verb::Head);
        ++routes;
    }

    // Records the pattern for literalRoute() if its raw spelling is its only plain one. Any
    // parameter or tail makes it return without recording, and the tree alone then finds the
    // route.
    void addLiteralPath(const routing::Pattern& pattern, int id) {
        std::string path;
        for (const auto& piece : pattern.pieces) {
            // A decoded '/' inside a literal is no segment boundary: such a path is walked.
            if (piece.kind != routing::PieceKind::Literal ||
                piece.text.find_first_of("/%?#") != std::string::npos)
                return;
            path += "/" + piece.text;
        }
        // A pattern without pieces is the root, which a request spells "/".
        if (path.empty())
            path = "/";
        // A second method on the same pattern comes through here again; the key is already there,
        // and another stored text would serve no view.
        if (literalPaths.count(path) != 0)
            return;
        // Stored first and viewed second: a view of the local string would dangle once this method
        // returns.
        literalPathTexts.push_back(std::move(path));
        literalPaths.emplace(literalPathTexts.back(), id);
    }

    // The route of a literal path for this method, or null.
    const Route* literalRoute(std::string_view path, Verb verb, const Terminal*& at) const {
        // No key contains '%', so an escaped path could only miss. It is left to the walk.
        if (literalPaths.empty() || path.find('%') != std::string_view::npos)
            return nullptr;
        const auto found = literalPaths.find(path);
        if (found == literalPaths.end())
            return nullptr;
        // Set even when pick() then finds no route, so the caller may use it only with a non-null
        // result.
        at = &terminals[static_cast<size_t>(found->second)];
        return pick(*at, verb);
    }

    // Allows one mount per prefix shape. The caller must fill in router or tree on the returned
    // terminal at once, because callMount() takes a missing router to mean that tree is set.
    Terminal& mount(const std::string& prefix) {
        const routing::Pattern pattern = routing::parsePattern(prefix);
        bool created = false;
        const int id = tree.mountTerminal(pattern, created);
        if (!created)
            throw std::invalid_argument("Mount '" + prefix +
                                        "' is ambiguous with an earlier mount of the same "
                                        "prefix (" +
                                        pattern.shape() + ")");
        Terminal& mounted = terminal(id);
        mounted.mountNames = pattern.names();
        return mounted;
    }

    // A terminal's own policy replaces the router's whole policy; the two are not merged. Null
    // when neither is set.
    const CorsPolicy* corsOf(const Terminal& terminal) const {
        return terminal.cors ? terminal.cors.get() : cors.get();
    }

    // Runs the route and adds CORS headers to what it returns. A page gets just the request; a
    // handler also gets a match holding the query, the captures of enclosing mounts and its own.
    std::shared_ptr<Response> call(const Route& route, const Terminal& terminal,
                                   const Request& request, const routing::Target& target,
                                   const routing::Captures& captures,
                                   const RouteMatch& outer) const {
        std::shared_ptr<Response> response;
        if (route.page) {
            response = route.page->handle(request);
        } else {
            // A copy, so that this route's captures do not end up in the caller's match.
            RouteMatch match = outer;
            routing::addCaptures(match, route.names, target, captures, route.tail);
            response = route.handler(request, match);
        }
        const CorsPolicy* policy = corsOf(terminal);
        // unhandled() is recognised by comparing pointers, so it must be passed on as it is; with
        // headers added it might no longer compare equal.
        if (!policy || response == Response::unhandled())
            return response;
        const HeaderItems headers = corsHeaders(*policy, request);
        return Response::withHeaders(std::move(response), Headers(headers.begin(), headers.end()));
    }

    // For ordinary answers, not preflights. Vary is sent even without an Origin or for a refused
    // one, because a shared cache must not give one origin's answer to another.
    static HeaderItems corsHeaders(const CorsPolicy& policy, const Request& request) {
        HeaderItems headers{{"Vary", "Origin"}};
        if (!request.hasHeader("Origin"))
            return headers;
        const std::string origin = request.getHeader("Origin");
        // A refused origin gets no error: the answer goes out without the Allow-Origin header, and
        // the browser keeps it from the page.
        if (!policy.allows(origin))
            return headers;
        addOriginHeaders(headers, policy, origin);
        if (!policy.exposedHeaders.empty())
            headers.emplace_back("Access-Control-Expose-Headers", joined(policy.exposedHeaders));
        return headers;
    }

    // Answers a preflight from the policy without calling a handler. A refusal is also a 204, only
    // without the Access-Control headers, which is enough for a browser not to send the real
    // request.
    static std::shared_ptr<Response> preflight(const CorsPolicy& policy, const Request& request,
                                               uint32_t methods) {
        HeaderItems headers{{"Allow", methodList(methods | bit(Verb::Options))},
                            {"Vary", "Origin, Access-Control-Request-Method, "
                                     "Access-Control-Request-Headers"}};
        const std::string origin = request.getHeader("Origin");
        const std::string method =
            trimWhitespace(request.getHeader("Access-Control-Request-Method"));
        const std::vector<std::string> asked =
            split(request.getHeader("Access-Control-Request-Headers"), ',');
        // The requested header names, trimmed and without blanks: "X-A, ,X-B" asks for two.
        std::vector<std::string> wanted;
        for (const auto& name : asked) {
            const std::string trimmed = trimWhitespace(name);
            if (!trimmed.empty())
                wanted.push_back(trimmed);
        }
        const std::string allowedMethods =
            policy.methods.empty() ? methodList(methods) : joined(policy.methods);
        bool ok = policy.allows(origin);
        if (ok) {
            const auto& list = policy.methods;
            // An empty method list in the policy means whatever is routed at the path. With only a
            // GET route, GET and HEAD pass and PUT is refused. A list that is given is compared as
            // exact text.
            ok = list.empty() ? methodNamed(method) != Verb::Invalid &&
                                    (methods & bit(methodNamed(method))) != 0
                              : std::find(list.begin(), list.end(), method) != list.end();
        }
        // One header that is not allowed refuses the whole preflight.
        for (const auto& name : wanted)
            ok = ok && headerAllowed(policy, name);
        if (ok) {
            addOriginHeaders(headers, policy, origin);
            headers.emplace_back("Access-Control-Allow-Methods", allowedMethods);
            // Echoes the names asked for rather than the policy's list, so a "*" there turns into
            // concrete names.
            if (!wanted.empty())
                headers.emplace_back("Access-Control-Allow-Headers", joined(wanted));
            // A negative age leaves the header out and the browser to its default; 0 is sent and
            // tells it not to cache.
            if (policy.maxAgeSeconds >= 0)
                headers.emplace_back("Access-Control-Max-Age",
                                     std::to_string(policy.maxAgeSeconds));
        }
        return routing::routerAnswer(ResponseCode::NoContent, std::move(headers), "");
    }

    // Hands over the part of the path from segment `rest` on. This router's CORS policy is not
    // applied to the result; a mounted router uses its own.
    std::shared_ptr<Response> callMount(const Terminal& mounted, const Request& request,
                                        const routing::Target& target, size_t rest,
                                        const routing::Captures& captures,
                                        const RouteMatch& outer) const {
        if (mounted.router) {
            RouteMatch match = outer;
            routing::addCaptures(match, mounted.mountNames, target, captures, false);
            // "/api/" is the sub-router's "/", as "/api" is.
            if (rest + 1 == target.segments.size() && target.segments.back().empty())
                ++rest;
            // The target is passed whole with an index into it, so nothing is split or decoded
            // twice.
            return mounted.router->_impl->dispatch(request, target, rest, match);
        }
        // The handler takes a URI and not a match, so the remaining text is put together again
        // with its query. Captures from the prefix do not reach it.
        std::string uri(target.rawFrom(rest));
        if (target.hasQuery) {
            uri += '?';
            uri += target.query;
        }
        return mounted.tree->handle(CrackedUri(uri), request);
    }

    // Walks the candidates for the segments from `from` on. The callback returns true to stop with
    // `answer` and false to try the next candidate, while `first` and `methods` collect what a
    // 405, OPTIONS or preflight answer needs if none accepts.
    std::shared_ptr<Response> dispatch(const Request& request, const routing::Target& target,
                                       size_t from, const RouteMatch& outer) const {
        const Verb verb = request.verb();
        const bool isPreflight = verb == Verb::Options && request.hasHeader("Origin") &&
                                 request.hasHeader("Access-Control-Request-Method");
        // Valid only when the walk returns true: a mount that declined leaves unhandled() here.
        std::shared_ptr<Response> answer;
        uint32_t methods = 0;
        const Terminal* first = nullptr;
        const CorsPolicy* preflightPolicy = nullptr;
        const bool answered =
            tree.walk(target.segments, from,
                      [&](const routing::Terminal& reached, const routing::Captures& captures) {
                          const Terminal& terminal = terminals[static_cast<size_t>(reached.id)];
                          if (reached.mount) {
                              // Once a route of this router has matched, the answer is its own.
                              if (first)
                                  return false;
                              answer = callMount(terminal, request, target, reached.restIndex,
                                                 captures, outer);
                              // A mount that does not handle the request lets the walk go on to
                              // other candidates.
                              return answer != Response::unhandled();
                          }
                          // Left by a CORS policy asked for a path nothing is routed at.
                          if (terminal.methods == 0)
                              return false;
                          // The first route terminal reached supplies the CORS policy of a 405 or
                          // OPTIONS answer.
                          if (!first)
                              first = &terminal;
                          // Summed over all matching patterns: with GET at "/a/b" and POST at
                          // "/a/{x}", a PUT to "/a/b" is told "GET, HEAD, POST, OPTIONS".
                          methods |= terminal.methods;
                          if (isPreflight) {
                              // Every route at the path counts for the methods a preflight is told.
                              if (!preflightPolicy)
                                  preflightPolicy = corsOf(terminal);
                              // Once a policy is found no route is called, not even one for
                              // OPTIONS; the walk continues only to collect methods. Without a
                              // policy, an OPTIONS or any() route may answer the preflight itself.
                              if (preflightPolicy)
                                  return false;
                          }
                          const Route* route = pick(terminal, verb);
                          if (!route)
                              return false;
                          answer = call(*route, terminal, request, target, captures, outer);
                          // Unlike a mount's, a route's answer is final, even if it is
                          // unhandled().
                          return true;
                      });
        if (answered)
            return answer;
        // Nothing routed matched. In a mounted router this sends the outer walk on to its next
        // candidate.
        if (!first)
            return Response::unhandled();
        if (preflightPolicy)
            return preflight(*preflightPolicy, request, methods);
        // OPTIONS is listed even when not routed, since the router answers it itself just below.
        HeaderItems headers{{"Allow", methodList(methods | bit(Verb::Options))}};
        if (const CorsPolicy* policy = corsOf(*first)) {
            for (auto& header : corsHeaders(*policy, request))
                headers.push_back(std::move(header));
        }
        if (verb == Verb::Options)
            return routing::routerAnswer(ResponseCode::NoContent, std::move(headers), "");
        return routing::routerAnswer(ResponseCode::MethodNotAllowed, std::move(headers),
                                     "Method Not Allowed\n");
    }
};

Router::Router() : _impl(std::make_unique<Impl>()) {}
// Defined where Impl is complete, which destroying the unique_ptr requires.
Router::~Router() = default;

Router& Router::get(const std::string& pattern, Handler handler) {
    return route(Verb::Get, pattern, std::move(handler));
}
Router& Router::post(const std::string& pattern, Handler handler) {
    return route(Verb::Post, pattern, std::move(handler));
}
Router& Router::put(const std::string& pattern, Handler handler) {
    return route(Verb::Put, pattern, std::move(handler));
}
Router& Router::patch(const std::string& pattern, Handler handler) {
    return route(Verb::Patch, pattern, std::move(handler));
}
Router& Router::del(const std::string& pattern, Handler handler) {
    return route(Verb::Delete, pattern, std::move(handler));
}
Router& Router::options(const std::string& pattern, Handler handler) {
    return route(Verb::Options, pattern, std::move(handler));
}
// Takes precedence over the GET route, which otherwise answers HEAD.
Router& Router::head(const std::string& pattern, Handler handler) {
    return route(Verb::Head, pattern, std::move(handler));
}

// Serves the methods that have no route of their own at the pattern, whichever was registered
// first.
Router& Router::any(const std::string& pattern, Handler handler) {
    if (!handler)
        throw std::invalid_argument("Route '" + pattern + "': an empty handler");
    Route route;
    route.handler = std::move(handler);
    // Past every Verb value: the any() slot.
    _impl->add(static_cast<Verb>(AnySlot), pattern, std::move(route));
    return *this;
}

Router& Router::route(Request::Verb verb, const std::string& pattern, Handler handler) {
    if (!handler)
        throw std::invalid_argument("Route '" + pattern + "': an empty handler");
    Route route;
    route.handler = std::move(handler);
    _impl->add(verb, pattern, std::move(route));
    return *this;
}

Router& Router::route(Request::Verb verb, const std::string& pattern,
                      std::shared_ptr<PageHandler> handler) {
    if (!handler)
        throw std::invalid_argument("Route '" + pattern + "': an empty handler");
    Route route;
    route.page = std::move(handler);
    _impl->add(verb, pattern, std::move(route));
    return *this;
}

// The router is shared and consulted per request, so routes added to it after mounting are found
// too.
Router& Router::mount(const std::string& prefix, std::shared_ptr<Router> router) {
    if (!router || router.get() == this)
        throw std::invalid_argument("Mount '" + prefix + "': no router, or this router itself");
    _impl->mount(prefix).router = std::move(router);
    return *this;
}

Router& Router::mount(const std::string& prefix, std::shared_ptr<CrackedUriPageHandler> handler) {
    if (!handler)
        throw std::invalid_argument("Mount '" + prefix + "': an empty handler");
    _impl->mount(prefix).tree = std::move(handler);
    return *this;
}

// Replaces an earlier router-wide policy. It applies wherever a pattern has none of its own, but
// not inside mounted routers.
Router& Router::cors(const CorsPolicy& policy) {
    _impl->cors = std::make_shared<const CorsPolicy>(policy);
    return *this;
}

Router& Router::cors(const std::string& pattern, const CorsPolicy& policy) {
    const routing::Pattern parsed = routing::parsePattern(pattern);
    // Looked up, not made: a policy for a path nothing is routed at is a mistake.
    const int before = _impl->tree.size();
    const int id = _impl->tree.routeTerminal(parsed);
    if (id >= before || _impl->terminal(id).methods == 0)
        throw std::invalid_argument("CORS for '" + pattern + "': no route has this pattern yet");
    // Stored on the terminal, so it covers every method at the pattern, including ones routed
    // later.
    _impl->terminal(id).cors = std::make_shared<const CorsPolicy>(policy);
    return *this;
}

// Tries the literal lookup, then the walk. Both must treat the same URI alike, so a malformed
// query is a 400 on either way.
std::shared_ptr<Response> Router::handle(const Request& request) {
    const Verb verb = request.verb();
    if (verb == Verb::WebSocket || verb == Verb::Invalid)
        return Response::unhandled();
    // Cut as splitTarget() cuts it: the path ends at '?', and at a '#' before it.
    const std::string_view uri = request.getRequestUri();
    // Without a '?' this is npos, and substr() then takes the whole URI. "/a?b=1" gives the path
    // "/a" and the query "b=1".
    const size_t question = uri.find('?');
    std::string_view path = uri.substr(0, question);
    path = path.substr(0, path.find('#'));
    const Terminal* terminal = nullptr;
    // A preflight may need every route at its path: it takes the walk.
    const bool mayBePreflight = verb == Verb::Options && request.hasHeader("Origin");
    // Null also when the path is known but not for this method; the walk then looks for another
    // pattern or builds the 405.
    if (const Route* route = mayBePreflight ? nullptr : _impl->literalRoute(path, verb, terminal)) {
        RouteMatch match;
        if (question != std::string_view::npos) {
            auto query = parseFormEncoded(uri.substr(question + 1));
            if (!query)
                return Response::error(ResponseCode::BadRequest, "Malformed escape in the query");
            match.setQuery(std::move(*query));
        }
        // A literal pattern has no names to fill, so an empty target and empty captures will do.
        static const routing::Target NoSegments;
        return _impl->call(*route, *terminal, request, NoSegments, routing::Captures(), match);
    }
    bool malformed = false;
    const auto target = routing::splitTarget(uri, malformed);
    if (!target) {
        if (malformed)
            return Response::error(ResponseCode::BadRequest,
                                   "Malformed escape in the request path");
        return Response::unhandled();
    }
    // Starts with the query alone; each mount passes on a copy with its captures added.
    RouteMatch outer;
    if (target->hasQuery) {
        auto query = parseFormEncoded(target->query);
        if (!query)
            return Response::error(ResponseCode::BadRequest, "Malformed escape in the query");
        outer.setQuery(std::move(*query));
    }
    return _impl->dispatch(request, *target, 0, outer);
}

// Counts successful registrations on this router: a GET is one although it also serves HEAD, and
// mounts are not counted.
size_t Router::size() const {
    return _impl->routes;
}

} // namespace kestrune
