// Drives a real Connection through its own input handling without a network: the connection
// sits on a memory socket, the fuzzer's bytes are fed to it in chunks, and each chunk is one
// readiness event. The server view is the fake server, set up to answer a few fixed paths,
// serve a small static directory and keep one response open until the next chunk arrives.
//
// Besides the sanitizers, every event is checked against what must hold whatever the peer
// sends: the input and output buffers stay within their limits, and what the connection
// writes is a well-formed sequence of HTTP responses, followed after an upgrade by
// well-formed frames of the protocol chosen (compressed ones must inflate). A violation
// aborts, so the fuzzer reports it like a crash.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connection/Connection.h"
#include "doubles/FakeServer.h"
#include "doubles/MemorySocket.h"
#include "kestrune/Logger.h"
#include "kestrune/Response.h"
#include "kestrune/ResponseWriter.h"
#include "kestrune/Server.h"
#include "kestrune/StreamingResponse.h"

namespace kestrune::fuzz {

// Stops the run with a message; libFuzzer saves the input that got here.
[[noreturn]] inline void violated(const char* what) {
    fprintf(stderr, "invariant violated: %s\n", what);
    abort();
}

using doubles::QuietLogger;

// Echoes every message. "close" makes it close the connection from inside the receive loop,
// so the frames behind it meet a connection its application has closed.
class EchoHandler : public WebSocket::Handler {
public:
    void onConnect(WebSocket* connection) override { connection->send("welcome"); }
    void onData(WebSocket* connection, const char* text) override {
        if (strcmp(text, "close") == 0)
            connection->close();
        connection->send(text);
    }
    void onData(WebSocket* connection, const uint8_t* data, size_t length) override {
        connection->send(data, length);
    }
    void onDisconnect(WebSocket*) override {}
    int64_t chooseProtocol(const std::vector<std::string>& protocols) const override {
        return protocols.size() > 1 ? 1 : 0;
    }
};

// The request URI, chunked, in blocks of 7 bytes.
class UriStream : public StreamingResponse {
public:
    UriStream(const std::string& uri, bool keepAlive) : _uri(uri), _keepAlive(keepAlive) {}
    std::shared_ptr<std::istream> getStream() override {
        return std::make_shared<std::istringstream>(_uri);
    }
    Headers getHeaders() override { return {{"Content-Type", "text/plain"}}; }
    ResponseCode responseCode() const override { return ResponseCode::Ok; }
    bool keepConnectionAlive() const override { return _keepAlive; }
    bool flushEachBlock() const override { return true; }
    size_t getBufferSize() const override { return 7; }
    TransferEncoding transferEncoding() const override { return TransferEncoding::Chunked; }

private:
    std::string _uri;
    bool _keepAlive;
};

// Keeps its writer; the harness finishes it when the next chunk of input has been read, so
// input arrives while a response is still open.
class LaterResponse : public Response {
public:
    void handle(std::shared_ptr<ResponseWriter> writer) override { _writer = std::move(writer); }
    void cancel() override { _writer.reset(); }
    void complete() {
        if (!_writer || !_writer->isActive())
            return;
        auto writer = std::move(_writer);
        writer->begin(ResponseCode::Ok, TransferEncoding::Raw);
        writer->header("Content-Length", "5");
        writer->payload("later", 5, true);
        writer->finish(true);
    }

private:
    std::shared_ptr<ResponseWriter> _writer;
};

class FuzzServer : public doubles::FakeServer {
public:
    // Outside the static directory lies a file no answer may ever contain. The marker holds
    // '<', which error pages escape, so it cannot reach the output by being echoed.
    static constexpr const char OutsideMarker[] = "<outside-the-static-root>";

    explicit FuzzServer(bool deflate, bool staticFiles = false)
        : _logger(std::make_shared<QuietLogger>()), _echo(std::make_shared<EchoHandler>()) {
        serverSettings.webSocket.perMessageDeflate = deflate;
        serverSettings.limits.clientBufferSize = 1u << 20;
        pages = [this](const Request& request) { return answer(request); };
        webSockets = [this](const char* endpoint) -> std::shared_ptr<WebSocket::Handler> {
            return strncmp(endpoint, "/ws", 3) == 0 ? _echo : nullptr;
        };
        crossOrigin = [](const std::string& endpoint) {
            return endpoint.find("cors") != std::string::npos;
        };
        if (staticFiles)
            makeStaticTree();
    }
    // The fuzzer's normal end (time or run limit) destroys the static server: the files go.
    ~FuzzServer() override {
        if (!_base.empty())
            std::filesystem::remove_all(_base);
    }

    size_t clientBufferSize() const { return serverSettings.limits.clientBufferSize; }
    std::shared_ptr<Logger> loggerPointer() { return _logger; }

    // Finishes a response left open by "/later", if its connection is still there.
    void completeLater() {
        if (auto later = std::move(_later))
            later->complete();
    }
    void dropLater() { _later.reset(); }

private:
    void makeStaticTree() {
        char base[] = "/tmp/kestrune-fuzz-XXXXXX";
        if (mkdtemp(base) == nullptr)
            return;
        const std::string root = std::string(base) + "/root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        writeFile(std::string(base) + "/outside.txt", OutsideMarker);
        writeFile(root + "/index.html", "<p>index</p>");
        writeFile(root + "/empty.txt", "");
        std::string digits;
        for (int i = 0; i < 1000; ++i)
            digits += static_cast<char>('0' + i % 10);
        writeFile(root + "/digits.txt", digits);
        // Larger than the connection's socket takes at once, so the answer is queued.
        writeFile(root + "/sub/big.mp3", std::string(40000, 'b'));
        serverSettings.http.staticPath = root;
        _base = base;
    }
    static void writeFile(const std::string& path, const std::string& content) {
        if (FILE* file = fopen(path.c_str(), "wb")) {
            fwrite(content.data(), 1, content.size(), file);
            fclose(file);
        }
    }

    std::shared_ptr<Response> answer(const Request& request) {
        const std::string& uri = request.getRequestUri();
        if (uri == "/text")
            return Response::textResponse(std::string(request.content() ? "body" : "none"));
        if (uri == "/missing")
            return Response::error(ResponseCode::NotFound, "gone");
        if (uri == "/throw")
            throw std::runtime_error("handler failed");
        if (uri.compare(0, 7, "/stream") == 0)
            return std::make_shared<UriStream>(uri, uri.find("close") == std::string::npos);
        if (uri == "/later") {
            _later = std::make_shared<LaterResponse>();
            return _later;
        }
        return Response::unhandled();
    }

    std::shared_ptr<QuietLogger> _logger;
    std::shared_ptr<EchoHandler> _echo;
    std::string _base;
    std::shared_ptr<LaterResponse> _later;
};

// What the connection wrote, checked as far as it goes: truncation is allowed anywhere,
// because an overflowing or failing connection drops what it still had queued.
class OutputChecker {
public:
    // With `closeDelimited`, a response that says "Connection: close" may carry a body framed
    // by the end of the connection (a standards-mode answer to an HTTP/1.0 client).
    explicit OutputChecker(bool closeDelimited = false) : _closeDelimited(closeDelimited) {}

    // With the close handshake, one close frame may end an RFC 6455 stream: nothing follows it,
    // and its payload is empty or a sendable status code.
    bool closeFrames = false;

    // Output beyond this is not collected (a request for a large embedded resource can be
    // repeated thousands of times in one input).
    static constexpr size_t MaxCollected = 4u << 20;

    void append(const char* data, size_t size) {
        const size_t room = MaxCollected - std::min(MaxCollected, _output.size());
        _output.append(data, std::min(room, size));
    }

    void check() const {
        size_t position = 0;
        while (position < _output.size()) {
            const size_t headEnd = _output.find("\r\n\r\n", position);
            if (!startsWithStatusLine(position))
                violated("output does not start with an HTTP/1.1 status line");
            if (headEnd == std::string::npos)
                return; // truncated head
            const std::string head = _output.substr(position, headEnd + 4 - position);
            if (head.size() < 16)
                violated("status line too short");
            if (head.find('\0') != std::string::npos)
                violated("NUL byte in a response head");
            position = headEnd + 4;
            if (head.compare(9, 3, "101") == 0) {
                checkUpgraded(head, position);
                return;
            }
            // A HEAD answer announces a length but carries no body: the next status line
            // follows at once. Interim (1xx), 204 and 304 answers never have a body.
            if (startsWithStatusLine(position) || head[9] == '1' ||
                head.compare(9, 3, "204") == 0 || head.compare(9, 3, "304") == 0)
                continue;
            if (findHeader(head, "Transfer-encoding") == "chunked") {
                if (!skipChunkedBody(position))
                    return;
                continue;
            }
            const std::string length = findHeader(head, "Content-Length");
            if (length.empty() && _closeDelimited && findHeader(head, "Connection") == "close")
                return; // the rest of the output is its body
            if (length.empty())
                violated("response without Content-Length or chunked transfer coding");
            position += std::stoul(length);
        }
    }

private:
    bool startsWithStatusLine(size_t position) const {
        if (position >= _output.size())
            return false;
        // Compare only what is there: the output may end inside the status line.
        static const std::string prefix = "HTTP/1.1 ";
        const size_t available = std::min(prefix.size(), _output.size() - position);
        if (_output.compare(position, available, prefix, 0, available) != 0)
            return false;
        for (size_t i = 0; i < 3 && position + 9 + i < _output.size(); ++i) {
            if (!isdigit(static_cast<unsigned char>(_output[position + 9 + i])))
                return false;
        }
        return true;
    }

    static std::string findHeader(const std::string& head, const std::string& name) {
        const std::string key = "\r\n" + name + ": ";
        const size_t found = head.find(key);
        if (found == std::string::npos)
            return {};
        const size_t start = found + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }

    // False when the output ends inside the body.
    bool skipChunkedBody(size_t& position) const {
        for (;;) {
            const size_t lineEnd = _output.find("\r\n", position);
            if (lineEnd == std::string::npos)
                return false;
            const std::string sizeText = _output.substr(position, lineEnd - position);
            if (sizeText.empty() ||
                sizeText.find_first_not_of("0123456789abcdef") != std::string::npos)
                violated("malformed chunk size line");
            const size_t size = std::stoul(sizeText, nullptr, 16);
            position = lineEnd + 2 + size;
            if (position + 2 > _output.size())
                return false;
            if (_output.compare(position, 2, "\r\n") != 0)
                violated("chunk data not followed by CR LF");
            position += 2;
            if (size == 0)
                return true;
        }
    }

    void checkUpgraded(const std::string& head, size_t position) const {
        if (head.find("\r\nSec-WebSocket-Accept: ") != std::string::npos)
            checkHybiFrames(position, head.find("permessage-deflate") != std::string::npos);
        else
            checkHixieFrames(position + 16); // after the challenge answer
    }

    void checkHybiFrames(size_t position, bool deflate) const {
        z_stream inflater{};
        if (deflate && inflateInit2(&inflater, -15) != Z_OK)
            return;
        while (position + 2 <= _output.size()) {
            const auto first = static_cast<uint8_t>(_output[position]);
            const auto second = static_cast<uint8_t>(_output[position + 1]);
            const uint8_t opcode = first & 0x0F;
            if ((first & 0x80) == 0 || (first & 0x30) != 0)
                violated("server frame without FIN or with RSV2/RSV3");
            const bool close = opcode == 0x8 && closeFrames;
            if (opcode != 0x1 && opcode != 0x2 && opcode != 0xA && !close)
                violated("server frame with an unexpected opcode");
            if (closedBefore(position))
                violated("frame after the server's close frame");
            const bool compressed = (first & 0x40) != 0;
            if (compressed && (!deflate || opcode == 0xA || close))
                violated("compressed frame that may not be compressed");
            if (close && ((second & 0x7F) == 1 || (second & 0x7F) > 125))
                violated("close frame payload of 1 or more than 125 bytes");
            if (second & 0x80)
                violated("masked server frame");
            size_t header = 2;
            uint64_t length = second & 0x7F;
            if (length >= 126) {
                const size_t field = length == 126 ? 2 : 8;
                if (position + 2 + field > _output.size())
                    break;
                length = 0;
                for (size_t i = 0; i < field; ++i)
                    length = (length << 8) | static_cast<uint8_t>(_output[position + 2 + i]);
                if ((field == 2 && length < 126) || (field == 8 && length <= 0xFFFF))
                    violated("frame length not in its shortest form");
                header += field;
            }
            if (length > _output.size() - position - header)
                break; // truncated frame
            if (close && length >= 2) {
                const unsigned code = (static_cast<uint8_t>(_output[position + header]) << 8) |
                                      static_cast<uint8_t>(_output[position + header + 1]);
                if (code < 1000 || (code >= 1004 && code <= 1006) ||
                    (code >= 1015 && code < 3000) || code > 4999)
                    violated("close frame with a status code that may not be sent");
            }
            if (close)
                _closeAt = position + header + length;
            if (compressed) {
                std::string payload = _output.substr(position + header, length);
                payload.append("\x00\x00\xff\xff", 4);
                inflater.next_in = reinterpret_cast<Bytef*>(payload.data());
                inflater.avail_in = static_cast<uInt>(payload.size());
                uint8_t sink[16384];
                int result;
                do {
                    inflater.next_out = sink;
                    inflater.avail_out = sizeof(sink);
                    result = inflate(&inflater, Z_SYNC_FLUSH);
                    if (result != Z_OK && result != Z_BUF_ERROR)
                        violated("compressed frame does not inflate");
                } while (inflater.avail_in != 0 || inflater.avail_out == 0);
            }
            position += header + length;
        }
        if (deflate)
            inflateEnd(&inflater);
    }

    void checkHixieFrames(size_t position) const {
        while (position < _output.size()) {
            if (_output[position] != '\0')
                violated("Hixie-76 frame does not start with 0x00");
            const size_t end = _output.find('\xff', position + 1);
            if (end == std::string::npos)
                return;
            position = end + 1;
        }
    }

    // True when a close frame ended before `position`.
    bool closedBefore(size_t position) const { return _closeAt != 0 && position >= _closeAt; }

    bool _closeDelimited;
    std::string _output;
    mutable size_t _closeAt = 0;
};

// Bounds that hold after every read event of a connection that is still open.
inline void checkBuffers(const Connection& connection, size_t clientBufferSize,
                         size_t webSocketPending = MaxWebsocketMessageSize) {
    if (connection.closed())
        return;
    const size_t input = connection.inputBufferSize();
    using State = Connection::State;
    switch (connection.state()) {
    case State::READING_HEADERS:
        if (input > MaxHeadersSize + ReadWriteBufferSize)
            violated("more header bytes held than the header limit allows");
        break;
    case State::READING_WEBSOCKET_KEY3:
        if (input >= 8)
            violated("a complete Hixie-76 key left unprocessed");
        break;
    case State::HANDLING_HIXIE_WEBSOCKET:
    case State::HANDLING_HYBI_WEBSOCKET:
        if (input > webSocketPending)
            violated("more undecoded WebSocket input held than allowed");
        break;
    case State::BUFFERING_POST_DATA:
        if (input > clientBufferSize + ReadWriteBufferSize)
            violated("more body bytes held than a body may have");
        break;
    default:
        if (input > MaxHeadersSize + clientBufferSize + ReadWriteBufferSize)
            violated("input piled up while a response was open");
        break;
    }
    if (connection.outputBufferSize() >= clientBufferSize)
        violated("output queue reached the client buffer size");
}

// Feeds `prefix` and then the fuzzer's data to a fresh connection. The first byte of the data
// picks the chunk size, so one input explores several ways of splitting the same stream. The
// prefix goes out together with the first chunk of the data.
inline void feedConnection(FuzzServer& server, const std::string& prefix, const uint8_t* data,
                           size_t size, bool closeDelimited = false) {
    auto pipe = std::make_shared<doubles::MemoryPipe>();
    // A small "kernel" buffer makes even modest answers queue, so the write path's queueing
    // and draining is exercised, not only its direct sends.
    pipe->capacity = 16384;
    Connection* connection = server.connect(pipe, server.loggerPointer());
    size_t chunk = 1;
    if (size > 0) {
        chunk = 1 + data[0] % 64;
        if (data[0] >= 192)
            chunk = ReadWriteBufferSize;
        ++data;
        --size;
    }
    std::string stream = prefix;
    stream.append(reinterpret_cast<const char*>(data), size);
    OutputChecker output(closeDelimited);
    const ServerOptions& settings = server.settings();
    output.closeFrames = settings.webSocket.closeHandshake;
    // Full framing holds a whole frame of up to the largest message.
    const size_t webSocketPending =
        settings.webSocket.fullFraming
            ? std::max(MaxWebsocketMessageSize, std::min(settings.webSocket.maxMessageSize,
                                                         settings.limits.clientBufferSize) +
                                                    14)
            : MaxWebsocketMessageSize;
    auto drainOutput = [&] {
        const std::string taken = pipe->take();
        output.append(taken.data(), taken.size());
    };
    size_t position = 0;
    bool first = true;
    while (position < stream.size() && !connection->closed()) {
        size_t piece = std::min(chunk, stream.size() - position);
        if (first)
            piece = std::min(stream.size() - position, prefix.size() + chunk);
        first = false;
        // One read takes at most ReadWriteBufferSize bytes; what is left stays in the socket
        // for the next event, exactly as it would on a network.
        pipe->send(std::string_view(stream).substr(position, piece));
        position += piece;
        do {
            server.beginPass();
            connection->handleDataReadyForRead();
            server.endPass();
            checkBuffers(*connection, server.clientBufferSize(), webSocketPending);
            drainOutput();
            connection->handleDataReadyForWrite();
            server.beginPass();
            server.completeLater();
            server.endPass();
            drainOutput();
        } while (!connection->closed() && pipe->pendingInput());
    }
    // What is still queued leaves as the peer keeps reading.
    for (int i = 0; i < 64 && !connection->closed() && connection->outputBufferSize() > 0; ++i) {
        connection->handleDataReadyForWrite();
        drainOutput();
    }
    server.dropLater();
    delete connection;
    drainOutput();
    output.check();
}

// Feeds the fuzzer's data to a fresh connection behind a completed RFC 6455 upgrade of /ws.
// Bit 0 of the first byte picks whether the upgrade offers permessage-deflate, with `offer` as
// its parameters; the rest is the stream that follows the handshake.
inline void feedUpgradedWebSocket(FuzzServer& server, const std::string& offer, const uint8_t* data,
                                  size_t size) {
    if (size == 0)
        return;
    std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: fuzz\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if ((data[0] & 1) != 0)
        upgrade += "Sec-WebSocket-Extensions: permessage-deflate; " + offer + "\r\n";
    upgrade += "\r\n";
    feedConnection(server, upgrade, data + 1, size - 1);
}

} // namespace kestrune::fuzz
