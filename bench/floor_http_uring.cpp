// The HTTP floor on io_uring: the same work as floor_http (every complete request head of a
// receive answered with one canned response, all answers of a receive in one send), driven by
// the io_uring loop of UringFloor.h instead of epoll, so the two floors differ only in how
// they wait and move bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "BenchSocket.h"
#include "UringFloor.h"

namespace {

constexpr char Canned[] = "HTTP/1.1 200 OK\r\n"
                          "Server: floor\r\n"
                          "Content-Type: text/plain\r\n"
                          "Content-Length: 14\r\n"
                          "Connection: keep-alive\r\n"
                          "\r\n"
                          "Hello, world!\n";
constexpr size_t CannedSize = sizeof(Canned) - 1;
constexpr size_t InputCapacity = 16384;
constexpr size_t MaxAnswersPerSend = 256;

// Copies of the canned answer back to back; every send is a slice of it, so nothing is
// written per request.
std::vector<uint8_t> answers;

class HttpSession {
public:
    bool consume(const uint8_t* data, size_t length) {
        if (length > InputCapacity - _used)
            return false; // a head that does not fit
        memcpy(_input + _used, data, length);
        _used += length;
        size_t consumed = 0;
        size_t at = _scanned;
        while (_used - at >= 4) {
            const void* found = memmem(_input + at, _used - at, "\r\n\r\n", 4);
            if (!found)
                break;
            at = static_cast<size_t>(static_cast<const uint8_t*>(found) - _input) + 4;
            consumed = at;
            _pendingBytes += CannedSize;
        }
        if (consumed > 0) {
            memmove(_input, _input + consumed, _used - consumed);
            _used -= consumed;
        }
        _scanned = _used >= 3 ? _used - 3 : 0;
        return true;
    }

    // The rest of a run of answers starts this far into one copy of the canned text.
    const uint8_t* pending(size_t* length) {
        const size_t phase = (CannedSize - _pendingBytes % CannedSize) % CannedSize;
        const size_t room = answers.size() - phase;
        *length = _pendingBytes > room ? room : _pendingBytes;
        _inFlight = *length;
        return answers.data() + phase;
    }

    void sent(size_t length) { _pendingBytes -= length <= _inFlight ? length : _inFlight; }

private:
    size_t _used = 0;
    size_t _scanned = 0;
    size_t _pendingBytes = 0;
    size_t _inFlight = 0;
    // Left uninitialised: an idle connection touches none of its pages.
    uint8_t _input[InputCapacity];
};

} // namespace

int main(int argc, char** argv) {
    const int port = bench::portArgument(argc, argv, "floor_http_uring --port N");
    bench::raiseDescriptorLimit();
    for (size_t i = 0; i < MaxAnswersPerSend; ++i)
        answers.insert(answers.end(), Canned, Canned + CannedSize);
    bench::UringFloor<HttpSession> floor(bench::listenTcp(port, 1024));
    floor.run();
}
