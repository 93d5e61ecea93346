// Connection members that serve files from the server's static directory, with byte ranges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "connection/Connection.h"
#include "core/LogMessage.h"
#include "files/FileTransfer.h"
#include "files/OpenBeneath.h"
#include "files/Precompressed.h"
#include "files/StaticPath.h"
#include "http/ContentType.h"
#include "http/RangeParser.h"
#include "http/ResponseHead.h"
#include "http/Validators.h"
#include "kestrune/Server.h"
#include "kestrune/StringUtil.h"

namespace kestrune {

namespace {

const char UnexpectedEof[] = "Unexpected EOF";

// File sizes and offsets are carried in `long` by the range interface; anything narrower
// would truncate files beyond 2 GiB.
static_assert(sizeof(long) >= sizeof(int64_t), "file offsets need a 64-bit long");

// The most ranges one request may ask for; beyond it, the whole file is sent instead.
constexpr size_t MaxRangesPerRequest = 16;

// The most file bytes one connection sends in one go before the others get their turn.
constexpr int64_t FileBytesPerTurn = int64_t(1) << 20;

} // namespace

bool Connection::parseRanges(const std::string& header, std::list<Range>& ranges) const {
    return http::parseRangeHeader(header, ranges, _peerLogger);
}

bool Connection::parseRange(const std::string& rangeText, Range& range) const {
    return http::parseRangePiece(rangeText, range, _peerLogger);
}

std::list<Connection::Range> Connection::processRangesForStaticData(http::Http1Head& head,
                                                                    const std::list<Range>& ranges,
                                                                    long fileSize) {
    // An empty file has no byte to point a range at, so it is always sent whole (and empty).
    if (ranges.empty() || fileSize <= 0) {
        startHead(head, ResponseCode::Ok);
        head.field("Content-Length", toString(fileSize));
        if (fileSize <= 0)
            return {};
        return {Range{0, fileSize - 1}};
    }
    std::list<Range> fitted;
    int64_t total = 0;
    const bool fits = http::fitRangesToFile(ranges, fileSize, fitted, total);
    // sendStaticData refuses headers that do not fit before any status line is written.
    assert(fits);
    (void)fits;
    startHead(head, ResponseCode::PartialContent);
    head.field("Content-Range", http::contentRangeValue(fitted, fileSize));
    head.field("Content-Length", toString(total));
    return fitted;
}

bool Connection::sendStaticData() {
    connection::Exchange& current = exchange();
    if (!_request)
        return send404();
    const std::string& staticPath = _origin.server.getStaticPath();
    const std::string& uri = getRequestUri();
    const std::string uriPath = uri.substr(0, uri.find('?'));
    // The path is only ever the static directory followed by the URI's path: a URI that does
    // not start at the root, or climbs out of it, never reaches open(). A NUL would make the
    // file opened differ from the name whose extension picks the content type.
    if (staticPath.empty() || uri.empty() || uri[0] != '/' || files::hasParentSegment(uriPath) ||
        uriPath.find('\0') != std::string::npos)
        return send404();

    // The query is cut from the URI before joining, so a '?' in the directory name is kept.
    std::string path = staticPath + uriPath;
    if (path.back() == '/')
        path += "index.html";

    // O_NONBLOCK only matters for what is refused below: opening a FIFO would otherwise wait
    // for a writer and stall the whole server thread. Reads of regular files ignore it.
    // Confined, no link may lead the path out of the static directory; otherwise links are
    // followed wherever they point, as a plain open() does.
    current.file().open(
        _origin.server.settings().http.confineStaticFiles
            ? files::openBeneath(staticPath, path.substr(staticPath.size()), O_RDONLY | O_NONBLOCK)
            : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!current.fileActive())
        return send404();
    const bool result = answerWithOpenFile(path);
    // Unless its body is still on its way, the file has served its purpose.
    if (!result || _state != State::SENDING_RESPONSE_BODY) {
        current.file().close();
        exchangeCompleted();
    }
    return result;
}

bool Connection::answerWithOpenFile(const std::string& path) {
    connection::Exchange& current = exchange();
    const int file = current.file().fd();
    std::string rangeHeader = getHeader("Range");
    struct stat st {};
    if (::fstat(file, &st) == -1)
        return send404();
    // A directory (named without a trailing '/'), FIFO or device has no size worth announcing
    // and would fail only after the headers had gone out.
    if (!S_ISREG(st.st_mode))
        return send404();
    // The coding comes first: each coded form is a representation with a tag of its own.
    bool precompressed = false, vary = false;
    const http::ContentCoding coding =
        chooseStaticCoding(*_request, current.file(), path, st, precompressed, vary);
    const bool onTheFly = coding != http::ContentCoding::Identity && !precompressed;
    const int64_t fileSize = st.st_size;

    const HttpOptions& options = _origin.server.settings().http;
    const Verb verb = _request->verb();
    std::string tag;
    if (options.conditionalRequests) {
        tag = http::entityTag({static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                               static_cast<int64_t>(st.st_mtim.tv_sec),
                               static_cast<int64_t>(st.st_mtim.tv_nsec)});
        if (onTheFly)
            tag = http::codedEntityTag(tag, http::codingName(coding));
        if ((verb == Verb::Get || verb == Verb::Head) && notModified(tag, st.st_mtime))
            return sendNotModified(tag, st.st_mtime, path);
    }

    // A client resuming a download names the version it holds the start of; the rest of
    // another version would be spliced onto it, so a changed file is sent whole.
    if (!rangeHeader.empty() && hasHeader("If-Range") &&
        !http::ifRangeMatches(getHeader("If-Range"), tag, st.st_mtime, _services.now())) {
        KESTRUNE_LOG(_peerLogger, Logger::Level::Debug,
                     "If-Range does not match: serving the whole file");
        rangeHeader.clear();
    }

    std::list<Range> ranges;
    if (!rangeHeader.empty() && options.rangeNotSatisfiable) {
        // A header that cannot be read, or that names a range ending before it starts, is
        // ignored; ranges that select no byte of the file are dropped, and when none is left
        // the answer is 416 with the size of the file.
        if (!parseRanges(rangeHeader, ranges) ||
            http::keepSatisfiableRanges(ranges, fileSize) == http::RangeVerdict::Invalid) {
            ranges.clear();
            rangeHeader.clear();
        } else if (ranges.empty()) {
            KESTRUNE_LOG(_peerLogger, Logger::Level::Info,
                         "Unsatisfiable range header: '" << rangeHeader << "'");
            return sendError(ResponseCode::RangeNotSatisfiable,
                             "The requested range is not satisfiable", "Content-Range",
                             "bytes */" + toString(fileSize));
        }
    }
    if (!rangeHeader.empty()) {
        if (ranges.empty() && !parseRanges(rangeHeader, ranges))
            return sendBadRequest("Bad range header");
        std::list<Range> fitted;
        int64_t total = 0;
        if (fileSize > 0 && !http::fitRangesToFile(ranges, fileSize, fitted, total)) {
            KESTRUNE_LOG(_peerLogger, Logger::Level::Warning,
                         "Unsatisfiable range header: '" << rangeHeader << "'");
            return sendBadRequest("Bad range header");
        }
        // Repeated or overlapping ranges let a few bytes of request ask for many times the
        // file ("bytes=0-,0-,0-,..."): such a header is answered with the file once, whole.
        if (ranges.size() > MaxRangesPerRequest || total > fileSize) {
            KESTRUNE_LOG(_peerLogger, Logger::Level::Info,
                         "Serving the whole file for " << ranges.size() << " ranges of " << total
                                                       << " bytes in all");
            ranges.clear();
        }
    }

    // Several ranges as one multipart body: each range behind a part head of its own, and a
    // closing delimiter after the last.
    std::vector<std::string> partHeads;
    std::string closing;
    std::list<Range> toSend;
    http::Http1Head head(_transport.block());
    if (options.multipartRanges && ranges.size() > 1 && fileSize > 0) {
        int64_t total = 0;
        http::fitRangesToFile(ranges, fileSize, toSend, total);
        const std::string boundary = http::multipartBoundary();
        for (const auto& range : toSend) {
            partHeads.push_back(
                http::multipartPartHead(boundary, contentTypeFor(path), range, fileSize));
            total += static_cast<int64_t>(partHeads.back().size());
        }
        closing = http::multipartClosing(boundary);
        total += static_cast<int64_t>(closing.size());
        startHead(head, ResponseCode::PartialContent);
        head.field("Content-Length", toString(total));
        head.field("Content-Type", "multipart/byteranges; boundary=" + boundary);
    } else if (onTheFly) {
        startHead(head, ResponseCode::Ok);
        toSend = {Range{0, fileSize - 1}};
        head.field("Content-Type", contentTypeFor(path));
    } else {
        toSend = processRangesForStaticData(head, ranges, fileSize);
        head.field("Content-Type", contentTypeFor(path));
    }
    addStaticCodingFields(head, coding, onTheFly, vary);
    head.field("Connection", connectionValue());
    head.field("Accept-Ranges", "bytes");
    head.field("Last-Modified", webtime(st.st_mtime));
    if (!tag.empty())
        head.field("ETag", tag);
    addCachingFields(head, path, !tag.empty());
    queueHead(head);

    if (_request->verb() == Verb::Head || toSend.empty())
        return flush();

    if (onTheFly && !startCompressor(current.compressor, coding, fileSize)) {
        closeFor(server::CloseReason::Error);
        return false;
    }
    size_t part = 0;
    for (const auto& range : toSend) {
        std::string head = part < partHeads.size() ? std::move(partHeads[part]) : std::string();
        current.file().addRange(range.start, range.end, std::move(head));
        ++part;
    }
    current.file().setClosing(std::move(closing));
    // The body goes out as the socket takes it, from here and from later writability events;
    // input waits meanwhile, as it does behind any response.
    setState(State::SENDING_RESPONSE_BODY);
    return sendFileBlocks();
}

bool Connection::sendFileBlocks() {
    connection::Exchange& current = exchange();
    int64_t turn = FileBytesPerTurn;
    while (current.fileActive() && !closed()) {
        // Nothing more is read while a block still waits in the queue: a slow reader holds a
        // block at most, not the file. Only the header block goes in front of the first one,
        // so that both leave in one send (sent alone, the small header segment would hold
        // the body back behind the peer's delayed acknowledgement).
        if (_transport.queuedBytes() != 0 && current.file().bytesDone() > 0) {
            if (!flush())
                return false;
            if (_transport.queuedBytes() != 0)
                return true;
        }
        if (current.file().finished()) {
            // A body coded on the fly has its coder's last bytes and the last chunk to go.
            if (current.compressor) {
                writeCoded(nullptr, 0, false, true);
                if (current.encoding == TransferEncoding::Chunked)
                    writeLastChunk();
                if (!flush())
                    return false;
                if (current.closeAfterResponse)
                    closeWhenEmpty();
            }
            current.file().close();
            updateWriteInterest();
            endResponse();
            return true;
        }
        if (turn <= 0)
            return updateWriteInterest();
        // With nothing queued the file goes from the page cache to the socket without being
        // copied through this process.
        if (_transport.queuedBytes() == 0 && current.file().canSendDirectly() &&
            current.file().atFileBytes() && !current.compressor) {
            const ssize_t sent = current.file().sendTo(_transport, static_cast<size_t>(turn));
            if (sent > 0) {
                turn -= sent;
                continue;
            }
            if (sent == -1 && errno == EAGAIN)
                return updateWriteInterest();
            if (sent == -1 && files::FileTransfer::isSocketFailure(errno)) {
                KESTRUNE_LOG(_peerLogger, Logger::Level::Warning,
                             "Unable to write to socket : " << getLastError()
                                                            << " - disabling further writes");
                closeInternal();
                return false;
            }
            // The kernel cannot send this file so: blocks are read and queued instead.
            current.file().stopSendingDirectly();
        }
        // A multipart body's part heads and closing come in the same blocks as the file's
        // bytes.
        char buffer[ReadWriteBufferSize];
        const ssize_t got = current.file().fill(buffer, sizeof(buffer));
        if (got > 0) {
            turn -= got;
            if (current.compressor) {
                writeCoded(buffer, static_cast<size_t>(got), false, false);
                if (closed())
                    return false;
                continue;
            }
            // A refused write has been logged by the write path, which has also closed.
            if (!write(buffer, static_cast<size_t>(got), true))
                return false;
        } else if (got == 0) {
            // The file shrank after fstat: the announced length can no longer be met.
            KESTRUNE_LOG(_peerLogger, Logger::Level::Error,
                         "Error reading file: " << UnexpectedEof);
            return false;
        } else if (errno != EINTR) {
            KESTRUNE_LOG(_peerLogger, Logger::Level::Error,
                         "Error reading file: " << getLastError());
            return false;
        }
    }
    return true;
}

bool Connection::notModified(const std::string& tag, time_t modified) const {
    // A client that names the tags it holds is judged by them alone.
    if (hasHeader("If-None-Match"))
        return http::noneMatchNames(getHeader("If-None-Match"), tag);
    time_t since = 0;
    return hasHeader("If-Modified-Since") &&
           http::parseHttpDate(getHeader("If-Modified-Since"), since) && modified <= since;
}

bool Connection::sendNotModified(const std::string& tag, time_t modified, const std::string& path) {
    http::Http1Head head(_transport.block());
    startHead(head, ResponseCode::NotModified);
    head.field("Connection", connectionValue());
    head.field("Last-Modified", webtime(modified));
    head.field("ETag", tag);
    addCachingFields(head, path, true);
    queueHead(head);
    return flush();
}

void Connection::addCachingFields(http::ResponseHeadSink& head, const std::string& path,
                                  bool revalidated) {
    if (files::isCacheable(path))
        return;
    // Files that may change under the same name: with a validator the client may keep them
    // and ask each time whether they changed; without one, not keep them at all.
    if (revalidated) {
        head.field("Cache-Control", "no-cache");
        return;
    }
    head.field("Cache-Control", "no-store");
    head.field("Pragma", "no-cache");
    head.field("Expires", now());
}

} // namespace kestrune
