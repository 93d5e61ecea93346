// kestrune-unix: a server on a Unix-domain socket, meant to sit behind a reverse proxy such
// as nginx (examples/unix-socket/nginx.conf). Nothing listens on a TCP port: only processes
// allowed to open the socket file reach it, and the proxy does TLS, compression of static
// assets and the public port.
//
//   kestrune-unix SOCKET_PATH
//
// GET /hello answers text; "/ws" echoes WebSocket messages. Logs warnings and worse.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ExampleSupport.h"
#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Server.h"
#include "kestrune/WebSocket.h"

namespace {

class HelloPage : public kestrune::PageHandler {
public:
    std::shared_ptr<kestrune::Response> handle(const kestrune::Request& request) override {
        if (request.getRequestUri() == "/hello")
            return kestrune::Response::textResponse("Hello through the proxy\n");
        return kestrune::Response::unhandled();
    }
};

class Echo : public kestrune::WebSocket::Handler {
public:
    void onConnect(kestrune::WebSocket*) override {}
    void onData(kestrune::WebSocket* client, const char* text) override { client->send(text); }
    void onDisconnect(kestrune::WebSocket*) override {}
};

// bind() fails on an existing path, and a socket file outlives the process that made it. A
// file left by an earlier run is removed; anything that is not a socket is left alone.
bool removeStaleSocket(const char* path) {
    struct stat existing {};
    if (::lstat(path, &existing) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(existing.st_mode)) {
        std::fprintf(stderr, "kestrune-unix: %s exists and is not a socket\n", path);
        return false;
    }
    return ::unlink(path) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "usage: kestrune-unix SOCKET_PATH (at most %zu bytes)\n",
                     sizeof(sockaddr_un::sun_path) - 1);
        return 2;
    }
    const char* path = argv[1];
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Warning);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);
    // Standards mode: deadlines for slow peers, a memory budget, no public statistics page.
    if (!server.configure(kestrune::ServerOptions::standards()))
        return 1;
    server.addPageHandler(std::make_shared<HelloPage>());
    // The proxy forwards the browser's Origin; same-origin pages only, as without a proxy.
    server.addWebSocketHandler("/ws", std::make_shared<Echo>(), false);

    if (!removeStaleSocket(path))
        return 1;
    // The socket file takes its permissions from the umask: 0117 lets the owner and its group
    // (put the proxy's user in it) connect, and nobody else.
    const mode_t previous = ::umask(0117);
    const bool listening = server.startListeningUnix(path);
    ::umask(previous);
    if (!listening)
        return 1;
    std::printf("kestrune-unix: listening on unix:%s\n", path);
    std::fflush(stdout);
    const bool ended = server.loop();
    ::unlink(path);
    return ended ? 0 : 1;
}
