// ServerImpl: the view of the Server that a connection holds (by reference; the Server owns
// every connection). Not for applications; every operation runs on the server thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/Request.h"
#include "kestrune/Response.h"
#include "kestrune/ServerOptions.h"
#include "kestrune/SocketAddress.h"
#include "kestrune/WebSocket.h"

namespace kestrune {

class Connection;
class Server;

// What a connection needs from its server, as an interface so connections can be tested
// against a fake. Server implements it privately.
class ServerImpl {
public:
    virtual ~ServerImpl() = default;

    // Called by a connection while it is destroyed: forget it and drop it from epoll.
    virtual void remove(Connection* connection) = 0;
    // Wake the connection when its socket can take more output; false (logged) on failure.
    virtual bool subscribeToWriteEvents(Connection* connection) = 0;
    // Stop waking it for output; false (logged) on failure.
    virtual bool unsubscribeFromWriteEvents(Connection* connection) = 0;
    // The settings, read live.
    virtual const ServerOptions& settings() const = 0;
    // The static file root; empty when none is set.
    const std::string& getStaticPath() const { return settings().http.staticPath; }
    // The bound on each connection's queued output and buffered input, in bytes.
    size_t clientBufferSize() const { return settings().limits.clientBufferSize; }
    // The handler registered for this end point, or null.
    virtual std::shared_ptr<WebSocket::Handler> getWebSocketHandler(const char* endpoint) const = 0;
    // Whether the end point accepts pages of other origins.
    virtual bool isCrossOriginAllowed(const std::string& endpoint) const = 0;
    // Asks the page handlers in order; Response::unhandled() when none answers.
    virtual std::shared_ptr<Response> handle(const Request& request) = 0;
    // The script the statistics page loads: every connection's state.
    virtual std::string getStatsDocument() const = 0;
    // Returns on the server thread; elsewhere logs at Severe and throws std::runtime_error,
    // naming the operation (by default the calling function) and the way out, execute().
    virtual void checkThread(const char* operation = __builtin_FUNCTION()) const = 0;
    // The application's Server, handed to page handlers as Request::server(); the connection
    // reads nothing through it.
    virtual Server& server() = 0;
};

} // namespace kestrune
