// Helpers for the HTTP exchange tests: page handlers and responses built from functions, the
// exact bytes of the common response head and of error pages, and ways to wait on the server
// thread. Responses here drive the ResponseWriter directly, so they also exercise its contract.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/Connection.h"
#include "http/Embedded.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/Server.h"
#include "support/Loopback.h"
#include "support/ServerTestAccess.h"

namespace kestrune::test {

class FunctionHandler : public PageHandler {
public:
    using Function = std::function<std::shared_ptr<Response>(const Request&)>;
    explicit FunctionHandler(Function function) : _function(std::move(function)) {}
    std::shared_ptr<Response> handle(const Request& request) override {
        ++calls;
        return _function(request);
    }
    std::atomic<int> calls{0};

private:
    Function _function;
};

// Runs a script against the writer inside handle() and keeps the writer, so a test can go on
// writing later from the server thread.
class ScriptedResponse : public Response {
public:
    using Script = std::function<void(ResponseWriter&)>;
    explicit ScriptedResponse(Script script = {}) : _script(std::move(script)) {}
    void handle(std::shared_ptr<ResponseWriter> writer) override {
        _writer = writer;
        if (_script)
            _script(*writer);
    }
    void cancel() override { cancelled = true; }
    std::shared_ptr<ResponseWriter> writer() const { return _writer; }
    std::atomic<bool> cancelled{false};

private:
    Script _script;
    std::shared_ptr<ResponseWriter> _writer;
};

// A complete text answer with its own Content-Length, written through the writer.
inline std::shared_ptr<Response> plainText(const std::string& body, bool keepAlive = true) {
    return std::make_shared<ScriptedResponse>([body, keepAlive](ResponseWriter& writer) {
        writer.begin(ResponseCode::Ok, TransferEncoding::Raw);
        writer.header("Content-Length", std::to_string(body.size()));
        writer.header("Content-Type", "text/plain");
        writer.payload(body.data(), body.size(), true);
        writer.finish(keepAlive);
    });
}

class NullWebSocketHandler : public WebSocket::Handler {
public:
    void onConnect(WebSocket*) override { ++connects; }
    void onDisconnect(WebSocket*) override { ++disconnects; }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

// Whether `value` has the HTTP date form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool isHttpDate(const std::string& value) {
    const std::string form = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    if (value.size() != form.size())
        return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        const bool fits = form[i] == 'A'   ? isupper(c) != 0
                          : form[i] == 'a' ? islower(c) != 0
                          : form[i] == '0' ? isdigit(c) != 0
                                           : value[i] == form[i];
        if (!fits)
            return false;
    }
    return true;
}

// Every Date header value replaced by "<date>", after checking that it has the HTTP date form.
inline std::string withoutDate(std::string response) {
    const std::string name = "\r\nDate: ";
    for (size_t at = response.find(name); at != std::string::npos;
         at = response.find(name, at + name.size())) {
        const size_t start = at + name.size();
        const size_t end = response.find("\r\n", start);
        if (end == std::string::npos)
            break;
        EXPECT_TRUE(isHttpDate(response.substr(start, end - start)))
            << response.substr(start, end - start);
        response.replace(start, end - start, "<date>");
    }
    return response;
}

// Every run of decimal digits replaced by one '#', for texts holding numbers a test cannot
// know (descriptors, ports, times, lengths).
inline std::string withoutNumbers(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isdigit(static_cast<unsigned char>(text[i]))) {
            if (result.empty() || result.back() != '#')
                result += '#';
            while (i + 1 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1])))
                ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// The status line and the common headers every response starts with (Date as "<date>").
inline std::string commonHead(int code, const std::string& reason) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason +
           "\r\nServer: 1.4.4\r\nDate: <date>\r\nAccess-Control-Allow-Origin: *\r\n";
}

inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The error document for a body text that is already HTML-escaped.
inline std::string errorDocument(int code, const std::string& reason,
                                 const std::string& escapedBody) {
    const std::string codeText = std::to_string(code);
    if (const EmbeddedContent* page = findEmbeddedContent("/_error.html")) {
        std::string document(page->data, page->length);
        replaceAll(document, "%%ERRORCODE%%", codeText);
        replaceAll(document, "%%MESSAGE%%", reason);
        replaceAll(document, "%%BODY%%", escapedBody);
        return document;
    }
    return "<html><head><title>" + codeText + " - " + reason + "</title></head><body><h1>" +
           codeText + " - " + reason + "</h1><div>" + escapedBody +
           "</div><hr/><div><i>Powered by <a href=\"https://github.com/kestrune/kestrune\">"
           "Kestrune</a></i></div></body></html>";
}

// A whole error page response, Date as "<date>".
inline std::string errorResponse(int code, const std::string& reason,
                                 const std::string& escapedBody) {
    const std::string document = errorDocument(code, reason, escapedBody);
    return commonHead(code, reason) + "Content-Length: " + std::to_string(document.size()) +
           "\r\nConnection: close\r\n\r\n" + document;
}

// Sends `request` on a fresh connection and reads until the server closes it; `closed` tells
// whether it did within the time allowed.
inline std::string exchangeUntilClose(int port, const std::string& request, bool& closed) {
    RawClient client(port);
    client.sendAll(request);
    const std::string response = client.readAll();
    closed = client.waitForClose(std::chrono::milliseconds(0));
    return response;
}

// Returns once the server thread has gone through two passes of its loop, so bytes sent
// before the call have been read by then.
inline void settle(ServerThread& server) {
    server.runOnServer([] {});
    server.runOnServer([] {});
}

// Polls `condition` on the server thread until it holds or a few seconds have passed.
inline bool waitOnServer(ServerThread& server, const std::function<bool(Server&)>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool holds = false;
        server.runOnServer([&] { holds = condition(server.server()); });
        if (holds)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The one connection the server holds (null when there is not exactly one); server thread.
inline Connection* onlyConnection(Server& server) {
    const auto connections = ServerTestAccess::connections(server);
    return connections.size() == 1 ? connections.front() : nullptr;
}

// Whether a connection logged exactly `message` (after its address prefix) at `level`.
inline bool loggedByConnection(const CapturingLogger& logger, Logger::Level level,
                               const std::string& message) {
    for (const auto& line : logger.lines()) {
        if (line.level != level || line.message.size() < message.size())
            continue;
        const std::string head = line.message.substr(0, line.message.size() - message.size());
        if (line.message.compare(head.size(), message.size(), message) == 0 &&
            withoutNumbers(head) == "#.#.#.#:# : ")
            return true;
    }
    return false;
}

} // namespace kestrune::test
