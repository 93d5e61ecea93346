// kestrune-push: pushes to WebSocket clients from a thread of the application's own. A
// worker thread (standing in for a market feed, a job queue, a sensor) produces an update
// every INTERVAL milliseconds and hands it to the server thread with Server::execute, which
// sends it to every client connected at "/updates".
//
//   kestrune-push PORT [INTERVAL_MS]     (default 1000)
//
// Listens on 127.0.0.1; logs warnings and worse.
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ExampleSupport.h"
#include "kestrune/Logger.h"
#include "kestrune/Server.h"
#include "kestrune/WebSocket.h"

namespace {

// Touched only on the server thread: the callbacks run there, and so does the work the
// producer posts. No lock is needed, and none would make a send from the producer thread
// safe: the library refuses such calls (they throw).
class Subscribers : public kestrune::WebSocket::Handler {
public:
    void onConnect(kestrune::WebSocket* client) override { _clients.insert(client); }
    void onDisconnect(kestrune::WebSocket* client) override { _clients.erase(client); }
    void publish(const std::string& update) {
        for (kestrune::WebSocket* client : _clients)
            client->send(update);
    }

private:
    std::set<kestrune::WebSocket*> _clients;
};

// The application's own thread. It owns nothing of the server's: it only posts work.
class Producer {
public:
    Producer(kestrune::Server& server, std::shared_ptr<Subscribers> subscribers,
             std::chrono::milliseconds interval)
        : _thread([this, &server, subscribers, interval] {
              std::unique_lock<std::mutex> lock(_mutex);
              for (unsigned long sequence = 1;; ++sequence) {
                  if (_stop.wait_for(lock, interval, [this] { return _stopping; }))
                      return;
                  const std::string update = "update " + std::to_string(sequence);
                  // The lambda runs on the server thread at the start of its next pass. It
                  // holds the handler by shared pointer and copies the text, so it owns
                  // everything it uses.
                  server.execute([subscribers, update] { subscribers->publish(update); });
              }
          }) {}

    // Stops the thread before the server it posts to goes away.
    ~Producer() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _stop.notify_one();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _stop;
    bool _stopping = false;
    std::thread _thread; // last: it starts once the members above exist
};

} // namespace

int main(int argc, char** argv) {
    const int port = argc >= 2 && argc <= 3 ? example::parsePort(argv[1]) : -1;
    const long interval = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1000;
    if (port < 0 || interval <= 0) {
        std::fprintf(stderr, "usage: kestrune-push PORT [INTERVAL_MS]\n");
        return 2;
    }
    auto logger = std::make_shared<kestrune::PrintfLogger>(kestrune::Logger::Level::Warning);
    kestrune::Server server(logger);
    example::StopOnSignal stopOnSignal(server);
    // Standards mode: deadlines for slow peers, a memory budget, no public statistics page.
    if (!server.configure(kestrune::ServerOptions::standards()))
        return 1;
    auto subscribers = std::make_shared<Subscribers>();
    server.addWebSocketHandler("/updates", subscribers, true);
    if (!server.startListening(INADDR_LOOPBACK, port))
        return 1;
    example::announce("kestrune-push", server);

    Producer producer(server, subscribers, std::chrono::milliseconds(interval));
    return example::runLoop(server);
}
