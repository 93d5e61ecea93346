/*
 * Plays the client side of an HTTP/2 connection in memory: output() hands over the bytes to send,
 * and input() takes what came back. Normally an nghttp2 client session builds and parses the
 * frames, and its callbacks file what arrives under the stream's number. In raw mode there is no
 * session: the caller composes frames itself, and input() walks the replies by hand. Both modes
 * record GOAWAY, resets and settings in the same members, but calls that submit requests or stream
 * data need the session.
 */
#include "doubles/Http2Peer.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <stdexcept>

#include "http2/Nghttp2.h"

namespace kestrune::doubles {

namespace ng = http2::ng;

namespace {

// The result points into both strings and copies nothing, so they have to live until the list has
// been submitted or encoded; a temporary would leave it dangling. The casts are there because
// nghttp2's struct has non-const pointers, though the library doesn't write through them.
nghttp2_nv field(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// HTTP/2 numbers are big-endian. Each byte is widened before the shift, so a top byte above 127
// doesn't shift into the sign of an int.
uint32_t readUint32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           uint32_t(bytes[3]);
}

} // namespace

struct Http2PeerCallbacks {
    // The pointer is the user data given to nghttp2 when the session was made, which is the peer
    // itself.
    static Http2Peer& of(void* self) { return *static_cast<Http2Peer*>(self); }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                        void* self) {
        // Creates the record if the stream has none yet.
        Http2Peer::Stream& stream = of(self)._streams[frame->hd.stream_id];
        const std::string key(reinterpret_cast<const char*>(name), nameLength);
        const std::string text(reinterpret_cast<const char*>(value), valueLength);
        if (key == ":status") {
            const int status = std::stoi(text);
            // An answer may be preceded by interim ones: 103 and then 200 gives interim {103} and
            // status 200.
            if (status < 200)
                stream.interim.push_back(status);
            else
                stream.status = status;
            return 0;
        }
        // Fields that come before the final status belong to an interim answer and are dropped.
        // Those after it are kept, trailers included.
        if (stream.status != 0)
            stream.headers.emplace_back(key, text);
        return 0;
    }

    static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length,
                      void* self) {
        of(self)._streams[stream].body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
        Http2Peer& peer = of(self);
        switch (frame->hd.type) {
        case NGHTTP2_GOAWAY:
            peer._goAway = true;
            peer._goAwayCode = frame->goaway.error_code;
            peer._goAwayLastStream = frame->goaway.last_stream_id;
            break;
        case NGHTTP2_RST_STREAM:
            ++peer._resets;
            peer._streams[frame->hd.stream_id].reset = true;
            break;
        case NGHTTP2_SETTINGS:
            // An acknowledgement carries no values; it confirms the settings this peer sent.
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
                for (size_t i = 0; i < frame->settings.niv; ++i)
                    peer._settings[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
            }
            break;
        default:
            break;
        }
        return 0;
    }

    static int onClose(nghttp2_session*, int32_t stream, uint32_t errorCode, void* self) {
        Http2Peer::Stream& closed = of(self)._streams[stream];
        closed.closed = true;
        closed.errorCode = errorCode;
        return 0;
    }

    // nghttp2 calls this when a stream may send DATA. With a buffer of 4, a body of 10 bytes goes
    // out as 4, 4 and 2, and the last call sets the end flag. An open stream that has nothing to
    // send is deferred instead, and send() or end() wakes it.
    static ng::ReadCallbackResult readBody(nghttp2_session*, int32_t stream, uint8_t* buffer,
                                           size_t length, uint32_t* flags, nghttp2_data_source*,
                                           void* self) {
        Http2Peer& peer = of(self);
        const std::string& body = peer._bodies[stream];
        // A reference into the map, so the progress lasts from one call to the next.
        size_t& sent = peer._bodySent[stream];
        const size_t count = std::min(length, body.size() - sent);
        memcpy(buffer, body.data() + sent, count);
        sent += count;
        // Streams made by request() have no entry here, so their body ends as soon as all of it is
        // sent.
        const auto open = peer._open.find(stream);
        const bool more = open != peer._open.end() && open->second;
        if (sent == body.size() && !more)
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (count == 0)
            return NGHTTP2_ERR_DEFERRED;
        return static_cast<ng::ReadCallbackResult>(count);
    }
};

Http2Peer::Http2Peer() : Http2Peer(Options()) {}

Http2Peer::Http2Peer(const Options& options) : _options(options) {
    // Made in both modes, as headerBlock() uses it without a session. 4096 is the protocol's
    // default size for the header table.
    if (nghttp2_hd_deflate_new(&_deflater, 4096) != 0)
        throw std::runtime_error("no HPACK encoder");
    if (_options.raw) {
        // A client has to open with the preface and a SETTINGS frame; an empty one keeps the
        // default values.
        _raw = preface();
        rawFrame(NGHTTP2_SETTINGS, 0, 0, {});
        return;
    }
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2PeerCallbacks::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              Http2PeerCallbacks::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2PeerCallbacks::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2PeerCallbacks::onClose);
    nghttp2_option* settings = nullptr;
    nghttp2_option_new(&settings);
    // With automatic updates off, received data uses up the window until consume() gives it back.
    if (!_options.autoWindow)
        nghttp2_option_set_no_auto_window_update(settings, 1);
    // The session keeps this as user data for the callbacks, so the peer has to stay at its
    // address for as long as the session lives.
    const int made = nghttp2_session_client_new2(&_session, callbacks, this, settings);
    // The session has taken what it needs from the options and callbacks. Both are freed before
    // the result is checked, so a failure doesn't leak them.
    nghttp2_option_del(settings);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0)
        throw std::runtime_error("no client session");
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(_options.streamWindow)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    nghttp2_submit_settings(_session, NGHTTP2_FLAG_NONE, entries, 2);
    // SETTINGS changes the windows of streams but not that of the whole connection, which is
    // stream 0 here and is set separately.
    if (_options.connectionWindow != NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
        nghttp2_session_set_local_window_size(_session, NGHTTP2_FLAG_NONE, 0,
                                              _options.connectionWindow);
}

Http2Peer::~Http2Peer() {
    if (_session != nullptr)
        nghttp2_session_del(_session);
    nghttp2_hd_deflate_del(_deflater);
}

std::string Http2Peer::preface() {
    return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
}

int32_t Http2Peer::request(const std::string& method, const std::string& path, Fields fields,
                           std::string body, const std::string& authority) {
    // Kept in named variables because the list points into them until the request is submitted.
    const std::string methodName = ":method", pathName = ":path", schemeName = ":scheme",
                      authorityName = ":authority", https = "https";
    std::vector<nghttp2_nv> list{field(methodName, method), field(pathName, path)};
    bool schemeGiven = false;
    // A caller's own :scheme replaces the default https; sending both would make the request
    // malformed. HTTP/2 wants pseudo-headers before ordinary fields, so it has to come first in
    // the list given.
    for (const auto& each : fields)
        schemeGiven = schemeGiven || each.first == ":scheme";
    if (!schemeGiven)
        list.push_back(field(schemeName, https));
    list.push_back(field(authorityName, authority));
    for (const auto& each : fields)
        list.push_back(field(each.first, each.second));
    ng::DataProvider provider{};
    provider.read_callback = Http2PeerCallbacks::readBody;
    // Without a body no provider is passed, and the request ends with its headers.
    const bool hasBody = !body.empty();
    const int32_t id = ng::submitRequest(_session, list.data(), list.size(),
                                         hasBody ? &provider : nullptr, nullptr);
    if (id < 0)
        throw std::runtime_error(std::string("request refused: ") + nghttp2_strerror(id));
    // Makes the record now, so the stream can be found before any answer arrives.
    _streams[id];
    // Early enough, since nghttp2 asks for the body while output() collects bytes and not during
    // the submission.
    if (hasBody)
        _bodies[id] = std::move(body);
    return id;
}

// Sends the fields exactly as given, so the caller supplies the pseudo-headers too.
int32_t Http2Peer::openStream(const Fields& fields) {
    std::vector<nghttp2_nv> list;
    for (const auto& each : fields)
        list.push_back(field(each.first, each.second));
    ng::DataProvider provider{};
    provider.read_callback = Http2PeerCallbacks::readBody;
    const int32_t id = ng::submitRequest(_session, list.data(), list.size(), &provider, nullptr);
    if (id < 0)
        throw std::runtime_error(std::string("request refused: ") + nghttp2_strerror(id));
    _streams[id];
    _bodies[id];
    // Makes readBody() wait when the body runs dry, where it would otherwise end the stream; end()
    // clears it.
    _open[id] = true;
    return id;
}

// An extended CONNECT, which carries a scheme and a path beside the protocol. The caller's fields
// follow, after the pseudo-headers.
int32_t Http2Peer::connectWebSocket(const std::string& path, Fields fields,
                                    const std::string& authority, const std::string& scheme) {
    Fields all = {{":method", "CONNECT"},    {":protocol", "websocket"},
                  {":scheme", scheme},       {":path", path},
                  {":authority", authority}, {"sec-websocket-version", "13"}};
    all.insert(all.end(), fields.begin(), fields.end());
    return openStream(all);
}

// Nothing leaves until output() is called. The result of the resume is ignored: a stream that
// wasn't deferred finds the new bytes at its next read anyway.
void Http2Peer::send(int32_t stream, std::string_view bytes) {
    _bodies[stream].append(bytes);
    nghttp2_session_resume_data(_session, stream);
}

void Http2Peer::end(int32_t stream) {
    _open[stream] = false;
    // If all bytes have gone out already, the woken stream sends an empty DATA frame that carries
    // the end flag.
    nghttp2_session_resume_data(_session, stream);
}

std::string Http2Peer::output() {
    std::string out;
    if (_session != nullptr) {
        for (;;) {
            const uint8_t* data = nullptr;
            // Hands out one chunk at a time from the session's own memory, valid until the next
            // call, hence the copy. Zero means that nothing is left and a negative value is an
            // error; both end the loop.
            const ng::SignedSize length = ng::memSend(_session, &data);
            if (length <= 0)
                break;
            out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        }
    }
    // Frames from rawFrame() follow those of the session and are handed out once.
    out += _raw;
    _raw.clear();
    return out;
}

bool Http2Peer::input(std::string_view bytes) {
    if (_session != nullptr) {
        // The callbacks run inside this call, so the records are up to date when it returns. A
        // negative result is a fatal session error.
        const ng::SignedSize read =
            ng::memRecv(_session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return read >= 0;
    }
    // Raw mode: walk whole frames, noting the ones the attack tests look at.
    _pendingInput.append(bytes);
    size_t at = 0;
    // Nine bytes are the fixed frame header. An incomplete frame stays in the buffer until a later
    // call brings the rest.
    while (_pendingInput.size() - at >= 9) {
        const auto* head = reinterpret_cast<const uint8_t*>(_pendingInput.data() + at);
        // A 24-bit big-endian length that leaves out the header: 00 01 02 is 258.
        const size_t length = (size_t(head[0]) << 16) | (size_t(head[1]) << 8) | head[2];
        if (_pendingInput.size() - at < 9 + length)
            break;
        const uint8_t type = head[3];
        // The top bit is reserved and not part of the number.
        const int32_t stream = static_cast<int32_t>(readUint32(head + 5) & 0x7fffffffu);
        const uint8_t* payload = head + 9;
        if (type == NGHTTP2_GOAWAY && length >= 8) {
            _goAway = true;
            _goAwayLastStream = static_cast<int32_t>(readUint32(payload) & 0x7fffffffu);
            _goAwayCode = readUint32(payload + 4);
        } else if (type == NGHTTP2_RST_STREAM && length >= 4) {
            ++_resets;
            _streams[stream].reset = true;
            _streams[stream].errorCode = readUint32(payload);
        } else if (type == NGHTTP2_HEADERS) {
            // Counted without decoding, so status and headers stay unset in raw mode.
            ++_headersFrames[stream];
        } else if (type == NGHTTP2_SETTINGS && (head[4] & NGHTTP2_FLAG_ACK) == 0) {
            // Each setting is a 2-byte id and a 4-byte value, so 12 bytes hold two, at 0 and 6. A
            // cut-off tail is passed over.
            for (size_t i = 0; i + 6 <= length; i += 6)
                _settings[(payload[i] << 8) | payload[i + 1]] = readUint32(payload + i + 2);
        }
        at += 9 + length;
    }
    // Erased once after the loop, since the frame pointers lead into this buffer.
    _pendingInput.erase(0, at);
    return true;
}

// Puts the session in the state after an upgrade from HTTP/1.1, where stream 1 stands for the
// request that asked for it, and returns the settings as unpadded URL-style Base64 for that
// request's header. The entries repeat those the constructor submitted, so both sides start from
// the same values.
std::string Http2Peer::upgrade() {
    std::string payload;
    const uint32_t entries[][2] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(_options.streamWindow)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    for (const auto& entry : entries) {
        const char bytes[6] = {static_cast<char>(entry[0] >> 8),  static_cast<char>(entry[0]),
                               static_cast<char>(entry[1] >> 24), static_cast<char>(entry[1] >> 16),
                               static_cast<char>(entry[1] >> 8),  static_cast<char>(entry[1])};
        payload.append(bytes, sizeof(bytes));
    }
    if (nghttp2_session_upgrade2(_session, reinterpret_cast<const uint8_t*>(payload.data()),
                                 payload.size(), 0, nullptr) != 0)
        throw std::runtime_error("client upgrade refused");
    _streams[1];
    static const char Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string encoded;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : payload) {
        bits = (bits << 8) | static_cast<uint8_t>(c);
        count += 8;
        // At most 4 bits wait for the next byte: three bytes leave 2, 4 and then 0 over, after
        // giving 1, 1 and 2 characters. Older bits drift off the top of the word unused.
        while (count >= 6) {
            count -= 6;
            encoded += Alphabet[(bits >> count) & 63];
        }
    }
    // Pads a last partial group with zero bits. The 12 bytes built here are 96 bits, exactly 16
    // characters, so nothing is left over for this step.
    if (count > 0)
        encoded += Alphabet[(bits << (6 - count)) & 63];
    return encoded;
}

void Http2Peer::resetStream(int32_t stream, uint32_t code) {
    if (_session == nullptr) {
        const char payload[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                                 static_cast<char>(code >> 8), static_cast<char>(code)};
        rawFrame(NGHTTP2_RST_STREAM, 0, stream, std::string_view(payload, 4));
        return;
    }
    nghttp2_submit_rst_stream(_session, NGHTTP2_FLAG_NONE, stream, code);
}

void Http2Peer::ping() {
    if (_session == nullptr) {
        // A PING always carries eight bytes; the session sends zeros as well when it is given no
        // data.
        rawFrame(NGHTTP2_PING, 0, 0, std::string(8, '\0'));
        return;
    }
    nghttp2_submit_ping(_session, NGHTTP2_FLAG_NONE, nullptr);
}

void Http2Peer::consume(int32_t stream, size_t bytes) {
    // Returns the bytes to the windows of the stream and of the connection. nghttp2 accepts this
    // just when automatic updates are off.
    nghttp2_session_consume(_session, stream, bytes);
}

// Queues the frame for the next output() without checking type, flags or stream, so a test can
// compose sequences that a session would refuse to send. The length field has 24 bits, which
// limits the payload to 16777215 bytes.
void Http2Peer::rawFrame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
    const size_t length = payload.size();
    const char head[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                          static_cast<char>(length),       static_cast<char>(type),
                          static_cast<char>(flags),        static_cast<char>((stream >> 24) & 0x7f),
                          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                          static_cast<char>(stream)};
    _raw.append(head, sizeof(head));
    _raw.append(payload);
}

// The encoder remembers fields from one call to the next, and a later block may refer to them by
// index. Blocks therefore have to reach the server in the order they were made, with none left
// out.
std::string Http2Peer::headerBlock(const Fields& fields) {
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size());
    for (const auto& each : fields)
        list.push_back(field(each.first, each.second));
    // Room for the worst case; the block is cut to its real length after encoding.
    std::string block(nghttp2_hd_deflate_bound(_deflater, list.data(), list.size()), '\0');
    const ng::SignedSize length = ng::deflate(_deflater, reinterpret_cast<uint8_t*>(block.data()),
                                              block.size(), list.data(), list.size());
    if (length < 0)
        throw std::runtime_error("HPACK encoding failed");
    block.resize(static_cast<size_t>(length));
    return block;
}

} // namespace kestrune::doubles
