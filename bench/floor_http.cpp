// The HTTP floor: the least work a single-threaded epoll server can do per keep-alive request.
// Every complete request head ("\r\n\r\n") in a read is answered with one canned response, all
// answers of a read in one send. Nothing is parsed beyond finding the end of each head, and
// nothing is allocated after a connection is accepted.
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BenchSocket.h"

namespace {

constexpr char Canned[] = "HTTP/1.1 200 OK\r\n"
                          "Server: floor\r\n"
                          "Content-Type: text/plain\r\n"
                          "Content-Length: 14\r\n"
                          "Connection: keep-alive\r\n"
                          "\r\n"
                          "Hello, world!\n";
constexpr size_t CannedSize = sizeof(Canned) - 1;
constexpr size_t InputCapacity = 16384;
// Answers to one read are built here; a pipelined burst longer than this goes out in pieces.
constexpr size_t MaxAnswersPerSend = 256;

struct Client {
    // The buffers stay uninitialised: an idle connection touches none of their pages.
    explicit Client(int descriptor) : fd(descriptor) {}

    int fd;
    size_t used = 0;
    // Where the search for the next "\r\n\r\n" resumes.
    size_t scanned = 0;
    // Answers refused by the kernel, still to send (counted in bytes of the canned string
    // sequence: the pending bytes are always a suffix of N copies).
    size_t pendingBytes = 0;
    bool writable = true;
    char input[InputCapacity];
};

std::vector<char> answers;

void closeClient(int epollFd, Client* client) {
    epoll_ctl(epollFd, EPOLL_CTL_DEL, client->fd, nullptr);
    close(client->fd);
    delete client;
}

// Sends the last `bytes` bytes of a run of canned answers; false when the peer is gone.
bool sendAnswers(int epollFd, Client* client, size_t bytes) {
    while (bytes > 0) {
        // The rest of a run of answers starts this far into one copy of the canned text.
        const size_t phase = (CannedSize - bytes % CannedSize) % CannedSize;
        const size_t room = answers.size() - phase;
        const size_t chunk = bytes > room ? room : bytes;
        const ssize_t sent = send(client->fd, answers.data() + phase, chunk, MSG_NOSIGNAL);
        if (sent == -1) {
            if (errno != EAGAIN)
                return false;
            break;
        }
        bytes -= static_cast<size_t>(sent);
    }
    const bool wasWritable = client->writable;
    client->pendingBytes = bytes;
    client->writable = bytes == 0;
    if (wasWritable != client->writable) {
        epoll_event event{};
        event.events = client->writable ? EPOLLIN : EPOLLOUT;
        event.data.ptr = client;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, client->fd, &event);
    }
    return true;
}

// False when the connection is to be closed.
bool handleRead(int epollFd, Client* client) {
    const ssize_t got =
        read(client->fd, client->input + client->used, InputCapacity - client->used);
    if (got <= 0)
        return got == -1 && errno == EAGAIN;
    client->used += static_cast<size_t>(got);
    size_t heads = 0;
    size_t consumed = 0;
    size_t at = client->scanned;
    while (client->used - at >= 4) {
        const void* found = memmem(client->input + at, client->used - at, "\r\n\r\n", 4);
        if (!found)
            break;
        at = static_cast<size_t>(static_cast<const char*>(found) - client->input) + 4;
        consumed = at;
        ++heads;
    }
    if (consumed > 0) {
        memmove(client->input, client->input + consumed, client->used - consumed);
        client->used -= consumed;
    }
    client->scanned = client->used >= 3 ? client->used - 3 : 0;
    if (client->used == InputCapacity)
        return false; // a head that does not fit
    return heads == 0 || sendAnswers(epollFd, client, heads * CannedSize);
}

} // namespace

int main(int argc, char** argv) {
    const int port = bench::portArgument(argc, argv, "floor_http --port N");
    bench::raiseDescriptorLimit();
    for (size_t i = 0; i < MaxAnswersPerSend; ++i)
        answers.insert(answers.end(), Canned, Canned + CannedSize);
    const int listenFd = bench::listenTcp(port, 1024);
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
    epoll_event events[256];
    for (;;) {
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
            if (events[i].events & (EPOLLERR | EPOLLHUP))
                keep = false;
            else if (!client->writable)
                keep = sendAnswers(epollFd, client, client->pendingBytes);
            else if (events[i].events & EPOLLIN)
                keep = handleRead(epollFd, client);
            if (!keep)
                closeClient(epollFd, client);
        }
    }
}
