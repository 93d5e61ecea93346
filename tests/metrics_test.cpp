// The metrics registry and its Prometheus text, without a server.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "server/Metrics.h"
#include "support/MetricsPage.h"

namespace kestrune {
namespace {

using test::sample;

// Events go in through the recording calls, gauge values go in only at render(), and every
// expectation reads the finished text. Several series that never moved are checked too, because an
// untouched series may be rendered as zero or left out.
TEST(Metrics, CountsRenderAsSamplesOfTheirFamilies) {
    server::Metrics metrics;
    metrics.connectionAccepted();
    metrics.connectionAccepted();
    metrics.connectionClosed(server::CloseReason::Timeout);
    metrics.timeout(server::TimeoutKind::KeepAlive);
    // The arguments after the status are request bytes, response bytes and seconds. The three
    // calls add up to 100+100+300 = 500 bytes in and 1000+500+200 = 1700 bytes out.
    metrics.response(Request::Verb::Get, 200, 100, 1000, 0.0004);
    metrics.response(Request::Verb::Get, 404, 100, 500, 0.02);
    metrics.response(Request::Verb::Post, 503, 300, 200, 30);
    metrics.messageReceived(server::MessageKind::Text);
    metrics.messageSent(server::MessageKind::Ping);
    metrics.webSocketOpened();
    metrics.tlsHandshake(false);
    // The first argument picks the coding, and 0 comes out under the gzip label. The 300 is the
    // output size expected below.
    metrics.compressed(0, 1000, 300);
    server::Metrics::Gauges gauges;
    gauges.connectionsOpen = 1;
    gauges.heldBytes = 4096;
    gauges.logLinesDropped = 3;
    std::string page;
    metrics.render(gauges, page);

    EXPECT_EQ(sample(page, "kestrune_connections_accepted_total"), 2);
    EXPECT_EQ(sample(page, "kestrune_connections_open"), 1);
    EXPECT_EQ(sample(page, "kestrune_connections_closed_total{reason=\"timeout\"}"), 1);
    // A close reason that never occurred is still rendered, with the value 0.
    EXPECT_EQ(sample(page, "kestrune_connections_closed_total{reason=\"normal\"}"), 0);
    EXPECT_EQ(sample(page, "kestrune_timeouts_total{kind=\"keep_alive\"}"), 1);
    EXPECT_EQ(sample(page, "kestrune_http_requests_total{method=\"GET\",code=\"2xx\"}"), 1);
    EXPECT_EQ(sample(page, "kestrune_http_requests_total{method=\"GET\",code=\"4xx\"}"), 1);
    EXPECT_EQ(sample(page, "kestrune_http_requests_total{method=\"POST\",code=\"5xx\"}"), 1);
    // A method without requests has no series at all, which sample() reports as -1 and so keeps
    // apart from a real 0.
    EXPECT_EQ(sample(page, "kestrune_http_requests_total{method=\"PUT\",code=\"2xx\"}"), -1);
    EXPECT_EQ(sample(page, "kestrune_http_request_bytes_total"), 500);
    EXPECT_EQ(sample(page, "kestrune_http_response_bytes_total"), 1700);
    // Buckets are cumulative; the slow request lands in +Inf only.
    EXPECT_EQ(sample(page, "kestrune_http_request_duration_seconds_bucket{le=\"0.001\"}"), 1);
    EXPECT_EQ(sample(page, "kestrune_http_request_duration_seconds_bucket{le=\"0.025\"}"), 2);
    EXPECT_EQ(sample(page, "kestrune_http_request_duration_seconds_bucket{le=\"10\"}"), 2);
    EXPECT_EQ(sample(page, "kestrune_http_request_duration_seconds_bucket{le=\"+Inf\"}"), 3);
    EXPECT_EQ(sample(page, "kestrune_http_request_duration_seconds_count"), 3);
    // 0.0004 + 0.02 + 30 is a floating-point sum, so it is compared with a tolerance.
    EXPECT_NEAR(sample(page, "kestrune_http_request_duration_seconds_sum"), 30.0204, 1e-6);
    EXPECT_EQ(sample(page, "kestrune_websocket_messages_received_total{opcode=\"text\"}"), 1);
    EXPECT_EQ(sample(page, "kestrune_websocket_messages_sent_total{opcode=\"ping\"}"), 1);
    EXPECT_EQ(sample(page, "kestrune_websocket_connections_open"), 1);
    EXPECT_EQ(sample(page, "kestrune_tls_handshake_failures_total"), 1);
    EXPECT_EQ(sample(page, "kestrune_http_compression_output_bytes_total{coding=\"gzip\"}"), 300);
    EXPECT_EQ(sample(page, "kestrune_memory_held_bytes"), 4096);
    EXPECT_EQ(sample(page, "kestrune_log_lines_dropped_total"), 3);
}

TEST(Metrics, EverySampleBelongsToTheFamilyDeclaredBeforeIt) {
    server::Metrics metrics;
    metrics.response(Request::Verb::Head, 304, 1, 1, 0.1);
    std::string page;
    metrics.render({}, page);
    std::istringstream lines(page);
    std::string line, family, type;
    int samples = 0;
    // The last HELP line sets the family that the following TYPE and sample lines are held
    // against, so the order of lines matters here.
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        if (line.rfind("# HELP ", 0) == 0) {
            // The name runs from the end of the seven-character prefix to the next space: "# HELP
            // x_total text" gives "x_total".
            family = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            EXPECT_EQ(line.substr(7, family.size()), family);
            // Skips the prefix, the name and one space: for "# TYPE x_total counter" that is 8 + 7
            // = 15, leaving "counter".
            type = line.substr(8 + family.size());
            continue;
        }
        const std::string name = line.substr(0, line.find_first_of("{ "));
        // A histogram's samples carry a suffix on the family name, which no other type may do.
        const bool histogramPart =
            type == "histogram" &&
            (name == family + "_bucket" || name == family + "_sum" || name == family + "_count");
        EXPECT_TRUE(name == family || histogramPart) << line << " under " << family;
        ++samples;
    }
    // Without a minimum, a page with no samples would pass the loop unchecked.
    EXPECT_GT(samples, 30);
}

TEST(MetricsPage, EscapesLabelsAndHelp) {
    EXPECT_EQ(escapeMetricLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    std::string page;
    appendMetricFamily(page, "x_total", "counter", "line\\one\ntwo");
    // The label block is appended as given, so the caller escapes the value first; the expected
    // text shows the quote escaped once.
    appendMetricSample(page, "x_total", "{room=\"" + escapeMetricLabel("l\"obby") + "\"}", 2.5);
    // Eleven digits must come out in full, where default stream formatting would round to
    // 1.23457e+10.
    appendMetricSample(page, "x_total", "", 12345678901.0);
    EXPECT_EQ(page, "# HELP x_total line\\\\one\\ntwo\n# TYPE x_total counter\n"
                    "x_total{room=\"l\\\"obby\"} 2.5\nx_total 12345678901\n");
}

} // namespace
} // namespace kestrune
