// kestrune-static: serves the files of a directory, nothing else.
//
//   kestrune-static PORT DIRECTORY [--standards]
//
// GET /a/b.html sends DIRECTORY/a/b.html with its content type, and a path ending in "/" its
// index.html; ranges (resumed downloads, video seeking) and HEAD work too. Requests that
// would leave the directory ("/../") are refused. With --standards (ServerOptions::standards())
// files also carry an ETag and Last-Modified, so browsers revalidate them with a 304, types
// come from a table of today's web types, and symbolic links that lead out of the directory
// are not followed; without it, the classic behaviour, for comparison. Listens on 127.0.0.1; logs
// each request (Access level).
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ExampleSupport.h"
#include "kestrune/Logger.h"
#include "kestrune/Server.h"
#include "kestrune/ServerOptions.h"

int main(int argc, char** argv) {
    const bool standards = argc == 4 && std::strcmp(argv[3], "--standards") == 0;
    const int port = argc == 3 || standards ? example::parsePort(argv[1]) : -1;
    struct stat directory {};
    if (port < 0 || ::stat(argv[2], &directory) != 0 || !S_ISDIR(directory.st_mode)) {
        std::fprintf(stderr, "usage: kestrune-static PORT DIRECTORY [--standards]\n");
        return 2;
    }
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Access);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);
    kestrune::ServerOptions options =
        standards ? kestrune::ServerOptions::standards() : kestrune::ServerOptions();
    // With no page handler every request falls through to the static files.
    options.http.staticPath = argv[2];
    if (!server.configure(options))
        return 1;
    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    example::announce("kestrune-static", server);
    return example::runLoop(server);
}
