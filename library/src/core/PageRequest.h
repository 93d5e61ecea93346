// PageRequest: one parsed HTTP request, owned by its connection until the next request
// replaces it (the connection renews the same object for each request). Header names match in
// any letter case; the first line of a name wins.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/PeerAddress.h"
#include "http/HeaderList.h"
#include "kestrune/Request.h"
#include "kestrune/ServerImpl.h"

namespace kestrune {

class PageRequest : public Request {
public:
    // The addresses are the connection's, which outlives its requests: they are referred to,
    // not copied (an idle keep-alive connection keeps its last request).
    PageRequest(const core::RequestOrigin& origin, const std::string& requestUri,
                Request::Verb verb, http::HeaderList&& headers);

    // Makes this the next request of the connection: the previous one's header lines are
    // swapped into `headers` (for the caller to recycle), its body and credentials dropped.
    void renew(const char* requestUri, Request::Verb verb, http::HeaderList& headers);
    // The header lines, for the connection to recycle their storage once the response is
    // over (a WebSocket keeps them: its handler may still read them).
    http::HeaderList& headerLines() { return _headers; }

    Server& server() const override { return _origin.server.server(); }
    Verb verb() const override { return _verb; }
    // Made when first asked for: most requests never are.
    std::shared_ptr<Credentials> credentials() const override;
    const sockaddr_in& getRemoteAddress() const override { return _origin.peer.ipv4View(); }
    SocketAddress remoteAddress() const override { return _origin.peer.address(); }
    const std::string& getRequestUri() const override { return _requestUri; }
    size_t contentLength() const override { return _contentLength; }
    const uint8_t* content() const override;
    bool hasHeader(const std::string& name) const override;
    std::string getHeader(const std::string& name) const override;

    // 0 when absent; otherwise the leading decimal number (std::stoi rules), negatives as 0.
    // Throws std::logic_error when the value holds no number or one beyond int.
    size_t getUintHeader(const std::string& name) const;

    // Takes the body out of the front of `buffer` once all of it is there.
    bool consumeContent(std::vector<uint8_t>& buffer);
    // Takes a body decoded elsewhere (a chunked one); contentLength() becomes its size.
    void setContent(std::vector<uint8_t>&& content);
    // Gives the body's memory back once its response has finished; content() is null after.
    void releaseContent();
    // The bytes the body holds.
    size_t heldBytes() const { return _content.capacity(); }

private:
    mutable std::shared_ptr<Credentials> _credentials;
    const core::RequestOrigin& _origin;
    std::string _requestUri;
    Request::Verb _verb;
    std::vector<uint8_t> _content;
    http::HeaderList _headers;
    size_t _contentLength;
};

} // namespace kestrune
