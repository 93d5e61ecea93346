// varnel's pieces in memory: the command line and the form of messages on Redis channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Envelope.h"
#include "Options.h"

namespace {

using namespace varnel;

// Puts a program name in slot 0, where argv carries one, so the words a test passes start at index
// 1. The vector is taken by value, so the insertion does not touch the caller's row.
bool parse(std::vector<const char*> arguments, Options& options, std::string& error) {
    arguments.insert(arguments.begin(), "varnel");
    return parseOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
}

TEST(VarnelOptions, ThePortAloneKeepsEveryDefault) {
    Options options;
    std::string error;
    ASSERT_TRUE(parse({"8080"}, options, error)) << error;
    EXPECT_EQ(options.port, 8080);
    EXPECT_FALSE(options.quiet);
    EXPECT_FALSE(options.standards);
    EXPECT_TRUE(options.redisHost.empty());
    EXPECT_EQ(options.workers, 0);
    // Port 0 asks the system for one; --listen takes the place of the port.
    ASSERT_TRUE(parse({"0"}, options, error));
    // The same object was parsed into before, so this passes only if the second call writes 0 over
    // the 8080 left by the first.
    EXPECT_EQ(options.port, 0);
    // A fresh object is needed because an address and a port exclude each other. --listen may be
    // given more than once, with other options between, and the addresses keep the order of the
    // command line.
    Options listening;
    ASSERT_TRUE(
        parse({"--listen", "[::]:8080", "--quiet", "--listen", "127.0.0.1:8081"}, listening, error))
        << error;
    EXPECT_EQ(listening.listen, (std::vector<std::string>{"[::]:8080", "127.0.0.1:8081"}));
    EXPECT_TRUE(listening.quiet);
    Options help;
    // Help succeeds without a port, although an empty command line is refused with "no port
    // given".
    ASSERT_TRUE(parse({"--help"}, help, error));
    EXPECT_TRUE(help.help);
    // Every option the parser knows is in the usage.
    for (const char* option : {"--listen", "--help", "--quiet", "--standards", "--redis ",
                               "--workers", "--redis-prefix", "--redis-queue", "--redis-backlog",
                               "--redis-timeout", "--tls-certificate", "--tls-key", "--http2"})
        EXPECT_NE(std::string(usage()).find(option), std::string::npos) << option;
}

TEST(VarnelOptions, EveryOptionIsRead) {
    Options options;
    std::string error;
    ASSERT_TRUE(parse({"9000", "--quiet", "--standards", "--redis", "redis.internal:6380",
                       "--workers", "4", "--redis-prefix", "chat:", "--redis-queue", "50",
                       "--redis-backlog", "0", "--redis-timeout", "2.5"},
                      options, error))
        << error;
    EXPECT_TRUE(options.quiet);
    EXPECT_TRUE(options.standards);
    // The value is split into host and port: "redis.internal:6380" gives the name here and the
    // number 6380 below.
    EXPECT_EQ(options.redisHost, "redis.internal");
    EXPECT_EQ(options.redisPort, 6380);
    EXPECT_EQ(options.workers, 4);
    EXPECT_EQ(options.redisPrefix, "chat:");
    EXPECT_EQ(options.redisQueue, 50u);
    // Zero is a valid count for the backlog, whereas the timeout refuses "0" because its range
    // starts at 0.1 seconds.
    EXPECT_EQ(options.redisBacklog, 0u);
    // The command line takes seconds with a fraction and the field holds whole milliseconds: 2.5
    // becomes 2500.
    EXPECT_EQ(options.redisTimeoutMillis, 2500);
    Options secure;
    ASSERT_TRUE(parse({"8443", "--tls-certificate", "chain.pem", "--tls-key", "key.pem", "--http2"},
                      secure, error))
        << error;
    EXPECT_EQ(secure.tlsCertificate, "chain.pem");
    EXPECT_EQ(secure.tlsKey, "key.pem");
    // Accepted because the certificate and the key are both present; --http2 alone is one of the
    // mistakes listed further down.
    EXPECT_TRUE(secure.http2);
}

TEST(VarnelOptions, SentinelsAndStreamsAreRead) {
    Options options;
    std::string error;
    ASSERT_TRUE(
        parse({"9000", "--redis-sentinel", "10.0.0.7:26379,s2.internal:26380", "--redis-master",
               "main", "--redis-streams", "--redis-shards", "4", "--redis-stream-length", "500",
               "--redis-stream-age", "60", "--workers", "2"},
              options, error))
        << error;
    // With Sentinels the host stays empty, so an empty redisHost does not mean that Redis is
    // unused. sharesRooms() is true here all the same.
    EXPECT_TRUE(options.redisHost.empty());
    ASSERT_EQ(options.redisSentinels.size(), 2u);
    // The list is split at commas and keeps its order, so index 1 is the second address. The
    // explicit std::string gives the pair a string first member instead of a pointer.
    EXPECT_EQ(options.redisSentinels[1], std::make_pair(std::string("s2.internal"), 26380));
    EXPECT_EQ(options.redisMaster, "main");
    EXPECT_TRUE(options.sharesRooms());
    EXPECT_TRUE(options.redisStreams);
    EXPECT_EQ(options.redisShards, 4u);
    EXPECT_EQ(options.redisStreamLength, 500u);
    EXPECT_EQ(options.redisStreamAge, 60);
    // Streams mode is chosen, never assumed.
    Options plain;
    ASSERT_TRUE(parse({"9000", "--redis", "h:1"}, plain, error));
    EXPECT_FALSE(plain.redisStreams);
    // The shard count has its default of 16 even when streams are off, so redisShards says nothing
    // about the mode.
    EXPECT_EQ(plain.redisShards, 16u);
}

// Each row pairs a command line with the whole error text, so a change of wording in the parser
// has to be made here too. "-1" is judged as a port or as an option's value, not as an unknown
// option. Several rows fail only on a combination: --workers 2 is in range, but needs Redis and a
// port other than 0, whether the port stands alone or inside a --listen address.
TEST(VarnelOptions, MistakesAreExplained) {
    const struct {
        std::vector<const char*> arguments;
        const char* error;
    } cases[] = {
        {{}, "no port given"},
        {{"abc"}, "'abc' is not a port number"},
        {{"8080x"}, "'8080x' is not a port number"},
        {{"65536"}, "'65536' is not a port number"},
        {{"-1"}, "'-1' is not a port number"},
        {{"--quiet"}, "no port given"},
        {{"--listen"}, "--listen needs a value"},
        {{"--listen", "::1:80"},
         "--listen wants ADDRESS:PORT (an IPv6 address in brackets), not '::1:80'"},
        {{"8080", "--listen", "[::1]:80"}, "a port and --listen: the addresses name their ports"},
        {{"--listen", "[::1]:0", "--redis", "h:1", "--workers", "2"},
         "--workers needs a fixed port: every worker listens on the same one"},
        {{"1", "--loud"}, "unknown option '--loud'"},
        {{"1", "--workers"}, "--workers needs a value"},
        {{"1", "--redis", ":6379"}, "--redis wants HOST:PORT, not ':6379'"},
        {{"1", "--redis", "host:0"}, "--redis wants HOST:PORT, not 'host:0'"},
        {{"1", "--redis", "host:65536"}, "--redis wants HOST:PORT, not 'host:65536'"},
        {{"1", "--redis", "host:12x"}, "--redis wants HOST:PORT, not 'host:12x'"},
        {{"1", "--redis", "h:1", "--workers", "-1"},
         "--workers wants a number from 1 to 256, not '-1'"},
        {{"1", "--redis", "h:1", "--workers", "257"},
         "--workers wants a number from 1 to 256, not '257'"},
        {{"1", "--redis-backlog", "many"}, "--redis-backlog wants a count, not 'many'"},
        {{"1", "--redis-timeout", "0"}, "--redis-timeout wants seconds from 0.1 to 3600, not '0'"},
        {{"1", "--redis-timeout", "2s"},
         "--redis-timeout wants seconds from 0.1 to 3600, not '2s'"},
        {{"1", "--redis-sentinel", "a:1,b"},
         "--redis-sentinel wants HOST:PORT[,HOST:PORT...], not 'a:1,b'"},
        {{"1", "--redis-sentinel", "a:1"}, "--redis-sentinel and --redis-master go together"},
        {{"1", "--redis-master", "main"}, "--redis-sentinel and --redis-master go together"},
        {{"1", "--redis", "h:1", "--redis-sentinel", "a:1", "--redis-master", "m"},
         "--redis and --redis-sentinel exclude each other: give one address or the Sentinels"},
        {{"1", "--redis-streams"}, "--redis-streams needs --redis or --redis-sentinel"},
        {{"1", "--tls-key", "k.pem"}, "--tls-certificate and --tls-key go together"},
        {{"1", "--http2"},
         "--http2 needs --tls-certificate and --tls-key: browsers speak HTTP/2 over TLS only"},
        {{"1", "--redis", "h:1", "--redis-shards", "0"},
         "--redis-shards wants a number from 1 to 1024, not '0'"},
        {{"1", "--workers", "2"},
         "--workers needs --redis: the workers share their rooms through Redis"},
        {{"0", "--redis", "h:1", "--workers", "2"},
         "--workers needs a fixed port: every worker listens on the same one"},
    };
    for (const auto& row : cases) {
        // Fresh objects for each row keep an option or error from an earlier row from deciding a
        // later one.
        Options options;
        std::string error;
        // Rows have no names, so the expected error is printed to tell which one was wrongly
        // accepted.
        EXPECT_FALSE(parse(row.arguments, options, error)) << row.error;
        EXPECT_EQ(error, row.error);
    }
}

// Encodes and decodes both kinds that varnel writes itself. Foreign is left out because it is what
// the decoder reports for payloads without a valid header.
TEST(VarnelEnvelope, OwnMessagesRoundTrip) {
    for (const EnvelopeKind kind : {EnvelopeKind::Message, EnvelopeKind::Late}) {
        Envelope sent;
        sent.kind = kind;
        // All sixteen hex digits are in use and the first is zero, so lost padding or a value cut
        // to 32 bits would show.
        sent.origin = 0x0123456789abcdefULL;
        sent.sequence = 42;
        // The text contains "v1" itself, so the decoder must take the header by position and not
        // search for the marker.
        sent.text = "hello v1 world";
        const std::string payload = encodeEnvelope(sent);
        const Envelope got = decodeEnvelope(payload);
        EXPECT_EQ(got.kind, kind);
        EXPECT_EQ(got.origin, sent.origin);
        EXPECT_EQ(got.sequence, 42u);
        EXPECT_EQ(got.text, "hello v1 world");
    }
    Envelope empty;
    empty.kind = EnvelopeKind::Message;
    const std::string payload = encodeEnvelope(empty);
    // The header is 39 bytes: "v1 ", sixteen digits, a space, the kind letter, a space, sixteen
    // digits and a last space. That last space belongs to the header, so an empty text still
    // leaves it at the end.
    EXPECT_EQ(payload, "v1 0000000000000000 m 0000000000000000 ");
    EXPECT_EQ(decodeEnvelope(payload).text, "");
}

// Decoding has no failure result: a payload that misses the exact header in any way comes back as
// Foreign with its text untouched. The rows each break one thing, such as the version, the digit
// case, the kind letter or a separator. The last row has the right length but its letter is one
// place too far right.
TEST(VarnelEnvelope, AnythingElseIsAForeignTextForEveryMember) {
    const char* cases[] = {
        "hello from redis-cli",
        "",
        "v1 ",
        "v1 0123456789abcdef m 000000000000002a", // one byte short
        "v2 0123456789abcdef m 000000000000002a text",
        "v1 0123456789ABCDEF m 000000000000002a text", // upper-case digits are not ours
        "v1 0123456789abcdef x 000000000000002a text",
        "v1 0123456789abcdef m 000000000000002a-text",
        "v1 0123456789abcdef  m000000000000002a text",
    };
    for (const char* payload : cases) {
        const Envelope got = decodeEnvelope(payload);
        EXPECT_EQ(got.kind, EnvelopeKind::Foreign) << payload;
        // The complete payload must come back, including a beginning that looks like a header,
        // since nothing may be stripped from a foreign text.
        EXPECT_EQ(got.text, payload);
    }
}

} // namespace
