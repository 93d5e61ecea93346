/*
 * Takes SIGINT and SIGTERM with sigtimedwait on a dedicated thread, so the callback runs as
 * ordinary code and not inside an asynchronous signal handler.
 */
#include "ShutdownSignals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace varnel {

namespace {

sigset_t shutdownSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void ShutdownSignals::block() {
    const sigset_t set = shutdownSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ShutdownSignals::ShutdownSignals(std::function<void(int)> onSignal)
    : _onSignal(std::move(onSignal)) {
    // Comes before the thread starts: a signal left unblocked would take its default action
    // instead of waiting for sigtimedwait.
    block();
    _thread = std::thread(&ShutdownSignals::watch, this);
}

ShutdownSignals::~ShutdownSignals() {
    _stopping = true;
    _thread.join();
}

void ShutdownSignals::watch() {
    const sigset_t set = shutdownSet();
    // A bounded wait, so the destructor can end the thread without sending it a signal.
    const timespec timeout{0, 200 * 1000 * 1000};
    while (!_stopping) {
        const int signal = sigtimedwait(&set, nullptr, &timeout);
        // -1 means a timeout or an interruption.
        if (signal > 0)
            _onSignal(signal);
    }
}

} // namespace varnel
