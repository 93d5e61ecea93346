// Calls that may write to a closed pipe or socket and have no MSG_NOSIGNAL of their own
// (write(), sendfile()): SIGPIPE is held off for the call, and the one it raises is taken back,
// so the process does not die of it and the caller sees EPIPE.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>

namespace kestrune::files {

template <typename Call>
ssize_t withoutPipeSignal(Call call) {
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else: leave it for them.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t result = call();
    const int error = errno;
    if (result == -1 && error == EPIPE && !alreadyPending) {
        const timespec noWait{};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return result;
}

} // namespace kestrune::files
