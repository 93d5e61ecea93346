// kestrune-chat: a chat room. The page at "/" opens a WebSocket to "/chat"; every line a
// visitor sends goes to everyone in the room, the sender included.
//
//   kestrune-chat PORT
//
// Open http://127.0.0.1:PORT/ in two browser windows. Listens on 127.0.0.1; logs warnings and
// worse.
#include <netinet/in.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "ExampleSupport.h"
#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "kestrune/WebSocket.h"

namespace {

// The page is small enough to live in the program; a larger one would be a file served with
// Server::setStaticPath. textContent, never innerHTML: what others type is text, not markup.
const char* const ChatPage = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>kestrune chat</title></head>
<body>
<ul id="log"></ul>
<form id="say"><input id="line" autocomplete="off" autofocus><button>Send</button></form>
<script>
const log = document.getElementById("log");
const line = document.getElementById("line");
const show = (text) => {
  const item = document.createElement("li");
  item.textContent = text;
  log.appendChild(item);
};
const socket = new WebSocket(`ws://${location.host}/chat`);
socket.onmessage = (event) => show(event.data);
socket.onclose = () => show("(disconnected)");
document.getElementById("say").onsubmit = (event) => {
  event.preventDefault();
  if (line.value) socket.send(line.value);
  line.value = "";
};
</script>
</body></html>
)html";

class Page : public kestrune::PageHandler {
public:
    std::shared_ptr<kestrune::Response> handle(const kestrune::Request& request) override {
        if (request.getRequestUri() == "/")
            return kestrune::Response::htmlResponse(ChatPage);
        return kestrune::Response::unhandled();
    }
};

// The members of the room. Every callback comes on the server thread, so the set needs no
// lock; a WebSocket* stays valid from onConnect until onDisconnect returns.
class Room : public kestrune::WebSocket::Handler {
public:
    void onConnect(kestrune::WebSocket* member) override {
        _members.insert(member);
        broadcast(name(member) + " joined");
    }
    void onData(kestrune::WebSocket* member, const char* text) override {
        broadcast(name(member) + ": " + text);
    }
    void onDisconnect(kestrune::WebSocket* member) override {
        _members.erase(member);
        broadcast(name(member) + " left");
    }

private:
    static std::string name(kestrune::WebSocket* member) { return member->remoteAddress().text(); }
    void broadcast(const std::string& line) {
        // A member whose output overflows is only shut down here; it leaves the set in its
        // own onDisconnect, after this walk.
        for (kestrune::WebSocket* member : _members)
            member->send(line);
    }

    std::set<kestrune::WebSocket*> _members;
};

} // namespace

int main(int argc, char** argv) {
    const int port = argc == 2 ? example::parsePort(argv[1]) : -1;
    if (port < 0) {
        std::fprintf(stderr, "usage: kestrune-chat PORT\n");
        return 2;
    }
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Warning);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);
    server.addPageHandler(std::make_shared<Page>());
    // false: only pages this server sent may join, not scripts on other sites.
    server.addWebSocketHandler("/chat", std::make_shared<Room>(), false);
    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    example::announce("kestrune-chat", server);
    return example::runLoop(server);
}
