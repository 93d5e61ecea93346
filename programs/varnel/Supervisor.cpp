#include "Supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace varnel {

namespace {

using namespace std::chrono_literals;

constexpr auto StartTimeout = 30s;
constexpr auto StopTimeout = 10s;
constexpr auto QuickExit = 1s;
constexpr std::chrono::seconds FirstBackoff = 1s;
constexpr std::chrono::seconds MaxBackoff = 30s;

std::string describeStatus(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

sigset_t supervisedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    return set;
}

} // namespace

Supervisor::Supervisor(std::shared_ptr<kestrune::Logger> logger, int count, Worker worker)
    : _logger(std::move(logger)), _worker(std::move(worker)), _slots(static_cast<size_t>(count)) {}

bool Supervisor::start(size_t index) {
    Slot& slot = _slots[index];
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        _logger->error("Unable to start worker %zu: pipe: %m", index + 1);
        return false;
    }
    fflush(stdout);
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        _logger->error("Unable to start worker %zu: fork: %m", index + 1);
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (pid == 0) {
        ::close(ready[0]);
        // A supervisor that is killed outright must not leave its workers holding the port.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor)
            _exit(1);
        // The worker watches SIGINT and SIGTERM itself; SIGCHLD is its own business.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_UNBLOCK, &chld, nullptr);
        const int status = _worker(ready[1]);
        fflush(stdout);
        _exit(status);
    }
    ::close(ready[1]);
    slot.pid = pid;
    slot.startedAt = Clock::now();
    pollfd fd{ready[0], POLLIN, 0};
    char byte = 0;
    const bool listening =
        ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(StartTimeout).count())) == 1 &&
        ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (listening)
        _logger->info("Worker %zu started (pid %d)", index + 1, static_cast<int>(pid));
    return listening;
}

void Supervisor::reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (size_t index = 0; index < _slots.size(); ++index) {
            Slot& slot = _slots[index];
            if (slot.pid != pid)
                continue;
            slot.pid = -1;
            // A worker that dies at once would otherwise be restarted in a tight loop.
            if (Clock::now() - slot.startedAt < QuickExit)
                slot.backoff = std::min(std::max(slot.backoff * 2, FirstBackoff), MaxBackoff);
            else
                slot.backoff = 0s;
            slot.restartAt = Clock::now() + slot.backoff;
            _logger->warning("Worker %zu (pid %d) ended (%s); starting another in %lld s",
                             index + 1, static_cast<int>(pid), describeStatus(status).c_str(),
                             static_cast<long long>(slot.backoff.count()));
        }
    }
}

void Supervisor::stopAll() {
    for (const Slot& slot : _slots) {
        if (slot.pid > 0)
            kill(slot.pid, SIGTERM);
    }
    const auto deadline = Clock::now() + StopTimeout;
    for (Slot& slot : _slots) {
        while (slot.pid > 0) {
            int status = 0;
            const pid_t ended = waitpid(slot.pid, &status, WNOHANG);
            if (ended == slot.pid || (ended < 0 && errno != EINTR)) {
                slot.pid = -1;
            } else if (Clock::now() > deadline) {
                _logger->warning("Worker (pid %d) did not stop within %lld s: killed",
                                 static_cast<int>(slot.pid),
                                 static_cast<long long>(StopTimeout.count()));
                kill(slot.pid, SIGKILL);
                waitpid(slot.pid, &status, 0);
                slot.pid = -1;
            } else {
                usleep(10 * 1000);
            }
        }
    }
}

int Supervisor::run() {
    const sigset_t set = supervisedSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    for (size_t index = 0; index < _slots.size(); ++index) {
        if (!start(index)) {
            _logger->error("Worker %zu could not start: stopping", index + 1);
            stopAll();
            return 1;
        }
    }
    for (;;) {
        // Waits for a signal, or for the next restart that is due.
        auto wait = std::chrono::milliseconds(1000);
        for (const Slot& slot : _slots) {
            if (slot.pid <= 0)
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          slot.restartAt - Clock::now()));
        }
        wait = std::max(wait, std::chrono::milliseconds(0));
        const timespec timeout{static_cast<time_t>(wait.count() / 1000),
                               static_cast<long>(wait.count() % 1000) * 1000000L};
        const int signal = sigtimedwait(&set, nullptr, &timeout);
        if (signal == SIGINT || signal == SIGTERM) {
            _logger->info("Stopping the workers (signal %d)", signal);
            stopAll();
            return 0;
        }
        reap();
        for (size_t index = 0; index < _slots.size(); ++index) {
            Slot& slot = _slots[index];
            if (slot.pid <= 0 && Clock::now() >= slot.restartAt && !start(index))
                reap(); // it ended before listening: reap() schedules the next try
        }
    }
}

} // namespace varnel
