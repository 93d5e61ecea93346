// kestrune-hello: the smallest useful server, one page handler.
//
//   kestrune-hello PORT [--tls CERTIFICATE_CHAIN PRIVATE_KEY]
//
// GET /hello answers "Hello, world!"; GET /hello?name=Ada answers "Hello, Ada!". Everything
// else gets the library's 404 page. With --tls the same is served over https, from PEM files
// (the chain starts with the server's certificate; the key is not encrypted); that needs a
// library built with OpenSSL. Listens on 127.0.0.1; logs each request (Access level).
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ExampleSupport.h"
#include "kestrune/CrackedUri.h"
#include "kestrune/Logger.h"
#include "kestrune/PageHandler.h"
#include "kestrune/ResponseBuilder.h"
#include "kestrune/Server.h"

namespace {

class HelloPage : public kestrune::PageHandler {
public:
    std::shared_ptr<kestrune::Response> handle(const kestrune::Request& request) override {
        // The request URI is the target as sent, query string included and not decoded;
        // CrackedUri splits and decodes it (and throws on malformed input, which the library
        // answers with a 500 page).
        const kestrune::CrackedUri uri(request.getRequestUri());
        if (uri.path().size() != 1 || uri.path()[0] != "hello")
            return kestrune::Response::unhandled(); // not ours: 404 (no static root is set)
        const std::string name = uri.queryParam("name", "world");
        kestrune::ResponseBuilder answer;
        answer.asText() << "Hello, " << name << "!\n";
        return answer.build();
    }
};

} // namespace

int main(int argc, char** argv) {
    const bool tls = argc == 5 && std::strcmp(argv[2], "--tls") == 0;
    const int port = argc == 2 || tls ? example::parsePort(argv[1]) : -1;
    if (port < 0) {
        std::fprintf(stderr, "usage: kestrune-hello PORT [--tls CERTIFICATE_CHAIN PRIVATE_KEY]\n");
        return 2;
    }
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Access);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);
    server.addPageHandler(std::make_shared<HelloPage>());
    // A server others reach starts from standards mode. With --tls, before the start
    // operation: the listening socket then serves TLS only. The Error line of a failure
    // names the file and OpenSSL's reason.
    kestrune::ServerOptions options = kestrune::ServerOptions::standards();
    if (tls) {
        options.tls.certificateChainFile = argv[3];
        options.tls.privateKeyFile = argv[4];
    }
    // HTTP/2 as well: h2 by ALPN under TLS, h2c with prior knowledge on plaintext. A library
    // built without libnghttp2 refuses it with an Error line, and the example goes on with
    // HTTP/1.1 alone.
    options.http.http2 = true;
    options.http.h2c = true;
    if (!server.configure(options)) {
        options.http.http2 = false;
        options.http.h2c = false;
        if (!server.configure(options))
            return 1;
    }
    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    if (tls) {
        std::printf("kestrune-hello: listening on https://127.0.0.1:%d/\n", server.boundPort());
        std::fflush(stdout);
    } else {
        example::announce("kestrune-hello", server);
    }
    return example::runLoop(server);
}
