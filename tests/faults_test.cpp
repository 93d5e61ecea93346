// Faults over loopback: peers that reset or half-close at every stage, that leave in the
// middle of a file, that come and go a thousand times, that send every kind of malformed
// input the library refuses or random bytes after a handshake. Each must get its refusal or
// a closed connection, the server must keep answering everyone else, and no descriptor may
// stay behind (the sanitizer build adds leaks and memory errors to that).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "support/Loopback.h"
#include "support/TempRoot.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::LiveSetHandler;
using test::RawClient;
using test::ServerThread;

// The worked example of the Hixie-76 draft: the two keys, the 8 bytes after the headers and
// the answer they call for.
const std::string HixieKeys = "Sec-WebSocket-Key1: 18x 6]8vM;54 *(5:  {   U1]8  z [  8\r\n"
                              "Sec-WebSocket-Key2: 1_ tx7X d  <  nw  334J702) 7]o}` 0\r\n";
const std::string HixieKey3 = "Tm[K T2u";
const std::string HixieAnswer = "fQJ,fN/4F4!~K~MH";

std::string hixieUpgrade(const std::string& path, const std::string& extra = "") {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
           "Sec-WebSocket-Version: 0\r\n" +
           HixieKeys + extra + "\r\n";
}

// An upgrade request may carry a body. What follows the body in the same read (the Hixie-76
// key, the first frames) must be handled at once: the client waits for the handshake's
// answer, or for the answer to its first message, before it sends anything else.
TEST(Faults, BytesBehindTheBodyOfAnUpgradeAreHandledWithoutWaitingForMore) {
    auto handler = std::make_shared<LiveSetHandler>(LiveSetHandler::Mode::Echo);
    ServerThread server([&](Server& s) { s.addWebSocketHandler("/ws", handler, true); });

    RawClient hixie(server.port());
    hixie.sendAll(hixieUpgrade("/ws", "Content-Length: 5\r\n") + "hello" + HixieKey3);
    const std::string head = hixie.readUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 101 ");
    EXPECT_EQ(hixie.readExactly(16), HixieAnswer);

    RawClient hybi(server.port());
    hybi.sendAll(test::upgradeRequest("/ws", "Content-Length: 5\r\n") + "hello" +
                 test::clientFrame(0x1, "first"));
    EXPECT_EQ(hybi.readUntil("\r\n\r\n").substr(0, 13), "HTTP/1.1 101 ");
    std::string frames = hybi.readExactly(7);
    test::ServerFrame echo;
    ASSERT_TRUE(test::takeServerFrame(frames, echo));
    EXPECT_EQ(echo.payload, "first");
}

using test::deflateMessage;

// Answers "/page" with "page", "/big" with 2 MiB and "/post" with the length of its body.
class FaultPages : public PageHandler {
public:
    std::shared_ptr<Response> handle(const Request& request) override {
        const std::string& uri = request.getRequestUri();
        if (uri == "/page")
            return Response::textResponse("page");
        if (uri == "/big")
            return Response::textResponse(std::string(2u << 20, 'b'));
        if (uri == "/post")
            return Response::textResponse(std::to_string(request.contentLength()));
        return Response::unhandled();
    }
};

// One server for a fault test: pages, an echoing end point at "/ws" that also takes
// compression, a static directory with an 8 MiB file, and the given client buffer size.
class FaultServer {
public:
    explicit FaultServer(size_t bufferLimit = Server::DefaultClientBufferSize)
        : handler(std::make_shared<LiveSetHandler>(LiveSetHandler::Mode::Echo)),
          server([this, bufferLimit](Server& s) {
              s.addPageHandler(std::make_shared<FaultPages>());
              s.addWebSocketHandler("/ws", handler, false);
              s.setPerMessageDeflateEnabled(true);
              s.setClientBufferSize(bufferLimit);
              s.setStaticPath(_root.path.c_str());
          }) {
        descriptorsBefore = test::countOpenDescriptors();
    }
    int port() const { return server.port(); }

    // Waits until every connection is gone from the server again.
    bool settled() {
        const bool back =
            test::waitUntil([&] { return test::countOpenDescriptors() == descriptorsBefore; }, 20s);
        descriptorsSettled = test::countOpenDescriptors();
        return back;
    }
    bool stillServing() {
        RawClient client(port());
        client.sendAll("GET /page HTTP/1.1\r\n\r\n");
        return test::readHttpResponse(client).find("\r\n\r\npage") != std::string::npos;
    }
    // Library lines at Error or Severe; none of the faults here is the server's own.
    std::string errorLines() {
        std::string text;
        for (const auto& line : server.logger().lines()) {
            if (line.level >= Logger::Level::Error)
                text += line.message + "\n";
        }
        return text;
    }

    static const std::string& bigFile() {
        static const std::string content = test::patternBytes(8u << 20);
        return content;
    }

private:
    // The static directory, with big.bin in it before the server starts.
    struct Root : test::TempRoot {
        Root() : TempRoot("kestrune-faults") { write("big.bin", bigFile()); }
    };

    Root _root;

public:
    std::shared_ptr<LiveSetHandler> handler;
    ServerThread server;
    int descriptorsBefore = 0;
    // What settled() counted last.
    int descriptorsSettled = -1;
};

// Opens a WebSocket on `client`; true when the server answered 101.
bool openWebSocket(RawClient& client, const std::string& extra = "") {
    client.sendAll(test::upgradeRequest("/ws", extra));
    return client.readUntil("\r\n\r\n").compare(0, 13, "HTTP/1.1 101 ") == 0;
}

// A handler hears onDisconnect only of connections it heard onConnect of: a refused
// RFC 6455 handshake, or a Hixie-76 client that leaves before sending its key, produces
// neither.
TEST(Faults, HandshakesThatNeverCompleteReachNeitherOnConnectNorOnDisconnect) {
    FaultServer fixture;
    const std::string versionSeven = "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
                                     "Upgrade: websocket\r\nSec-WebSocket-Version: 7\r\n\r\n";
    const std::string foreign = test::upgradeRequest("/ws", "Origin: http://elsewhere\r\n");
    for (const std::string& refused : {versionSeven, foreign}) {
        RawClient client(fixture.port());
        client.sendAll(refused);
        EXPECT_EQ(client.readAll().substr(0, 10), "HTTP/1.1 4");
    }
    for (bool reset : {false, true}) {
        RawClient client(fixture.port());
        client.sendAll(hixieUpgrade("/ws") + HixieKey3.substr(0, 5));
        std::this_thread::sleep_for(20ms);
        if (reset)
            client.reset();
    }
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.handler->connects, 0);
    EXPECT_EQ(fixture.handler->disconnects, 0);

    // A Hixie-76 handshake that does complete is heard of both ways.
    {
        RawClient client(fixture.port());
        client.sendAll(hixieUpgrade("/ws") + HixieKey3);
        EXPECT_NE(client.readUntil(HixieAnswer).find(HixieAnswer), std::string::npos);
    }
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.handler->connects, 1);
    EXPECT_EQ(fixture.handler->disconnects, 1);
    EXPECT_EQ(fixture.handler->unpaired, 0);
}

TEST(Faults, AbruptResetsAtEveryStageLeaveTheServerServing) {
    FaultServer fixture;
    struct Stage {
        const char* name;
        std::function<void(RawClient&)> reachIt;
    };
    const Stage stages[] = {
        {"mid-headers", [](RawClient& c) { c.sendAll("GET /page HTTP/1.1\r\nHost: x\r\nX-Par"); }},
        {"mid-body",
         [](RawClient& c) {
             c.sendAll("POST /post HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                       std::string(5000, 'p'));
         }},
        {"mid-frame",
         [](RawClient& c) {
             if (openWebSocket(c))
                 c.sendAll(test::clientFrame(0x2, std::string(1000, 'f')).substr(0, 500));
         }},
        {"mid-hixie-key",
         [](RawClient& c) { c.sendAll(hixieUpgrade("/ws") + HixieKey3.substr(0, 3)); }},
        {"mid-response",
         [](RawClient& c) {
             c.sendAll("GET /big HTTP/1.1\r\n\r\n");
             c.readExactly(1000);
         }},
        {"mid-file",
         [](RawClient& c) {
             c.sendAll("GET /big.bin HTTP/1.1\r\n\r\n");
             c.readExactly(100000);
         }},
        {"mid-pipeline",
         [](RawClient& c) {
             std::string requests;
             for (int i = 0; i < 50; ++i)
                 requests += "GET /big HTTP/1.1\r\n\r\n";
             c.sendAll(requests);
             c.readExactly(1000);
         }},
    };
    constexpr int Rounds = 30;
    for (const auto& stage : stages) {
        for (int round = 0; round < Rounds; ++round) {
            RawClient client(fixture.port());
            ASSERT_TRUE(client.connected()) << stage.name;
            stage.reachIt(client);
            // Give the server the chance to take in what was sent, so the reset meets it there.
            std::this_thread::sleep_for(1ms);
            client.reset();
        }
        EXPECT_TRUE(fixture.stillServing()) << "after resets " << stage.name;
    }
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.handler->connects, fixture.handler->disconnects);
    EXPECT_EQ(fixture.handler->connects, Rounds); // the mid-frame stage
    EXPECT_EQ(fixture.handler->unpaired, 0);
    EXPECT_EQ(fixture.errorLines(), "");
    printf("[ figures  ] %d resets at each of %zu stages; descriptors %d before and %d after\n",
           Rounds, std::size(stages), fixture.descriptorsBefore, fixture.descriptorsSettled);
}

TEST(Faults, HalfClosedPeersGetTheirAnswersAndAreReleased) {
    FaultServer fixture;
    int answered = 0;
    int closedWithoutAnswer = 0;
    int echoed = 0;
    constexpr int Rounds = 40;
    for (int round = 0; round < Rounds; ++round) {
        // Complete requests, then the end of what the peer sends: every answer still comes.
        RawClient pipelined(fixture.port());
        pipelined.sendAll(
            "GET /page HTTP/1.1\r\n\r\nPOST /post HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
            "GET /page HTTP/1.1\r\n\r\n");
        pipelined.shutdownWrite();
        const std::string all = pipelined.readAll();
        answered += all.find("\r\n\r\npage") != std::string::npos &&
                    all.find("\r\n\r\n3") != std::string::npos &&
                    all.rfind("\r\n\r\npage") > all.find("\r\n\r\n3");
        EXPECT_TRUE(pipelined.waitForClose(1s));

        // An incomplete request and the end: nothing to answer, the connection just ends.
        RawClient partial(fixture.port());
        partial.sendAll("GET /page HTTP/1.1\r\nHost:");
        partial.shutdownWrite();
        closedWithoutAnswer += partial.readAll().empty() && partial.waitForClose(1s);

        // A WebSocket message, then the end: the echo comes, then the connection ends.
        RawClient socket(fixture.port());
        if (openWebSocket(socket)) {
            socket.sendAll(test::clientFrame(0x1, "last words"));
            socket.shutdownWrite();
            std::string frames = socket.readAll();
            test::ServerFrame frame;
            echoed += test::takeServerFrame(frames, frame) && frame.payload == "last words";
        }
    }
    EXPECT_EQ(answered, Rounds);
    EXPECT_EQ(closedWithoutAnswer, Rounds);
    EXPECT_EQ(echoed, Rounds);
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.handler->disconnects, Rounds);
    EXPECT_EQ(fixture.handler->unpaired, 0);
    EXPECT_TRUE(fixture.stillServing());
    EXPECT_EQ(fixture.errorLines(), "");
}

TEST(Faults, ClientsLeavingDuringAFileTransferFreeEverything) {
    FaultServer fixture;
    constexpr int Leavers = 24;
    for (int i = 0; i < Leavers; ++i) {
        RawClient client(fixture.port());
        client.sendAll(i % 3 == 2
                           ? "GET /big.bin HTTP/1.1\r\nRange: bytes=100-7000000,-5000\r\n\r\n"
                           : "GET /big.bin HTTP/1.1\r\n\r\n");
        EXPECT_GE(client.readExactly(64 * 1024).size(), 64u * 1024);
        if (i % 2)
            client.reset();
        else
            client.close();
    }
    EXPECT_TRUE(fixture.settled()); // the sockets and the file descriptors
    // Whoever stays to the end gets the whole file, byte for byte.
    RawClient reader(fixture.port());
    reader.sendAll("GET /big.bin HTTP/1.1\r\n\r\n");
    const std::string head = reader.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("\r\nContent-Length: 8388608\r\n"), std::string::npos);
    const std::string body = reader.readExactly(8u << 20, 30s);
    EXPECT_TRUE(body == FaultServer::bigFile()) << "received " << body.size() << " bytes";
    reader.close();
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.errorLines(), "");
}

TEST(Faults, AThousandConnectAndCloseCyclesLeaveNothingBehind) {
    FaultServer fixture;
    constexpr int Cycles = 1000;
    int answered = 0;
    for (int i = 0; i < Cycles; ++i) {
        RawClient client(fixture.port());
        ASSERT_TRUE(client.connected());
        switch (i % 5) {
        case 0: // nothing at all
            client.close();
            break;
        case 1:
            client.reset();
            break;
        case 2:
            client.sendAll("GET /pa");
            client.close();
            break;
        case 3:
            client.sendAll("GET /page HTTP/1.1\r\n\r\n");
            answered += test::readHttpResponse(client).find("\r\n\r\npage") != std::string::npos;
            client.close();
            break;
        case 4:
            openWebSocket(client);
            client.close();
            break;
        }
    }
    EXPECT_EQ(answered, Cycles / 5);
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.handler->connects, Cycles / 5);
    EXPECT_TRUE(test::waitUntil([&] { return fixture.handler->disconnects == Cycles / 5; }, 10s));
    EXPECT_EQ(fixture.handler->unpaired, 0);
    EXPECT_TRUE(fixture.stillServing());
    EXPECT_EQ(fixture.errorLines(), "");
    printf(
        "[ figures  ] %d connect-and-close cycles: %d answered, %d WebSockets opened and closed; "
        "descriptors %d before and %d after\n",
        Cycles, answered, fixture.handler->connects.load(), fixture.descriptorsBefore,
        fixture.descriptorsSettled);
}

TEST(Faults, EveryKindOfMalformedInputGetsItsRefusalWhileOthersAreServed) {
    FaultServer fixture(1u << 20);
    const std::string upgrade = test::upgradeRequest("/ws");
    const std::string deflateUpgrade =
        test::upgradeRequest("/ws", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    struct Case {
        const char* name;
        std::string input;
        std::string answer; // how the reply starts
        std::string text;   // what it says, if anything
    };
    const std::string Open = "HTTP/1.1 101 ";
    const Case cases[] = {
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "Malformed request line"},
        {"unknown method", "BREW / HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "Malformed request line"},
        {"empty request line", "\r\n\r\n", "HTTP/1.1 400", "Malformed request line"},
        {"NUL in the request line", std::string("GET /\0x HTTP/1.1\r\n\r\n", 21), "HTTP/1.1 400",
         "NUL in request head"},
        {"old version", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 501", "Unsupported HTTP version"},
        {"trailing text", "GET / HTTP/1.1  \r\n\r\n", "HTTP/1.1 400",
         "Trailing crap after http version"},
        {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400",
         "Malformed header"},
        {"headers too big", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), "HTTP/1.1 501",
         "Headers too big"},
        {"length not a number", "POST /post HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
         "HTTP/1.1 400", ""},
        {"length beyond int", "POST /post HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
         "HTTP/1.1 400", ""},
        {"length beyond the buffer", "POST /post HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
         "HTTP/1.1 400", "Content length too long"},
        {"chunked request body", "POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 501", ""},
        {"backwards range", "GET /big.bin HTTP/1.1\r\nRange: bytes=500-100\r\n\r\n", "HTTP/1.1 400",
         "Bad range header"},
        {"range of another unit", "GET /big.bin HTTP/1.1\r\nRange: lines=1-2\r\n\r\n",
         "HTTP/1.1 400", "Bad range header"},
        {"path out of the root", "GET /../big.bin HTTP/1.1\r\n\r\n", "HTTP/1.1 404", ""},
        {"upgrade by POST", "POST" + upgrade.substr(3), "HTTP/1.1 400",
         "Non-GET WebSocket request"},
        {"upgrade to nowhere", test::upgradeRequest("/nowhere"), "HTTP/1.1 404", ""},
        {"upgrade without version",
         "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         "HTTP/1.1 426", "Invalid Sec-WebSocket-Version received"},
        {"upgrade of version 7",
         "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 7\r\n\r\n",
         "HTTP/1.1 400", "Invalid websocket version"},
        {"foreign origin", test::upgradeRequest("/ws", "Origin: http://elsewhere\r\n"),
         "HTTP/1.1 403", ""},
        {"frame without FIN", upgrade + test::clientFrame(0x1, "part", 0x00), Open, ""},
        {"reserved bit", upgrade + test::clientFrame(0x1, "x", 0xA0), Open, ""},
        {"unknown opcode", upgrade + test::clientFrame(0x3, "x"), Open, ""},
        {"compressed without agreement",
         upgrade + test::clientFrame(0x1, deflateMessage("x"), 0xC0), Open, ""},
        {"close frame", upgrade + test::clientFrame(0x8, ""), Open, ""},
        {"frame longer than the pending limit",
         upgrade + test::clientFrame(0x2, std::string(20000, 'z')).substr(0, 17000), Open, ""},
        {"corrupt compressed data",
         deflateUpgrade + test::clientFrame(0x1, "\xff\xff\xff\xff", 0xC0), Open, ""},
        {"decompression bomb",
         deflateUpgrade + test::clientFrame(0x2, deflateMessage(std::string(4u << 20, '\0')), 0xC0),
         Open, ""},
        {"Hixie-76 frame of another kind", hixieUpgrade("/ws") + HixieKey3 + "\x80\x01", Open, ""},
        {"Hixie-76 message without end",
         hixieUpgrade("/ws") + HixieKey3 + '\0' + std::string(17000, 'm'), Open, ""},
    };
    // Every case on a connection of its own, all open at once; a bystander on a keep-alive
    // connection asks for a page between them.
    RawClient bystander(fixture.port());
    std::vector<std::unique_ptr<RawClient>> clients;
    int bystanderAnswers = 0;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<RawClient>(fixture.port()));
        clients.back()->sendAll(c.input);
        bystander.sendAll("GET /page HTTP/1.1\r\n\r\n");
        bystanderAnswers +=
            test::readHttpResponse(bystander).find("\r\n\r\npage") != std::string::npos;
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string reply = clients[i]->readAll(10s);
        EXPECT_EQ(reply.substr(0, c.answer.size()), c.answer)
            << c.name << ": " << reply.substr(0, 200);
        if (!c.text.empty()) {
            EXPECT_NE(reply.find(c.text), std::string::npos) << c.name;
        }
        EXPECT_TRUE(clients[i]->waitForClose(1s)) << c.name << ": the connection stayed open";
    }
    clients.clear();
    EXPECT_EQ(bystanderAnswers, static_cast<int>(std::size(cases)));
    bystander.close();
    EXPECT_TRUE(fixture.settled());
    EXPECT_EQ(fixture.handler->connects, fixture.handler->disconnects);
    EXPECT_EQ(fixture.handler->unpaired, 0);
    EXPECT_TRUE(fixture.stillServing());
    EXPECT_EQ(fixture.errorLines(), "");
}

TEST(Faults, RandomBytesAfterAHandshakeNeverHurtTheServer) {
    FaultServer fixture;
    const unsigned seed = 20240601;
    std::mt19937 random(seed);
    constexpr int Connections = 300;
    int closedByServer = 0;
    int opened = 0;
    for (int i = 0; i < Connections; ++i) {
        RawClient client(fixture.port());
        switch (i % 3) {
        case 0:
            opened += openWebSocket(client);
            break;
        case 1:
            opened += openWebSocket(client, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
            break;
        default:
            client.sendAll(hixieUpgrade("/ws") + HixieKey3);
            opened += client.readUntil(HixieAnswer).find(HixieAnswer) != std::string::npos;
            break;
        }
        const int chunks = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < chunks; ++k) {
            std::string noise(1 + random() % 6000, '\0');
            for (auto& byte : noise)
                byte = static_cast<char>(random());
            client.sendAll(noise);
        }
        closedByServer += client.waitForClose(20ms);
        if (i % 2)
            client.reset();
    }
    EXPECT_EQ(opened, Connections);
    EXPECT_TRUE(fixture.settled());
    EXPECT_TRUE(test::waitUntil([&] { return fixture.handler->disconnects == Connections; }, 10s));
    EXPECT_EQ(fixture.handler->connects, Connections);
    EXPECT_EQ(fixture.handler->unpaired, 0);
    EXPECT_TRUE(fixture.stillServing());
    EXPECT_EQ(fixture.errorLines(), "");
    printf("[ figures  ] random bytes (seed %u) after %d handshakes: %d connections closed by the "
           "server at once, the rest by the client; descriptors %d before and %d after\n",
           seed, Connections, closedByServer, fixture.descriptorsBefore,
           fixture.descriptorsSettled);
}

} // namespace
} // namespace kestrune
