// The WebSocket floor on io_uring: the same work as floor_ws (a bare handshake, then every
// complete frame of a receive unmasked behind its unmasked header, all replies of a receive in
// one send, pings answered, a close frame ending the connection), driven by the io_uring loop
// of UringFloor.h instead of epoll.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "BenchSocket.h"
#include "FloorEcho.h"
#include "UringFloor.h"
#include "websocket/HybiAccept.h"

namespace {

using bench::echoOneFrame;
using bench::FrameStep;

constexpr size_t InputCapacity = 65536;
constexpr size_t OutputCapacity = 2 * InputCapacity;

class EchoSession {
public:
    bool consume(const uint8_t* data, size_t length) {
        if (length > InputCapacity - _used)
            return false;
        memcpy(_input + _used, data, length);
        _used += length;
        if (!_open && !handshake())
            return false;
        return !_open || echoFrames();
    }

    const uint8_t* pending(size_t* length) {
        *length = _outEnd - _outStart;
        return _output + _outStart;
    }

    void sent(size_t length) {
        _outStart += length;
        if (_outStart == _outEnd)
            _outStart = _outEnd = 0;
    }

private:
    bool handshake() {
        void* end = memmem(_input, _used, "\r\n\r\n", 4);
        if (!end)
            return _used < InputCapacity;
        const size_t headLength = static_cast<size_t>(static_cast<uint8_t*>(end) - _input) + 4;
        std::string key;
        const char* line = reinterpret_cast<const char*>(_input);
        const char* last = reinterpret_cast<const char*>(end);
        while (line < last) {
            const char* lineEnd =
                static_cast<const char*>(memmem(line, last - line + 2, "\r\n", 2));
            static const char Name[] = "Sec-WebSocket-Key:";
            if (static_cast<size_t>(lineEnd - line) > sizeof(Name) &&
                strncasecmp(line, Name, sizeof(Name) - 1) == 0) {
                const char* value = line + sizeof(Name) - 1;
                while (*value == ' ')
                    ++value;
                key.assign(value, lineEnd);
            }
            line = lineEnd + 2;
        }
        if (key.empty())
            return false;
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\n"
                                   "Upgrade: websocket\r\n"
                                   "Connection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " +
                                   kestrune::getAcceptKey(key) + "\r\n\r\n";
        memcpy(_output + _outEnd, answer.data(), answer.size());
        _outEnd += answer.size();
        memmove(_input, _input + headLength, _used - headLength);
        _used -= headLength;
        _open = true;
        return true;
    }

    // Echoes every complete frame in the input; false when the connection is to be closed.
    bool echoFrames() {
        size_t at = 0;
        for (;;) {
            size_t consumed = 0;
            size_t written = 0;
            const FrameStep step =
                echoOneFrame(_input + at, _used - at, InputCapacity, _output + _outEnd,
                             OutputCapacity - _outEnd, &consumed, &written);
            if (step == FrameStep::Incomplete)
                break;
            if (step != FrameStep::Echoed)
                return false; // a close, an oversized frame or a peer that does not read
            _outEnd += written;
            at += consumed;
        }
        if (at > 0) {
            memmove(_input, _input + at, _used - at);
            _used -= at;
        }
        return true;
    }

    bool _open = false;
    size_t _used = 0;
    size_t _outStart = 0;
    size_t _outEnd = 0;
    // Left uninitialised: an idle connection touches none of their pages.
    uint8_t _input[InputCapacity];
    uint8_t _output[OutputCapacity];
};

} // namespace

int main(int argc, char** argv) {
    const int port = bench::portArgument(argc, argv, "floor_ws_uring --port N");
    bench::raiseDescriptorLimit();
    bench::UringFloor<EchoSession> floor(bench::listenTcp(port, 1024));
    floor.run();
}
