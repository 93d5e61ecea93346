// The Server's HTTP options: one setter per piece, each logged as the other settings are, and
// the standards-mode values of all of them.
#include "core/LogMessage.h"
#include "kestrune/Server.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

// Returns string literals, so the pointer stays valid and nobody has to free it.
const char* state(bool enabled) {
    return enabled ? "enabled" : "disabled";
}

} // namespace

// Like the setters below, it logs first and then stores, without comparing with the old value, so
// a repeated call writes its line again.
void Server::setHttp10Enabled(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting HTTP/1.0 requests to " << state(enabled));
    _settings.http.http10 = enabled;
}

void Server::setConnectionCloseHonoured(bool honoured) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting honouring of Connection: close to " << state(honoured));
    _settings.http.honourConnectionClose = honoured;
}

void Server::setExpectContinueEnabled(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting Expect: 100-continue to " << state(enabled));
    _settings.http.expectContinue = enabled;
}

void Server::setChunkedRequestsEnabled(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting chunked request bodies to " << state(enabled));
    _settings.http.chunkedRequests = enabled;
}

void Server::setStrictRequestParsing(bool strict) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting strict request parsing to " << state(strict));
    _settings.http.strictParsing = strict;
}

void Server::setPayloadTooLargeStatus(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting 413 for bodies too large to " << state(enabled));
    _settings.http.payloadTooLarge413 = enabled;
}

void Server::setPatchEnabled(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting PATCH requests to " << state(enabled));
    _settings.http.patch = enabled;
}

void Server::setHandlerErrorsSentAsBuilt(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting handler error responses sent as built to " << state(enabled));
    _settings.http.handlerErrorsAsBuilt = enabled;
}

// The quotes in the log line keep an empty origin visible, as ''. The text is stored exactly as
// given.
void Server::setAccessControlAllowOrigin(const std::string& origin) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting Access-Control-Allow-Origin to '" << origin << "'");
    _settings.http.allowOrigin = origin;
}

void Server::setModernContentTypes(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting modern content types to " << state(enabled));
    _settings.http.modernContentTypes = enabled;
}

void Server::setConditionalRequestsEnabled(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting conditional requests to " << state(enabled));
    _settings.http.conditionalRequests = enabled;
}

void Server::setMultipartRangesEnabled(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting multipart ranges to " << state(enabled));
    _settings.http.multipartRanges = enabled;
}

// Switches the whole group in one direction and overwrites any choice made earlier through a
// single setter; to keep an exception, call that setter afterwards. Going through the setters
// gives each of those twelve options its own log line.
void Server::setHttpStandards(bool enabled) {
    setHttp10Enabled(enabled);
    setConnectionCloseHonoured(enabled);
    setExpectContinueEnabled(enabled);
    setChunkedRequestsEnabled(enabled);
    setStrictRequestParsing(enabled);
    setPayloadTooLargeStatus(enabled);
    setPatchEnabled(enabled);
    setHandlerErrorsSentAsBuilt(enabled);
    // The one option here that is not a switch, so the flag picks between two texts: an empty
    // origin when enabled, "*" when disabled.
    setAccessControlAllowOrigin(enabled ? "" : "*");
    setModernContentTypes(enabled);
    setConditionalRequestsEnabled(enabled);
    setMultipartRangesEnabled(enabled);
    // This field and the five after it are written directly, so their change leaves no log line of
    // its own. They simply follow the flag: all six are true after setHttpStandards(true) and
    // false after setHttpStandards(false).
    _settings.http.requireHost = enabled;
    _settings.http.absoluteForm = enabled;
    _settings.http.rangeNotSatisfiable = enabled;
    _settings.http.modernErrorPages = enabled;
    _settings.http.malformedUriBadRequest = enabled;
    _settings.http.strictUpgrade = enabled;
}

} // namespace kestrune
