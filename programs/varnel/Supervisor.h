// Supervisor: runs N worker processes, each a whole varnel server on the same port (their
// listening sockets share it, listen.reusePort, so the kernel spreads new connections over
// them), and keeps them running. A worker that ends is started again at once, or after a
// backoff (1 s doubling to 30 s) when it ended within its first second. SIGINT or SIGTERM is
// passed on to every worker; the supervisor exits 0 once all have ended (SIGKILL after 10 s).
// A worker whose supervisor dies gets SIGTERM and ends too.
// The supervisor starts no threads, so forking is safe; it runs in the main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "kestrune/Logger.h"

namespace varnel {

class Supervisor {
public:
    // Runs in a fresh worker process: serves until terminated, returns the exit status. It
    // writes one byte to `readyFd` (and closes it) once it is listening.
    using Worker = std::function<int(int readyFd)>;

    Supervisor(std::shared_ptr<kestrune::Logger> logger, int count, Worker worker);

    // Starts the workers one by one, each once the one before it is listening; returns 1 when
    // one of them fails to start, else runs until SIGINT or SIGTERM and returns 0. It never
    // waits on one thing alone: a signal is acted on at once, also while a worker starts.
    int run();

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        pid_t pid = -1;
        // The read end of the worker's ready pipe while it starts, else -1.
        int readyFd = -1;
        bool listening = false;
        Clock::time_point startedAt;
        Clock::time_point restartAt;
        std::chrono::seconds backoff{0};
    };

    // Forks worker `index`; it counts as started once it says it is listening.
    bool launch(size_t index);
    // The worker's ready byte arrived (listening) or its pipe closed without one.
    void readReady(size_t index);
    void reap();
    void stopAll();
    void closeReady(Slot& slot);
    // run() once the signals are watched.
    int supervise();
    // Waits at most `wait` for a signal or a ready pipe; the signal taken, or 0.
    int waitForEvents(std::chrono::milliseconds wait);

    std::shared_ptr<kestrune::Logger> _logger;
    Worker _worker;
    std::vector<Slot> _slots;
    int _signalFd = -1;
    // Set by a worker that could not start during the first round of starts.
    bool _failedToStart = false;
    bool _firstRound = true;
};

} // namespace varnel
