// Request: the read-only view of one HTTP request that page handlers receive. The object
// belongs to the connection and stays valid for the duration of the handler call; keep the
// credentials pointer, not the request. Server thread only.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kestrune/Credentials.h"
#include "kestrune/SocketAddress.h"

namespace kestrune {

class Server;

// One request as its handler sees it; implemented by the library's connection, which owns
// it. Not copyable by design: take what must outlive the call.
class Request {
public:
    // The request method; WebSocket for an upgrade request.
    enum class Verb {
        Invalid = 0,
        WebSocket = 1,
        Get = 2,
        Put = 3,
        Post = 4,
        Delete = 5,
        Head = 6,
        Options = 7,
        // Only when the server accepts PATCH (Server::setPatchEnabled); verb() never gives it.
        Patch = 8,
    };

    virtual ~Request() = default;

    // The server the request came to, for execute() and settings.
    virtual Server& server() const = 0;
    // The method of the request line.
    virtual Verb verb() const = 0;
    // May be empty when there is no current request.
    virtual std::shared_ptr<Credentials> credentials() const = 0;
    // The client's IPv4 address and port; 0.0.0.0:0 on a Unix-domain socket. An IPv6 client
    // has none: it gives 0.0.0.0:0 too, with sin_family AF_INET6 (see remoteAddress(), which
    // has every family). Behind a PROXY protocol balancer, the client the balancer names.
    virtual const sockaddr_in& getRemoteAddress() const = 0;
    // The client's address of whatever family, with its text ("127.0.0.1:5000",
    // "[::1]:5000") and family(); behind a PROXY protocol balancer, the client it names. The
    // default gives getRemoteAddress(), for request classes that know only IPv4.
    virtual SocketAddress remoteAddress() const { return SocketAddress(getRemoteAddress()); }
    // The request target as written on the request line: query included, not decoded.
    virtual const std::string& getRequestUri() const = 0;
    // Size of the request body, which has been read whole before the handler is called (at
    // most the Server's client buffer size).
    virtual size_t contentLength() const = 0;
    // Null when contentLength() is 0.
    virtual const uint8_t* content() const = 0;
    // Header names match in any letter case.
    virtual bool hasHeader(const std::string& name) const = 0;
    // Empty when absent; use hasHeader() to tell absent from empty.
    virtual std::string getHeader(const std::string& name) const = 0;

    // Display name of a verb ("Get", "Post", ...); "???" for an unknown value.
    static const char* name(Verb verb);
    // Case-sensitive match of a whole method token ("GET", ...); Invalid otherwise.
    static Verb verb(const char* method);
};

} // namespace kestrune
