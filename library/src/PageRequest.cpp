/*
 * Holds one parsed request: its headers from construction on, its body once consumeContent() has
 * moved that out of the connection's input buffer. The announced length is known before the body
 * is, so the two can differ for a while.
 */
#include "PageRequest.h"

namespace kestrune {

PageRequest::PageRequest(const sockaddr_in& remoteAddress, const std::string& requestUri,
                         ServerImpl& server, Request::Verb verb, HeaderMap&& headers)
    : _credentials(std::make_shared<Credentials>()), _remoteAddress(remoteAddress),
      _requestUri(requestUri), _server(server), _verb(verb), _headers(std::move(headers)),
      _contentLength(getUintHeader("Content-Length")) {}

HeaderMap PageRequest::makeHeaderMap() {
    return http::makeHeaderMap();
}

// Null also while an announced body is still awaited, and again after releaseContent().
const uint8_t* PageRequest::content() const {
    return _contentLength == 0 || _content.empty() ? nullptr : _content.data();
}

void PageRequest::setContent(std::vector<uint8_t>&& content) {
    _content = std::move(content);
    _contentLength = _content.size();
}

void PageRequest::releaseContent() {
    // The swap gives the storage back, which clear() would not; _contentLength keeps its value.
    std::vector<uint8_t>().swap(_content);
}

bool PageRequest::hasHeader(const std::string& name) const {
    return _headers.find(name) != _headers.end();
}

std::string PageRequest::getHeader(const std::string& name) const {
    const auto found = _headers.find(name);
    return found == _headers.end() ? std::string() : found->second;
}

size_t PageRequest::getUintHeader(const std::string& name) const {
    const auto found = _headers.find(name);
    if (found == _headers.end())
        return 0;
    const int value = std::stoi(found->second);
    // Cast directly, a negative number would become a huge size.
    return value < 0 ? 0 : static_cast<size_t>(value);
}

bool PageRequest::consumeContent(std::vector<uint8_t>& buffer) {
    // Nothing is taken from a partial body, so the caller can simply try again after the next
    // read.
    if (buffer.size() < _contentLength)
        return false;
    if (buffer.size() == _contentLength) {
        // Exchanges storage instead of copying; `buffer` ends up empty only if _content was.
        _content.swap(buffer);
    } else {
        // With a length of 10 and 25 bytes buffered, the last 15 stay for the next request.
        _content.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(_contentLength));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(_contentLength));
    }
    return true;
}

} // namespace kestrune
