/*
 * Holds one request's line, headers and body across two phases: the headers arrive first, through
 * the constructor or renew(), and set the expected body length. The body follows later through
 * consumeContent() or setContent(), so until then content() is null even where contentLength() is
 * not zero.
 */
#include "core/PageRequest.h"

#include <utility>

namespace kestrune {

namespace {

// 0 when absent; otherwise the leading decimal number (std::stoi rules), negatives as 0.
size_t uintHeader(const http::HeaderList& headers, std::string_view name) {
    std::string_view value;
    if (!headers.find(name, value))
        return 0;
    const int number = std::stoi(std::string(value));
    return number < 0 ? 0 : static_cast<size_t>(number);
}

} // namespace

PageRequest::PageRequest(const core::RequestOrigin& origin, const std::string& requestUri,
                         Request::Verb verb, http::HeaderList&& headers)
    : _origin(origin), _requestUri(requestUri), _verb(verb), _headers(std::move(headers)),
      _contentLength(getUintHeader("Content-Length")) {}

void PageRequest::renew(const char* requestUri, Request::Verb verb, http::HeaderList& headers) {
    // The URI's storage is kept: assigning reuses it.
    _requestUri.assign(requestUri);
    _verb = verb;
    // Emptied before the swap, so the caller gets back a cleared list.
    _headers.clear();
    std::swap(_headers, headers);
    _credentials.reset();
    releaseContent();
    // Must follow the swap, as it reads the new request's lines.
    _contentLength = uintHeader(_headers, "Content-Length");
}

std::shared_ptr<Credentials> PageRequest::credentials() const {
    if (!_credentials)
        _credentials = std::make_shared<Credentials>();
    return _credentials;
}

const uint8_t* PageRequest::content() const {
    return _contentLength == 0 || _content.empty() ? nullptr : _content.data();
}

void PageRequest::setContent(std::vector<uint8_t>&& content) {
    _content = std::move(content);
    // Measured after the move, from the vector that now holds the bytes.
    _contentLength = _content.size();
}

void PageRequest::releaseContent() {
    // Swapping with a temporary frees the capacity, which clear() would keep.
    std::vector<uint8_t>().swap(_content);
}

bool PageRequest::hasHeader(const std::string& name) const {
    return _headers.contains(name);
}

std::string PageRequest::getHeader(const std::string& name) const {
    std::string_view value;
    return _headers.find(name, value) ? std::string(value) : std::string();
}

size_t PageRequest::getUintHeader(const std::string& name) const {
    return uintHeader(_headers, name);
}

bool PageRequest::consumeContent(std::vector<uint8_t>& buffer) {
    if (buffer.size() < _contentLength)
        return false;
    if (buffer.size() == _contentLength) {
        _content.swap(buffer);
    } else {
        // With 10 bytes buffered and a length of 4, the first 4 are copied out and 6 stay in the
        // buffer.
        _content.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(_contentLength));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(_contentLength));
    }
    return true;
}

} // namespace kestrune
