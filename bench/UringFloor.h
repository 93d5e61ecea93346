// The io_uring loop the io_uring floor servers share: one thread, one ring, a multishot accept,
// a multishot receive per connection into buffers the kernel picks from one provided-buffer
// ring, one send in flight per connection, and one submit-and-wait per pass, so a pass that
// completes many receives and sends costs one system call. It measures what the event loop
// could gain from io_uring's batching, against the epoll floors that do the same work.
//
// A Session type supplies the protocol:
//   bool consume(const uint8_t* data, size_t length)  takes received bytes; false closes
//   const uint8_t* pending(size_t* length)            the bytes waiting to be sent (or none)
//   void sent(size_t length)                          that many of them have left
// The bytes pending() names must stay in place until sent() is called for them.
#pragma once

#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

template <typename Session>
class UringFloor {
public:
    explicit UringFloor(int listenFd) : _listenFd(listenFd) {
        io_uring_params params{};
        params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
        params.flags |= IORING_SETUP_CQSIZE;
        params.cq_entries = RingEntries * 4;
        const int status = io_uring_queue_init_params(RingEntries, &_ring, &params);
        if (status < 0) {
            fprintf(stderr, "io_uring_queue_init: %s\n", strerror(-status));
            exit(1);
        }
        setUpBuffers();
    }

    [[noreturn]] void run() {
        armAccept();
        for (;;) {
            io_uring_submit_and_wait(&_ring, 1);
            io_uring_cqe* cqe;
            unsigned head;
            unsigned seen = 0;
            io_uring_for_each_cqe(&_ring, head, cqe) {
                complete(cqe);
                ++seen;
            }
            io_uring_cq_advance(&_ring, seen);
            if (_returned > 0) {
                io_uring_buf_ring_advance(_buffers, _returned);
                _returned = 0;
            }
        }
    }

private:
    static constexpr unsigned RingEntries = 4096;
    static constexpr unsigned BufferCount = 256;
    static constexpr unsigned BufferSize = 8192;
    static constexpr int BufferGroup = 0;

    enum Operation : uintptr_t { Accept = 1, Receive = 2, Send = 3 };

    struct Client {
        explicit Client(int descriptor) : fd(descriptor) {}
        int fd;
        bool receiving = false;
        bool sending = false;
        bool closing = false;
        Session session;
    };
    static_assert(alignof(Client) >= 4, "the operation lives in the low bits of the pointer");

    void setUpBuffers() {
        void* ring = nullptr;
        if (posix_memalign(&ring, 4096, BufferCount * sizeof(io_uring_buf)) != 0 ||
            posix_memalign(reinterpret_cast<void**>(&_memory), 4096,
                           size_t{BufferCount} * BufferSize) != 0) {
            perror("posix_memalign");
            exit(1);
        }
        _buffers = static_cast<io_uring_buf_ring*>(ring);
        io_uring_buf_ring_init(_buffers);
        io_uring_buf_reg registration{};
        registration.ring_addr = reinterpret_cast<uintptr_t>(ring);
        registration.ring_entries = BufferCount;
        registration.bgid = BufferGroup;
        const int status = io_uring_register_buf_ring(&_ring, &registration, 0);
        if (status < 0) {
            fprintf(stderr, "io_uring_register_buf_ring: %s\n", strerror(-status));
            exit(1);
        }
        for (unsigned id = 0; id < BufferCount; ++id)
            giveBack(id);
        io_uring_buf_ring_advance(_buffers, _returned);
        _returned = 0;
    }

    void giveBack(unsigned id) {
        io_uring_buf_ring_add(_buffers, _memory + size_t{id} * BufferSize, BufferSize, id,
                              io_uring_buf_ring_mask(BufferCount), static_cast<int>(_returned));
        ++_returned;
    }

    io_uring_sqe* nextEntry() {
        io_uring_sqe* sqe = io_uring_get_sqe(&_ring);
        if (sqe == nullptr) {
            io_uring_submit(&_ring);
            sqe = io_uring_get_sqe(&_ring);
        }
        return sqe;
    }

    static void* tag(Client* client, Operation operation) {
        return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(client) | operation);
    }

    void armAccept() {
        io_uring_sqe* sqe = nextEntry();
        io_uring_prep_multishot_accept(sqe, _listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data(sqe, tag(nullptr, Accept));
    }

    void armReceive(Client* client) {
        io_uring_sqe* sqe = nextEntry();
        io_uring_prep_recv_multishot(sqe, client->fd, nullptr, 0, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = BufferGroup;
        io_uring_sqe_set_data(sqe, tag(client, Receive));
        client->receiving = true;
    }

    void sendPending(Client* client) {
        if (client->sending || client->closing)
            return;
        size_t length = 0;
        const uint8_t* bytes = client->session.pending(&length);
        if (length == 0)
            return;
        io_uring_sqe* sqe = nextEntry();
        io_uring_prep_send(sqe, client->fd, bytes, length, MSG_NOSIGNAL);
        io_uring_sqe_set_data(sqe, tag(client, Send));
        client->sending = true;
    }

    // The receive is stopped by shutting the socket down; the client goes once nothing of
    // it is left in the kernel's hands.
    void startClosing(Client* client) {
        if (!client->closing) {
            client->closing = true;
            shutdown(client->fd, SHUT_RDWR);
        }
        if (!client->receiving && !client->sending) {
            close(client->fd);
            delete client;
        }
    }

    void complete(io_uring_cqe* cqe) {
        const auto data = reinterpret_cast<uintptr_t>(io_uring_cqe_get_data(cqe));
        auto* client = reinterpret_cast<Client*>(data & ~uintptr_t{3});
        switch (static_cast<Operation>(data & 3)) {
        case Accept:
            accepted(cqe);
            break;
        case Receive:
            received(client, cqe);
            break;
        case Send:
            client->sending = false;
            if (cqe->res < 0 || client->closing) {
                startClosing(client);
                break;
            }
            client->session.sent(static_cast<size_t>(cqe->res));
            sendPending(client);
            break;
        }
    }

    void accepted(io_uring_cqe* cqe) {
        if (!(cqe->flags & IORING_CQE_F_MORE))
            armAccept();
        if (cqe->res < 0)
            return;
        armReceive(new Client(cqe->res));
    }

    void received(Client* client, io_uring_cqe* cqe) {
        if (!(cqe->flags & IORING_CQE_F_MORE))
            client->receiving = false;
        bool keep = cqe->res > 0 || cqe->res == -ENOBUFS;
        if (cqe->flags & IORING_CQE_F_BUFFER) {
            const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
            if (keep && cqe->res > 0 && !client->closing)
                keep = client->session.consume(_memory + size_t{id} * BufferSize,
                                               static_cast<size_t>(cqe->res));
            giveBack(id);
        }
        if (client->closing || !keep) {
            startClosing(client);
            return;
        }
        if (!client->receiving)
            armReceive(client);
        sendPending(client);
    }

    io_uring _ring{};
    int _listenFd;
    io_uring_buf_ring* _buffers = nullptr;
    uint8_t* _memory = nullptr;
    unsigned _returned = 0;
};

} // namespace bench
