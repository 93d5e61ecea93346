/*
 * Forks worker processes and drives them from a single-threaded poll loop, fed by a signalfd and
 * one pipe per starting worker. run() sets up the signals and hands over to supervise(), which
 * fills the slots in turn and then repeats: wait in waitForEvents(), collect ended children in
 * reap(), kill overdue starters and relaunch empty slots. A slot with pid -1 has no process, and
 * its restartAt says when it may be filled again.
 */
#include "Supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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

// The worker gets the write end of a pipe and the slot keeps the read end until closeReady().
// False means no process was made and the slot is unchanged, so the caller chooses between giving
// up and retrying.
bool Supervisor::launch(size_t index) {
    Slot& slot = _slots[index];
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        _logger->error("Unable to start worker %zu: pipe: %m", index + 1);
        return false;
    }
    // Text still buffered here would be copied into the child and printed twice.
    fflush(stdout);
    // Taken before the fork for the child to compare with getppid(): a supervisor that died before
    // prctl() took effect sends no death signal.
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
        // The supervisor's descriptors are none of the worker's business.
        ::close(_signalFd);
        for (Slot& other : _slots) {
            if (other.readyFd != -1)
                ::close(other.readyFd);
        }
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
    slot.readyFd = ready[0];
    slot.listening = false;
    slot.startedAt = Clock::now();
    return true;
}

void Supervisor::closeReady(Slot& slot) {
    if (slot.readyFd != -1)
        ::close(slot.readyFd);
    slot.readyFd = -1;
}

void Supervisor::readReady(size_t index) {
    Slot& slot = _slots[index];
    char byte = 0;
    // One byte means listening; 0 means end of file, which can come because launch() closed the
    // supervisor's own copy of the write end.
    const bool listening = ::read(slot.readyFd, &byte, 1) == 1;
    closeReady(slot);
    // Without the byte the worker is ending: reap() hears of it.
    if (listening) {
        slot.listening = true;
        _logger->info("Worker %zu started (pid %d)", index + 1, static_cast<int>(slot.pid));
    }
}

int Supervisor::waitForEvents(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds{{_signalFd, POLLIN, 0}};
    std::vector<size_t> starting;
    for (size_t index = 0; index < _slots.size(); ++index) {
        if (_slots[index].readyFd != -1) {
            fds.push_back({_slots[index].readyFd, POLLIN, 0});
            starting.push_back(index);
        }
    }
    // A restart time already past gives a negative wait, which poll() would take as no timeout at
    // all.
    const int millis = static_cast<int>(std::max<long long>(wait.count(), 0));
    if (::poll(fds.data(), fds.size(), millis) <= 0)
        return 0;
    // Entry 0 is the signal descriptor, so fds[i] belongs to starting[i - 1]. With slots 0 and 2
    // starting, a ready fds[2] leads to starting[1], which is slot 2.
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0)
            readReady(starting[i - 1]);
    }
    int stopSignal = 0;
    signalfd_siginfo info;
    // Reads until the non-blocking descriptor is empty. SIGCHLD is dropped here because both
    // callers run reap() after the wait anyway.
    while (::read(_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM)
            stopSignal = static_cast<int>(info.ssi_signo);
    }
    return stopSignal;
}

void Supervisor::reap() {
    for (;;) {
        int status = 0;
        // Pending SIGCHLDs merge into one, so the loop goes on until no ended child is left; 0
        // means the others still run, -1 that there are none.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (size_t index = 0; index < _slots.size(); ++index) {
            Slot& slot = _slots[index];
            if (slot.pid != pid)
                continue;
            slot.pid = -1;
            closeReady(slot);
            // During the first round a worker that ends before listening is not scheduled again:
            // the flag makes supervise() give up.
            if (!slot.listening && _firstRound) {
                _failedToStart = true;
                continue;
            }
            slot.listening = false;
            // A worker that dies at once would otherwise be restarted in a tight loop.
            if (Clock::now() - slot.startedAt < QuickExit)
                slot.backoff = std::min(std::max(slot.backoff * 2, FirstBackoff), MaxBackoff);
            else
                slot.backoff = 0s;
            // Quick exits in a row wait 1, 2, 4, 8, 16 and then 30 s, as 32 is capped; a run of a
            // second or longer brings the wait back to 0.
            slot.restartAt = Clock::now() + slot.backoff;
            _logger->warning("Worker %zu (pid %d) ended (%s); starting another in %lld s",
                             index + 1, static_cast<int>(pid), describeStatus(status).c_str(),
                             static_cast<long long>(slot.backoff.count()));
        }
    }
}

void Supervisor::stopAll() {
    for (Slot& slot : _slots) {
        closeReady(slot);
        // The check matters: kill() with -1, the value of an empty slot, would signal every
        // process it is permitted to reach.
        if (slot.pid > 0)
            kill(slot.pid, SIGTERM);
    }
    // One deadline for all workers, which got their SIGTERM together, so the grace period does not
    // grow with their number.
    const auto deadline = Clock::now() + StopTimeout;
    for (Slot& slot : _slots) {
        while (slot.pid > 0) {
            int status = 0;
            const pid_t ended = waitpid(slot.pid, &status, WNOHANG);
            // 0 means still running. An error other than EINTR, such as ECHILD, leaves no child to
            // wait for, so the slot counts as ended.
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
    // Blocked before signalfd() so that signals queue for the descriptor instead of taking their
    // default action. Workers inherit this mask through fork().
    sigprocmask(SIG_BLOCK, &set, nullptr);
    _signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (_signalFd == -1) {
        _logger->error("Unable to watch signals: signalfd: %m");
        return 1;
    }
    const int status = supervise();
    ::close(_signalFd);
    _signalFd = -1;
    return status;
}

int Supervisor::supervise() {
    // The first round: one worker after the other, each once the one before listens.
    for (size_t index = 0; index < _slots.size(); ++index) {
        Slot& slot = _slots[index];
        bool launched = launch(index);
        const auto deadline = Clock::now() + StartTimeout;
        while (launched && !slot.listening && !_failedToStart) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            const int signal = waitForEvents(std::min<std::chrono::milliseconds>(left, 1s));
            if (signal != 0) {
                _logger->info("Stopping the workers (signal %d)", signal);
                stopAll();
                return 0;
            }
            reap();
        }
        if (!launched || !slot.listening) {
            _logger->error("Worker %zu could not start: stopping", index + 1);
            stopAll();
            return 1;
        }
    }
    _firstRound = false;
    for (;;) {
        // Waits for a signal, a worker that says it listens, or the next restart or start
        // deadline that is due.
        auto wait = std::chrono::milliseconds(1000);
        const auto now = Clock::now();
        for (const Slot& slot : _slots) {
            if (slot.pid <= 0)
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          slot.restartAt - now));
            else if (!slot.listening)
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          slot.startedAt + StartTimeout - now));
        }
        const int signal = waitForEvents(wait);
        if (signal != 0) {
            _logger->info("Stopping the workers (signal %d)", signal);
            stopAll();
            return 0;
        }
        reap();
        for (size_t index = 0; index < _slots.size(); ++index) {
            Slot& slot = _slots[index];
            if (slot.pid > 0 && !slot.listening && Clock::now() - slot.startedAt >= StartTimeout) {
                // reap() starts another once it has ended.
                _logger->warning("Worker %zu (pid %d) did not start within %lld s: killed",
                                 index + 1, static_cast<int>(slot.pid),
                                 static_cast<long long>(StartTimeout.count()));
                closeReady(slot);
                kill(slot.pid, SIGKILL);
                // The new time also makes the death count as a quick exit if it is reaped within a
                // second, so the next start is backed off.
                slot.startedAt = Clock::now(); // not killed again before it is reaped
            } else if (slot.pid <= 0 && Clock::now() >= slot.restartAt && !launch(index)) {
                // A failed launch() leaves restartAt in the past; even with a backoff of 0 this
                // waits 1 s before the next try.
                slot.restartAt = Clock::now() + std::max<std::chrono::seconds>(slot.backoff, 1s);
            }
        }
    }
}

} // namespace varnel
