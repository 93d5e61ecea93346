// What every example needs besides its own handlers: reading the port argument, and stopping
// the server cleanly on Ctrl-C or SIGTERM. Header-only, kept apart so each example's main.cpp
// shows only what is particular to it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "kestrune/Server.h"

namespace example {

// A TCP port from the command line: 0 lets the system choose one; -1 when the text is not a
// port.
inline int parsePort(const char* text) {
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || port < 0 || port > 65535)
        return -1;
    return static_cast<int>(port);
}

// Runs the server's loop: 0 when it ended normally. In the default mode an exception that a
// WebSocket handler or posted work lets out leaves loop() (standards mode catches those itself
// and serves on): it is reported here, and the program ends with 1 instead of aborting.
inline int runLoop(kestrune::Server& server) {
    try {
        return server.loop() ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "server stopped: %s\n", e.what());
        return 1;
    }
}

// Turns SIGINT and SIGTERM into Server::terminate(). The signals are blocked in the thread
// that builds this object (and so in every thread it starts afterwards) and taken by a thread
// of its own with sigwait(): terminate() is one of the two Server calls allowed from any
// thread, and a plain thread may call it, where a signal handler could not safely log. Build
// it first in main(), before any other thread exists.
class StopOnSignal {
public:
    explicit StopOnSignal(kestrune::Server& server) {
        sigemptyset(&_signals);
        sigaddset(&_signals, SIGINT);
        sigaddset(&_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
        _waiter = std::thread([this, &server] {
            int received = 0;
            sigwait(&_signals, &received);
            if (!_leaving)
                server.terminate();
        });
    }

    ~StopOnSignal() {
        // The loop ended some other way: wake the waiting thread so it can be joined.
        _leaving = true;
        pthread_kill(_waiter.native_handle(), SIGTERM);
        _waiter.join();
    }

    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    sigset_t _signals;
    std::atomic<bool> _leaving{false};
    std::thread _waiter;
};

// Tells whoever started the program where to connect: the port may have been chosen by the
// system (port 0). Standard output, flushed, so a script reading a pipe sees it at once.
inline void announce(const char* program, const kestrune::Server& server) {
    std::printf("%s: listening on http://127.0.0.1:%d/\n", program, server.boundPort());
    std::fflush(stdout);
}

} // namespace example
