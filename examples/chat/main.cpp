// kestrune-chat: chat rooms. "/" sends the browser to the room "lobby"; the page of a room,
// "/rooms/NAME", opens a WebSocket to "/chat/NAME", and every line a visitor sends goes to
// everyone in that room, the sender included. A visitor picks a nickname with the page's form
// (POST /nick), which the server keeps in a cookie and reads from each WebSocket upgrade.
//
//   kestrune-chat PORT
//
// Open http://127.0.0.1:PORT/ in two browser windows. Listens on 127.0.0.1; logs warnings and
// worse.
#include <netinet/in.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ExampleSupport.h"
#include "kestrune/Cookies.h"
#include "kestrune/Logger.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/Router.h"
#include "kestrune/Server.h"
#include "kestrune/ServerOptions.h"
#include "kestrune/UrlCoding.h"
#include "kestrune/WebSocket.h"

namespace {

using kestrune::Request;
using kestrune::Response;
using kestrune::RouteMatch;

// The page is small enough to live in the program; a larger one would be a file served with
// Server::setStaticPath. textContent, never innerHTML: what others type is text, not markup.
// The room is the page's last path segment, sent on as it came (still encoded).
const char* const ChatPage = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>kestrune chat</title></head>
<body>
<h1 id="room"></h1>
<form method="post" action="/nick"><input name="nick" placeholder="nickname">
<input type="hidden" name="room" id="back"><button>Call me that</button></form>
<ul id="log"></ul>
<form id="say"><input id="line" autocomplete="off" autofocus><button>Send</button></form>
<script>
const room = location.pathname.split("/").pop();
document.getElementById("room").textContent = decodeURIComponent(room);
document.getElementById("back").value = decodeURIComponent(room);
const log = document.getElementById("log");
const line = document.getElementById("line");
const show = (text) => {
  const item = document.createElement("li");
  item.textContent = text;
  log.appendChild(item);
};
const socket = new WebSocket(`ws://${location.host}/chat/${room}`);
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

// 303 to a room's page; the name is encoded, so "a/b" stays one segment.
std::shared_ptr<Response> toRoom(const std::string& room) {
    return kestrune::ResponseBuilder(kestrune::ResponseCode::SeeOther)
        .withLocation("/rooms/" + kestrune::encodePathSegment(room))
        .build();
}

// POST /nick with the form's nick and room: the nickname goes in a cookie (encoded, as a
// cookie value may not hold every character), and the browser back to its room.
std::shared_ptr<Response> setNick(const Request& request, const RouteMatch&) {
    // A malformed body counts as an empty one.
    const auto form = kestrune::parseFormBody(request).value_or(RouteMatch::Items{});
    std::string nick;
    std::string room = "lobby";
    for (const auto& [key, value] : form) {
        if (key == "nick")
            nick = value.substr(0, 32);
        else if (key == "room" && !value.empty())
            room = value;
    }
    auto answer = toRoom(room);
    const auto cookie = kestrune::SetCookie("nick", kestrune::encodeQueryComponent(nick))
                            .path("/")
                            .maxAge(nick.empty() ? 0 : 30 * 24 * 3600)
                            .httpOnly()
                            .sameSite(kestrune::SetCookie::SameSite::Strict);
    return Response::withHeaders(answer, {{"Set-Cookie", cookie.text()}});
}

// Every room. Every callback comes on the server thread, so the map needs no lock; a
// WebSocket* stays valid from onConnect until onDisconnect returns.
class Rooms : public kestrune::WebSocket::Handler {
public:
    void onConnect(kestrune::WebSocket* member) override {
        // The end point was found by its pattern, so the match is there.
        const std::string room = member->server().webSocketRoute(*member)->param("room");
        _roomOf[member] = room;
        _members[room].insert(member);
        broadcast(room, name(member) + " joined");
    }
    void onData(kestrune::WebSocket* member, const char* text) override {
        broadcast(_roomOf[member], name(member) + ": " + text);
    }
    void onDisconnect(kestrune::WebSocket* member) override {
        const std::string room = _roomOf[member];
        _roomOf.erase(member);
        _members[room].erase(member);
        if (_members[room].empty())
            _members.erase(room);
        else
            broadcast(room, name(member) + " left");
    }

private:
    // The nickname from the upgrade request's cookie, or the visitor's address.
    static std::string name(kestrune::WebSocket* member) {
        const auto nick = kestrune::requestCookie(*member, "nick");
        const auto decoded = nick ? kestrune::decodeQueryComponent(*nick) : std::nullopt;
        return decoded && !decoded->empty() ? *decoded : member->remoteAddress().text();
    }
    void broadcast(const std::string& room, const std::string& line) {
        // A member whose output overflows is only shut down here; it leaves the set in its
        // own onDisconnect, after this walk.
        for (kestrune::WebSocket* member : _members[room])
            member->send(line);
    }

    std::map<std::string, std::set<kestrune::WebSocket*>> _members;
    std::map<kestrune::WebSocket*, std::string> _roomOf;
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
    if (!server.configure(kestrune::ServerOptions::standards()))
        return 1;

    auto router = std::make_shared<kestrune::Router>();
    router->get("/", [](const Request&, const RouteMatch&) { return toRoom("lobby"); })
        .get("/rooms/{room}",
             [](const Request&, const RouteMatch&) { return Response::htmlResponse(ChatPage); })
        .post("/nick", setNick);
    server.addPageHandler(router);
    // false: only pages this server sent may join, not scripts on other sites.
    server.addWebSocketHandler("/chat/{room}", std::make_shared<Rooms>(), false);
    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    example::announce("kestrune-chat", server);
    return example::runLoop(server);
}
