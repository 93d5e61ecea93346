// An application built against kestrune from outside its source tree. It serves one page on
// a loopback port, fetches it from a second thread over a real socket, checks a few helpers,
// and exits 0 only when everything answered as expected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "kestrune/kestrune.h"

namespace {

const char* const Greeting = "hello from an application\n";

class HelloHandler : public kestrune::PageHandler {
public:
    std::shared_ptr<kestrune::Response> handle(const kestrune::Request& request) override {
        if (request.getRequestUri() == "/hello")
            return kestrune::Response::textResponse(Greeting);
        return kestrune::Response::unhandled();
    }
};

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// One HTTP exchange with a 5-second limit on every read; returns what the server sent.
std::string fetch(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "";
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Read until the server closes, the read times out, or the body has arrived.
        while (answer.find(Greeting) == std::string::npos) {
            ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

} // namespace

int main() {
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Info);
    kestrune::Server server(logger);
    server.addPageHandler(std::make_shared<HelloHandler>());
    if (!server.startListening(INADDR_LOOPBACK, 0)) {
        std::fprintf(stderr, "consumer: FAILED: could not listen on a loopback port\n");
        return 1;
    }
    const int port = server.boundPort();
    check(port > 0, "boundPort() names the port");

    std::atomic<bool> ranOnServerThread{false};
    std::string answer;
    std::thread client([&] {
        answer = fetch(port, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        server.execute([&] { ranOnServerThread = true; });
        server.terminate();
    });
    const bool stoppedByTerminate = server.loop();
    client.join();

    check(stoppedByTerminate, "loop() returns true after terminate()");
    check(answer.compare(0, 12, "HTTP/1.1 200") == 0, "status line of /hello: " + answer);
    check(answer.find(Greeting) != std::string::npos, "body of /hello: " + answer);
    check(ranOnServerThread, "work posted with execute() ran before the loop ended");

    check(std::string(name(kestrune::ResponseCode::NotFound)) == "Not Found", "name(NotFound)");
    check(kestrune::webtime(0) == "Thu, 01 Jan 1970 00:00:00 GMT", "webtime(0)");
    std::ostringstream json;
    kestrune::jsonKeyPairToStream(json, "port", 8080, "name", std::string("a\"b"));
    check(json.str() == "\"port\":8080,\"name\":\"a\\\"b\"", "JSON key pairs: " + json.str());

    if (failures != 0)
        return 1;
    std::printf("consumer: ok\n");
    return 0;
}
