// WebSocket echo peer on libwebsockets (Debian's libwebsockets-dev), one service thread: every
// message goes back to its sender with its opcode, on any request path. Replies wait in a
// queue per connection and leave one per writable callback, as libwebsockets asks of its
// users. Logging is limited to errors.
#include <libwebsockets.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "BenchSocket.h"

namespace {

// Echoes WebSocket messages from a single loop in main, which runs libwebsockets until a signal
// sets the flag or servicing fails. The library calls echo for each event on a connection:
// received pieces gather in that connection's Session, a complete message moves to its queue, and
// a writable callback sends it. Since callbacks run on the loop's own thread, a Session needs no
// lock.
volatile sig_atomic_t stopping = 0;

struct Message {
    std::vector<unsigned char> bytes; // LWS_PRE bytes of headroom, then the payload
    lws_write_protocol kind;
};

struct Session {
    std::deque<Message> queue;
    std::vector<unsigned char> partial;
    bool binary = false;
};

int echo(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t length) {
    Session* session = static_cast<Session*>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        // The library supplies sizeof(Session) raw bytes per connection, so the members are
        // constructed here and destroyed by hand on close.
        new (session) Session();
        break;
    case LWS_CALLBACK_RECEIVE: {
        if (session->partial.empty())
            session->binary = lws_frame_is_binary(wsi);
        const unsigned char* data = static_cast<const unsigned char*>(in);
        session->partial.insert(session->partial.end(), data, data + length);
        // A message can span several frames, and a frame several callbacks: one of 100000 bytes
        // exceeds the 65536-byte receive buffer. Both tests must pass before the message is whole.
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0)
            break;
        Message message;
        // lws_write puts the frame header in the LWS_PRE bytes before the payload pointer, so that
        // space must belong to the buffer.
        message.bytes.resize(LWS_PRE + session->partial.size());
        memcpy(message.bytes.data() + LWS_PRE, session->partial.data(), session->partial.size());
        message.kind = session->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT;
        session->queue.push_back(std::move(message));
        session->partial.clear();
        lws_callback_on_writable(wsi);
        break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
        if (session->queue.empty())
            break;
        Message& message = session->queue.front();
        const size_t size = message.bytes.size() - LWS_PRE;
        // The cast keeps the comparison signed; against a size_t, an error result of -1 would
        // convert to a huge value and pass as success.
        if (lws_write(wsi, message.bytes.data() + LWS_PRE, size, message.kind) <
            static_cast<int>(size))
            return -1;
        session->queue.pop_front();
        if (!session->queue.empty())
            lws_callback_on_writable(wsi);
        break;
    }
    case LWS_CALLBACK_CLOSED:
        session->~Session();
        break;
    default:
        break;
    }
    return 0;
}

// The null entry ends the list.
lws_protocols protocols[] = {
    {"echo", echo, sizeof(Session), 65536, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

int main(int argc, char** argv) {
    const int port = bench::portArgument(argc, argv, "lws_echo --port N");
    signal(SIGINT, [](int) { stopping = 1; });
    signal(SIGTERM, [](int) { stopping = 1; });
    lws_set_log_level(LLL_ERR, nullptr);
    lws_context_creation_info info;
    // Fields not set below stay zero, which selects the library's defaults.
    memset(&info, 0, sizeof(info));
    info.port = port;
    info.protocols = protocols;
    info.count_threads = 1;
    info.fd_limit_per_thread = 65536;
    lws_context* context = lws_create_context(&info);
    if (context == nullptr) {
        fprintf(stderr, "lws_echo: cannot create the context\n");
        return 1;
    }
    while (!stopping && lws_service(context, 0) >= 0) {
    }
    lws_context_destroy(context);
    return 0;
}
