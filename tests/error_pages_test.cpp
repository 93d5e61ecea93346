// The connection's own answers over loopback: the not-found page, the live statistics script,
// the embedded resources, and the content-type table behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HttpExchange.h"
#include "http/ContentType.h"

namespace kestrune::test {
namespace {

// Tests put "/close" last in a pipeline: its answer ends the connection, which lets readAll
// finish, and this known text marks where the answers before it stop.
const std::string CloseResponse =
    commonHead(200, "OK") + "Content-Length: 3\r\nContent-Type: text/plain\r\n\r\nbye";

// Answers "/close" with a closing text response, "/later" with a response that never
// finishes, "/gone" with error(NotFound, ...), and nothing else.
ServerThread makeServer() {
    return ServerThread([](Server& s) {
        s.addPageHandler(std::make_shared<FunctionHandler>(
            [](const Request& request) -> std::shared_ptr<Response> {
                const std::string& uri = request.getRequestUri();
                if (uri == "/close")
                    return plainText("bye", false);
                // A prefix test, so that a test can append characters that need escaping to the
                // path.
                if (uri.rfind("/later", 0) == 0)
                    return std::make_shared<ScriptedResponse>();
                // Chosen by header and not by path, so that "/_livestats.js" itself can be
                // requested through this branch.
                if (request.hasHeader("X-Gone"))
                    return std::make_shared<ScriptedResponse>([](ResponseWriter& w) {
                        w.error(ResponseCode::NotFound, "the message is not shown");
                    });
                // This leaves the request to the server, which then gives its own answer, such as
                // the not-found page.
                return Response::unhandled();
            }));
    });
}

// Whole responses are compared as text, so the order of the headers matters here.
std::string okHead(const std::string& type, size_t length) {
    return commonHead(200, "OK") + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: keep-alive\r\n\r\n";
}

TEST(ErrorPages, NotFoundPageShowsTheEscapedUri) {
    const std::vector<std::pair<std::string, std::string>> uris = {
        {"/nothing", "/nothing"},
        {"/x?a=<b>&c=\"d'", "/x?a=&lt;b&gt;&amp;c=&quot;d&#39;"},
    };
    auto server = makeServer();
    for (const auto& [uri, escaped] : uris) {
        SCOPED_TRACE(uri);
        bool closed = false;
        // The "/close" behind the first request must stay unanswered: the response has to equal
        // the error page alone, which shows that a not-found answer ends the connection.
        const std::string response = exchangeUntilClose(
            server.port(), "GET " + uri + " HTTP/1.1\r\n\r\nGET /close HTTP/1.1\r\n\r\n", closed);
        EXPECT_EQ(withoutDate(response),
                  errorResponse(404, "Not Found", "Unable to find resource for: " + escaped));
        EXPECT_TRUE(closed);
    }
}

// One line of the statistics document for a connection whose URI, as JSON, is `uri`, with
// its numbers as '#'.
std::string statsLine(const std::string& uri) {
    return "connection({\"since\":new Date(#).toLocaleString(),\"fd\":#,\"id\":#,\"uri\":\"" + uri +
           "\",\"addr\":\"#.#.#.#:#\",\"user\":\"\",\"input\":#,\"read\":#,\"output\":#,"
           "\"written\":#});";
}

TEST(ErrorPages, LiveStatisticsScriptListsConnectionsWithEscapedUris) {
    auto server = makeServer();
    // This connection stays open for the whole test because its response never finishes, so every
    // statistics answer has a second connection to list.
    RawClient holder(server.port());
    holder.sendAll("GET /later\"q\\b HTTP/1.1\r\n\r\n");
    // Without this wait the statistics could be requested before the server has read the holder's
    // request, and its line would lack the URI.
    ASSERT_TRUE(waitOnServer(server, [](Server& s) {
        const auto connections = ServerTestAccess::connections(s);
        return connections.size() == 1 && connections[0]->hasRequest();
    }));
    struct Way {
        const char* name;
        std::string request;
    };
    // Straight from the not-found path, and through error(NotFound) from a response, which
    // then counts as over: the request behind it is answered on the same connection.
    for (const Way& way :
         {Way{"unanswered", "GET /_livestats.js HTTP/1.1\r\n\r\n"},
          Way{"error(NotFound)", "GET /_livestats.js HTTP/1.1\r\nX-Gone: 1\r\n\r\n"}}) {
        SCOPED_TRACE(way.name);
        RawClient client(server.port());
        // The answer to "/close" shows that the connection is still usable after the script.
        client.sendAll(way.request + "GET /close HTTP/1.1\r\n\r\n");
        const std::string response = withoutDate(client.readAll());
        EXPECT_TRUE(client.waitForClose(std::chrono::milliseconds(0)));
        const size_t headEnd = response.find("\r\n\r\n") + 4;
        // The size of the script varies with its numbers, so the body is found by taking the known
        // last answer off the end. The Content-Length is then checked against the size measured
        // this way.
        const size_t bodyEnd = response.size() - CloseResponse.size();
        ASSERT_GT(bodyEnd, headEnd);
        const std::string body = response.substr(headEnd, bodyEnd - headEnd);
        EXPECT_EQ(response.substr(0, headEnd), okHead("text/javascript", body.size()));
        EXPECT_EQ(response.substr(bodyEnd), CloseResponse);
        // Connections are listed in an unspecified order: one line for each.
        std::vector<std::string> lines;
        // Text after the last newline would be dropped by this loop, which is why the final
        // character of the body is checked separately below.
        for (size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(withoutNumbers(body.substr(at, end - at)));
        // The client asking for the statistics is listed as well. The client of the previous round
        // must be gone by now, or there would be a line too many.
        std::vector<std::string> expected = {"clear();", statsLine("/_livestats.js"),
                                             statsLine("/later\\\"q\\\\b")};
        ASSERT_EQ(lines.size(), expected.size()) << body;
        // Sorting starts at the second line, because "clear();" has to come before all
        // connections. The size check above guarantees that there is a second line.
        std::sort(lines.begin() + 1, lines.end());
        std::sort(expected.begin() + 1, expected.end());
        EXPECT_EQ(lines, expected) << body;
        EXPECT_EQ(body.back(), '\n');
    }
    // HEAD gets the headers of that answer only.
    RawClient client(server.port());
    client.sendAll("HEAD /_livestats.js HTTP/1.1\r\n\r\nGET /close HTTP/1.1\r\n\r\n");
    const std::string response = withoutDate(client.readAll());
    ASSERT_GT(response.size(), CloseResponse.size());
    // The length of 1 is arbitrary, since withoutNumbers removes the difference. A body sent by
    // mistake would stand between the two heads and break the equality.
    EXPECT_EQ(withoutNumbers(response),
              withoutNumbers(okHead("text/javascript", 1) + CloseResponse));
}

std::string embedded(const std::string& path) {
    const EmbeddedContent* content = findEmbeddedContent(path);
    // An ASSERT cannot be used in a function that returns a value, so the null case is reported
    // here and handled again in the return.
    EXPECT_NE(content, nullptr) << path;
    return content ? std::string(content->data, content->length) : std::string();
}

TEST(ErrorPages, EmbeddedResourcesAreAnsweredBeforeAnyPageHandler) {
    auto handler =
        std::make_shared<FunctionHandler>([](const Request& request) -> std::shared_ptr<Response> {
            if (request.getRequestUri() == "/close")
                return plainText("bye", false);
            return Response::unhandled();
        });
    // The handler is kept in a variable because its call count proves which requests got past the
    // embedded resources.
    ServerThread server([&](Server& s) { s.addPageHandler(handler); });
    const std::string icon = embedded("/favicon.ico");
    const std::string iconHead = okHead("image/x-icon", icon.size());
    RawClient client(server.port());
    // GET and HEAD keep the connection; the body of a GET is taken off the input, not parsed
    // as a request of its own.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
    client.sendAll("GET /favicon.ico HTTP/1.1\r\n\r\nHEAD /favicon.ico HTTP/1.1\r\n\r\n"
                   "GET /favicon.ico HTTP/1.1\r\nContent-Length: " +
                   std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
                   "GET /_error.html HTTP/1.1\r\n\r\nGET /close HTTP/1.1\r\n\r\n");
    const std::string page = embedded("/_error.html");
    // The HEAD answer is the bare head between the two icons, with the same Content-Length as for
    // GET. If the 26 body bytes were parsed as a request, an extra answer would follow the second
    // icon.
    EXPECT_EQ(withoutDate(client.readAll()), iconHead + icon + iconHead + iconHead + icon +
                                                 okHead("text/html", page.size()) + page +
                                                 CloseResponse);
    // The template goes out raw, markers and all.
    EXPECT_NE(page.find("%%ERRORCODE%%"), std::string::npos);
    // Of the five requests, only "/close" reached the handler.
    EXPECT_EQ(handler->calls, 1);

    // Anything but the exact path is no embedded resource.
    for (const std::string uri : {"/favicon.ico?x=1", "/_404.PNG"}) {
        bool closed = false;
        const std::string response =
            exchangeUntilClose(server.port(), "GET " + uri + " HTTP/1.1\r\n\r\n", closed);
        EXPECT_EQ(withoutDate(response),
                  errorResponse(404, "Not Found", "Unable to find resource for: " + uri));
    }
    // Both near misses were offered to the handler before the not-found page was sent: 1 + 2
    // calls.
    EXPECT_EQ(handler->calls, 3);
}

TEST(ErrorPages, UpgradeToAnEmbeddedPathWithoutEndPointGetsTheResource) {
    auto server = makeServer();
    RawClient client(server.port());
    // No WebSocket handler is registered for this path, so the upgrade headers must not matter:
    // the page comes as for a plain GET, and the next request on the connection is still read as
    // HTTP.
    client.sendAll("GET /_stats.html HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\nGET /close HTTP/1.1\r\n\r\n");
    const std::string page = embedded("/_stats.html");
    EXPECT_EQ(withoutDate(client.readAll()),
              okHead("text/html", page.size()) + page + CloseResponse);
}

TEST(ErrorPages, ContentTypesFollowTheLastDotOfThePath) {
    // The last dot of the whole path counts, even one in a directory name: "/a.b/c" gives "b/c". A
    // trailing dot and no dot at all both give an empty extension.
    const std::vector<std::pair<std::string, std::string>> extensions = {
        {"/a.b/c", "b/c"}, {"/x.", ""}, {"/x.tar.gz", "gz"}, {"/README", ""}};
    for (const auto& [path, extension] : extensions)
        EXPECT_EQ(http::getExt(path), extension) << path;
    // "JPG", "gz" and a missing extension all end in the fallback, text/html.
    const std::vector<std::pair<std::string, std::string>> types = {
        {"/a/b.css", "text/css"},
        {"/photo.JPG", "text/html"},
        {"/README", "text/html"},
        {"/x.tar.gz", "text/html"},
        {"/a.js", "text/javascript"},
        {"/i.ico", "image/x-icon"},
        {"/d.xhtml", "application/xhtml+xml"},
        {"/f.ttf", "font/ttf"},
        {"/s.wav", "audio/x-wav"},
        {"/m.swf", "application/x-shockwave-flash"},
    };
    for (const auto& [path, type] : types)
        EXPECT_EQ(http::getContentType(path), type) << path;
}

} // namespace
} // namespace kestrune::test
