// The WebSocket floor: the least work a single-threaded epoll server can do per echoed frame.
// After a bare handshake, every complete frame of a read is unmasked straight into the output
// buffer behind its (unmasked) header, and all the replies of a read leave in one send. Pings
// are answered with pongs, a close frame ends the connection; nothing else is checked, and
// nothing is allocated per frame.
#include <strings.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "BenchSocket.h"
#include "FloorEcho.h"
#include "websocket/HybiAccept.h"

namespace {

using bench::FrameStep;

// A handshake head or a frame stays in the input until all of it has arrived, so one that cannot
// fit here ends the connection.
constexpr size_t InputCapacity = 65536;
constexpr size_t OutputCapacity = 2 * InputCapacity;

struct Client {
    // The buffers stay uninitialised: an idle connection touches none of their pages.
    explicit Client(int descriptor) : fd(descriptor) {}

    int fd;
    bool open = false;
    // While this is false the descriptor is watched for EPOLLOUT alone, so nothing more is read
    // from a client until its queued replies have left.
    bool writable = true;
    size_t used = 0;
    // The bytes still to send are output[outStart, outEnd); new replies are appended at outEnd.
    size_t outStart = 0;
    size_t outEnd = 0;
    uint8_t input[InputCapacity];
    uint8_t output[OutputCapacity];
};

// Replaces the interest set, so a client is watched either for reading or for writing.
// EPOLL_CTL_MOD overwrites the user data too, which is why the pointer is set again.
void watch(int epollFd, Client* client, bool forWrite) {
    epoll_event event{};
    event.events = forWrite ? EPOLLOUT : EPOLLIN;
    event.data.ptr = client;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, client->fd, &event);
}

// Sends what is queued; false when the peer is gone.
bool flush(int epollFd, Client* client) {
    while (client->outStart < client->outEnd) {
        const ssize_t sent = send(client->fd, client->output + client->outStart,
                                  client->outEnd - client->outStart, MSG_NOSIGNAL);
        if (sent == -1) {
            if (errno != EAGAIN)
                return false;
            // A full socket buffer is no error. The switch to EPOLLOUT is made once; later calls
            // that are refused again leave the registration alone.
            if (client->writable) {
                client->writable = false;
                watch(epollFd, client, true);
            }
            return true;
        }
        client->outStart += static_cast<size_t>(sent);
    }
    // Rewinding only when all is sent gives the next replies the whole buffer without moving any
    // bytes.
    client->outStart = client->outEnd = 0;
    if (!client->writable) {
        client->writable = true;
        watch(epollFd, client, false);
    }
    return true;
}

// Returns true both when the upgrade is done and when the head is still incomplete, so the caller
// has to look at `open` afterwards. A full buffer without the end of a head, or a head without a
// key, returns false.
bool handshake(Client* client) {
    void* end = memmem(client->input, client->used, "\r\n\r\n", 4);
    if (!end)
        return client->used < InputCapacity;
    const size_t headLength = static_cast<size_t>(static_cast<uint8_t*>(end) - client->input) + 4;
    std::string key;
    const char* line = reinterpret_cast<const char*>(client->input);
    const char* last = reinterpret_cast<const char*>(end);
    while (line < last) {
        // The two extra bytes take in the CRLF at `last`, so the final header line finds its end
        // as well and the result is not null.
        const char* lineEnd = static_cast<const char*>(memmem(line, last - line + 2, "\r\n", 2));
        static const char Name[] = "Sec-WebSocket-Key:";
        if (static_cast<size_t>(lineEnd - line) > sizeof(Name) &&
            strncasecmp(line, Name, sizeof(Name) - 1) == 0) {
            const char* value = line + sizeof(Name) - 1;
            // This stops at the carriage return at the latest, so a value of spaces alone leaves
            // the key empty.
            while (*value == ' ')
                ++value;
            key.assign(value, lineEnd);
        }
        line = lineEnd + 2;
    }
    if (key.empty())
        return false;
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: websocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               kestrune::getAcceptKey(key) + "\r\n\r\n";
    // Nothing is queued before the handshake, so the answer can go to the start of the output.
    // handleRead sends it.
    memcpy(client->output, answer.data(), answer.size());
    client->outEnd = answer.size();
    // Frames that arrived behind the head move to the front, where echoFrames picks them up in the
    // same handleRead call.
    memmove(client->input, client->input + headLength, client->used - headLength);
    client->used -= headLength;
    client->open = true;
    return true;
}

// Echoes every complete frame in the input; false when the connection is to be closed.
bool echoFrames(int epollFd, Client* client) {
    size_t at = 0;
    for (;;) {
        size_t consumed = 0;
        size_t written = 0;
        FrameStep step = bench::echoOneFrame(client->input + at, client->used - at, InputCapacity,
                                             client->output + client->outEnd,
                                             OutputCapacity - client->outEnd, &consumed, &written);
        // NoRoom is retried once, after the output has been emptied. If flush leaves bytes behind,
        // `writable` is false and the client is dropped; a second NoRoom falls through to the
        // check for Echoed and closes it too.
        if (step == FrameStep::NoRoom) {
            if (!flush(epollFd, client) || !client->writable)
                return false; // a peer that does not read its echoes is dropped
            step = bench::echoOneFrame(client->input + at, client->used - at, InputCapacity,
                                       client->output + client->outEnd,
                                       OutputCapacity - client->outEnd, &consumed, &written);
        }
        if (step == FrameStep::Incomplete)
            break;
        if (step != FrameStep::Echoed)
            return false;
        client->outEnd += written;
        at += consumed;
    }
    // The unfinished frame is moved once per read, not after each echoed frame.
    if (at > 0) {
        memmove(client->input, client->input + at, client->used - at);
        client->used -= at;
    }
    return true;
}

bool handleRead(int epollFd, Client* client) {
    const ssize_t got =
        read(client->fd, client->input + client->used, InputCapacity - client->used);
    // End of stream closes the client. So does a full input buffer, because the read then has
    // length zero and returns 0.
    if (got <= 0)
        return got == -1 && errno == EAGAIN;
    client->used += static_cast<size_t>(got);
    if (!client->open && !handshake(client))
        return false;
    // `open` is tested again because handshake may just have set it, or may still be waiting for
    // the rest of the head.
    if (client->open && !echoFrames(epollFd, client))
        return false;
    return flush(epollFd, client);
}

} // namespace

int main(int argc, char** argv) {
    const int port = bench::portArgument(argc, argv, "floor_ws --port N");
    bench::raiseDescriptorLimit();
    const int listenFd = bench::listenTcp(port, 1024);
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    // A null pointer marks the listening socket; the other registrations carry their Client.
    event.data.ptr = nullptr;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
    epoll_event events[256];
    for (;;) {
        // A failed wait returns -1, which skips the loop below and waits again.
        const int count = epoll_wait(epollFd, events, 256, -1);
        for (int i = 0; i < count; ++i) {
            auto* client = static_cast<Client*>(events[i].data.ptr);
            if (client == nullptr) {
                for (;;) {
                    const int fd =
                        accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd == -1)
                        break;
                    auto* fresh = new Client(fd);
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.ptr = fresh;
                    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &added);
                }
                continue;
            }
            bool keep = true;
            // The order matters: a broken connection is closed before any I/O, and a client with
            // unsent replies is flushed before it is read again.
            if (events[i].events & (EPOLLERR | EPOLLHUP))
                keep = false;
            else if (!client->writable)
                keep = flush(epollFd, client);
            else if (events[i].events & EPOLLIN)
                keep = handleRead(epollFd, client);
            if (!keep) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, client->fd, nullptr);
                close(client->fd);
                // Deleting inside the batch leaves no stale pointer behind, since epoll_wait
                // reports a descriptor at most once per call.
                delete client;
            }
        }
    }
}
