// Large static files: after the first block, bodies go from the page cache straight to the
// socket, and back to reading and queueing blocks when the socket is full. Whatever path the
// bytes take, they must be the file's, in order; and peers that vanish mid-transfer must not
// take the server (or, through SIGPIPE, the process) with them.
#include <gtest/gtest.h>

#include <string>

#include "support/Loopback.h"
#include "support/TempRoot.h"

namespace kestrune {
namespace {

using test::RawClient;
using test::ServerThread;

// A static directory holding big.bin, a few mebibytes in a known pattern.
struct BigFileRoot {
    BigFileRoot() { dir.write("big.bin", content); }

    test::TempRoot dir{"kestrune-transfer"};
    std::string content = test::patternBytes(3 * 1024 * 1024 + 12345);
};

std::string get(const std::string& extraHeaders = "") {
    return "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
}

// Reads one response with a Content-Length body; returns the body, or "" on a bad head.
std::string readBody(RawClient& client, std::string& head) {
    head = client.readUntil("\r\n\r\n");
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos)
        return "";
    const size_t length = std::stoul(head.substr(at + 16));
    return client.readExactly(length, std::chrono::seconds(20));
}

TEST(StaticTransfer, LargeFilesAndRangesArriveByteForByteOnOneConnection) {
    BigFileRoot root;
    ServerThread server([&](Server& s) { s.setStaticPath(root.dir.path.c_str()); });
    RawClient client(server.port());
    std::string head;

    client.sendAll(get());
    EXPECT_EQ(readBody(client, head), root.content);
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");

    client.sendAll(get("Range: bytes=100-2000000\r\n"));
    EXPECT_EQ(readBody(client, head), root.content.substr(100, 2000000 - 100 + 1));
    EXPECT_EQ(head.substr(0, 24), "HTTP/1.1 206 Partial Con");

    // The client reads only after the whole request pair is sent, so the socket fills and
    // the rest of the first body is queued behind what the kernel took.
    client.sendAll(get() + get("Range: bytes=-5000\r\n"));
    EXPECT_EQ(readBody(client, head), root.content);
    EXPECT_EQ(readBody(client, head), root.content.substr(root.content.size() - 5000));
}

TEST(StaticTransfer, PeersThatResetMidTransferLeaveTheServerServing) {
    BigFileRoot root;
    ServerThread server([&](Server& s) { s.setStaticPath(root.dir.path.c_str()); });
    // Each reset lands somewhere in the transfer: before it starts, during the direct send or
    // while blocks are queued. A SIGPIPE escaping would end this test process.
    for (int i = 0; i < 30; ++i) {
        RawClient client(server.port());
        client.sendAll(get());
        if (i % 2)
            client.readExactly(static_cast<size_t>(1000 * i));
        client.reset();
    }
    RawClient client(server.port());
    std::string head;
    client.sendAll(get("Range: bytes=0-99\r\n"));
    EXPECT_EQ(readBody(client, head), root.content.substr(0, 100));
}

} // namespace
} // namespace kestrune
