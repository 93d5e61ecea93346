/*
 * Checks how a tree of handlers routes a request by the decoded components of its path, first by
 * calling the handlers directly and then over a loopback socket. The root cracks the request's URI
 * and offers it to its children in order; a PathHandler that matches the first component passes
 * the remaining ones to its own children. A child declines by returning Response::unhandled(),
 * which sends the request on to the next sibling. The direct tests use a stub request and handlers
 * that record what they were shown, while the socket tests read the same facts from the response
 * body.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune/PathHandler.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/RootPageHandler.h"
#include "kestrune/Server.h"
#include "support/Loopback.h"

namespace kestrune {
namespace {

using Strings = std::vector<std::string>;

// Just the request target: routing reads nothing else of a request.
class UriOnlyRequest : public Request {
public:
    explicit UriOnlyRequest(std::string uri) : _uri(std::move(uri)) {}

    // Throwing makes a test fail loudly if routing ever starts to depend on the server.
    Server& server() const override { throw std::logic_error("no server behind this request"); }
    Verb verb() const override { return Verb::Get; }
    std::shared_ptr<Credentials> credentials() const override { return nullptr; }
    const sockaddr_in& getRemoteAddress() const override { return _address; }
    const std::string& getRequestUri() const override { return _uri; }
    size_t contentLength() const override { return 0; }
    const uint8_t* content() const override { return nullptr; }
    bool hasHeader(const std::string&) const override { return false; }
    std::string getHeader(const std::string&) const override { return {}; }

private:
    // The URI and the address are members because their accessors return references, which must
    // stay valid as long as the request does.
    std::string _uri;
    sockaddr_in _address{};
};

// Answers (or declines) everything and remembers what it was shown.
class Recorder : public CrackedUriPageHandler {
public:
    explicit Recorder(bool answers = true) : _answers(answers) {}

    // Records before deciding, so a declined request leaves a trace too. The cracked URI holds
    // what the parents left of the path, while the request still carries the full original target.
    std::shared_ptr<Response> handle(const CrackedUri& uri, const Request& request) override {
        seen.push_back(uri.path());
        seenX.push_back(uri.queryParam("x", "<none>"));
        seenUris.push_back(request.getRequestUri());
        return _answers ? Response::textResponse("recorded") : Response::unhandled();
    }

    // The three vectors grow together, one entry per call, so the same index in each describes the
    // same request.
    std::vector<Strings> seen;
    Strings seenX;
    Strings seenUris;

private:
    bool _answers;
};

TEST(PathHandler, RoutesByFirstComponentAndShowsTheRestToChildren) {
    // The last two fields are compared only when the request is answered; declined cases leave
    // them empty.
    struct Case {
        std::string uri;
        bool answered;
        Strings innerPath;
        std::string x;
    };
    // Using up the last component leaves a single empty one, so "/a" and "/a/" look alike to the
    // child. "/a/b/c" leaves {"b", "c"}.
    const std::vector<Case> cases = {
        {"/a", true, {""}, "<none>"},   {"/a/", true, {""}, "<none>"},
        {"/a/b?x=1", true, {"b"}, "1"}, {"/a/b/c", true, {"b", "c"}, "<none>"},
        {"/a%62", false, {}, ""}, // "ab" is not "a"
        {"/b", false, {}, ""},          {"/", false, {}, ""},
        {"/A", false, {}, ""},
    };
    for (const auto& c : cases) {
        // A new tree for each case keeps the recorder's count at no more than this case's one
        // call.
        RootPageHandler root;
        auto a = std::make_shared<PathHandler>("a");
        auto inner = std::make_shared<Recorder>();
        root.add(a);
        a->add(inner);

        auto response = root.handle(UriOnlyRequest(c.uri));
        // Compares pointers: unhandled() stands for one shared object, so identity alone tells a
        // declined request from an answered one.
        EXPECT_EQ(response != Response::unhandled(), c.answered) << c.uri;
        if (c.answered) {
            // Stops the test here if nothing was recorded, since the lines below index the first
            // entry.
            ASSERT_EQ(inner->seen.size(), 1u) << c.uri;
            EXPECT_EQ(inner->seen[0], c.innerPath) << c.uri;
            EXPECT_EQ(inner->seenX[0], c.x) << c.uri;
            EXPECT_EQ(inner->seenUris[0], c.uri) << c.uri;
        } else {
            EXPECT_TRUE(inner->seen.empty()) << c.uri;
        }
    }
}

TEST(PathHandler, MatchesTheDecodedComponentExactly) {
    // The initializer list is spelled out because make_shared cannot deduce a type from a bare
    // braced list.
    auto ab = std::make_shared<PathHandler>(
        "a b", std::initializer_list<std::shared_ptr<CrackedUriPageHandler>>{
                   std::make_shared<Recorder>()});
    EXPECT_NE(ab->handle(CrackedUri("/a%20b"), UriOnlyRequest("/a%20b")), Response::unhandled());
    // A plus sign decodes to a space in the path as well, so "a+b" matches "a b" just as "a%20b"
    // does.
    EXPECT_NE(ab->handle(CrackedUri("/a+b/c"), UriOnlyRequest("/a+b/c")), Response::unhandled());
    EXPECT_EQ(ab->handle(CrackedUri("/A%20B"), UriOnlyRequest("/A%20B")), Response::unhandled());

    PathHandler slashed("a/b");
    slashed.add(std::make_shared<Recorder>());
    // The path is split before it is decoded, so an escaped slash stays inside its component.
    // "/a%2Fb" is the one component "a/b", but "/a/b" is two, and neither equals it.
    EXPECT_NE(slashed.handle(CrackedUri("/a%2Fb"), UriOnlyRequest("/a%2Fb")),
              Response::unhandled());
    EXPECT_EQ(slashed.handle(CrackedUri("/a/b"), UriOnlyRequest("/a/b")), Response::unhandled());
}

TEST(PathHandler, EmptyComponentMatchesOnlyTheEndOfThePath) {
    RootPageHandler root;
    auto a = root.add(std::make_shared<PathHandler>("a"));
    auto end = std::make_shared<PathHandler>("");
    auto leaf = std::make_shared<Recorder>();
    // The cast gets back to PathHandler in order to call its add(); it is unchecked, and valid
    // because the object was made as a PathHandler just above.
    std::static_pointer_cast<PathHandler>(a)->add(end);
    end->add(leaf);

    EXPECT_NE(root.handle(UriOnlyRequest("/a")), Response::unhandled());
    EXPECT_NE(root.handle(UriOnlyRequest("/a/")), Response::unhandled());
    EXPECT_EQ(root.handle(UriOnlyRequest("/a/b")), Response::unhandled());
    // Matching the empty component leaves an empty component again, so the leaf sees {""} for both
    // spellings. There is no third entry because "b" does not match "".
    EXPECT_EQ(leaf->seen, (std::vector<Strings>{{""}, {""}}));
}

// Two branches with the same name are both tried: a match on the component does not commit the
// request to that branch if its children decline.
TEST(PathHandler, FirstAnsweringChildWinsAndDeclinedRequestsTravelOn) {
    RootPageHandler root;
    auto firstA = std::make_shared<PathHandler>("a");
    auto decliner = std::make_shared<Recorder>(false);
    firstA->add(decliner);
    auto secondA = std::make_shared<PathHandler>("a");
    auto winner = std::make_shared<Recorder>();
    auto neverAsked = std::make_shared<Recorder>();
    secondA->add(winner);
    secondA->add(neverAsked);
    root.add(firstA);
    root.add(secondA);

    auto response = root.handle(UriOnlyRequest("/a/z"));
    ASSERT_NE(response, Response::unhandled());
    // Both branches show their child just "z", so the component removed in the first is back in
    // place when the second is asked.
    EXPECT_EQ(decliner->seen, std::vector<Strings>{{"z"}});
    EXPECT_EQ(winner->seen, std::vector<Strings>{{"z"}});
    EXPECT_TRUE(neverAsked->seen.empty());
}

TEST(PathHandler, AddReturnsTheSameHandler) {
    PathHandler parent("p");
    auto child = std::make_shared<Recorder>();
    EXPECT_EQ(parent.add(child), child);
    RootPageHandler root;
    EXPECT_EQ(root.add(child), child);
}

TEST(RootPageHandler, DeclinesWithoutChildren) {
    RootPageHandler root;
    EXPECT_EQ(root.handle(UriOnlyRequest("/anything?x=1")), Response::unhandled());
}

// The escape is decoded before any child is asked, so even a handler that answers everything never
// sees the request. The error reaches the caller as an exception and is not mistaken for a
// declined request.
TEST(RootPageHandler, MalformedUriThrowsInsteadOfDeclining) {
    RootPageHandler root;
    auto everything = std::make_shared<Recorder>();
    root.add(everything);
    try {
        root.handle(UriOnlyRequest("/bad%zzescape"));
        // Reached only if handle() returned normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Bad digit in uri: 'bad%zzescape'");
    }
    EXPECT_TRUE(everything->seen.empty());
}

// Over a real socket the handler's observations travel back in the body, so nothing is shared
// between the server thread and the test.
class DescribesWhatItSees : public CrackedUriPageHandler {
public:
    std::shared_ptr<Response> handle(const CrackedUri& uri, const Request&) override {
        std::string text = "path=";
        // The brackets show where components begin and end: "[42/7]" is one component holding a
        // slash, while two would read "[42][7]".
        for (const auto& component : uri.path())
            text += "[" + component + "]";
        text += " x=" + uri.queryParam("x", "-");
        return Response::textResponse(text);
    }
};

std::shared_ptr<RootPageHandler> apiTree() {
    auto root = std::make_shared<RootPageHandler>();
    auto api = std::make_shared<PathHandler>("api");
    root->add(api);
    // A matching branch without children declines, and the next sibling is asked.
    api->add(std::make_shared<PathHandler>("items"));
    auto items = std::make_shared<PathHandler>("items");
    items->add(std::make_shared<DescribesWhatItSees>());
    api->add(items);
    return root;
}

// Gives an empty string when the blank line that ends the headers is missing; otherwise skips its
// four characters.
std::string bodyOf(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(RootPageHandlerOverSocket, RoutedHandlerAnswersAndOthersFallThrough) {
    test::ServerThread server([](Server& s) { s.addPageHandler(apiTree()); });
    test::RawClient client(server.port());
    ASSERT_TRUE(client.connected());

    // One request covers both decodings: "42%2F7" stays a single component "42/7", and "a+b" in
    // the query becomes "a b".
    client.sendAll("GET /api/items/42%2F7?x=a+b HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string response = test::readHttpResponse(client);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(response), "path=[42/7] x=a b");

    // Sent on the same client, so it also shows that the connection really stayed open. With
    // nothing after "items", the handler sees one empty component, printed as "[]".
    client.sendAll("GET /api/items HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(bodyOf(test::readHttpResponse(client)), "path=[] x=-");

    // Declined by the whole tree, with no static directory: the server's own not-found page.
    const std::string declined =
        test::exchange(server.port(), "GET /api/other HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(declined.rfind("HTTP/1.1 404 ", 0), 0u) << declined;
}

TEST(RootPageHandlerOverSocket, MalformedUriEndsAsInternalServerErrorCarryingTheMessage) {
    test::ServerThread server([](Server& s) { s.addPageHandler(apiTree()); });
    const std::string response =
        test::exchange(server.port(), "GET /api/bad%zzescape HTTP/1.1\r\nHost: localhost\r\n\r\n");

    EXPECT_EQ(response.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
    // The page is HTML, so the quotes of the message arrive as character references.
    EXPECT_NE(bodyOf(response).find("Bad digit in uri: &#39;bad%zzescape&#39;"), std::string::npos)
        << response;
    // The log has the message with its plain quotes, since the HTML escaping applies to the page
    // alone.
    EXPECT_TRUE(server.logger().containsFragment("page error: Bad digit in uri: 'bad%zzescape'"));
}

} // namespace
} // namespace kestrune
