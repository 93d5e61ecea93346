// WebSocket: one upgraded client connection as the application sees it, and Handler, the
// application's callbacks for one end point. The server owns the connection; a WebSocket*
// is valid from onConnect until onDisconnect returns. Server thread only: other threads
// post sends with Server::execute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrune/Request.h"

namespace kestrune {

// A WebSocket connection after its handshake, as the end point's Handler sees it. The
// Request part describes the upgrade request (URI, headers, credentials, address). Sends
// are queued up to the Server's client buffer size; a client that falls further behind is
// disconnected.
class WebSocket : public Request {
public:
    // A text message; `text` is NUL-terminated.
    virtual void send(const char* text) = 0;
    // A binary message.
    virtual void send(const uint8_t* data, size_t length) = 0;
    // Shuts the connection down; onDisconnect follows when the server deletes it.
    virtual void close() = 0;

    // Sends text up to its first NUL.
    void send(const std::string& text) { send(text.c_str()); }

    // One handler object serves every connection of its end point.
    class Handler {
    public:
        virtual ~Handler() = default;
        // The handshake is done; the connection may be used until onDisconnect.
        virtual void onConnect(WebSocket* connection) = 0;
        // A text message, NUL-terminated; valid for the duration of the call. The default
        // ignores it.
        virtual void onData(WebSocket* connection, const char* text) {
            (void)connection;
            (void)text;
        }
        // A binary message; valid for the duration of the call. The default ignores it.
        virtual void onData(WebSocket* connection, const uint8_t* data, size_t length) {
            (void)connection;
            (void)data;
            (void)length;
        }
        // The connection is going away: the last call with this pointer.
        virtual void onDisconnect(WebSocket* connection) = 0;
        // Index of the subprotocol to accept; out of range accepts none.
        virtual int64_t chooseProtocol(const std::vector<std::string>& protocols) const {
            (void)protocols;
            return 0;
        }
    };
};

}  // namespace kestrune
