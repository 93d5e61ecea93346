// Path routing: a CrackedUriPageHandler answers a request given the part of its path it is
// responsible for; PathHandler matches one (decoded) component and offers the rest to its
// children. Handlers are shared: a parent keeps its children alive. Trees are built before the
// server runs, not changed while it handles requests, and called on the server thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrune/CrackedUri.h"
#include "kestrune/Request.h"
#include "kestrune/Response.h"

namespace kestrune {

// A handler in a routing tree: answers a request given the part of its path below its
// parent. Implemented by the application; shared with the parents that hold it.
class CrackedUriPageHandler {
public:
    virtual ~CrackedUriPageHandler() = default;
    // A response, or Response::unhandled() to decline.
    virtual std::shared_ptr<Response> handle(const CrackedUri& uri, const Request& request) = 0;
};

// A routing node: takes requests whose next path component is exactly its own (decoded,
// case-sensitive) and offers them, with that component removed, to its children in the
// order they were added; the first answer wins.
class PathHandler : public CrackedUriPageHandler {
public:
    // A node for the component `path`, without children yet.
    explicit PathHandler(const std::string& path) : _path(path) {}
    // A node for the component `path` with these children.
    PathHandler(const std::string& path,
                std::initializer_list<std::shared_ptr<CrackedUriPageHandler>> handlers)
        : _path(path), _handlers(handlers) {}

    // Appends a child to those asked in order; returns it as the type it was given, so that
    // building goes on below it: root->add(api)->add(notes).
    template <typename Handler,
              typename = std::enable_if_t<std::is_base_of<CrackedUriPageHandler, Handler>::value>>
    std::shared_ptr<Handler> add(std::shared_ptr<Handler> handler) {
        append(handler);
        return handler;
    }

    std::shared_ptr<Response> handle(const CrackedUri& uri, const Request& request) override;

private:
    void append(std::shared_ptr<CrackedUriPageHandler> handler);
    std::string _path;
    std::vector<std::shared_ptr<CrackedUriPageHandler>> _handlers;
};

} // namespace kestrune
