// kestrune-json-api: a small JSON API over an in-memory list of notes, on a Router.
//
//   kestrune-json-api PORT [ORIGIN...]
//
//   GET    /api/notes               every note: [{"id":1,"text":"..."},...]
//   GET    /api/notes?contains=WORD the notes whose text contains WORD
//   GET    /api/notes/ID            one note
//   POST   /api/notes               {"text":"..."} becomes a new note: 201 with the note and
//                                   its Location
//   PATCH  /api/notes/ID            {"text":"..."} replaces the note's text
//   DELETE /api/notes/ID            removes it: 204
//
// Pages of each ORIGIN given ("https://app.example") may call the API from a browser, with
// cookies; each answer sets a "visits" cookie counting the client's requests. Errors are
// JSON too: {"error":"..."} with 400 or 404; the router answers 405 (with Allow), OPTIONS and
// CORS preflights itself. Request bodies are read with nlohmann/json (Debian's
// nlohmann-json3-dev); kestrune's own JSON helpers write the answers. Listens on 127.0.0.1;
// logs each request (Access level).
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "ExampleSupport.h"
#include "kestrune/Cookies.h"
#include "kestrune/Json.h"
#include "kestrune/Logger.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/Router.h"
#include "kestrune/Server.h"
#include "kestrune/ServerOptions.h"

namespace {

using kestrune::Request;
using kestrune::Response;
using kestrune::ResponseCode;
using kestrune::RouteMatch;

std::shared_ptr<Response> error(ResponseCode code, const std::string& message) {
    std::ostringstream json;
    json << '{';
    kestrune::jsonKeyPairToStream(json, "error", message);
    json << '}';
    return Response::json(json.str(), code);
}

// The "text" of a JSON body such as {"text":"buy milk"}; empty when there is none.
std::string textOf(const Request& request) {
    const auto* begin = reinterpret_cast<const char*>(request.content());
    const auto body = nlohmann::json::parse(begin, begin + request.contentLength(), nullptr,
                                            /*allow_exceptions=*/false);
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
        return {};
    return body["text"].get<std::string>();
}

using Notes = std::map<uint64_t, std::string>;

// kestrune's JSON helpers write straight into a stream and do the escaping; the braces are the
// caller's.
std::string toJson(const Notes::value_type& note) {
    std::ostringstream json;
    json << '{';
    kestrune::jsonKeyPairToStream(json, "id", note.first, "text", note.second);
    json << '}';
    return json.str();
}

// Wraps a handler so that its answer also counts the client's visits in a cookie.
kestrune::Router::Handler countingVisits(kestrune::Router::Handler handler) {
    return [handler](const Request& request, const RouteMatch& match) {
        const auto visits = kestrune::requestCookie(request, "visits");
        const auto count = visits ? RouteMatch::parseInteger<int>(*visits).value_or(0) : 0;
        const auto cookie = kestrune::SetCookie("visits", std::to_string(count + 1))
                                .path("/api")
                                .httpOnly()
                                .sameSite(kestrune::SetCookie::SameSite::Lax);
        return Response::withHeaders(handler(request, match), {{"Set-Cookie", cookie.text()}});
    };
}

} // namespace

int main(int argc, char** argv) {
    const int port = argc >= 2 ? example::parsePort(argv[1]) : -1;
    if (port < 0) {
        std::fprintf(stderr, "usage: kestrune-json-api PORT [ORIGIN...]\n");
        return 2;
    }
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Access);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);
    // Standards mode: PATCH reaches the handlers, their error answers go out as built (JSON),
    // and no global Access-Control-Allow-Origin gets in the way of the router's CORS.
    if (!server.configure(kestrune::ServerOptions::standards()))
        return 1;

    // Handlers run on the server thread only, so the notes need no lock.
    Notes notes;
    uint64_t nextId = 1;
    const auto find = [&notes](const RouteMatch& match) {
        return notes.find(match.param<uint64_t>("id").value_or(0));
    };
    const auto noSuchNote = [] { return error(ResponseCode::NotFound, "No such note"); };
    const auto noText = [] { return error(ResponseCode::BadRequest, "A note needs some text"); };

    auto router = std::make_shared<kestrune::Router>();
    router->get("/api/notes", countingVisits([&](const Request&, const RouteMatch& match) {
                    std::string json = "[";
                    for (const auto& note : notes) {
                        if (note.second.find(match.query("contains")) != std::string::npos)
                            json += (json.size() > 1 ? "," : "") + toJson(note);
                    }
                    return Response::json(json + "]");
                }));
    router->post("/api/notes", countingVisits([&](const Request& request, const RouteMatch&) {
                     const std::string text = textOf(request);
                     if (text.empty())
                         return noText();
                     const auto& note = *notes.emplace(nextId++, text).first;
                     kestrune::ResponseBuilder answer(ResponseCode::Created);
                     answer.asJson().withLocation("/api/notes/" + std::to_string(note.first))
                         << toJson(note);
                     return answer.build();
                 }));
    router->get("/api/notes/{id:int}", countingVisits([&](const Request&, const RouteMatch& match) {
                    const auto note = find(match);
                    return note == notes.end() ? noSuchNote() : Response::json(toJson(*note));
                }));
    router->patch("/api/notes/{id:int}",
                  countingVisits([&](const Request& request, const RouteMatch& match) {
                      const auto note = find(match);
                      const std::string text = textOf(request);
                      if (note == notes.end())
                          return noSuchNote();
                      if (text.empty())
                          return noText();
                      note->second = text;
                      return Response::json(toJson(*note));
                  }));
    router->del("/api/notes/{id:int}", countingVisits([&](const Request&, const RouteMatch& match) {
                    const auto note = find(match);
                    if (note == notes.end())
                        return noSuchNote();
                    notes.erase(note);
                    return kestrune::ResponseBuilder(ResponseCode::NoContent).build();
                }));

    kestrune::CorsPolicy cors;
    for (int i = 2; i < argc; ++i)
        cors.origins.push_back(argv[i]);
    // Content-Type for the JSON bodies; X-Client for whatever a page wants to say of itself.
    cors.headers = {"Content-Type", "X-Client"};
    cors.credentials = true;
    cors.maxAgeSeconds = 600;
    router->cors(cors);
    server.addPageHandler(router);

    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    example::announce("kestrune-json-api", server);
    return example::runLoop(server);
}
