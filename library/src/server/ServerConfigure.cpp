// The Server's settings: configure(), which checks a whole ServerOptions before it changes
// anything, standards mode, and the setters, each a wrapper that changes one field through
// the same path.
#include <algorithm>
#include <string_view>

#include "core/LogMessage.h"
#include "kestrune/Server.h"
#include "server/ConnectionTable.h"
#include "server/OptionTable.h"
#ifdef KESTRUNE_HAVE_TLS
#include "server/ServerInternals.h"
#include "transport/TlsSocket.h"
#endif

namespace kestrune {

namespace {

using Level = Logger::Level;

// The rows configure() treats apart from the others.
constexpr const char* TlsFilesRow = "tls.certificateChainFile tls.privateKeyFile";
// Compared as text with each row's fields, and used to look the row up, so it must match the
// table's wording exactly. A change to this row or the cipher row makes applyOptions() push the
// parameters into the TLS context again.
constexpr const char* TlsVersionRow = "tls.minimumVersion";
constexpr const char* TlsCiphersRow = "tls.tls12CipherList tls.tls13CipherSuites";
// Passed as the row to log by setLameConnectionTimeoutSeconds() and matched in applyOptions(),
// where it triggers a fresh sweep of the connections.
constexpr const char* LameRow = "timeouts.lameConnectionSeconds";

// TLS1_2_VERSION or TLS1_3_VERSION as OpenSSL numbers them, 0 for any other text.
int tlsVersionNumber(const std::string& version) {
    // The 0 serves as the refusal mark: optionsAcceptable() turns it into an Error, so by the time
    // applyOptions() passes the number to the context it is one of the two real versions.
    return version == "1.2" ? 0x0303 : version == "1.3" ? 0x0304 : 0;
}

// The first value out of its range, as a sentence; empty when all are within.
std::string rangeProblem(const ServerOptions& options) {
    // Settings where 0 is a legal value and only a negative one is refused. A new integer option
    // with that rule needs a row here, since nothing else in this check would catch it.
    const struct {
        const char* name;
        int value;
    } notNegative[] = {
        {"timeouts.requestHeaderSeconds", options.timeouts.requestHeaderSeconds},
        {"timeouts.requestBodySeconds", options.timeouts.requestBodySeconds},
        {"timeouts.keepAliveSeconds", options.timeouts.keepAliveSeconds},
        {"timeouts.sendSeconds", options.timeouts.sendSeconds},
        {"webSocket.closeTimeoutSeconds", options.webSocket.closeTimeoutSeconds},
        {"webSocket.pingIntervalSeconds", options.webSocket.pingIntervalSeconds},
        {"limits.listenBacklog", options.limits.listenBacklog},
        {"http2.streamWindow", options.http2.streamWindow},
        {"http2.connectionWindow", options.http2.connectionWindow},
    };
    // The first offender in table order ends the search, so one refused configuration gives one
    // sentence even if several values are bad. A sendSeconds of -5 reads "timeouts.sendSeconds is
    // -5, 0 or more expected".
    for (const auto& bound : notNegative) {
        if (bound.value < 0)
            return std::string(bound.name) + " is " + std::to_string(bound.value) +
                   ", 0 or more expected";
    }
    if (options.webSocket.maxMessageSize == 0)
        return "webSocket.maxMessageSize is 0, 1 or more expected";
    // Level 0 is refused here, although zlib itself accepts it as "store without compressing".
    if (options.compression.gzipLevel < 1 || options.compression.gzipLevel > 9)
        return "compression.gzipLevel is " + std::to_string(options.compression.gzipLevel) +
               ", 1 to 9 expected";
    // Unlike the gzip level, 0 is accepted: it is Brotli's lowest quality and still compresses.
    if (options.compression.brotliQuality < 0 || options.compression.brotliQuality > 11)
        return "compression.brotliQuality is " + std::to_string(options.compression.brotliQuality) +
               ", 0 to 11 expected";
    // The leading slash is required, so "metrics" is refused while "/metrics" passes.
    if (options.metrics.path.empty() || options.metrics.path[0] != '/')
        return "metrics.path is '" + options.metrics.path + "', a path starting with / expected";
    if (options.webSocket.maxInflatedSize == 0)
        return "webSocket.maxInflatedSize is 0, 1 or more expected";
    // The value becomes a header line as it is.
    if (options.http.allowOrigin.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return "http.allowOrigin holds a line break or NUL";
    // Empty means no problem; optionsAcceptable() tests for exactly that.
    return {};
}

// Whether `next` may be applied; when not, one Error line says why. A certificate chain that
// `reload` asks for is loaded into `loaded`.
bool optionsAcceptable(const ServerOptions& current, const ServerOptions& next, bool reload,
                       std::shared_ptr<transport::TlsContext>& loaded, Logger& logger) {
    // The checks run from plain value comparisons to the certificate load, which comes last. A
    // configuration refused for any other reason therefore never fills `loaded`, and nothing in
    // `current` is touched on any path.
    const std::string problem = rangeProblem(next);
    if (!problem.empty()) {
        KESTRUNE_LOG(logger, Level::Error, "Unable to configure the server: " << problem);
        return false;
    }
#ifndef KESTRUNE_HAVE_HTTP2
    // One of the three switches is enough to refuse the whole configuration, including the changes
    // that have nothing to do with HTTP/2.
    if (next.http.http2 || next.http.h2c || next.http.h2cUpgrade) {
        KESTRUNE_LOG(logger, Level::Error,
                     "Unable to serve HTTP/2: kestrune was built without libnghttp2");
        return false;
    }
#endif
    const TlsOptions& tls = next.tls;
    if (tlsVersionNumber(tls.minimumVersion) == 0) {
        KESTRUNE_LOG(logger, Level::Error,
                     "Unable to set the TLS minimum version to '" << tls.minimumVersion
                                                                  << "': 1.2 or 1.3 expected");
        return false;
    }
    // The two names must be both empty or both set: a chain without a key gives false != true and
    // is refused. Both empty is fine for plain HTTP, but not when a load was asked for, so
    // setTlsCertificate() with two empty names fails; going back to plain HTTP is done through
    // configure().
    if (tls.certificateChainFile.empty() != tls.privateKeyFile.empty() ||
        (reload && tls.certificateChainFile.empty())) {
        KESTRUNE_LOG(logger, Level::Error,
                     "Unable to serve TLS: a certificate chain file and its private key file "
                     "are both needed");
        return false;
    }
#ifdef KESTRUNE_HAVE_TLS
    // Only lists that differ from the current ones are tried, so a change to an unrelated option
    // does not pay for the cipher check.
    if (tls.tls12CipherList != current.tls.tls12CipherList ||
        tls.tls13CipherSuites != current.tls.tls13CipherSuites) {
        const std::string refused =
            transport::TlsContext::cipherProblem(tls.tls12CipherList, tls.tls13CipherSuites);
        if (!refused.empty()) {
            KESTRUNE_LOG(logger, Level::Error, "Unable to set the TLS ciphers: " << refused);
            return false;
        }
    }
    // The assignment inside the condition happens only when `reload` is set. Otherwise `loaded`
    // stays null, which applyOptions() reads as "keep the context there is".
    if (reload && !(loaded = transport::TlsContext::load(tls.certificateChainFile,
                                                         tls.privateKeyFile, logger)))
        return false; // the load logged why
    return true;
#else
    (void)current;
    (void)loaded;
    // Without OpenSSL a default TlsOptions is the only acceptable one. Comparing against it lets a
    // caller pass untouched options through, while any TLS setting that could not be honoured is
    // refused instead of being silently ignored.
    const TlsOptions plain;
    if (!tls.certificateChainFile.empty()) {
        KESTRUNE_LOG(logger, Level::Error,
                     "Unable to serve TLS with " << tls.certificateChainFile
                                                 << ": kestrune was built without OpenSSL");
        return false;
    }
    // The text has already passed the version check above, so what is refused here is a valid
    // version that is not the default.
    if (tls.minimumVersion != plain.minimumVersion) {
        KESTRUNE_LOG(logger, Level::Error,
                     "Unable to set the TLS minimum version: kestrune was built without OpenSSL");
        return false;
    }
    if (tls.tls12CipherList != plain.tls12CipherList ||
        tls.tls13CipherSuites != plain.tls13CipherSuites) {
        KESTRUNE_LOG(logger, Level::Error,
                     "Unable to set the TLS ciphers: kestrune was built without OpenSSL");
        return false;
    }
    return true;
#endif
}

// `base` with every field standards mode governs back to its default.
ServerOptions classic(ServerOptions base) {
    // The governed fields are not listed anywhere in this function: they are found by applying
    // standards mode to the defaults and seeing which rows change. A field added to standards() is
    // thus reset here too, provided it has a row in the option table.
    const ServerOptions defaults;
    const ServerOptions standards = ServerOptions::standards(defaults);
    for (size_t i = 0; i < server::optionRowCount(); ++i) {
        const server::OptionRow& row = server::optionRows()[i];
        // A row that is equal on both sides is left as `base` has it, so settings outside
        // standards mode survive switching it off.
        if (row.differs(standards, defaults))
            row.copy(base, defaults);
    }
    return base;
}

} // namespace

// With no row forced, only rows that really change are logged; passing options equal to the
// current ones writes no Info line and returns true. On false the current options are still in
// force, whole.
bool Server::configure(const ServerOptions& options) {
    return applyOptions(options, nullptr);
}

// The single path by which this code changes `_options`: check everything, then copy and log row
// by row, then bring the sweep and the TLS context into line. `alwaysLogged` names a row to be
// treated as touched even when its value is the same; null forces none.
bool Server::applyOptions(const ServerOptions& next, const char* alwaysLogged) {
    // An unknown name yields null, and the setter then loses its log line for an unchanged value
    // without any error. The names passed by the setters must follow the table.
    const server::OptionRow* forced = alwaysLogged ? server::findOptionRow(alwaysLogged) : nullptr;
    // Used without a null test, so the table must hold a row with exactly the text of TlsFilesRow.
    const server::OptionRow* tlsFiles = server::findOptionRow(TlsFilesRow);
    // Taken before the loop, which copies `next` into `_options`; asked afterwards, the two would
    // no longer differ and the context would not be dropped when the names are cleared.
    const bool filesChanged = tlsFiles->differs(_options, next);
    // Forcing the row reads the files again under unchanged names, which is how a renewed
    // certificate is picked up. Without forcing, only new, non-empty names cause a load.
    const bool reload =
        forced == tlsFiles || (filesChanged && !next.tls.certificateChainFile.empty());
    std::shared_ptr<transport::TlsContext> loaded;
    // Nothing has been modified up to here, and nothing after this point can refuse, so a
    // configuration is applied whole or not at all.
    if (!optionsAcceptable(_options, next, reload, loaded, *_logger))
        return false;

    bool tlsParametersChanged = false;
    bool lameChanged = false;
    for (size_t i = 0; i < server::optionRowCount(); ++i) {
        // Must stay a reference: the comparisons with `forced` and `tlsFiles` are by address, and
        // a copy of the row would never match.
        const server::OptionRow& row = server::optionRows()[i];
        const bool changed = row.differs(_options, next);
        if (!changed && &row != forced)
            continue;
        // Copied before logging because the log line is built from `_options` and must show the
        // new value.
        row.copy(_options, next);
        // With this row and nothing loaded, the names can only have been cleared: a forced row or
        // a new name has either produced a context or been refused above.
        if (&row == tlsFiles && !loaded)
            KESTRUNE_LOG(*_logger, Level::Info, "Serving plain HTTP: no TLS certificate named");
        else
            KESTRUNE_LOG(*_logger, Level::Info, server::optionLogLine(row, _options));
        // Made a std::string so that the comparisons below look at the text and not at the
        // pointers.
        const std::string fields = row.fields;
        // Needs a real change: setting the version it already has is logged but leaves the running
        // context alone.
        tlsParametersChanged |= changed && (fields == TlsVersionRow || fields == TlsCiphersRow);
        // Set for a forced row as well, so setLameConnectionTimeoutSeconds() asks for a new sweep
        // even with the same number.
        lameChanged |= fields == LameRow;
    }
    if (lameChanged)
        _internals->connections.sweepAgain(); // the next pass sweeps with the new timeout
#ifdef KESTRUNE_HAVE_TLS
    const TlsOptions& tls = _options.tls;
    // Either a context was just loaded, or the one in use needs new parameters. With no TLS in
    // use, a version or cipher change is only stored in `_options` and takes effect when a
    // certificate is loaded later.
    if (loaded || (_internals->tls && tlsParametersChanged)) {
        std::shared_ptr<transport::TlsContext> context = loaded ? loaded : _internals->tls;
        // Both parameters are set whichever of them changed, since a freshly loaded context has
        // not yet been given the configured values. They are set before the context is put in
        // place.
        context->setMinimumVersion(tlsVersionNumber(tls.minimumVersion));
        context->setCiphers(tls.tls12CipherList, tls.tls13CipherSuites);
        _internals->tls = std::move(context);
    } else if (filesChanged && tls.certificateChainFile.empty()) {
        // From here tlsEnabled() is false. Only the server's own reference is dropped; a context
        // shared elsewhere lives until its last holder lets go.
        _internals->tls.reset();
    }
#else
    (void)tlsParametersChanged;
#endif
    return true;
}

// Switching on lays the standards values over the current options. Switching off puts the governed
// fields back to their defaults, not to what they were before, so an individual choice made
// earlier for such a field is lost.
void Server::setStandardsMode(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting standards mode to " << (enabled ? "enabled" : "disabled"));
    _standardsMode = enabled;
    applyOptions(enabled ? ServerOptions::standards(_options) : classic(_options), nullptr);
}

// `next` is `_options` itself here, so no row differs and only the forced one is handled. Returns
// false when no certificate is named or the load fails, and the context in use then stays.
bool Server::reloadTlsCertificate() {
    return applyOptions(_options, TlsFilesRow);
}

// ---- The setters: one field each, logged even when it does not change ----

namespace {

// Deadlines have always taken 0 or less for "unbounded".
int unboundedAsZero(int seconds) {
    // Turns -5 into 0 and leaves 30 as it is. Without it rangeProblem() would refuse the negative
    // number and the old deadline would remain.
    return seconds < 0 ? 0 : seconds;
}

} // namespace

// The pattern of all the setters: copy the options, change the field, and hand the copy over with
// the name of its row. Those returning void drop the result, so a refused value shows only as an
// Error line and the old setting stays.
void Server::setStaticPath(const char* staticPath) {
    ServerOptions next = _options;
    next.http.staticPath = staticPath;
    applyOptions(next, "http.staticPath");
}

// Not among the range checks, so a negative number is stored as given.
void Server::setLameConnectionTimeoutSeconds(int seconds) {
    ServerOptions next = _options;
    next.timeouts.lameConnectionSeconds = seconds;
    applyOptions(next, LameRow);
}

void Server::setMaxKeepAliveDrops(int maxDrops) {
    ServerOptions next = _options;
    next.timeouts.maxKeepAliveDrops = maxDrops;
    applyOptions(next, "timeouts.maxKeepAliveDrops");
}

void Server::setPerMessageDeflateEnabled(bool enabled) {
    ServerOptions next = _options;
    next.webSocket.perMessageDeflate = enabled;
    applyOptions(next, "webSocket.perMessageDeflate");
}

// Also caps what webSocketMaxMessageSize() reports.
void Server::setClientBufferSize(size_t bytes) {
    ServerOptions next = _options;
    next.limits.clientBufferSize = bytes;
    applyOptions(next, "limits.clientBufferSize");
}

void Server::setWebSocketFullFraming(bool enabled) {
    ServerOptions next = _options;
    next.webSocket.fullFraming = enabled;
    applyOptions(next, "webSocket.fullFraming");
}

// 0 is refused and the old limit kept. A size above the client buffer is stored in full but has no
// effect on webSocketMaxMessageSize() until the buffer grows.
void Server::setWebSocketMaxMessageSize(size_t bytes) {
    ServerOptions next = _options;
    next.webSocket.maxMessageSize = bytes;
    applyOptions(next, "webSocket.maxMessageSize");
}

void Server::setWebSocketUtf8Validation(bool enabled) {
    ServerOptions next = _options;
    next.webSocket.utf8Validation = enabled;
    applyOptions(next, "webSocket.utf8Validation");
}

void Server::setWebSocketCloseHandshake(bool enabled) {
    ServerOptions next = _options;
    next.webSocket.closeHandshake = enabled;
    applyOptions(next, "webSocket.closeHandshake");
}

// Not clamped as the deadlines are: a negative number is refused with an Error line and the
// previous timeout stays.
void Server::setWebSocketCloseTimeoutSeconds(int seconds) {
    ServerOptions next = _options;
    next.webSocket.closeTimeoutSeconds = seconds;
    applyOptions(next, "webSocket.closeTimeoutSeconds");
}

void Server::setPerMessageDeflateNegotiation(bool enabled) {
    ServerOptions next = _options;
    next.webSocket.perMessageDeflateNegotiation = enabled;
    applyOptions(next, "webSocket.perMessageDeflateNegotiation");
}

// A negative interval is refused, not taken as 0.
void Server::setWebSocketPingIntervalSeconds(int seconds) {
    ServerOptions next = _options;
    next.webSocket.pingIntervalSeconds = seconds;
    applyOptions(next, "webSocket.pingIntervalSeconds");
}

void Server::setListenBacklog(int backlog) {
    ServerOptions next = _options;
    next.limits.listenBacklog = backlog;
    applyOptions(next, "limits.listenBacklog");
}

void Server::setRequestHeaderTimeoutSeconds(int seconds) {
    ServerOptions next = _options;
    next.timeouts.requestHeaderSeconds = unboundedAsZero(seconds);
    applyOptions(next, "timeouts.requestHeaderSeconds");
}

void Server::setRequestBodyTimeoutSeconds(int seconds) {
    ServerOptions next = _options;
    next.timeouts.requestBodySeconds = unboundedAsZero(seconds);
    applyOptions(next, "timeouts.requestBodySeconds");
}

void Server::setKeepAliveTimeoutSeconds(int seconds) {
    ServerOptions next = _options;
    next.timeouts.keepAliveSeconds = unboundedAsZero(seconds);
    applyOptions(next, "timeouts.keepAliveSeconds");
}

void Server::setSendTimeoutSeconds(int seconds) {
    ServerOptions next = _options;
    next.timeouts.sendSeconds = unboundedAsZero(seconds);
    applyOptions(next, "timeouts.sendSeconds");
}

void Server::setMemoryBudget(size_t bytes) {
    ServerOptions next = _options;
    next.limits.memoryBudget = bytes;
    applyOptions(next, "limits.memoryBudget");
}

void Server::setStatisticsEnabled(bool enabled) {
    ServerOptions next = _options;
    next.http.statisticsEnabled = enabled;
    applyOptions(next, "http.statisticsEnabled");
}

// Loads the files even when the names are the current ones. On failure the names and the context
// stay as they were, so a server already on TLS keeps its old certificate.
bool Server::setTlsCertificate(const std::string& certificateChainFile,
                               const std::string& privateKeyFile) {
    ServerOptions next = _options;
    next.tls.certificateChainFile = certificateChainFile;
    next.tls.privateKeyFile = privateKeyFile;
    return applyOptions(next, TlsFilesRow);
}

// Anything other than "1.2" or "1.3" returns false, including spellings such as "TLSv1.2".
bool Server::setTlsMinimumVersion(const std::string& version) {
    ServerOptions next = _options;
    next.tls.minimumVersion = version;
    return applyOptions(next, TlsVersionRow);
}

// The two lists share one row and are checked together, so one bad list refuses both. A caller
// changing one must pass the current value of the other.
bool Server::setTlsCiphers(const std::string& tls12CipherList,
                           const std::string& tls13CipherSuites) {
    ServerOptions next = _options;
    next.tls.tls12CipherList = tls12CipherList;
    next.tls.tls13CipherSuites = tls13CipherSuites;
    return applyOptions(next, TlsCiphersRow);
}

void Server::setConfineStaticFiles(bool confine) {
    ServerOptions next = _options;
    next.http.confineStaticFiles = confine;
    applyOptions(next, "http.confineStaticFiles");
}

void Server::setTrustForwardedProto(bool trust) {
    ServerOptions next = _options;
    next.http.trustForwardedProto = trust;
    applyOptions(next, "http.trustForwardedProto");
}

void Server::setHttp10Enabled(bool enabled) {
    ServerOptions next = _options;
    next.http.http10 = enabled;
    applyOptions(next, "http.http10");
}

void Server::setConnectionCloseHonoured(bool honoured) {
    ServerOptions next = _options;
    next.http.honourConnectionClose = honoured;
    applyOptions(next, "http.honourConnectionClose");
}

void Server::setExpectContinueEnabled(bool enabled) {
    ServerOptions next = _options;
    next.http.expectContinue = enabled;
    applyOptions(next, "http.expectContinue");
}

void Server::setChunkedRequestsEnabled(bool enabled) {
    ServerOptions next = _options;
    next.http.chunkedRequests = enabled;
    applyOptions(next, "http.chunkedRequests");
}

void Server::setStrictRequestParsing(bool strict) {
    ServerOptions next = _options;
    next.http.strictParsing = strict;
    applyOptions(next, "http.strictParsing");
}

void Server::setPayloadTooLargeStatus(bool enabled) {
    ServerOptions next = _options;
    next.http.payloadTooLarge413 = enabled;
    applyOptions(next, "http.payloadTooLarge413");
}

void Server::setPatchEnabled(bool enabled) {
    ServerOptions next = _options;
    next.http.patch = enabled;
    applyOptions(next, "http.patch");
}

void Server::setHandlerErrorsSentAsBuilt(bool enabled) {
    ServerOptions next = _options;
    next.http.handlerErrorsAsBuilt = enabled;
    applyOptions(next, "http.handlerErrorsAsBuilt");
}

// An origin with a line break or NUL is refused, leaving the previous one in force.
void Server::setAccessControlAllowOrigin(const std::string& origin) {
    ServerOptions next = _options;
    next.http.allowOrigin = origin;
    applyOptions(next, "http.allowOrigin");
}

void Server::setModernContentTypes(bool enabled) {
    ServerOptions next = _options;
    next.http.modernContentTypes = enabled;
    applyOptions(next, "http.modernContentTypes");
}

void Server::setConditionalRequestsEnabled(bool enabled) {
    ServerOptions next = _options;
    next.http.conditionalRequests = enabled;
    applyOptions(next, "http.conditionalRequests");
}

void Server::setMultipartRangesEnabled(bool enabled) {
    ServerOptions next = _options;
    next.http.multipartRanges = enabled;
    applyOptions(next, "http.multipartRanges");
}

// ---- The getters the options value replaces ----

bool Server::webSocketFullFraming() const {
    return _options.webSocket.fullFraming;
}

// The effective limit, not the stored one: with a 16 MiB message limit and a 1 MiB client buffer
// it is 1 MiB. It is worked out on each call, so a change to either setting shows at once.
size_t Server::webSocketMaxMessageSize() const {
    return std::min(_options.webSocket.maxMessageSize, _options.limits.clientBufferSize);
}

bool Server::webSocketUtf8Validation() const {
    return _options.webSocket.utf8Validation;
}

bool Server::webSocketCloseHandshake() const {
    return _options.webSocket.closeHandshake;
}

int Server::webSocketCloseTimeoutSeconds() const {
    return _options.webSocket.closeTimeoutSeconds;
}

bool Server::perMessageDeflateNegotiation() const {
    return _options.webSocket.perMessageDeflateNegotiation;
}

int Server::webSocketPingIntervalSeconds() const {
    return _options.webSocket.pingIntervalSeconds;
}

int Server::sendTimeoutSeconds() const {
    return _options.timeouts.sendSeconds;
}

size_t Server::memoryBudget() const {
    return _options.limits.memoryBudget;
}

size_t Server::standardsMemoryBudget() {
    return ServerOptions::standardsMemoryBudget();
}

bool Server::statisticsEnabled() const {
    return _options.http.statisticsEnabled;
}

// Answers from the context and not from the file names in the options.
bool Server::tlsEnabled() const {
    return _internals->tls != nullptr;
}

bool Server::confineStaticFiles() const {
    return _options.http.confineStaticFiles;
}

bool Server::trustsForwardedProto() const {
    return _options.http.trustForwardedProto;
}

// A reference into the live options, not a snapshot: a caller that keeps it sees later changes,
// and must not outlive the Server.
const HttpOptions& Server::httpOptions() const {
    return _options.http;
}

} // namespace kestrune
