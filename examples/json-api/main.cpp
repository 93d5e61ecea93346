// kestrune-json-api: a small JSON API over an in-memory list of notes, routed by path.
//
//   kestrune-json-api PORT
//
//   GET    /api/notes               every note: [{"id":1,"text":"..."},...]
//   GET    /api/notes?contains=WORD the notes whose text contains WORD
//   GET    /api/notes/ID            one note
//   POST   /api/notes               the request body (UTF-8 text) becomes a new note: 201 with
//                                   the note and its Location
//   PATCH  /api/notes/ID            the request body replaces the note's text
//   DELETE /api/notes/ID            removes it: 204
//
// Errors are JSON too: {"error":"..."} with 400, 404 or 405 (and Allow). That takes standards
// mode: in the default mode PATCH is refused before any handler sees it, and a handler's
// error status is sent as the library's HTML error page. Listens on 127.0.0.1; logs each
// request (Access level).
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "ExampleSupport.h"
#include "kestrune/CrackedUri.h"
#include "kestrune/Json.h"
#include "kestrune/Logger.h"
#include "kestrune/PathHandler.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/RootPageHandler.h"
#include "kestrune/Server.h"

namespace {

using kestrune::Request;
using kestrune::Response;
using kestrune::ResponseCode;

// Handlers run on the server thread only, so the notes need no lock.
class Notes : public kestrune::CrackedUriPageHandler {
public:
    // `uri` is what is left below "/api/notes": one empty component for the collection
    // itself, the id for one note.
    std::shared_ptr<Response> handle(const kestrune::CrackedUri& uri,
                                     const Request& request) override {
        const auto& path = uri.path();
        if (path.size() != 1)
            return Response::unhandled();
        if (path[0].empty()) {
            switch (request.verb()) {
            case Request::Verb::Get:
                return list(uri.queryParam("contains", ""));
            case Request::Verb::Post:
                return create(request);
            default:
                return notAllowed("GET, POST");
            }
        }
        const auto note = _notes.find(parseId(path[0]));
        if (note == _notes.end())
            return error(ResponseCode::NotFound, "No such note");
        switch (request.verb()) {
        case Request::Verb::Get:
            return Response::jsonResponse(toJson(*note));
        case Request::Verb::Patch:
            if (request.contentLength() == 0)
                return error(ResponseCode::BadRequest, "A note needs some text");
            note->second = body(request);
            return Response::jsonResponse(toJson(*note));
        case Request::Verb::Delete:
            _notes.erase(note);
            return kestrune::ResponseBuilder(ResponseCode::NoContent).build();
        default:
            return notAllowed("GET, PATCH, DELETE");
        }
    }

private:
    using Note = std::map<uint64_t, std::string>::value_type;

    // 0, which no note has, for anything that is not a plain decimal number.
    static uint64_t parseId(const std::string& text) {
        char* end = nullptr;
        const unsigned long long id = std::strtoull(text.c_str(), &end, 10);
        return text.empty() || text[0] == '-' || *end != '\0' ? 0 : id;
    }

    // The body has been read whole before the handler runs (up to the client buffer size);
    // content() is null for an empty body.
    static std::string body(const Request& request) {
        return std::string(reinterpret_cast<const char*>(request.content()),
                           request.contentLength());
    }

    static std::shared_ptr<Response> error(ResponseCode code, const std::string& message) {
        std::ostringstream json;
        json << '{';
        kestrune::jsonKeyPairToStream(json, "error", message);
        json << '}';
        kestrune::ResponseBuilder answer(code);
        answer.asJson() << json.str();
        return answer.build();
    }

    static std::shared_ptr<Response> notAllowed(const std::string& allowed) {
        kestrune::ResponseBuilder answer(ResponseCode::MethodNotAllowed);
        answer.asJson().withHeader("Allow", allowed) << R"({"error":"Use )" << allowed << R"("})";
        return answer.build();
    }

    // kestrune's JSON helpers write straight into a stream and do the escaping; the braces
    // and brackets are the caller's.
    static std::string toJson(const Note& note) {
        std::ostringstream json;
        json << '{';
        kestrune::jsonKeyPairToStream(json, "id", note.first, "text", note.second);
        json << '}';
        return json.str();
    }

    std::shared_ptr<Response> list(const std::string& contains) const {
        std::string json = "[";
        for (const auto& note : _notes) {
            if (note.second.find(contains) == std::string::npos)
                continue;
            if (json.size() > 1)
                json += ',';
            json += toJson(note);
        }
        return Response::jsonResponse(json + "]");
    }

    std::shared_ptr<Response> create(const Request& request) {
        if (request.contentLength() == 0)
            return error(ResponseCode::BadRequest, "A note needs some text");
        const Note& note = *_notes.emplace(_nextId++, body(request)).first;
        kestrune::ResponseBuilder answer(ResponseCode::Created);
        answer.asJson().withLocation("/api/notes/" + std::to_string(note.first)) << toJson(note);
        return answer.build();
    }

    std::map<uint64_t, std::string> _notes;
    uint64_t _nextId = 1;
};

} // namespace

int main(int argc, char** argv) {
    const int port = argc == 2 ? example::parsePort(argv[1]) : -1;
    if (port < 0) {
        std::fprintf(stderr, "usage: kestrune-json-api PORT\n");
        return 2;
    }
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Access);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);
    // PATCH reaches the handlers, and their error answers go out as built (JSON).
    server.setStandardsMode(true);

    // "/api" -> "/notes" -> Notes. Each PathHandler matches one decoded path component and
    // offers the rest of the path to its children in order.
    auto notes = std::make_shared<kestrune::PathHandler>("notes");
    notes->add(std::make_shared<Notes>());
    auto api = std::make_shared<kestrune::PathHandler>("api");
    api->add(notes);
    auto root = std::make_shared<kestrune::RootPageHandler>();
    root->add(api);
    server.addPageHandler(root);

    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    example::announce("kestrune-json-api", server);
    return example::runLoop(server);
}
