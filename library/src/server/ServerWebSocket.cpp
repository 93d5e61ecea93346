// The Server's WebSocket standards settings, and what a WebSocket end point matched.
#include <algorithm>

#include "core/LogMessage.h"
#include "kestrune/Server.h"
#include "kestrune/UrlCoding.h"
#include "routing/WebSocketRoutes.h"

namespace kestrune {

namespace {

using Level = Logger::Level;

const char* enabledText(bool enabled) {
    return enabled ? "enabled" : "disabled";
}

} // namespace

void Server::setWebSocketStandards(bool enabled) {
    setWebSocketFullFraming(enabled);
    setWebSocketUtf8Validation(enabled);
    setWebSocketCloseHandshake(enabled);
    setPerMessageDeflateNegotiation(enabled);
    _settings.webSocketMaxInflatedSize = enabled ? ServerSettings::StandardsWebSocketMaxInflatedSize
                                                 : ServerSettings::DefaultWebSocketMaxInflatedSize;
}

void Server::setWebSocketFullFraming(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting WebSocket full framing to " << enabledText(enabled));
    _settings.webSocketFullFraming = enabled;
}

void Server::setWebSocketMaxMessageSize(size_t bytes) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting WebSocket maximum message size to " << bytes << " bytes");
    _settings.webSocketMaxMessageSize = bytes;
}

size_t Server::webSocketMaxMessageSize() const {
    return std::min(_settings.webSocketMaxMessageSize, _settings.clientBufferSize);
}

void Server::setWebSocketUtf8Validation(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting WebSocket UTF-8 validation to " << enabledText(enabled));
    _settings.webSocketUtf8Validation = enabled;
}

void Server::setWebSocketCloseHandshake(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting WebSocket close handshake to " << enabledText(enabled));
    _settings.webSocketCloseHandshake = enabled;
}

void Server::setWebSocketCloseTimeoutSeconds(int seconds) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting WebSocket close timeout to " << seconds << " s");
    _settings.webSocketCloseTimeoutSeconds = seconds;
}

void Server::setPerMessageDeflateNegotiation(bool enabled) {
    KESTRUNE_LOG(*_logger, Level::Info,
                 "Setting per-message deflate negotiation to " << enabledText(enabled));
    _settings.perMessageDeflateNegotiation = enabled;
}

void Server::setWebSocketPingIntervalSeconds(int seconds) {
    KESTRUNE_LOG(*_logger, Level::Info, "Setting WebSocket ping interval to " << seconds << " s");
    _settings.webSocketPingIntervalSeconds = seconds;
}

std::optional<RouteMatch> Server::webSocketRoute(const Request& request) const {
    const std::string& target = request.getRequestUri();
    RouteMatch match;
    const std::string path = target.substr(0, target.find('?'));
    if (_webSocketHandlerMap.count(path) == 0 &&
        !(_webSocketRoutes && _webSocketRoutes->find(target, &match)))
        return std::nullopt;
    const size_t question = target.find('?');
    if (question != std::string::npos) {
        if (auto query = parseFormEncoded(std::string_view(target).substr(question + 1)))
            match.setQuery(std::move(*query));
    }
    return match;
}

} // namespace kestrune
