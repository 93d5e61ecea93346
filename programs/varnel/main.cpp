// varnel: a WebSocket relay with rooms. Every text message a client sends at "/" goes to
// every client connected with the same request URI, the sender included, so the query string
// names the room. Everything the library logs goes to standard output.
//
//   varnel PORT
//
// Exit status: 255 without a port argument, 1 when the port cannot be listened on, 0 when the
// server loop ends.
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "kestrune/Credentials.h"
#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "kestrune/WebSocket.h"

using namespace kestrune;

namespace {

// Rooms are not stored: they exist only as equal request URIs among the connected clients.
// All calls come from the server thread, so the set needs no lock.
class Handler : public WebSocket::Handler {
public:
    void onConnect(WebSocket* connection) override { _connections.insert(connection); }

    void onData(WebSocket* connection, const char* data) override {
        send(std::string(data), connection->getRequestUri());
    }

    void onDisconnect(WebSocket* connection) override { _connections.erase(connection); }

    void send(const std::string& message, const std::string& uri) {
        // A send that overflows a client's output only shuts that client down; it stays in
        // the set until its onDisconnect, so the walk is never disturbed.
        for (WebSocket* connection : _connections) {
            if (connection->getRequestUri() == uri)
                connection->send(message);
        }
    }

private:
    std::set<WebSocket*> _connections;
};

// Names every client by its address, so the statistics page shows who is connected, then
// lets the request go on to the relay or the server's own answers.
class MyAuthHandler : public PageHandler {
public:
    std::shared_ptr<Response> handle(const Request& request) override {
        auto credentials = request.credentials();
        if (credentials)
            credentials->username = formatAddress(request.getRemoteAddress());
        return Response::unhandled();
    }
};

} // namespace

int main(int argc, const char* argv[]) {
    if (argc < 2) {
        printf("syntax: varnel [port]\n");
        fflush(stdout);
        return -1;
    }
    // strtol rather than atoi: the same value for every number, and defined for any text
    // (anything that is not a number reads as 0, which lets the system pick a port).
    const int port = static_cast<int>(strtol(argv[1], nullptr, 10));

    // The log is the program's only output: keep it line by line even when it goes to a file
    // or a pipe, so it can be followed live and nothing is lost when the process is killed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::shared_ptr<Logger> logger = std::make_shared<PrintfLogger>(Logger::Level::Debug);
    Server server(logger);
    server.addPageHandler(std::make_shared<MyAuthHandler>());
    server.addWebSocketHandler("/", std::make_shared<Handler>(), false);
    if (!server.startListening(INADDR_ANY, port))
        return 1;
    server.loop();
    return 0;
}
