// Router: a PageHandler that dispatches by method and path pattern ("/api/notes/{id:int}") to
// callables or page handlers, answers 405 with Allow, OPTIONS and HEAD from its table, and
// CORS for the routes given a policy. Build it before the server runs (registration is not
// safe while requests are handled); the Server keeps it by shared pointer and calls it on the
// server thread. Matching walks a tree of segments: its cost depends on the path, not on the
// number of routes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kestrune/Cors.h"
#include "kestrune/PageHandler.h"
#include "kestrune/PathHandler.h"
#include "kestrune/RouteMatch.h"

namespace kestrune {

// Patterns start with '/' and have one piece per segment:
// - a literal ("notes"), compared with the percent-decoded segment;
// - {name}: any one non-empty segment, decoded;
// - {name:int}: a decimal integer (optional '-', at most 19 digits);
// - {name:uuid}: 8-4-4-4-12 hexadecimal digits;
// - {name*}, last only: one or more remaining segments (RouteMatch::tail()).
// At each segment a literal wins over {name:int} and {name:uuid}, those over {name}, and that
// over a tail, whatever the order of registration; when a better piece leads nowhere the next
// one is tried. Two routes of the same shape and method (names aside) are refused.
//
// Registration throws std::invalid_argument, with the pattern and the reason, for a malformed
// pattern or an ambiguous pair. Upgrade requests (Request::Verb::WebSocket) are never routed;
// they go on to the Server's WebSocket end points. A path no route matches is declined
// (Response::unhandled()), so later handlers and the static files still answer it; a path
// whose escapes are malformed is answered 400.
class Router : public PageHandler {
public:
    // A route's handler: the request and what the pattern matched.
    using Handler = std::function<std::shared_ptr<Response>(const Request&, const RouteMatch&)>;

    Router();
    ~Router() override;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // GET; a GET route also answers HEAD unless HEAD is routed itself (the body is not sent).
    Router& get(const std::string& pattern, Handler handler);
    // POST.
    Router& post(const std::string& pattern, Handler handler);
    // PUT.
    Router& put(const std::string& pattern, Handler handler);
    // PATCH (reaches handlers only with ServerOptions::http.patch, on in standards mode).
    Router& patch(const std::string& pattern, Handler handler);
    // DELETE.
    Router& del(const std::string& pattern, Handler handler);
    // OPTIONS; without one the router answers 204 with Allow.
    Router& options(const std::string& pattern, Handler handler);
    // HEAD, when it should not be the GET handler's.
    Router& head(const std::string& pattern, Handler handler);
    // Every method not routed otherwise at this pattern.
    Router& any(const std::string& pattern, Handler handler);
    // A route for one method (not WebSocket or Invalid).
    Router& route(Request::Verb verb, const std::string& pattern, Handler handler);
    // A route answered by a page handler, which sees the request only.
    Router& route(Request::Verb verb, const std::string& pattern,
                  std::shared_ptr<PageHandler> handler);

    // Every request at or below `prefix` (a pattern without a tail) that no route of this
    // router takes goes to `router`, which sees the path without the prefix ("/api" and "/api/"
    // arrive as "/" and "/"); the prefix's parameters come first in its matches. A declined
    // request goes on as if the mount were not there.
    Router& mount(const std::string& prefix, std::shared_ptr<Router> router);
    // Likewise for a PathHandler tree (or any CrackedUriPageHandler), which is given the
    // CrackedUri of the rest of the target, query included: mounting PathHandler("notes")
    // at "/api" answers "/api/notes/...".
    Router& mount(const std::string& prefix, std::shared_ptr<CrackedUriPageHandler> handler);

    // CORS for every route of this router (not its mounts) that has no policy of its own.
    Router& cors(const CorsPolicy& policy);
    // CORS for the routes at this pattern (all methods), which must be routed already.
    Router& cors(const std::string& pattern, const CorsPolicy& policy);

    std::shared_ptr<Response> handle(const Request& request) override;

    // The number of routes registered (each method of each pattern counts once).
    size_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace kestrune
