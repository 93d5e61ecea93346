// ShutdownSignals: turns SIGINT and SIGTERM into a call of the given function on a thread of
// its own, so a signal ends the server loop through Server::terminate instead of killing the
// process. Construct it before starting any other thread: it blocks both signals in the
// calling thread, and threads started afterwards inherit that. The destructor stops the
// watching thread (within a fifth of a second) and leaves the signals blocked.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace varnel {

class ShutdownSignals {
public:
    explicit ShutdownSignals(std::function<void(int signal)> onSignal);
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // Blocks SIGINT and SIGTERM in the calling thread.
    static void block();

private:
    void watch();

    std::function<void(int)> _onSignal;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

} // namespace varnel
