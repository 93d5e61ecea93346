/*
 * Sends made-up requests straight into a Router or another PageHandler and compares what comes
 * back; only the last test goes through a server and a client connection. ask() hands a
 * FakeRequest to the handler and lets the response, if there is one, write through a
 * RecordingWriter into a Written that the test inspects. Handlers made by says() echo their name,
 * parameters and query items, so one body string shows both which route won and what it captured.
 * Tables of cases drive the routing, registration and CORS tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune/PathHandler.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/RootPageHandler.h"
#include "kestrune/Router.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "support/Loopback.h"
#include "support/WebSocketClient.h"

namespace kestrune {
namespace {

using Verb = Request::Verb;

// A request as the router sees it: method, target and headers, nothing behind them.
class FakeRequest : public Request {
public:
    FakeRequest(Verb verb, std::string uri, std::map<std::string, std::string> headers = {})
        : _verb(verb), _uri(std::move(uri)), _headers(std::move(headers)) {}

    // There is no object the reference could name, so code that asks for the server gets an
    // exception. Routes tested this way have to work from the verb, target and headers alone.
    Server& server() const override { throw std::logic_error("no server behind this request"); }
    Verb verb() const override { return _verb; }
    std::shared_ptr<Credentials> credentials() const override { return nullptr; }
    const sockaddr_in& getRemoteAddress() const override { return _address; }
    const std::string& getRequestUri() const override { return _uri; }
    size_t contentLength() const override { return 0; }
    const uint8_t* content() const override { return nullptr; }
    bool hasHeader(const std::string& name) const override { return find(name) != nullptr; }
    std::string getHeader(const std::string& name) const override {
        const std::string* value = find(name);
        return value ? *value : std::string();
    }

private:
    // Scans the map instead of using its own lookup, because the map orders keys with regard to
    // case while header names are compared without it. The pointer refers into _headers and is
    // valid as long as this request lives.
    const std::string* find(const std::string& name) const {
        for (const auto& [key, value] : _headers) {
            if (caseInsensitiveSame(key, name))
                return &value;
        }
        return nullptr;
    }

    Verb _verb;
    std::string _uri;
    std::map<std::string, std::string> _headers;
    sockaddr_in _address{};
};

// What a response wrote: status, headers and body (0 for a declined request, the status of an
// error page otherwise).
struct Written {
    int status = 0;
    bool errorPage = false;
    std::multimap<std::string, std::string> headers;
    std::string body;

    // The marker keeps an absent header apart from one written with an empty value. The lookup is
    // case-sensitive, so tests must spell names as the response writes them.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? "<none>" : found->second;
    }
};

// Keeps a reference to the caller's Written, which therefore has to outlive each call the response
// makes on this writer.
class RecordingWriter : public ResponseWriter {
public:
    explicit RecordingWriter(Written& written) : _written(written) {}
    void begin(ResponseCode code, TransferEncoding) override {
        _written.status = static_cast<int>(code);
    }
    void header(const std::string& name, const std::string& value) override {
        _written.headers.emplace(name, value);
    }
    void payload(const void* data, size_t size, bool) override {
        _written.body.append(static_cast<const char*>(data), size);
    }
    void finish(bool) override {}
    // Replaces the body instead of appending to it. errorPage is what tells an error raised
    // through the writer from a response that began normally with the same status.
    void error(ResponseCode code, const std::string& message) override {
        _written.status = static_cast<int>(code);
        _written.errorPage = true;
        _written.body = message;
    }
    bool isActive() const override { return true; }
    bool sendsErrorsAsBuilt() const override { return true; }

private:
    Written& _written;
};

// A null response means the handler declined: nothing is written and status stays 0. The result is
// returned right after handle(), so a response has to write all it has during that call.
Written ask(PageHandler& handler, const Request& request) {
    Written written;
    const auto response = handler.handle(request);
    if (response)
        response->handle(std::make_shared<RecordingWriter>(written));
    return written;
}

Written ask(PageHandler& handler, Verb verb, const std::string& uri,
            std::map<std::string, std::string> headers = {}) {
    return ask(handler, FakeRequest(verb, uri, std::move(headers)));
}

// A handler that answers with its name and every parameter and query item it was given.
Router::Handler says(const std::string& name) {
    // Captures the name by value, since the handler outlives this call. On the route named note,
    // /notes/42?page=2 gives "note id=42 ?page=2".
    return [name](const Request&, const RouteMatch& match) {
        std::string text = name;
        for (const auto& [key, value] : match.params())
            text += " " + key + "=" + value;
        for (const auto& [key, value] : match.queryItems())
            text += " ?" + key + "=" + value;
        return Response::textResponse(text);
    };
}

// Registered in an order that puts the weaker pattern first wherever it can: the order must
// not matter.
std::shared_ptr<Router> sampleRouter() {
    // The set overlaps on purpose of comparison: three parameter kinds below /notes, the literal
    // me against {user}, /a/b/c against /a/{x}/d, and any() against get() on one path.
    auto router = std::make_shared<Router>();
    router->get("/files/{path*}", says("files"))
        .get("/files/readme", says("readme"))
        .get("/notes/{slug}", says("slug"))
        .get("/notes/{id:uuid}", says("uuid"))
        .get("/notes/{id:int}", says("note"))
        .put("/notes/{id:int}", says("replace"))
        .del("/notes/{id:int}", says("remove"))
        .get("/notes", says("list"))
        .post("/notes", says("create"))
        .get("/users/{user}/posts/{post:int}", says("post"))
        .get("/users/me/posts/{post}", says("mine"))
        .get("/a/{x}/d", says("axd"))
        .get("/a/b/c", says("abc"))
        .any("/any", says("any"))
        .get("/any", says("any-get"))
        .get("/two words", says("two words"))
        .get("/slash%2Finside", says("slash"))
        .get("/", says("root"));
    return router;
}

// The default of allow is the marker Written::header() returns for an absent header, so the two
// strings have to stay equal. A row that leaves allow out thereby asserts that no Allow header was
// written.
struct RouteCase {
    Verb verb;
    std::string uri;
    int status;
    std::string body;
    std::string allow = "<none>";
};

// Precedence is decided from the left, segment by segment: a literal beats a parameter or a tail,
// and a typed parameter beats a plain one. So /users/me/posts/3 goes to the route with me,
// although its {post} is weaker than the {post:int} of the other route. Where the path matches but
// the method does not, the answer is 405.
TEST(RouterTest, RoutingTable) {
    // Holds hex digits in both cases: the uuid type has to accept either and pass the text on
    // unchanged.
    const std::string uuid = "0b6a9c1e-5d2f-4B8A-9e3c-1f2a3b4c5d6e";
    // An escaped slash does not split a segment, so /slash%2Finside matches and /slash/inside
    // declines. The 20-digit number is above 9223372036854775807, the largest signed 64-bit value,
    // and falls from {id:int} to {slug}. /files/ gives the tail an empty value, whereas /files has
    // no segment for it and declines. An any() route takes OPTIONS itself, so /any answers 200 in
    // place of the automatic 204.
    const std::vector<RouteCase> cases = {
        {Verb::Get, "/", 200, "root"},
        {Verb::Get, "/notes", 200, "list"},
        {Verb::Get, "/notes?page=2&page=3", 200, "list ?page=2 ?page=3"},
        {Verb::Get, "/notes#top", 200, "list"},
        {Verb::Get, "/no%74es", 200, "list"},
        {Verb::Get, "/two%20words", 200, "two words"},
        {Verb::Get, "/slash%2Finside", 200, "slash"},
        {Verb::Get, "/slash/inside", 0, ""},
        {Verb::Post, "/notes", 200, "create"},
        {Verb::Delete, "/notes", 405, "Method Not Allowed\n", "GET, HEAD, POST, OPTIONS"},
        {Verb::Get, "/notes/42", 200, "note id=42"},
        {Verb::Get, "/notes/-7", 200, "note id=-7"},
        {Verb::Put, "/notes/42", 200, "replace id=42"},
        {Verb::Delete, "/notes/42", 200, "remove id=42"},
        {Verb::Get, "/notes/" + uuid, 200, "uuid id=" + uuid},
        {Verb::Get, "/notes/hello%20world", 200, "slug slug=hello world"},
        {Verb::Get, "/notes/a+b", 200, "slug slug=a+b"},
        {Verb::Get, "/notes/12345678901234567890", 200, "slug slug=12345678901234567890"},
        {Verb::Get, "/notes/42?page=2&tag=a&tag=b%26c", 200, "note id=42 ?page=2 ?tag=a ?tag=b&c"},
        // Every route at the path counts for Allow: the int and the plain parameter.
        {Verb::Patch, "/notes/42", 405, "Method Not Allowed\n", "GET, HEAD, PUT, DELETE, OPTIONS"},
        {Verb::Put, "/notes/hello", 405, "Method Not Allowed\n", "GET, HEAD, OPTIONS"},
        {Verb::Head, "/notes/42", 200, "note id=42"},
        {Verb::Options, "/notes/42", 204, "", "GET, HEAD, PUT, DELETE, OPTIONS"},
        {Verb::Options, "/notes", 204, "", "GET, HEAD, POST, OPTIONS"},
        {Verb::Get, "/files/readme", 200, "readme"},
        {Verb::Get, "/files/a/b%2Fc/d", 200, "files path=a/b/c/d"},
        {Verb::Get, "/files/", 200, "files path="},
        {Verb::Get, "/files", 0, ""},
        {Verb::Get, "/users/ann/posts/3", 200, "post user=ann post=3"},
        {Verb::Get, "/users/ann/posts/x", 0, ""},
        {Verb::Get, "/users/me/posts/3", 200, "mine post=3"},
        // The better piece leads nowhere: the next one is tried.
        {Verb::Get, "/a/b/d", 200, "axd x=b"},
        {Verb::Get, "/a/b/c", 200, "abc"},
        {Verb::Get, "/any", 200, "any-get"},
        {Verb::Delete, "/any", 200, "any"},
        {Verb::Options, "/any", 200, "any"},
        {Verb::Get, "/nothing", 0, ""},
        {Verb::Get, "/notes/", 0, ""},
        {Verb::Get, "/notes//x", 0, ""},
        {Verb::Get, "/bad%zz", 400, "Malformed escape in the request path"},
        {Verb::Get, "/notes?x=%4", 400, "Malformed escape in the query"},
        {Verb::Get, "*", 0, ""},
        // Upgrade requests go on to the WebSocket end points.
        {Verb::WebSocket, "/notes", 0, ""},
    };
    auto router = sampleRouter();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Request::name(c.verb)) + " " + c.uri);
        const Written written = ask(*router, c.verb, c.uri);
        EXPECT_EQ(written.status, c.status);
        EXPECT_EQ(written.body, c.body);
        EXPECT_EQ(written.header("Allow"), c.allow);
    }
}

// The match is copied out of the handler and read after ask() has returned, when the FakeRequest
// is gone, so the copy has to carry its own text. The closing slash counts in the tail: x/y%20z/
// becomes three pieces, the last one empty.
TEST(RouterTest, MatchReadsParametersTailAndQuery) {
    RouteMatch seen;
    Router router;
    router.get("/rooms/{room}/{n:int}/{rest*}", [&](const Request&, const RouteMatch& match) {
        seen = match;
        return Response::textResponse("ok");
    });
    ask(router, Verb::Get, "/rooms/a%2Fb/-12/x/y%20z/?page=3&page=4&flag&q=a+b%3D");
    EXPECT_EQ(seen.param("room"), "a/b");
    EXPECT_EQ(seen.param<int>("n"), -12);
    // Typed reads give nullopt when the text does not fit the type. -12 has no unsigned value, but
    // lies within int8_t's -128 to 127 and is read as a number, not a character. A missing name
    // gives nullopt too, while the untyped param() gives an empty string.
    EXPECT_EQ(seen.param<unsigned>("n"), std::nullopt);
    EXPECT_EQ(seen.param<int8_t>("n"), -12);
    EXPECT_EQ(seen.param<int>("room"), std::nullopt);
    EXPECT_EQ(seen.param<int>("missing"), std::nullopt);
    EXPECT_EQ(seen.param("missing"), "");
    EXPECT_EQ(seen.tail(), (std::vector<std::string>{"x", "y z", ""}));
    EXPECT_EQ(seen.param("rest"), "x/y z/");
    // For a repeated key query() takes the first value and queryAll() keeps them in order. flag
    // has no equals sign yet counts as present, so only hasQuery() tells it from an absent key. A
    // plus decodes to a space here, though it stays a plus in a path.
    EXPECT_EQ(seen.query("page"), "3");
    EXPECT_EQ(seen.query<int>("page"), 3);
    EXPECT_EQ(seen.queryAll("page"), (std::vector<std::string>{"3", "4"}));
    EXPECT_TRUE(seen.hasQuery("flag"));
    EXPECT_EQ(seen.query("flag"), "");
    EXPECT_FALSE(seen.hasQuery("nothing"));
    EXPECT_EQ(seen.query("q"), "a b=");
}

// Two patterns clash when they share the method and the shape left once parameter names are
// dropped: /a/{x} and /a/{y} both reduce to /a/{}. Another method or parameter type is enough to
// keep them apart. A mount covers the same paths as a tail below it, so those two clash in
// whichever order they are registered.
TEST(RouterTest, RefusesAmbiguousAndMalformedPatterns) {
    using Step = std::function<void(Router&)>;
    const Router::Handler h = says("h");
    struct Case {
        // Applied in order to one new Router; the first step that throws ends the case. The
        // expected text may be just a part of the exception's message.
        std::vector<Step> steps;
        std::string message; // empty: accepted
    };
    const std::vector<Case> cases = {
        {{[&](Router& r) { r.get("/a/{x}", h); }, [&](Router& r) { r.get("/a/{y}", h); }},
         "Route GET '/a/{y}' is ambiguous with GET '/a/{x}': both match the same paths (/a/{})"},
        {{[&](Router& r) { r.get("/a/{x:int}", h); }, [&](Router& r) { r.get("/a/{y:int}", h); }},
         "is ambiguous with GET '/a/{x:int}'"},
        {{[&](Router& r) { r.get("/f/{p*}", h); }, [&](Router& r) { r.get("/f/{q*}", h); }},
         "is ambiguous"},
        {{[&](Router& r) { r.any("/a", h); }, [&](Router& r) { r.any("/a", h); }},
         "Route any method '/a' is ambiguous with any method '/a'"},
        {{[&](Router& r) { r.mount("/m", std::make_shared<Router>()); },
          [&](Router& r) { r.get("/m/{rest*}", h); }},
         "Route '/m/{rest*}' is ambiguous with the mount '/m'"},
        {{[&](Router& r) { r.get("/m/{rest*}", h); },
          [&](Router& r) { r.mount("/m", std::make_shared<Router>()); }},
         "Mount '/m' is ambiguous with the route '/m/{rest*}'"},
        {{[&](Router& r) { r.mount("/m", std::make_shared<Router>()); },
          [&](Router& r) { r.mount("/m", std::make_shared<Router>()); }},
         "Mount '/m' is ambiguous"},
        {{[&](Router& r) { r.get("/a/{x}", h); }, [&](Router& r) { r.post("/a/{y}", h); }}, ""},
        {{[&](Router& r) { r.get("/a/{x}", h); }, [&](Router& r) { r.get("/a/{x:int}", h); }}, ""},
        {{[&](Router& r) { r.get("/a", h); }, [&](Router& r) { r.get("/a/", h); }}, ""},
        {{[&](Router& r) { r.get("/a", h); }, [&](Router& r) { r.any("/a", h); }}, ""},
        {{[&](Router& r) { r.get("a", h); }}, "Route pattern 'a': it must start with '/'"},
        {{[&](Router& r) { r.get("/a/{", h); }}, "a parameter must be a whole segment"},
        {{[&](Router& r) { r.get("/a/{x}y", h); }}, "a parameter must be a whole segment"},
        {{[&](Router& r) { r.get("/{1x}", h); }}, "a parameter needs a name"},
        {{[&](Router& r) { r.get("/{x:float}", h); }}, "unknown parameter type 'float'"},
        {{[&](Router& r) { r.get("/{r*}/a", h); }}, "must be the last segment"},
        {{[&](Router& r) { r.get("/{x}/{x}", h); }}, "the parameter name 'x' is used twice"},
        {{[&](Router& r) { r.get("/a?b", h); }}, "without '?' or '#'"},
        {{[&](Router& r) { r.get("/a%zz", h); }}, "malformed percent escape"},
        {{[&](Router& r) { r.cors("/nowhere", CorsPolicy{}); }}, "no route has this pattern"},
        {{[&](Router& r) { r.route(Verb::WebSocket, "/a", h); }}, "no route for the method"},
        {{[&](Router& r) {
             std::string many;
             // Runs from 0 to 32 inclusive, so the pattern has 33 parameters, one above the limit.
             // Their names differ, as a repeated name would be refused for another reason.
             for (int i = 0; i <= 32; ++i)
                 many += "/{p" + std::to_string(i) + "}";
             r.get(many, h);
         }},
         "more than 32 parameters"},
    };
    for (const auto& c : cases) {
        Router router;
        std::string message;
        try {
            for (const auto& step : c.steps)
                step(router);
        } catch (const std::invalid_argument& e) {
            message = e.what();
        }
        SCOPED_TRACE(message);
        // Needs its own branch: searching for an empty text succeeds in any message, so an
        // unexpected refusal would pass unnoticed.
        if (c.message.empty())
            EXPECT_EQ(message, "");
        else
            EXPECT_NE(message.find(c.message), std::string::npos);
    }
}

// Prefixes such as /r1, /r10 and /r100 begin with the same text, so a segment has to match as a
// whole and not by its start.
TEST(RouterTest, ThousandRoutesEachFindTheirOwn) {
    Router router;
    for (int i = 0; i < 1000; ++i) {
        const std::string base = "/r" + std::to_string(i);
        router.get(base + "/items/{id:int}", says("get" + std::to_string(i)));
        router.post(base + "/items/{id:int}/tags/{tag}", says("tag" + std::to_string(i)));
    }
    EXPECT_EQ(router.size(), 2000u);
    for (int i = 0; i < 1000; ++i) {
        const std::string base = "/r" + std::to_string(i);
        const std::string n = std::to_string(i);
        // ASSERT ends the test at the first wrong answer instead of repeating a like failure for
        // the remaining prefixes. For i = 7, /r7/items/7 must give "get7 id=7".
        ASSERT_EQ(ask(router, Verb::Get, base + "/items/" + n).body, "get" + n + " id=" + n);
        ASSERT_EQ(ask(router, Verb::Post, base + "/items/7/tags/t" + n).body,
                  "tag" + n + " id=7 tag=t" + n);
        ASSERT_EQ(ask(router, Verb::Get, base + "/items/7/tags/x").header("Allow"),
                  "POST, OPTIONS");
    }
    EXPECT_EQ(ask(router, Verb::Get, "/r1000/items/1").status, 0);
}

// Answers with the path components it is given.
class Components : public CrackedUriPageHandler {
public:
    // The brackets show where a component ends, so a decoded space inside one cannot pass for a
    // border between two.
    std::shared_ptr<Response> handle(const CrackedUri& uri, const Request&) override {
        std::string text = "tree";
        for (const auto& component : uri.path())
            text += " [" + component + "]";
        return Response::textResponse(text + " q=" + uri.queryParam("q", "-"));
    }
};

// A mount takes its prefix off the path and hands the rest to the inner handler, with its own
// parameters first in the match: version=v2, then id=7. With or without a closing slash, /api/v2
// arrives at the inner route "/".
TEST(RouterTest, MountsRoutersAndPathHandlerTrees) {
    auto api = std::make_shared<Router>();
    api->get("/", says("api-root")).get("/notes/{id}", says("api-note"));
    // The mount uses up /old and this handler uses up notes, so for /old/notes/a%20b Components
    // sees one decoded component, "a b".
    auto legacy = std::make_shared<PathHandler>("notes");
    legacy->add(std::make_shared<Components>());
    Router router;
    // The health route lies below the mounted prefix and is registered after the mount, yet it
    // answers, because its literal segment goes before the mount.
    router.mount("/api/{version}", api)
        .get("/api/{version}/health", says("health"))
        .mount("/old", legacy);

    EXPECT_EQ(ask(router, Verb::Get, "/api/v2/notes/7?q=1").body, "api-note version=v2 id=7 ?q=1");
    EXPECT_EQ(ask(router, Verb::Get, "/api/v2").body, "api-root version=v2");
    EXPECT_EQ(ask(router, Verb::Get, "/api/v2/").body, "api-root version=v2");
    EXPECT_EQ(ask(router, Verb::Get, "/api/v2/health").body, "health version=v2");
    EXPECT_EQ(ask(router, Verb::Post, "/api/v2/notes/7").header("Allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(ask(router, Verb::Get, "/api/v2/none").status, 0);
    EXPECT_EQ(ask(router, Verb::Get, "/old/notes/a%20b?q=x").body, "tree [a b] q=x");
    EXPECT_EQ(ask(router, Verb::Get, "/old/other").status, 0);
}

TEST(RouterTest, PageHandlerRoutesAndChainedTrees) {
    class Hello : public PageHandler {
    public:
        std::shared_ptr<Response> handle(const Request&) override {
            return Response::textResponse("hello");
        }
    };
    Router router;
    router.route(Verb::Get, "/hello", std::make_shared<Hello>());
    EXPECT_EQ(ask(router, Verb::Get, "/hello").body, "hello");

    // add() returns what it was given, as its own type: building goes on below it.
    RootPageHandler root;
    // Each PathHandler uses up one component of /a/b/c, which leaves c for Components; the dash
    // stands for the missing q.
    root.add(std::make_shared<PathHandler>("a"))
        ->add(std::make_shared<PathHandler>("b"))
        ->add(std::make_shared<Components>());
    EXPECT_EQ(ask(root, Verb::Get, "/a/b/c").body, "tree [c] q=-");
}

// Only the names listed in expected are compared, so a header the row does not mention can appear
// unnoticed.
struct CorsCase {
    Verb verb;
    std::string uri;
    std::map<std::string, std::string> headers;
    int status;
    std::map<std::string, std::string> expected; // "<none>" for an absent header
};

// The policy given without a pattern covers the routes that have none of their own. cors() with a
// pattern has to come after that route is registered, since it throws when no route has the
// pattern.
TEST(RouterTest, CorsTable) {
    CorsPolicy app;
    app.origins = {"https://app.example"};
    app.headers = {"X-Token", "Content-Type"};
    app.exposedHeaders = {"X-Total"};
    app.credentials = true;
    app.maxAgeSeconds = 600;
    CorsPolicy open;
    open.origins = {"*"};
    CorsPolicy predicate;
    predicate.allowOrigin = [](const std::string& origin) {
        // rfind() with position 0 can match only at the start, which makes this a prefix test. The
        // colon belongs to the prefix: localhost:8080 passes, while localhost.evil:1 differs at
        // the dot and fails.
        return origin.rfind("http://localhost:", 0) == 0;
    };
    // A list here takes the place of the methods found in the routes: /local has only GET and
    // OPTIONS routes, yet a preflight for PUT is granted. Without a list, as for /notes, the
    // answer names the routes' own GET, HEAD and POST.
    predicate.methods = {"GET", "PUT"};
    Router router;
    router.get("/notes", says("list"))
        .post("/notes", says("create"))
        .get("/public", says("public"))
        .get("/local", says("local"))
        .options("/local", says("own-options"))
        .patch("/edit", says("edit"))
        .cors(app)
        .cors("/public", open)
        .cors("/local", predicate);

    const std::string app_ = "https://app.example";
    const std::string none = "<none>";
    // Names the request headers a preflight answer depends on, so that a cache does not reuse one
    // caller's grant for another. Plain answers under the app policy vary by Origin alone, even
    // when the request has none.
    const std::string varyPreflight =
        "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
    // A refusal leaves the status alone: a GET from a foreign origin still gets 200 and a refused
    // preflight 204, and the missing Access-Control-Allow-Origin is what makes a browser withhold
    // the answer. Requested header names are compared without regard to case and sent back as
    // asked, so x-token is granted by X-Token.
    const std::vector<CorsCase> cases = {
        {Verb::Get,
         "/notes",
         {{"Origin", app_}},
         200,
         {{"Access-Control-Allow-Origin", app_},
          {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Expose-Headers", "X-Total"},
          {"Vary", "Origin"}}},
        {Verb::Get,
         "/notes",
         {{"Origin", "https://evil.example"}},
         200,
         {{"Access-Control-Allow-Origin", none}, {"Vary", "Origin"}}},
        {Verb::Get, "/notes", {}, 200, {{"Access-Control-Allow-Origin", none}, {"Vary", "Origin"}}},
        {Verb::Delete,
         "/notes",
         {{"Origin", app_}},
         405,
         {{"Access-Control-Allow-Origin", app_}, {"Allow", "GET, HEAD, POST, OPTIONS"}}},
        {Verb::Options,
         "/notes",
         {{"Origin", app_},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "x-token, content-type"}},
         204,
         {{"Access-Control-Allow-Origin", app_},
          {"Access-Control-Allow-Methods", "GET, HEAD, POST"},
          {"Access-Control-Allow-Headers", "x-token, content-type"},
          {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Max-Age", "600"},
          {"Vary", varyPreflight}}},
        {Verb::Options,
         "/notes",
         {{"Origin", app_},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "X-Other"}},
         204,
         {{"Access-Control-Allow-Origin", none}, {"Vary", varyPreflight}}},
        {Verb::Options,
         "/notes",
         {{"Origin", app_}, {"Access-Control-Request-Method", "DELETE"}},
         204,
         {{"Access-Control-Allow-Origin", none}}},
        {Verb::Options,
         "/notes",
         {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}},
         204,
         {{"Access-Control-Allow-Origin", none}}},
        {Verb::Get,
         "/public",
         {{"Origin", "https://any.example"}},
         200,
         {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Credentials", none}}},
        {Verb::Options,
         "/local",
         {{"Origin", "http://localhost:8080"}, {"Access-Control-Request-Method", "PUT"}},
         204,
         {{"Access-Control-Allow-Origin", "http://localhost:8080"},
          {"Access-Control-Allow-Methods", "GET, PUT"},
          {"Access-Control-Max-Age", none}}},
        {Verb::Get,
         "/local",
         {{"Origin", "http://localhost.evil:1"}},
         200,
         {{"Access-Control-Allow-Origin", none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Request::name(c.verb)) + " " + c.uri + " " +
                     (c.headers.count("Origin") ? c.headers.at("Origin") : ""));
        const Written written = ask(router, FakeRequest(c.verb, c.uri, c.headers));
        EXPECT_EQ(written.status, c.status);
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(written.header(name), value) << name;
    }
    // An OPTIONS that is no preflight reaches the route's own handler.
    EXPECT_EQ(ask(router, Verb::Options, "/local").body, "own-options");
}

// The room's name comes back as the first message.
class RoomEcho : public WebSocket::Handler {
public:
    // onConnect() is given no RouteMatch, so the handler asks the server for the one that belongs
    // to this connection. The result can be empty and is tested before use.
    void onConnect(WebSocket* connection) override {
        const auto match = connection->server().webSocketRoute(*connection);
        connection->send(match ? "room=" + match->param("room") + " nick=" + match->query("nick")
                               : std::string("no match"));
    }
    void onDisconnect(WebSocket*) override {}
};

class Named : public WebSocket::Handler {
public:
    explicit Named(std::string name) : _name(std::move(name)) {}
    void onConnect(WebSocket* connection) override { connection->send(_name); }
    void onDisconnect(WebSocket*) override {}

private:
    std::string _name;
};

// The exact path wins over /chat/{room} although it is registered later, and it covers only
// itself: /chat/lobby/3 goes on to the longer pattern. Where nothing matches, the handshake is
// answered with 404.
TEST(RouterTest, WebSocketRoutesMatchPatternsAndExactPathsFirst) {
    test::ServerThread server([](Server& s) {
        s.addWebSocketHandler("/chat/{room}", std::make_shared<RoomEcho>(), true);
        s.addWebSocketHandler("/chat/lobby", std::make_shared<Named>("exact lobby"), true);
        s.addWebSocketHandler("/chat/{room}/{n:int}", std::make_shared<Named>("numbered"), true);
    });
    // Opens a new connection for each path. After a 101 it returns the payload of the first server
    // frame, otherwise the bare status line, so a refusal can be compared like a message.
    const auto firstMessage = [&](const std::string& path) {
        test::RawClient client(server.port());
        client.sendAll(test::upgradeRequest(path));
        const std::string head = client.readUntil("\r\n\r\n");
        if (head.rfind("HTTP/1.1 101", 0) != 0)
            return head.substr(0, head.find("\r\n"));
        return test::readServerFrame(client).payload;
    };
    EXPECT_EQ(firstMessage("/chat/a%2Fb?nick=x+y"), "room=a/b nick=x y");
    EXPECT_EQ(firstMessage("/chat/lobby"), "exact lobby");
    EXPECT_EQ(firstMessage("/chat/lobby/3"), "numbered");
    EXPECT_EQ(firstMessage("/chat/lobby/x"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(firstMessage("/chat"), "HTTP/1.1 404 Not Found");
    // The pattern is checked as the handler is added, so a missing closing brace reaches the
    // caller as an exception without the server running.
    Server unstarted(std::make_shared<test::CapturingLogger>());
    EXPECT_THROW(unstarted.addWebSocketHandler("/bad/{x", std::make_shared<Named>("x"), true),
                 std::invalid_argument);
}

} // namespace
} // namespace kestrune
