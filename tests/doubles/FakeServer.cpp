/*
 * Answers the calls a connection makes on its server. Pages, end points and origin checks go to
 * the function the test has set, or to a plain refusal when none is set, while write interest is
 * kept in a set and removals are counted.
 */
#include "doubles/FakeServer.h"

#include <stdexcept>

#include "kestrune/Response.h"
#include "kestrune/Server.h"

namespace kestrune::doubles {

FakeServer::FakeServer() : _thread(gettid()) {
    // Both lambdas look at the members at each call, so a test may set them after construction.
    // They hold this, so the fake must not move.
    services.clock = [this] { return clock ? clock() : ::time(nullptr); };
    services.webSocketEndpoints = [this] { return static_cast<bool>(webSockets); };
}

FakeServer::~FakeServer() = default;

SocketAddress FakeServer::defaultPeer() {
    return SocketAddress::ipv4(0, 0);
}

Connection* FakeServer::connect(std::shared_ptr<MemoryPipe> pipe, std::shared_ptr<Logger> logger,
                                const SocketAddress& peer) {
    return new Connection(std::move(logger), *this, services,
                          std::make_unique<MemorySocket>(std::move(pipe)), peer);
}

// Doesn't delete the connection, which stays with whoever called connect().
void FakeServer::remove(Connection* connection) {
    checkThread();
    ++removals;
    _watched.erase(connection);
    services.forget(connection);
}

bool FakeServer::subscribeToWriteEvents(Connection* connection) {
    ++subscriptions;
    _watched.insert(connection);
    return true;
}

bool FakeServer::unsubscribeFromWriteEvents(Connection* connection) {
    ++unsubscriptions;
    _watched.erase(connection);
    return true;
}

std::shared_ptr<WebSocket::Handler> FakeServer::getWebSocketHandler(const char* endpoint) const {
    return webSockets ? webSockets(endpoint) : nullptr;
}

bool FakeServer::isCrossOriginAllowed(const std::string& endpoint) const {
    return crossOrigin && crossOrigin(endpoint);
}

std::shared_ptr<Response> FakeServer::handle(const Request& request) {
    return pages ? pages(request) : Response::unhandled();
}

void FakeServer::checkThread(const char*) const {
    if (checkThreads && gettid() != _thread)
        throw std::runtime_error("wrong thread");
}

Server& FakeServer::server() {
    if (!_application)
        _application = std::make_unique<Server>(std::make_shared<QuietLogger>());
    return *_application;
}

void FakeServer::endPass() {
    // The cork comes off first, so that the sends made by the flush are not held back again.
    services.corking = false;
    services.flushDeferred();
}

} // namespace kestrune::doubles
