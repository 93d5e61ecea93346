// The rows of the option table. The log texts are the server's settings log lines.
#include "server/OptionTable.h"

#include <vector>

namespace kestrune::server {

namespace {

using Effect = OptionEffect;

// The networks' texts joined by `separator`.
std::string networksText(const std::vector<Network>& networks, const char* separator) {
    // The separator goes in front of each network once the text holds something, so one network
    // gets none and an empty list gives an empty string.
    std::string text;
    for (const Network& network : networks)
        text += (text.empty() ? "" : separator) + network.text();
    return text;
}

// The logText() overloads give the value as the settings log line shows it. field() picks one by
// the type of the option's member, so an option of a new type needs an overload here and in
// valueText().
std::string logText(bool value) {
    return value ? "enabled" : "disabled";
}
std::string logText(int value) {
    return std::to_string(value);
}
// size_t and uint32_t have an overload each because a type without an exact match would convert
// equally well to several of the others, and the call would be ambiguous.
std::string logText(size_t value) {
    return std::to_string(value);
}
std::string logText(uint32_t value) {
    return std::to_string(value);
}
// Passed on without quotes. Rows that want them put them into prefix and suffix, as
// http.allowOrigin does, so an empty origin is logged as ''.
std::string logText(const std::string& value) {
    return value;
}
// Like a string, the list comes without outer quotes; its rows supply them. An empty list is
// logged as a pair of quotes with nothing between.
std::string logText(const std::vector<Network>& networks) {
    return networksText(networks, ", ");
}

// The valueText() overloads give the same values in documentation style: a switch that logs as
// "enabled" reads "on" here.
std::string valueText(bool value) {
    return value ? "on" : "off";
}
// Numbers carry no unit in this form. The " bytes" and " s" of the log lines come from a row's
// suffix, which valueText() doesn't see.
std::string valueText(int value) {
    return std::to_string(value);
}
std::string valueText(size_t value) {
    return std::to_string(value);
}
std::string valueText(uint32_t value) {
    return std::to_string(value);
}
// The bare word stands for an empty string and backticks mark a real value, so an option actually
// set to the text empty shows as `empty` and can be told apart.
std::string valueText(const std::string& value) {
    return value.empty() ? "empty" : "`" + value + "`";
}
std::string valueText(const std::vector<Network>& networks) {
    return networks.empty() ? "empty" : "`" + networksText(networks, "`, `") + "`";
}

// Networks have no equality of their own; their texts name them exactly.
bool differ(const std::vector<Network>& a, const std::vector<Network>& b) {
    // The comparison sees order and repetition: the same two networks listed the other way round
    // count as a difference, and two empty lists count as equal.
    return networksText(a, ",") != networksText(b, ",");
}
// Serves the option types that have their own !=. For a list of networks both overloads match
// equally well, and the non-template one wins.
template <typename T>
bool differ(const T& a, const T& b) {
    return a != b;
}

// A row for one field, `Field` of the group `Group`.
template <auto Group, auto Field>
OptionRow field(const char* fields, const char* prefix, const char* suffix, Effect effect) {
    // Group and Field are template arguments, so the lambdas capture nothing and each
    // instantiation is bound to one member: &S::http with &H::http2 reads options.http.http2. The
    // four functions compare, copy, give the log text and give the documentation text, in that
    // order; the hand-written TLS rows below must keep to the same order.
    return {fields,
            prefix,
            suffix,
            effect,
            [](const ServerOptions& a, const ServerOptions& b) {
                // The member's type selects the overload, so a list of networks is compared by
                // text and everything else by !=.
                return differ((a.*Group).*Field, (b.*Group).*Field);
            },
            [](ServerOptions& to, const ServerOptions& from) {
                (to.*Group).*Field = (from.*Group).*Field;
            },
            [](const ServerOptions& options) { return logText((options.*Group).*Field); },
            [](const ServerOptions& options) { return valueText((options.*Group).*Field); }};
}

// The value of a pair of fields as the README writes it: once when both say the same.
std::string pairValue(const std::string& first, const std::string& second) {
    // Compares the finished texts, not the raw values. Two unset files both read "empty" and give
    // a single "empty"; one set and one unset gives both, such as `a.pem`, empty.
    return first == second ? first : first + ", " + second;
}

// Builds the table, one row per option that is compared, copied and reported as a unit. A single
// member goes through field(); two members that belong together get a hand-written row whose name
// lists both, separated by a space. The name is what findOptionRow() matches, and it is a plain
// string that the compiler can't check against the member pointers beside it, so renaming a member
// means changing both.
std::vector<OptionRow> makeRows() {
    using S = ServerOptions;
    using H = HttpOptions;
    using W = WebSocketOptions;
    using T = TimeoutOptions;
    using L = LimitOptions;
    // The order here is the order in which a caller walking optionRows() meets the rows. Prefix
    // and suffix surround the log text, so they carry the spaces, units and quotes: a
    // webSocket.closeTimeoutSeconds of 5 reads "Setting WebSocket close timeout to 5 s". The
    // effect is stored with the row as a label; comparing and copying do not depend on it.
    return {
        field<&S::http, &H::staticPath>("http.staticPath", "Serving content from ", "",
                                        Effect::Live),
        field<&S::http, &H::http10>("http.http10", "Setting HTTP/1.0 requests to ", "",
                                    Effect::Live),
        field<&S::http, &H::honourConnectionClose>("http.honourConnectionClose",
                                                   "Setting honouring of Connection: close to ", "",
                                                   Effect::Live),
        field<&S::http, &H::expectContinue>("http.expectContinue",
                                            "Setting Expect: 100-continue to ", "", Effect::Live),
        field<&S::http, &H::chunkedRequests>(
            "http.chunkedRequests", "Setting chunked request bodies to ", "", Effect::Live),
        field<&S::http, &H::strictParsing>("http.strictParsing",
                                           "Setting strict request parsing to ", "", Effect::Live),
        field<&S::http, &H::payloadTooLarge413>(
            "http.payloadTooLarge413", "Setting 413 for bodies too large to ", "", Effect::Live),
        field<&S::http, &H::patch>("http.patch", "Setting PATCH requests to ", "", Effect::Live),
        field<&S::http, &H::handlerErrorsAsBuilt>(
            "http.handlerErrorsAsBuilt", "Setting handler error responses sent as built to ", "",
            Effect::Live),
        field<&S::http, &H::allowOrigin>(
            "http.allowOrigin", "Setting Access-Control-Allow-Origin to '", "'", Effect::Live),
        field<&S::http, &H::modernContentTypes>(
            "http.modernContentTypes", "Setting modern content types to ", "", Effect::Live),
        field<&S::http, &H::conditionalRequests>(
            "http.conditionalRequests", "Setting conditional requests to ", "", Effect::Live),
        field<&S::http, &H::multipartRanges>("http.multipartRanges", "Setting multipart ranges to ",
                                             "", Effect::Live),
        field<&S::http, &H::requireHost>("http.requireHost", "Setting required Host header to ", "",
                                         Effect::Live),
        field<&S::http, &H::absoluteForm>(
            "http.absoluteForm", "Setting absolute-form request targets to ", "", Effect::Live),
        field<&S::http, &H::rangeNotSatisfiable>("http.rangeNotSatisfiable",
                                                 "Setting 416 for unsatisfiable ranges to ", "",
                                                 Effect::Live),
        field<&S::http, &H::modernErrorPages>("http.modernErrorPages",
                                              "Setting modern error pages to ", "", Effect::Live),
        field<&S::http, &H::malformedUriBadRequest>(
            "http.malformedUriBadRequest", "Setting 400 for malformed URIs to ", "", Effect::Live),
        field<&S::http, &H::strictUpgrade>(
            "http.strictUpgrade", "Setting strict WebSocket upgrades to ", "", Effect::Live),
        field<&S::http, &H::http2>("http.http2", "Setting HTTP/2 over TLS to ", "",
                                   Effect::NextAccept),
        field<&S::http, &H::h2c>("http.h2c", "Setting HTTP/2 with prior knowledge to ", "",
                                 Effect::NextAccept),
        field<&S::http, &H::h2cUpgrade>("http.h2cUpgrade", "Setting HTTP/2 upgrades to ", "",
                                        Effect::Live),
        field<&S::http, &H::statisticsEnabled>("http.statisticsEnabled", "Setting statistics to ",
                                               "", Effect::Live),
        field<&S::http, &H::confineStaticFiles>(
            "http.confineStaticFiles", "Setting static file confinement to ", "", Effect::Live),
        field<&S::http, &H::trustForwardedProto>(
            "http.trustForwardedProto", "Setting trust in forwarded schemes to ", "", Effect::Live),

        field<&S::webSocket, &W::perMessageDeflate>("webSocket.perMessageDeflate",
                                                    "Setting per-message deflate to ", "",
                                                    Effect::NextUpgrade),
        field<&S::webSocket, &W::perMessageDeflateNegotiation>(
            "webSocket.perMessageDeflateNegotiation", "Setting per-message deflate negotiation to ",
            "", Effect::NextUpgrade),
        field<&S::webSocket, &W::fullFraming>(
            "webSocket.fullFraming", "Setting WebSocket full framing to ", "", Effect::NextUpgrade),
        field<&S::webSocket, &W::maxMessageSize>("webSocket.maxMessageSize",
                                                 "Setting WebSocket maximum message size to ",
                                                 " bytes", Effect::NextUpgrade),
        field<&S::webSocket, &W::maxInflatedSize>("webSocket.maxInflatedSize",
                                                  "Setting WebSocket maximum inflated size to ",
                                                  " bytes", Effect::NextUpgrade),
        field<&S::webSocket, &W::utf8Validation>("webSocket.utf8Validation",
                                                 "Setting WebSocket UTF-8 validation to ", "",
                                                 Effect::NextUpgrade),
        field<&S::webSocket, &W::closeHandshake>("webSocket.closeHandshake",
                                                 "Setting WebSocket close handshake to ", "",
                                                 Effect::NextUpgrade),
        field<&S::webSocket, &W::closeTimeoutSeconds>("webSocket.closeTimeoutSeconds",
                                                      "Setting WebSocket close timeout to ", " s",
                                                      Effect::Live),
        field<&S::webSocket, &W::pingIntervalSeconds>("webSocket.pingIntervalSeconds",
                                                      "Setting WebSocket ping interval to ", " s",
                                                      Effect::Live),
        field<&S::webSocket, &W::overHttp2>(
            "webSocket.overHttp2", "Setting WebSockets over HTTP/2 to ", "", Effect::NextAccept),

        field<&S::timeouts, &T::lameConnectionSeconds>("timeouts.lameConnectionSeconds",
                                                       "Setting lame connection timeout to ", "",
                                                       Effect::Live),
        field<&S::timeouts, &T::requestHeaderSeconds>("timeouts.requestHeaderSeconds",
                                                      "Setting request header timeout to ", "",
                                                      Effect::Live),
        field<&S::timeouts, &T::requestBodySeconds>(
            "timeouts.requestBodySeconds", "Setting request body timeout to ", "", Effect::Live),
        field<&S::timeouts, &T::keepAliveSeconds>(
            "timeouts.keepAliveSeconds", "Setting keep-alive timeout to ", "", Effect::Live),
        field<&S::timeouts, &T::sendSeconds>("timeouts.sendSeconds", "Setting send timeout to ", "",
                                             Effect::Live),
        field<&S::timeouts, &T::maxKeepAliveDrops>("timeouts.maxKeepAliveDrops",
                                                   "Setting max keep alive drops to ", "",
                                                   Effect::NextAccept),

        field<&S::limits, &L::clientBufferSize>(
            "limits.clientBufferSize", "Setting client buffer size to ", " bytes", Effect::Live),
        field<&S::limits, &L::listenBacklog>("limits.listenBacklog", "Setting listen backlog to ",
                                             "", Effect::BeforeListening),
        field<&S::limits, &L::memoryBudget>("limits.memoryBudget", "Setting memory budget to ",
                                            " bytes", Effect::Live),
        field<&S::limits, &L::connectionsPerAddress>("limits.connectionsPerAddress",
                                                     "Setting connections per address to ", "",
                                                     Effect::NextAccept),
        field<&S::limits, &L::openingPerAddress>("limits.openingPerAddress",
                                                 "Setting opening connections per address to ", "",
                                                 Effect::NextAccept),

        field<&S::listen, &ListenOptions::ipv6Only>(
            "listen.ipv6Only", "Setting IPv6-only listening to ", "", Effect::BeforeListening),
        field<&S::listen, &ListenOptions::reusePort>("listen.reusePort", "Setting port sharing to ",
                                                     "", Effect::BeforeListening),

        field<&S::http2, &Http2Options::maxConcurrentStreams>(
            "http2.maxConcurrentStreams", "Setting HTTP/2 concurrent streams to ", "",
            Effect::NextAccept),
        field<&S::http2, &Http2Options::maxHeaderListSize>("http2.maxHeaderListSize",
                                                           "Setting HTTP/2 header list size to ",
                                                           " bytes", Effect::NextAccept),
        field<&S::http2, &Http2Options::streamWindow>(
            "http2.streamWindow", "Setting HTTP/2 stream window to ", " bytes", Effect::NextAccept),
        field<&S::http2, &Http2Options::connectionWindow>("http2.connectionWindow",
                                                          "Setting HTTP/2 connection window to ",
                                                          " bytes", Effect::NextAccept),
        field<&S::http2, &Http2Options::newStreamsPerRead>(
            "http2.newStreamsPerRead", "Setting HTTP/2 new streams per read to ", "",
            Effect::NextAccept),
        field<&S::http2, &Http2Options::resetsReceivedPerSecond>(
            "http2.resetsReceivedPerSecond", "Setting HTTP/2 resets received per second to ", "",
            Effect::NextAccept),
        field<&S::http2, &Http2Options::resetsSentPerSecond>(
            "http2.resetsSentPerSecond", "Setting HTTP/2 resets sent per second to ", "",
            Effect::NextAccept),

        field<&S::handlers, &HandlerOptions::catchErrors>(
            "handlers.catchErrors", "Setting catching of handler errors to ", "", Effect::Live),
        field<&S::listen, &ListenOptions::proxyProtocolNetworks>(
            "listen.proxyProtocolNetworks", "Setting PROXY protocol networks to '", "'",
            Effect::NextAccept),

        field<&S::compression, &CompressionOptions::enabled>(
            "compression.enabled", "Setting response compression to ", "", Effect::Live),
        field<&S::compression, &CompressionOptions::dynamic>(
            "compression.dynamic", "Setting compression of handlers' answers to ", "",
            Effect::Live),
        field<&S::compression, &CompressionOptions::gzipLevel>(
            "compression.gzipLevel", "Setting gzip level to ", "", Effect::Live),
        field<&S::compression, &CompressionOptions::brotliQuality>(
            "compression.brotliQuality", "Setting brotli quality to ", "", Effect::Live),
        field<&S::compression, &CompressionOptions::minimumSize>(
            "compression.minimumSize", "Setting smallest compressed body to ", " bytes",
            Effect::Live),
        field<&S::compression, &CompressionOptions::staticMaximumSize>(
            "compression.staticMaximumSize", "Setting largest compressed static file to ", " bytes",
            Effect::Live),
        field<&S::compression, &CompressionOptions::precompressedFiles>(
            "compression.precompressedFiles", "Setting precompressed static files to ", "",
            Effect::Live),
        field<&S::metrics, &MetricsOptions::enabled>(
            "metrics.enabled", "Setting the metrics page to ", "", Effect::Live),
        field<&S::metrics, &MetricsOptions::path>("metrics.path", "Setting the metrics path to ",
                                                  "", Effect::Live),
        field<&S::metrics, &MetricsOptions::allowedNetworks>(
            "metrics.allowedNetworks", "Setting the metrics page's networks to '", "'",
            Effect::Live),
        field<&S::accessLog, &AccessLogOptions::json>(
            "accessLog.json", "Setting JSON access log lines to ", "", Effect::Live),

        // The chain and its key are loaded, checked and reported together.
        {"tls.certificateChainFile tls.privateKeyFile", "Serving TLS with certificate chain ", "",
         Effect::NextAccept,
         [](const ServerOptions& a, const ServerOptions& b) {
             // One changed path is enough. A new key under the same chain makes the row differ
             // even though its log line, which names the chain alone, reads as before.
             return a.tls.certificateChainFile != b.tls.certificateChainFile ||
                    a.tls.privateKeyFile != b.tls.privateKeyFile;
         },
         [](ServerOptions& to, const ServerOptions& from) {
             // Both paths move together, so the target can't end up with the chain of one setup
             // and the key of another. After the copy the comparison above finds no difference.
             to.tls.certificateChainFile = from.tls.certificateChainFile;
             to.tls.privateKeyFile = from.tls.privateKeyFile;
         },
         [](const ServerOptions& options) { return options.tls.certificateChainFile; },
         [](const ServerOptions& options) {
             // Unlike the log text, this form names the key file as well. With neither file set it
             // shrinks to one "empty".
             return pairValue(valueText(options.tls.certificateChainFile),
                              valueText(options.tls.privateKeyFile));
         }},
        field<&S::tls, &TlsOptions::minimumVersion>(
            "tls.minimumVersion", "Setting TLS minimum version to ", "", Effect::NextAccept),
        field<&S::tls, &TlsOptions::answerPlainHttp>(
            "tls.answerPlainHttp", "Setting answers to plain HTTP on TLS to ", "", Effect::Live),
        // Both lists are checked by OpenSSL together and reported in one line.
        {"tls.tls12CipherList tls.tls13CipherSuites", "Setting TLS ciphers to '", "' (TLS 1.3)",
         Effect::NextAccept,
         [](const ServerOptions& a, const ServerOptions& b) {
             // A change to either list marks the whole row as different, since the two share one
             // log line.
             return a.tls.tls12CipherList != b.tls.tls12CipherList ||
                    a.tls.tls13CipherSuites != b.tls.tls13CipherSuites;
         },
         [](ServerOptions& to, const ServerOptions& from) {
             // Copying just one list would leave the row still differing from its source and mix
             // two cipher setups.
             to.tls.tls12CipherList = from.tls.tls12CipherList;
             to.tls.tls13CipherSuites = from.tls.tls13CipherSuites;
         },
         [](const ServerOptions& options) {
             // The text begins and ends inside quotes that the row's prefix opens and its suffix
             // closes. With lists A and B the line reads: Setting TLS ciphers to 'A' (TLS 1.2) and
             // 'B' (TLS 1.3). A change to the quotes in any of the three pieces has to be matched
             // in the others.
             return options.tls.tls12CipherList + "' (TLS 1.2) and '" +
                    options.tls.tls13CipherSuites;
         },
         [](const ServerOptions& options) {
             // Each list gets its own backticks, TLS 1.2 first, without the version labels of the
             // log line. Equal texts are written once, so two empty lists read "empty".
             return pairValue(valueText(options.tls.tls12CipherList),
                              valueText(options.tls.tls13CipherSuites));
         }},
    };
}

// The table is built on the first call and not during static initialization, so code running
// before main() can use it too. The language makes that first call safe from several threads at
// once. The vector is const and never resized, so pointers into it stay valid until static objects
// are destroyed at exit.
const std::vector<OptionRow>& rows() {
    static const std::vector<OptionRow> table = makeRows();
    return table;
}

} // namespace

// Returns string literals, so the caller has nothing to free and may keep the pointer.
const char* effectText(OptionEffect effect) {
    // There is no default label, which lets a compiler that checks switches over enums point out a
    // new OptionEffect without a text.
    switch (effect) {
    case OptionEffect::Live:
        return "live";
    case OptionEffect::NextAccept:
        return "next accept";
    case OptionEffect::BeforeListening:
        return "before listening";
    case OptionEffect::NextUpgrade:
        return "next upgrade";
    }
    // Reached only by a value outside the four cases; the caller gets an empty string, not a null
    // pointer.
    return "";
}

// Points at the first of optionRowCount() rows lying next to each other. There is no end marker,
// so the two functions have to be used together.
const OptionRow* optionRows() {
    return rows().data();
}

// Constant once the table exists. Either function may be called first, as both go through rows()
// and build the table when needed.
size_t optionRowCount() {
    return rows().size();
}

// Looks a row up by its complete name, with case and spacing exact. The paired TLS rows answer
// only to their joined name: "tls.certificateChainFile tls.privateKeyFile" finds one,
// "tls.privateKeyFile" alone does not. The search is linear over the table.
const OptionRow* findOptionRow(const std::string& fields) {
    for (const OptionRow& row : rows()) {
        // The loop variable is a reference, so the address returned is that of the row in the
        // static table, not of a copy that ends with the loop.
        if (fields == row.fields)
            return &row;
    }
    // An unknown name is an ordinary result, so callers have to test for null before using the
    // row.
    return nullptr;
}

// Describes the value held in the options passed in, whether or not it changed; detecting a change
// is the job of the row's comparison. With http.http10 on, the line is "Setting HTTP/1.0 requests
// to enabled", and a limits.memoryBudget of 1048576 gives "Setting memory budget to 1048576
// bytes". No newline is added.
std::string optionLogLine(const OptionRow& row, const ServerOptions& options) {
    return row.logPrefix + row.logValue(options) + row.logSuffix;
}

} // namespace kestrune::server
