// Response compression on a connection: the coding of a handler's answer chosen from the
// client's Accept-Encoding and the answer's own headers, and its body coded as it is written,
// in the transfer framing the answer has (chunked, or ended by the close for HTTP/1.0).
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <strings.h>

#include "connection/Connection.h"
#include "core/LogMessage.h"
#include "files/OpenBeneath.h"
#include "files/Precompressed.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"
#include "server/Metrics.h"

namespace kestrune {

namespace {

using http::ContentCoding;

// Gives the index the metrics counters take: 1 for Brotli, 0 for any other coding.
int metricsCoding(ContentCoding coding) {
    return coding == ContentCoding::Brotli ? 1 : 0;
}

} // namespace

// Reads a Content-Length kept as text. Gives -1, meaning unknown, for empty text, for any
// character that is not a digit (so "+5" and " 12" too) and for more than 18 characters. Eighteen
// nines are below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
int64_t Connection::declaredLength(const std::string& text) {
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        // "120" goes 1, 12, 120.
        value = value * 10 + (c - '0');
    }
    return value;
}

// With compression off, no request or no such header, the result is that of an empty
// Accept-Encoding, so callers need no separate check of the setting.
http::AcceptedCodings Connection::acceptedCodings(PageRequest* request) const {
    if (!_origin.server.settings().compression.enabled || !request)
        return http::parseAcceptEncoding({});
    std::string_view value;
    return request->headerLines().find("Accept-Encoding", value) ? http::parseAcceptEncoding(value)
                                                                 : http::parseAcceptEncoding({});
}

// Gathers the facts of one answer and leaves the verdict to http::decideCompression. A missing or
// malformed length goes in as a body size of -1.
http::CompressionDecision Connection::decideCoding(PageRequest& request, int status,
                                                   std::string_view contentType,
                                                   const std::string& contentLength,
                                                   bool handlerEncoding) const {
    http::CompressionCase response;
    response.accepted =
        http::chooseCoding(acceptedCodings(&request), http::BodyCompressor::brotliAvailable());
    response.contentType = contentType;
    response.bodySize = declaredLength(contentLength);
    response.status = status;
    response.head = request.verb() == Request::Verb::Head;
    response.rangeRequest = request.headerLines().contains("Range");
    response.handlerSetEncoding = handlerEncoding;
    return http::decideCompression(
        response, static_cast<int64_t>(_origin.server.settings().compression.minimumSize));
}

// Opens the choice for a new answer. An earlier choice is wiped before the settings are looked at,
// so its type, length or candidate mark cannot leak into this answer. From here keepCodingHeader
// gathers the header lines until chooseCoding settles the matter.
void Connection::beginCoding(ResponseCode code) {
    connection::Exchange& current = exchange();
    // Made at the first answer that may be coded: a server without compression holds none.
    if (current.codingChoice)
        *current.codingChoice = connection::CodingChoice();
    const CompressionOptions& settings = _origin.server.settings().compression;
    if (!settings.enabled || !settings.dynamic || !_request)
        return;
    if (!current.codingChoice)
        current.codingChoice = std::make_unique<connection::CodingChoice>();
    current.codingChoice->candidate = true;
    current.codingChoice->status = static_cast<int>(code);
}

// True means the line is held back here and must not be written yet; chooseCoding puts it out
// later if the body stays as it is. Content-Type and Content-Encoding are noted but still go out
// at once.
bool Connection::keepCodingHeader(std::string_view name, std::string_view value) {
    // Once per header line: the common case (no coding in question) asks nothing of the
    // exchange but its choice.
    connection::CodingChoice* choice = _exchange ? _exchange->codingChoice.get() : nullptr;
    if (!choice || !choice->candidate)
        return false;
    // The sizes are compared first: a string_view need not end in a zero, and a bounded compare
    // alone would accept a longer name that merely begins with the wanted one.
    const auto named = [name](std::string_view wanted) {
        return name.size() == wanted.size() &&
               strncasecmp(name.data(), wanted.data(), name.size()) == 0;
    };
    if (named("Content-Type")) {
        choice->contentType = value;
        return false;
    }
    if (named("Content-Encoding")) {
        choice->handlerEncoding = true;
        return false;
    }
    // The length is of the body as it is: a coded body has another, known only at its end.
    if (named("Content-Length")) {
        choice->contentLength = value;
        return true;
    }
    return false;
}

// Settles the coding once the handler's header lines are known and while the head can still take
// fields. Does nothing unless beginCoding marked the answer as a candidate.
void Connection::chooseCoding() {
    if (!_exchange || !_exchange->codingChoice || !_exchange->codingChoice->candidate)
        return;
    connection::Exchange& current = *_exchange;
    // Cleared first, so keepCodingHeader does not hold back a Content-Length written below, and a
    // second call finds nothing to do.
    current.codingChoice->candidate = false;
    const http::CompressionDecision decision =
        decideCoding(*_request, current.codingChoice->status, current.codingChoice->contentType,
                     current.codingChoice->contentLength, current.codingChoice->handlerEncoding);
    // The fields join the head being built in the output.
    http::Http1Head head(_transport.block());
    // Sent for an uncoded answer too when the decision asks for it: a cache must know that another
    // client may get other bytes.
    if (decision.vary)
        head.field("Vary", "Accept-Encoding");
    // The compressor is started before Content-Encoding is written, so a failed start can still
    // fall back to the plain body and its own length.
    if (decision.coding == ContentCoding::Identity ||
        !startCompressor(current.compressor, decision.coding,
                         declaredLength(current.codingChoice->contentLength))) {
        if (!current.codingChoice->contentLength.empty())
            header("Content-Length", current.codingChoice->contentLength);
        return;
    }
    head.field("Content-Encoding", http::codingName(decision.coding));
    // The coded length is not known before the end: HTTP/1.1 frames the body in chunks,
    // HTTP/1.0 ends it with the connection.
    if (current.encoding != TransferEncoding::Chunked) {
        // An answer already chunked skips this, which avoids a second Transfer-encoding field.
        if (current.minorVersion == 0) {
            current.closeAfterResponse = true;
        } else {
            current.encoding = TransferEncoding::Chunked;
            head.field("Transfer-encoding", "chunked");
        }
    }
}

// Returns false with the pointer empty when the coder cannot start. The size hint is -1 when the
// length is unknown.
bool Connection::startCompressor(std::unique_ptr<http::BodyCompressor>& compressor,
                                 ContentCoding coding, int64_t sizeHint) {
    const CompressionOptions& settings = _origin.server.settings().compression;
    if (!compressor)
        compressor = std::make_unique<http::BodyCompressor>();
    const int level = coding == ContentCoding::Brotli ? settings.brotliQuality : settings.gzipLevel;
    if (!compressor->start(coding, level, sizeHint)) {
        KESTRUNE_LOG(_peerLogger, Logger::Level::Warning,
                     "Unable to start " << http::codingName(coding)
                                        << " compression: sending the body as it is");
        compressor.reset();
        return false;
    }
    reportHeld();
    return true;
}

// Codes one piece of the body and writes what comes out. Needs a compressor that has started. When
// both flags are set, last wins: the stream is finished, not merely synced.
void Connection::writeCoded(const void* data, size_t size, bool flush, bool last) {
    connection::Exchange& current = exchange();
    using Flush = http::BodyCompressor::Flush;
    current.codedOutput.clear();
    if (!current.compressor->compress(data, size,
                                      last    ? Flush::Finish
                                      : flush ? Flush::Sync
                                              : Flush::None,
                                      current.codedOutput)) {
        KESTRUNE_LOG(_peerLogger, Logger::Level::Error,
                     "Compression failed: closing the connection");
        // The head has already announced a coded body, so the rest cannot be sent plain; the
        // connection is given up instead.
        closeFor(server::CloseReason::Error);
        return;
    }
    reportHeld();
    // The coder may take input and give nothing back yet. No chunk is written then, because a
    // chunk of size zero would end the body.
    if (!current.codedOutput.empty()) {
        if (current.encoding == TransferEncoding::Chunked)
            writeChunkHeader(current.codedOutput.size());
        write(current.codedOutput.data(), current.codedOutput.size(), flush || last);
    } else if (flush) {
        // Nothing new came out, but output queued earlier may still be waiting. The parameter
        // hides the method's name, hence this->.
        this->flush();
    }
}

// Picks the coding for a static file: a ready coded sibling first, then coding on the fly. When a
// sibling is found, file and st describe it instead of the original, and precompressed tells the
// caller the bytes need no compressor.
ContentCoding Connection::chooseStaticCoding(PageRequest& request, files::FileTransfer& file,
                                             const std::string& path, struct stat& st,
                                             bool& precompressed, bool& vary) {
    precompressed = vary = false;
    const ServerOptions& settings = _origin.server.settings();
    if (!settings.compression.enabled || !http::isCompressibleType(contentTypeFor(path)))
        return ContentCoding::Identity;
    // Set before the range and size checks, so plain answers of a compressible type vary as well.
    vary = true;
    // A range is of the file as it is: the client may hold the rest of it already.
    if (request.hasHeader("Range"))
        return ContentCoding::Identity;
    const http::AcceptedCodings accepted = acceptedCodings(&request);
    if (settings.compression.precompressedFiles) {
        const std::string& root = settings.http.staticPath;
        const auto open = [&](const std::string& sibling) -> int {
            // The sibling's path must begin with root: with root "/srv/www", "/srv/www/css/a" is
            // opened beneath it as "/css/a". O_NONBLOCK keeps a FIFO of that name from stalling
            // the open.
            return settings.http.confineStaticFiles
                       ? files::openBeneath(root, sibling.substr(root.size()),
                                            O_RDONLY | O_NONBLOCK)
                       : ::open(sibling.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        };
        files::PrecompressedFile found = files::openPrecompressedSibling(path, st, accepted, open);
        if (found.fd != -1) {
            file.open(found.fd);
            // The size sent must be that of the coded file, not of the original.
            st = found.status;
            precompressed = true;
            if (server::Metrics* counters = metrics())
                counters->precompressedServed(metricsCoding(found.coding));
            return found.coding;
        }
    }
    // Coded on the fly: GET only (HEAD has no body to code), within the size bounds.
    const auto size = static_cast<size_t>(st.st_size);
    // Both bounds are inclusive: a file of exactly the minimum or maximum size may be coded.
    if (request.verb() != Request::Verb::Get || size < settings.compression.minimumSize ||
        size > settings.compression.staticMaximumSize)
        return ContentCoding::Identity;
    return http::chooseCoding(accepted, http::BodyCompressor::brotliAvailable());
}

// Writes the fields for the result of chooseStaticCoding. A precompressed file has a known size,
// so its framing is left alone; coding on the fly needs chunks, or the close for HTTP/1.0.
void Connection::addStaticCodingFields(http::ResponseHeadSink& head, ContentCoding coding,
                                       bool onTheFly, bool vary) {
    connection::Exchange& current = exchange();
    if (vary)
        head.field("Vary", "Accept-Encoding");
    if (coding == ContentCoding::Identity)
        return;
    head.field("Content-Encoding", http::codingName(coding));
    if (!onTheFly)
        return;
    if (current.minorVersion == 0) {
        current.closeAfterResponse = true;
    } else {
        current.encoding = TransferEncoding::Chunked;
        head.field("Transfer-encoding", "chunked");
    }
}

// The byte counts live in the compressor, so they are reported before it is destroyed. One that is
// not active is dropped uncounted.
void Connection::endCompressor(std::unique_ptr<http::BodyCompressor>& compressor) {
    if (!compressor)
        return;
    if (compressor->active()) {
        if (server::Metrics* counters = metrics())
            counters->compressed(metricsCoding(compressor->coding()), compressor->bytesIn(),
                                 compressor->bytesOut());
    }
    compressor.reset();
}

void Connection::endCoding() {
    if (!_exchange || !_exchange->compressor)
        return;
    connection::Exchange& current = *_exchange;
    endCompressor(current.compressor);
    // Swapping with an empty string gives the storage back, where clear() would normally keep it.
    std::string().swap(current.codedOutput);
    reportHeld();
}

} // namespace kestrune
