// The Server: epoll loop, listening sockets, connection ownership, cross-thread work,
// housekeeping, the handler registries and the statistics document.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "connection/Connection.h"
#include "core/BufferPool.h"
#include "core/LogMessage.h"
#include "kestrune/BufferedLogger.h"
#include "routing/WebSocketRoutes.h"
#include "server/AcceptBackoff.h"
#include "server/ConnectionTable.h"
#include "server/Metrics.h"
#include "server/ProxyHandshakes.h"
#include "transport/Listener.h"
#include "transport/PosixSocket.h"
#ifdef KESTRUNE_HAVE_TLS
#include "transport/TlsSocket.h"
#endif
#include "kestrune/Json.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "server/ServerInternals.h"

namespace kestrune {

namespace {

// The longest loop() sleeps when nothing happens, so the timed sweeps in processEventQueue() still
// run about twice a second on an idle server.
constexpr int EpollTimeoutMillis = 500;
// Ready descriptors beyond this number are not lost: a later epoll_wait reports them.
constexpr int MaxEventsPerWait = 256;
// Linux ignores the value but refuses one that is not positive.
constexpr int EpollSizeHint = 10;
constexpr int SecondsBetweenFullQueueWarnings = 59;
// The most time the server's shutdown spends sending what its connections still have queued.
constexpr std::chrono::milliseconds ShutdownSendTime{1000};

#ifdef KESTRUNE_HAVE_HTTP2
// Whether the build can speak HTTP/2; serveAccepted() offers it to TLS clients when the http2
// option is on as well.
constexpr bool Http2Support = true;
#else
constexpr bool Http2Support = false;
#endif

using Level = Logger::Level;

// One value for the whole process, so several servers together warn at most once a minute.
std::atomic<time_t> lastWarnTime{0};

// Names the set bits of an epoll event mask, for log messages only.
struct EventBits {
    // A type of its own, so that a mask picks the operator below while a plain uint32_t still
    // prints as a number.
    uint32_t bits;
};

// Names come out in table order: EPOLLHUP | EPOLLIN prints "EPOLLIN, EPOLLHUP". A bit without an
// entry prints nothing.
std::ostream& operator<<(std::ostream& stream, const EventBits& events) {
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {
        {EPOLLIN, "EPOLLIN"},         {EPOLLPRI, "EPOLLPRI"},       {EPOLLOUT, "EPOLLOUT"},
        {EPOLLRDNORM, "EPOLLRDNORM"}, {EPOLLRDBAND, "EPOLLRDBAND"}, {EPOLLWRNORM, "EPOLLWRNORM"},
        {EPOLLWRBAND, "EPOLLWRBAND"}, {EPOLLMSG, "EPOLLMSG"},       {EPOLLERR, "EPOLLERR"},
        {EPOLLHUP, "EPOLLHUP"},       {EPOLLRDHUP, "EPOLLRDHUP"},   {EPOLLONESHOT, "EPOLLONESHOT"},
        {EPOLLET, "EPOLLET"}};
    const char* separator = "";
    for (const auto& entry : names) {
        if (events.bits & entry.bit) {
            stream << separator << entry.name;
            separator = ", ";
        }
    }
    return stream;
}

// An eventfd takes writes of eight bytes and adds them to its counter, so several wakes before the
// next read merge into one. On false, errno says why.
bool writeWake(int eventFd) {
    const uint64_t one = 1;
    return ::write(eventFd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

} // namespace

namespace {

// The kernel thread id of the calling thread, 0 until first asked for.
thread_local pid_t cachedThreadId = 0;

// Only the forking thread lives on in a child, under a new id: its cached one is stale.
void forgetThreadIdInChild() {
    cachedThreadId = 0;
}

} // namespace

pid_t gettid() {
    // The thread check runs for every response line and every WebSocket send; a system call
    // each time is a measurable part of a small response. A thread's id never changes, so it
    // is asked for once per thread.
    if (cachedThreadId == 0) {
        // A function-local static is initialised once per process, even when several threads
        // arrive together, so the handler is registered once. A forked child inherits the
        // registration.
        static const int forkHandler = ::pthread_atfork(nullptr, nullptr, forgetThreadIdInChild);
        (void)forkHandler;
        cachedThreadId = static_cast<pid_t>(::syscall(SYS_gettid));
    }
    return cachedThreadId;
}

// Failures are logged and not thrown. A descriptor left at -1 makes initialised() false, and
// listen() and startListening() then refuse to open a socket.
Server::Server(std::shared_ptr<Logger> logger)
    : _logger(std::move(logger)), _internals(std::make_unique<Internals>(_options)) {
    _internals->services.clock = [] { return ::time(nullptr); };
    _internals->services.counters = std::make_unique<server::Metrics>();
    // Capturing `this` is sound because the services belong to _internals, which the server owns.
    _internals->services.renderMetrics = [this] { return metricsText(); };
    // Evaluated when called, so end points added later count. The pattern table is made by the
    // first pattern, so its mere existence means there is one.
    _internals->services.webSocketEndpoints = [this] {
        return !_webSocketHandlerMap.empty() || _internals->webSocketRoutes != nullptr;
    };
    _epollFd = ::epoll_create(EpollSizeHint);
    if (_epollFd == -1) {
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to create epoll: " << getLastError());
        return;
    }
    // Non-blocking, because handlePipe() reads until the counter is empty; a blocking descriptor
    // would hang the loop on the last read.
    _eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_eventFd == -1) {
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to create event FD: " << getLastError());
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // The member's address serves as a tag: checkAndDispatchEpoll() compares event pointers with
    // it to tell a wake from a socket.
    event.data.ptr = &_eventFd;
    if (::epoll_ctl(_epollFd, EPOLL_CTL_ADD, _eventFd, &event) == -1) {
        KESTRUNE_LOG(*_logger, Level::Error,
                     "Unable to add wake socket to epoll: " << getLastError());
    }
}

// shutdown() runs while both descriptors are open, since remove() takes connections off the epoll
// set. After loop() or poll() has already shut down, it finds nothing left to close.
Server::~Server() {
    KESTRUNE_LOG(*_logger, Level::Info, "Server destruction");
    shutdown();
    if (_eventFd != -1)
        ::close(_eventFd);
    if (_epollFd != -1)
        ::close(_epollFd);
    flushLogs();
}

// Blocks until the server stops. False means that listening failed or that the stop was not asked
// for through terminate().
bool Server::serve(const char* staticPath, int port) {
    setStaticPath(staticPath);
    if (!startListening(port))
        return false;
    return loop();
}

// Makes the calling thread the server thread, which checkThread() then insists on, and runs until
// _terminate is set.
bool Server::loop() {
    if (_listeners.empty()) {
        KESTRUNE_LOG(*_logger, Level::Error, "Server not initialised");
        return false;
    }
    _threadId = gettid();
    while (!_terminate) {
        // Posted work runs before the wait; work posted during the wait ends it through the
        // eventfd.
        processEventQueue();
        checkAndDispatchEpoll(EpollTimeoutMillis);
    }
    // Once more after the last pass, so that work posted before or during it still runs while the
    // connections exist.
    processEventQueue();
    KESTRUNE_LOG(*_logger, Level::Info, "Server terminating");
    shutdown();
    flushLogs();
    // Set by terminate() alone in this file; a stop after an unexpected event sets just
    // _terminate, and the result is false.
    return _expectedTerminate;
}

// One pass of loop() for an application with a loop of its own. The argument goes to epoll_wait: 0
// returns at once, and a negative value waits for an event, or until accepting is due to resume.
Server::PollResult Server::poll(int millisecondsToBlock) {
    // The first caller's thread becomes the server thread; later calls must come from the same
    // one.
    if (_threadId == 0)
        _threadId = gettid();
    if (_threadId != gettid()) {
        KESTRUNE_LOG(*_logger, Level::Error, "poll() called from the wrong thread");
        return PollResult::Error;
    }
    if (_listeners.empty()) {
        KESTRUNE_LOG(*_logger, Level::Error, "Server not initialised");
        return PollResult::Error;
    }
    processEventQueue();
    checkAndDispatchEpoll(millisecondsToBlock);
    if (!_terminate)
        return PollResult::Continue;
    processEventQueue();
    KESTRUNE_LOG(*_logger, Level::Info, "Server terminating");
    shutdown();
    flushLogs();
    // The server is shut down by now and has no listeners, so a further call gives
    // PollResult::Error.
    return _expectedTerminate ? PollResult::Terminated : PollResult::Error;
}

namespace {

// Corks the server for one stretch of handler calls: connections defer their sends until the
// stretch ends, then send once each; also when a handler's exception leaves the stretch.
template <typename Flush>
class CorkGuard {
public:
    CorkGuard(bool& corking, Flush flush) : _corking(corking), _flush(flush) { _corking = true; }
    ~CorkGuard() { end(); }
    CorkGuard(const CorkGuard&) = delete;
    CorkGuard& operator=(const CorkGuard&) = delete;

    // The flag is cleared before the flush, so that sends made by the flush are not deferred
    // again. It also makes a second call harmless: the destructor after an explicit end() finds it
    // false and returns.
    void end() {
        if (!_corking)
            return;
        _corking = false;
        _flush();
    }

private:
    bool& _corking;
    Flush _flush;
};

} // namespace

// One pass: wait, dispatch the batch, send what it deferred, delete the connections that are
// finished, then enforce the memory budget. Deleting earlier would leave dangling pointers in
// `events`.
void Server::checkAndDispatchEpoll(int timeoutMillis) {
    // What the pass logged so far (posted work, the lame sweep) goes out before the wait.
    flushLogs();
    epoll_event events[MaxEventsPerWait];
    // While accepting is paused, the wait is shortened so that the loop wakes in time to resume
    // it.
    timeoutMillis = resumeAcceptingWithin(timeoutMillis);
    int eventCount = ::epoll_wait(_epollFd, events, MaxEventsPerWait, timeoutMillis);
    // A signal (EINTR) just ends the pass; the caller comes round again.
    if (eventCount == -1) {
        if (errno != EINTR)
            KESTRUNE_LOG(*_logger, Level::Error, "Error from epoll_wait: " << getLastError());
        return;
    }
    if (eventCount == MaxEventsPerWait) {
        time_t current = ::time(nullptr);
        time_t last = lastWarnTime.load();
        // With a last warning at second 100, second 159 is still silent (59 > 59 is false) and
        // second 160 warns. If another server's thread has stored a newer time since the load, the
        // exchange fails and this one stays silent.
        if (current - last > SecondsBetweenFullQueueWarnings &&
            lastWarnTime.compare_exchange_strong(last, current)) {
            KESTRUNE_LOG(*_logger, Level::Warning,
                         "Full event queue; may start starving connections. "
                         "Will warn at most once a minute");
        }
    }
    // Connections are deleted only after the whole batch has been walked, so every pointer met
    // in this batch stays valid while it is; what the batch deferred is sent before that.
    std::vector<Connection*> toBeDeleted;
    CorkGuard cork(_internals->services.corking, [this] { _internals->services.flushDeferred(); });
    for (int i = 0; i < eventCount; ++i) {
        // The pointer alone tells what the event is for: wake descriptor, listener, pending
        // handshake, and otherwise a connection. Another kind of registered object needs its own
        // test before the final cast.
        void* source = events[i].data.ptr;
        const uint32_t bits = events[i].events;
        if (source == &_eventFd) {
            // Only EPOLLIN was asked for, but epoll reports EPOLLERR and EPOLLHUP unasked. The
            // break skips the rest of the batch; connections already collected are still deleted
            // below.
            if (bits & ~static_cast<uint32_t>(EPOLLIN)) {
                KESTRUNE_LOG(*_logger, Level::Severe,
                             "Got unexpected event on management pipe (" << EventBits{bits}
                                                                         << ") - terminating");
                _terminate = true;
                break;
            }
            handlePipe();
        } else if (ListeningSocket* listener = listenerAt(source)) {
            if (bits & ~static_cast<uint32_t>(EPOLLIN)) {
                KESTRUNE_LOG(*_logger, Level::Severe,
                             "Got unexpected event on listening socket (" << EventBits{bits}
                                                                          << ") - terminating");
                // As for the wake descriptor: trouble on one listening socket stops the whole
                // server, and loop() returns false.
                _terminate = true;
                break;
            }
            // Takes one connection per event. Further pending ones keep the socket readable, so
            // the next pass reports it again.
            handleAccept(listener->fd);
        } else if (!handleProxyHeader(source, bits)) {
            auto* connection = static_cast<Connection*>(source);
            // A descriptor appears at most once in a batch, so a connection is not collected
            // twice.
            if (handleConnectionEvents(connection, bits))
                toBeDeleted.push_back(connection);
        }
    }
    cork.end();
    for (Connection* connection : toBeDeleted) {
        if (!_internals->connections.contains(connection)) {
            KESTRUNE_LOG(*_logger, Level::Severe,
                         "Attempt to delete connection we didn't know about: "
                             << static_cast<void*>(connection)
                             << connection->remoteAddress().text());
            _terminate = true;
            break;
        }
        KESTRUNE_LOG(*_logger, Level::Debug,
                     "Deleting connection: " << connection->remoteAddress().text());
        delete connection;
    }
    // What the pass queued, read or deleted is in the total now.
    shedMemory();
    flushLogs();
}

// Returns true when the connection is to be deleted, and leaves that to the caller, which is still
// walking the batch.
bool Server::handleConnectionEvents(Connection* connection, uint32_t events) {
    constexpr uint32_t handled = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP;
    // EPOLLIN and EPOLLOUT are all that is registered for a connection, and the kernel adds only
    // the other two by itself. Anything else is unexpected and costs the connection.
    if (events & ~handled) {
        KESTRUNE_LOG(*_logger, Level::Warning,
                     "Got unhandled epoll event (" << EventBits{events} << ") on connection: "
                                                   << connection->remoteAddress().text());
        return true;
    }
    // Tested before EPOLLHUP because a broken socket can report both, and the error is then the
    // reason to record.
    if (events & EPOLLERR) {
        connection->noteCloseReason(server::CloseReason::Error);
        KESTRUNE_LOG(*_logger, Level::Info,
                     "Error on socket (" << EventBits{events}
                                         << "): " << connection->remoteAddress().text());
        return true;
    }
    // Both directions are shut, so nothing is read or written any more, even with EPOLLIN or
    // EPOLLOUT in the same mask.
    if (events & EPOLLHUP) {
        KESTRUNE_LOG(*_logger, Level::Debug,
                     "Graceful hang-up (" << EventBits{events}
                                          << ") of socket: " << connection->remoteAddress().text());
        return true;
    }
    // Writing first lets queued output drain before new input produces more of it.
    if (events & EPOLLOUT)
        connection->handleDataReadyForWrite();
    if (events & EPOLLIN)
        connection->handleDataReadyForRead();
    return false;
}

// Accepts one connection and passes it on: to awaitProxyHeader() behind a balancer, otherwise
// straight to serveAccepted().
void Server::handleAccept(int listenFd) {
    SocketAddress address;
    const int fd = transport::acceptConnection(listenFd, address, _options, *_logger);
    if (fd == -1) {
        // A result of -1 has three meanings, told apart by errno, so nothing that may change errno
        // can come between the call and these tests.
        if (errno == 0) {
            // Accepted, then closed again after a socket option failed (logged).
            _internals->acceptBackoff.succeeded();
        } else if (server::AcceptBackoff::isExhaustion(errno)) {
            // Out of descriptors or memory: trying again at once would fail the same way.
            pauseAccepting();
        } else {
            // Other errors concern this attempt alone, and the listening socket stays watched.
            KESTRUNE_LOG(*_logger, Level::Error, "Unable to accept: " << getLastError());
        }
        return;
    }
    _internals->acceptBackoff.succeeded();
    // Behind a balancer that speaks the PROXY protocol, the client is whom its header names.
    if (!_options.listen.proxyProtocolNetworks.empty() && address.isInternet()) {
        // A Unix-domain peer has no address to compare with the balancers' networks, so it skips
        // this step and is served directly.
        awaitProxyHeader(fd, address);
        return;
    }
    KESTRUNE_LOG(*_logger, Level::Info, address.text() << " : Accepted on descriptor " << fd);
    serveAccepted(fd, address);
}

namespace {

// The address bytes alone, without the port: IPv4 and IPv6 apart (a mapped IPv4 address is
// already its IPv4 form); empty for a Unix-domain peer, which no limit applies to.
std::string addressKey(const SocketAddress& address) {
    const sockaddr_storage& storage = address.storage();
    if (address.family() == SocketAddress::Family::IPv4) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof(in.sin_addr));
    }
    if (address.family() == SocketAddress::Family::IPv6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        // Sixteen bytes against four for IPv4, so the two families cannot share a key.
        return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof(in6.sin6_addr));
    }
    return std::string();
}

} // namespace

// Asked before the Connection is made, so the newcomer is not in the counts. A limit of 0 turns
// that check off.
bool Server::admitsClient(const SocketAddress& client) {
    const LimitOptions& limits = _options.limits;
    if (limits.connectionsPerAddress == 0 && limits.openingPerAddress == 0)
        return true;
    const std::string key = addressKey(client);
    if (key.empty())
        return true;
    // find() and not operator[], so that asking about an address leaves no empty entry behind.
    const auto found = _internals->byAddress.find(key);
    if (found == _internals->byAddress.end())
        return true;
    const std::vector<Connection*>& open = found->second;
    // With a limit of 256, a client with 255 open connections gets one more, and one with 256 is
    // refused.
    if (limits.connectionsPerAddress != 0 && open.size() >= limits.connectionsPerAddress) {
        KESTRUNE_LOG(*_logger, Level::Info,
                     client.text() << " : Refusing connection: " << open.size()
                                   << " connections from this address already");
        return false;
    }
    // Walked only when the address has that many connections at all.
    if (limits.openingPerAddress != 0 && open.size() >= limits.openingPerAddress) {
        // A connection counts as opening until its first byte arrives. With a limit of 64 and 100
        // open connections, 64 silent ones mean refusal, while 63 let the new one in.
        const size_t opening = static_cast<size_t>(std::count_if(
            open.begin(), open.end(), [](Connection* c) { return c->bytesReceived() == 0; }));
        if (opening >= limits.openingPerAddress) {
            KESTRUNE_LOG(*_logger, Level::Info,
                         client.text() << " : Refusing connection: " << opening
                                       << " connections from this address still opening");
            return false;
        }
    }
    return true;
}

// Owns `fd` from the call on: it is closed here on refusal, and otherwise passes to the socket and
// then to the connection. Both direct clients and those named by a PROXY header come through here.
void Server::serveAccepted(int fd, const SocketAddress& address) {
    if (!admitsClient(address)) {
        ::close(fd);
        return;
    }
    std::unique_ptr<transport::Socket> socket = std::make_unique<transport::PosixSocket>(fd);
#ifdef KESTRUNE_HAVE_TLS
    // Set again before each wrap, so that a change of the http2 option applies from the next
    // connection on.
    if (_internals->tls)
        _internals->tls->setOffersHttp2(Http2Support && _options.http.http2);
    if (_internals->tls && !(socket = _internals->tls->wrap(std::move(socket)))) {
        // The plain socket was moved into wrap(), so there is no descriptor left to close here.
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to set up TLS for descriptor " << fd);
        return;
    }
#endif
    // A plain pointer, because it also travels as epoll event data. The server deletes it: after a
    // batch, in the lame sweep or at shutdown.
    auto* connection =
        new Connection(_logger, *this, _internals->services, std::move(socket), address);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = connection;
    if (::epoll_ctl(_epollFd, EPOLL_CTL_ADD, fd, &event) == -1) {
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to add socket to epoll: " << getLastError());
        // The connection owns the descriptor now: its destruction closes it, once.
        delete connection;
        return;
    }
    // Entered into the table only once epoll watches it; the time given here is where the count of
    // its silence begins.
    _internals->connections.add(connection, _internals->services.now());
    _internals->services.counters->connectionAccepted();
    // The index is filled while a limit is set, so connections accepted with both limits at 0 are
    // not counted if a limit is set later.
    if (_options.limits.connectionsPerAddress != 0 || _options.limits.openingPerAddress != 0) {
        const std::string key = addressKey(address);
        if (!key.empty())
            _internals->byAddress[key].push_back(connection);
    }
}

// Takes the listening sockets off the epoll set without closing them; resumeAcceptingWithin() puts
// them back when the pause is over.
void Server::pauseAccepting() {
    // The connection that could not be accepted stays pending, so the listening socket stays
    // readable: watching it would wake the loop again at once, for ever. It is left alone for
    // a while; the open connections are served meanwhile.
    const std::string error = getLastError();
    // The error text above is taken before this call and the epoll_ctl calls, which may overwrite
    // errno.
    const auto failure = _internals->acceptBackoff.failed(server::AcceptBackoff::Clock::now());
    _internals->services.counters->acceptBackoff();
    // The shortage concerns the process, not one socket, so accepting stops on all listeners.
    for (const auto& listener : _listeners) {
        epoll_event event{};
        if (::epoll_ctl(_epollFd, EPOLL_CTL_DEL, listener->fd, &event) == -1)
            KESTRUNE_LOG(*_logger, Level::Error,
                         "Unable to remove listen socket from epoll: " << getLastError());
    }
    // Not each failure is logged: the backoff decides when a report is due and counts the silent
    // ones, so a long shortage does not flood the log.
    if (failure.report) {
        KESTRUNE_LOG(*_logger, Level::Error,
                     "Unable to accept: "
                         << error << " - not accepting for " << failure.pause.count()
                         << " ms; failures since the last report: " << failure.failures);
    }
}

// Called before each wait. During a pause it returns a timeout that ends no later than the pause;
// once the pause is over it watches the listeners again and returns the timeout unchanged.
int Server::resumeAcceptingWithin(int timeoutMillis) {
    if (!_internals->acceptBackoff.paused() || _listeners.empty())
        return timeoutMillis;
    const auto now = server::AcceptBackoff::Clock::now();
    if (now < _internals->acceptBackoff.resumeAt()) {
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
        // spin until the time came.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            _internals->acceptBackoff.resumeAt() - now);
        const int waitMillis = static_cast<int>(wait.count());
        // A negative timeout means waiting without end, so std::min would wrongly prefer it. With
        // 120 ms left, 500 becomes 120, 50 stays 50, and -1 becomes 120.
        return timeoutMillis < 0 ? waitMillis : std::min(timeoutMillis, waitMillis);
    }
    for (const auto& listener : _listeners) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = listener.get();
        // One already back from an earlier try that stopped half way is no failure.
        if (::epoll_ctl(_epollFd, EPOLL_CTL_ADD, listener->fd, &event) == -1 && errno != EEXIST) {
            KESTRUNE_LOG(*_logger, Level::Error,
                         "Unable to add listen socket to epoll: " << getLastError());
            // Still marked as paused, with the resume time past, so the next pass tries all
            // listeners again; EEXIST covers those already added.
            return timeoutMillis;
        }
    }
    // Reached only when every listener is watched again.
    _internals->acceptBackoff.resumed();
    return timeoutMillis;
}

// Empties the wake counter and does nothing else: the work that caused the wake runs in
// processEventQueue() on the next pass.
void Server::handlePipe() {
    uint64_t dummy;
    // The first read returns the whole count and resets it to 0; the next one fails with EAGAIN,
    // which is the normal way out.
    while (::read(_eventFd, &dummy, sizeof(dummy)) != -1) {
    }
    if (errno != EAGAIN) {
        KESTRUNE_LOG(*_logger, Level::Error, "Error from wakeFd read: " << getLastError());
        // A wake descriptor that cannot be read would leave posted work unnoticed, so the server
        // stops, and not as an expected stop.
        _terminate = true;
    }
}

// Takes a connection out of the server's records without deleting it. It must still be whole, with
// its descriptor open: the descriptor, the address and the byte counts are read here.
void Server::remove(Connection* connection) {
    checkThread();
    // A failure to unregister is logged and the rest goes on, or the table would keep a pointer to
    // a connection that is going away.
    epoll_event event{};
    if (::epoll_ctl(_epollFd, EPOLL_CTL_DEL, connection->getFd(), &event) == -1)
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to remove from epoll: " << getLastError());
    _internals->connections.remove(connection);
    // Tests the index and not the limits, so connections indexed earlier are taken out even after
    // both limits were set to 0.
    if (!_internals->byAddress.empty()) {
        const auto found = _internals->byAddress.find(addressKey(connection->remoteAddress()));
        if (found != _internals->byAddress.end()) {
            auto& open = found->second;
            open.erase(std::remove(open.begin(), open.end(), connection), open.end());
            // Dropping empty entries keeps the map as large as the number of addresses now
            // connected, not of those ever seen.
            if (open.empty())
                _internals->byAddress.erase(found);
        }
    }
    // Added to the totals of closed connections, so that the sums in metricsText() do not fall
    // when a connection goes.
    _internals->closedBytesReceived += connection->bytesReceived();
    _internals->closedBytesSent += connection->bytesSent();
    _internals->services.forget(connection);
}

// A connection whose peer has stopped sending is not watched for input: its socket would
// report the end of input on every pass.
static uint32_t inputEvents(const Connection* connection) {
    return connection->inputEnded() ? 0 : static_cast<uint32_t>(EPOLLIN);
}

// EPOLL_CTL_MOD replaces the whole mask, so the interest in input has to be stated again along
// with EPOLLOUT.
bool Server::subscribeToWriteEvents(Connection* connection) {
    epoll_event event{};
    event.events = inputEvents(connection) | EPOLLOUT;
    event.data.ptr = connection;
    if (::epoll_ctl(_epollFd, EPOLL_CTL_MOD, connection->getFd(), &event) == -1) {
        KESTRUNE_LOG(*_logger, Level::Error,
                     "Unable to subscribe to write events: " << getLastError());
        return false;
    }
    return true;
}

// Without this, a writable socket would wake the loop on every pass. Once the input has ended the
// mask becomes 0, and epoll still reports errors and hang-ups.
bool Server::unsubscribeFromWriteEvents(Connection* connection) {
    epoll_event event{};
    event.events = inputEvents(connection);
    event.data.ptr = connection;
    if (::epoll_ctl(_epollFd, EPOLL_CTL_MOD, connection->getFd(), &event) == -1) {
        KESTRUNE_LOG(*_logger, Level::Error,
                     "Unable to unsubscribe from write events: " << getLastError());
        return false;
    }
    return true;
}

// Asks for the stop and leaves the work to loop() or poll(). The wake ends an epoll_wait that
// could otherwise last its full timeout, or without end in poll(-1).
void Server::terminate() {
    // Set before _terminate, the flag the loop acts on, so that the stop is not taken for a
    // failure.
    _expectedTerminate = true;
    _terminate = true;
    if (_eventFd != -1 && !writeWake(_eventFd))
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to post a wake event: " << getLastError());
}

// The order matters: no new clients, then farewells, then a bounded time to send them, then
// deletion. The last loop relies on each deletion taking the connection out of the table, and so
// fetches begin() afresh. Running it again on an empty server does no harm.
void Server::shutdown() {
    closeListenersAfter(0);
    // Replaced and not just reset, because handleProxyHeader() and dropLateProxyHeaders() use the
    // pointer without testing it.
    _internals->proxyHandshakes = std::make_unique<server::ProxyHandshakes>();
    // Every WebSocket with the close handshake hears why it goes before its socket does.
    for (const auto& entry : _internals->connections.entries()) {
        entry.first->noteCloseReason(server::CloseReason::Shutdown);
        entry.first->goingAway();
    }
    // Sends the farewells queued just above together with unfinished responses.
    sendWhatIsQueued();
    // Closed without a linger: a lingering close blocks until the peer has taken the data
    // or the linger time has passed, for each connection in turn. What the kernel still
    // holds goes out after the close as usual.
    while (!_internals->connections.empty())
        delete _internals->connections.entries().begin()->first;
}

void Server::sendWhatIsQueued() {
    // One deadline shared by all connections, so a thousand slow peers delay the shutdown no
    // longer than one.
    const auto deadline = std::chrono::steady_clock::now() + ShutdownSendTime;
    std::vector<pollfd> waiting;
    std::vector<Connection*> owners;
    for (;;) {
        // Both lists are rebuilt in each round, as the last flush may have emptied or closed some
        // connections. They grow together: waiting[i] belongs to owners[i].
        waiting.clear();
        owners.clear();
        for (const auto& entry : _internals->connections.entries()) {
            Connection* connection = entry.first;
            if (!connection->closed() && connection->outputBufferSize() > 0) {
                waiting.push_back(pollfd{connection->getFd(), POLLOUT, 0});
                owners.push_back(connection);
            }
        }
        // Rounded up, so that a last fraction of a millisecond is still waited for and not polled
        // with a timeout of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (waiting.empty() || left.count() <= 0)
            return;
        // The system call, not Server::poll(). It returns 0 when the time is up; the next round
        // then finds no time left and ends.
        const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        // After a signal `ready` is -1, so the sending below is skipped and the round starts over
        // with the time that remains.
        if (ready == -1 && errno != EINTR)
            return;
        // Only what is queued is sent: nothing here parses input or calls a handler.
        for (size_t i = 0; i < waiting.size() && ready > 0; ++i) {
            // POLLERR and POLLHUP count too, though only POLLOUT was asked for.
            if (waiting[i].revents != 0)
                owners[i]->flush();
        }
    }
}

// For handing work to the server thread from another one: the queue is guarded by the mutex, and
// the wake ends a wait in progress.
void Server::execute(std::function<void()> toExecute) {
    {
        // Queued first, woken second: the other way round, the loop could wake, find nothing and
        // go back to sleep. The lock ends before the wake, so the woken thread need not wait for
        // it.
        std::lock_guard<std::mutex> lock(_pendingExecutableMutex);
        _pendingExecutables.push_back(std::move(toExecute));
    }
    // A saturated counter (EAGAIN) already has a wake pending.
    if (_eventFd != -1 && !writeWake(_eventFd) && errno != EAGAIN)
        KESTRUNE_LOG(*_logger, Level::Error, "Unable to post a wake event: " << getLastError());
}

void Server::execute(std::shared_ptr<Runnable> runnable) {
    // The lambda holds a shared pointer of its own, which keeps the Runnable alive until it has
    // run.
    execute([runnable] { runnable->run(); });
}

void Server::runExecutables() {
    std::list<std::function<void()>> toRun;
    {
        std::lock_guard<std::mutex> lock(_pendingExecutableMutex);
        // The whole queue is taken at once and run without the lock, so work may itself call
        // execute(). What it posts waits for the next call, and its wake makes the epoll_wait in
        // between return at once.
        toRun.swap(_pendingExecutables);
    }
    // Without catchErrors an exception leaves through loop() or poll() to the application, and the
    // work still left in `toRun` is lost.
    if (!_options.handlers.catchErrors) {
        for (auto& work : toRun)
            work();
        return;
    }
    // One failing piece of work is dropped; the loop and the work behind it go on.
    for (auto& work : toRun) {
        try {
            work();
        } catch (const std::exception& e) {
            KESTRUNE_LOG(*_logger, Level::Error, "handler error: " << e.what());
        } catch (...) {
            KESTRUNE_LOG(*_logger, Level::Error, "handler error: (unknown)");
        }
    }
}

// Runs between epoll batches, when no fetched event is outstanding, so connections can be deleted
// on the spot, unlike in checkAndDispatchEpoll().
void Server::processEventQueue() {
    CorkGuard cork(_internals->services.corking, [this] { _internals->services.flushDeferred(); });
    runExecutables();
    // Ends the cork here, so that what the work queued is sent before memory is counted and silent
    // connections are deleted.
    cork.end();
    shedMemory();
    dropLateProxyHeaders();
    for (const auto& [connection, elapsed] : _internals->connections.sweepLame(
             _internals->services.now(), _options.timeouts.lameConnectionSeconds)) {
        KESTRUNE_LOG(*_logger, Level::Info,
                     connection->remoteAddress().text()
                         << " : Killing lame connection - no bytes received after " << elapsed
                         << "s");
        _internals->services.counters->timeout(server::TimeoutKind::Lame);
        // Recorded while the connection still exists, so that its end counts as a timeout.
        connection->noteCloseReason(server::CloseReason::Timeout);
        delete connection;
    }
}

// Guards state that has no lock. It logs and then throws, so the caller's operation does not go
// ahead. The thread is known once loop() or poll() has run.
void Server::checkThread(const char* operation) const {
    const pid_t caller = gettid();
    if (caller == _threadId)
        return;
    std::ostringstream text;
    text << "kestrune called on wrong thread : " << caller << " instead of " << _threadId << ": "
         << operation << "() runs on the server thread only; post it there with Server::execute()";
    _logger->log(Level::Severe, text.str().c_str());
    throw std::runtime_error(text.str());
}

// Closes connections, largest holder first, until what remains fits the memory budget; a budget of
// 0 means no limit.
void Server::shedMemory() {
    // Signed, because the held total minus `freeing` may drop below zero, which an unsigned type
    // would turn into a huge number.
    const auto budget = static_cast<int64_t>(_options.limits.memoryBudget);
    if (budget == 0 || _internals->services.heldBytes <= budget)
        return;
    std::vector<std::pair<size_t, Connection*>> holders;
    // What closed connections still hold counts as good as freed. Without this, a second call
    // before their deletion would close more connections for the same excess.
    int64_t freeing = 0;
    for (const auto& entry : _internals->connections.entries()) {
        Connection* connection = entry.first;
        const size_t held = connection->heldBytes();
        if (connection->closed())
            freeing += static_cast<int64_t>(held);
        else if (held > 0)
            holders.emplace_back(held, connection);
    }
    std::sort(holders.begin(), holders.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // With a budget of 100, a total of 130 and holders of 20, 15 and 5: closing the first leaves
    // 110, the second 95, and the third is spared.
    for (const auto& [held, connection] : holders) {
        if (_internals->services.heldBytes - freeing <= budget)
            break;
        KESTRUNE_LOG(*_logger, Level::Warning,
                     connection->remoteAddress().text()
                         << " : Closing connection: it holds " << held << " bytes and the server "
                         << _internals->services.heldBytes << ", past its memory budget of "
                         << budget);
        connection->closeNow();
        freeing += static_cast<int64_t>(held);
    }
}

// Order of registration matters: handle() asks the handlers in this order and takes the first
// answer.
void Server::addPageHandler(std::shared_ptr<PageHandler> handler) {
    _pageHandlers.push_back(std::move(handler));
}

// Patterns go to the route table and plain paths to the map, which is searched first.
void Server::addWebSocketHandler(const char* endpoint, std::shared_ptr<WebSocket::Handler> handler,
                                 bool allowCrossOriginRequests) {
    WebSocketHandlerEntry entry;
    entry.handler = std::move(handler);
    entry.allowCrossOriginRequests = allowCrossOriginRequests;
    if (routing::WebSocketRoutes::isPattern(endpoint)) {
        if (!_internals->webSocketRoutes)
            _internals->webSocketRoutes = std::make_unique<routing::WebSocketRoutes>();
        _internals->webSocketRoutes->add(endpoint, std::move(entry));
        return;
    }
    // Registering the same path again replaces its handler and its cross-origin setting.
    _webSocketHandlerMap[endpoint] = std::move(entry);
}

std::shared_ptr<Response> Server::handle(const Request& request) {
    for (const auto& handler : _pageHandlers) {
        auto response = handler->handle(request);
        // Compares pointers, so a handler declines by returning Response::unhandled() itself, not
        // a response that looks like it.
        if (response != Response::unhandled())
            return response;
    }
    return Response::unhandled();
}

// "/chat?room=1" is looked up as "/chat"; without a '?' the whole string is used. The result
// points into the registry, so callers use it at once and do not keep it.
const Server::WebSocketHandlerEntry* Server::findWebSocketEntry(const std::string& endpoint) const {
    // The query string does not take part in the match.
    const auto found = _webSocketHandlerMap.find(endpoint.substr(0, endpoint.find('?')));
    if (found != _webSocketHandlerMap.end())
        return &found->second;
    // No RouteMatch is wanted here, hence the null; webSocketRoute() is the one that asks for it.
    return _internals->webSocketRoutes ? _internals->webSocketRoutes->find(endpoint, nullptr)
                                       : nullptr;
}

std::shared_ptr<WebSocket::Handler> Server::getWebSocketHandler(const char* endpoint) const {
    const auto* entry = findWebSocketEntry(endpoint);
    return entry ? entry->handler : nullptr;
}

bool Server::isCrossOriginAllowed(const std::string& endpoint) const {
    const auto* entry = findWebSocketEntry(endpoint);
    // An unknown end point allows nothing.
    return entry ? entry->allowCrossOriginRequests : false;
}

void Server::flushLogs() {
    _logger->flush();
    if (_internals->services.accessLog)
        _internals->services.accessLog->flush();
}

// Runs on the server thread because it walks the connection table, which has no lock.
std::string Server::metricsText() {
    checkThread();
    server::Metrics::Gauges gauges;
    gauges.connectionsOpen = _internals->connections.size();
    // The sums start from the closed connections, and the loop adds the open ones.
    gauges.bytesReceived = _internals->closedBytesReceived;
    gauges.bytesSent = _internals->closedBytesSent;
    for (const auto& entry : _internals->connections.entries()) {
        gauges.bytesReceived += entry.first->bytesReceived();
        gauges.bytesSent += entry.first->bytesSent();
    }
    gauges.heldBytes = _internals->services.heldBytes;
    gauges.memoryBudget = _options.limits.memoryBudget;
    // Only a BufferedLogger counts dropped lines. The cast gives null for another kind of logger
    // and for an access log that is not set, and both are skipped.
    for (Logger* logger : {_logger.get(), _internals->services.accessLog.get()}) {
        if (const auto* buffered = dynamic_cast<const BufferedLogger*>(logger))
            gauges.logLinesDropped += buffered->droppedLines();
    }
    std::string page;
    _internals->services.counters->render(gauges, page);
    // The application's writers append to the same page after the server's own metrics, in the
    // order they were added.
    for (const auto& writer : _internals->metricsWriters)
        writer(page);
    return page;
}

void Server::addMetricsWriter(std::function<void(std::string& page)> writer) {
    _internals->metricsWriters.push_back(std::move(writer));
}

// A null logger turns the access log off. The old one is flushed first, so that its buffered lines
// are written before it is let go.
void Server::setAccessLogger(std::shared_ptr<Logger> logger) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting the access log to " << (logger ? "enabled" : "disabled"));
    if (_internals->services.accessLog)
        _internals->services.accessLog->flush();
    _internals->services.accessLog = std::move(logger);
}

bool Server::reopenAccessLog() {
    // Null both when no access log is set and when it is of another kind. The message below adds
    // the system's error only when a reopen was really tried.
    auto* file = dynamic_cast<BufferedLogger*>(_internals->services.accessLog.get());
    if (!file || !file->reopen()) {
        KESTRUNE_LOG(*_logger, Level::Error,
                     "Unable to reopen the access log" << (file ? ": " + getLastError() : ""));
        return false;
    }
    KESTRUNE_LOG(*_logger, Level::Info, "Reopened the access log");
    return true;
}

// Produces script text, not plain JSON: a clear() call and then one connection({...}) call per
// open connection, for a page that defines both functions.
std::string Server::getStatsDocument() const {
    std::ostringstream document;
    document << "clear();\n";
    for (const auto& [connection, times] : _internals->connections.entries()) {
        const auto credentials = connection->credentials();
        const bool hasRequest = connection->hasRequest();
        // An HTTP/2 connection's WebSocket streams (RFC 8441), each with its end point; the
        // page's URI column names them, as it names an HTTP/1.1 WebSocket's.
        const auto webSockets = connection->webSocketStreams();
        std::string uri = connection->getRequestUri();
        if (!webSockets.empty()) {
            // The connection's own URI gives way to a list such as "/chat (stream 3), /game
            // (stream 5)".
            uri.clear();
            for (const auto& [stream, endpoint] : webSockets)
                uri += (uri.empty() ? "" : ", ") + endpoint + " (stream " + std::to_string(stream) +
                       ")";
        }
        document << "connection({";
        // Arguments alternate between key and value. The id is the connection's address in memory
        // as a number, distinct among open connections. The user is "(not authed)" without a
        // request, and empty for a request without credentials.
        jsonKeyPairToStream(
            document, "since", EpochTimeAsLocal(times.acceptedAt), "fd", connection->getFd(), "id",
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(connection)), "uri", uri, "addr",
            connection->remoteAddress().text(), "user",
            hasRequest ? (credentials ? credentials->username : std::string())
                       : std::string("(not authed)"),
            "input", connection->inputBufferSize(), "read", connection->bytesReceived(), "output",
            connection->outputBufferSize(), "written", connection->bytesSent());
        // Only a server that speaks TLS says which connections do.
        if (_internals->tls)
            document << ",\"tls\":" << (connection->isTls() ? "true" : "false");
        // Likewise an HTTP/2 connection names its protocol and its open streams.
        if (connection->openStreams() > 0 || std::string(connection->protocolName()) == "h2")
            document << ",\"protocol\":\"h2\",\"streams\":" << connection->openStreams();
        // And its WebSocket streams apart, for scripts.
        if (!webSockets.empty()) {
            document << ",\"webSockets\":[";
            const char* separator = "";
            for (const auto& [stream, uri] : webSockets) {
                // The braces are written by hand because jsonKeyPairToStream() writes just the
                // pairs, as for the connection itself above.
                document << separator << "{";
                jsonKeyPairToStream(document, "stream", stream, "uri", uri);
                document << "}";
                separator = ",";
            }
            document << "]";
        }
        document << "});\n";
    }
    return document.str();
}

} // namespace kestrune
