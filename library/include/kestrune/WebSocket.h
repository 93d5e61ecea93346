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
    // Shuts the connection down; onDisconnect follows when the server deletes it. With the
    // close handshake on (Server::setWebSocketCloseHandshake), close(1000, "").
    virtual void close() = 0;
    // With the close handshake on, on RFC 6455 connections: sends a close frame with `code`
    // (1000, 1001, 1002, 1003, 1007-1014 or 3000-4999; any other sends 1000) and `reason`
    // (cut to 123 bytes on a character boundary), delivers nothing more, and waits the close
    // timeout for the client's answer before dropping the socket. Otherwise close().
    virtual void close(uint16_t code, const std::string& reason) {
        (void)code;
        (void)reason;
        close();
    }
    // Sends a ping frame carrying up to 125 bytes (RFC 6455 connections; a longer payload is
    // refused with an Error line). The client's pong is not reported.
    virtual void ping(const uint8_t* data, size_t length) {
        (void)data;
        (void)length;
    }

    // Sends text up to its first NUL.
    void send(const std::string& text) { send(text.c_str()); }
    // A text message of `length` bytes, NUL bytes included. Where a connection does not
    // override it, the text up to its first NUL.
    virtual void sendText(const char* text, size_t length) { send(std::string(text, length)); }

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
        // A text message with its length (text[length] is NUL), for texts that may hold NUL
        // bytes. By default it hands the text to onData(connection, text), which sees it up to
        // its first NUL.
        virtual void onText(WebSocket* connection, const char* text, size_t length) {
            (void)length;
            onData(connection, text);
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

} // namespace kestrune
