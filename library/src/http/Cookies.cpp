/*
 * Reads the Cookie header of a request into name and value pairs, and builds the text of a
 * Set-Cookie header. Reading is lenient: a piece that is not a named pair is skipped. Building is
 * strict: the constructor and the setters that take text throw std::invalid_argument through
 * check() before a bad value can reach a header. Setters return the object for chaining and may be
 * called in any order, because text() writes the attributes in its own fixed order and tests the
 * one rule that spans two of them.
 */
#include "kestrune/Cookies.h"

#include <cctype>
#include <stdexcept>

#include "kestrune/Request.h"
#include "kestrune/StringUtil.h"

namespace kestrune {

namespace {

bool isTokenChar(unsigned char c) {
    static const char Separators[] = "()<>@,;:\\\"/[]?={} \t";
    if (c <= 0x20 || c >= 0x7f)
        return false;
    for (const char* s = Separators; *s; ++s) {
        if (c == static_cast<unsigned char>(*s))
            return false;
    }
    return true;
}

// RFC 6265's cookie-octet: visible ASCII but for '"', ',', ';' and '\'.
bool isCookieOctet(unsigned char c) {
    return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

// Path and Domain values: no control characters and no ';', which would end the attribute.
bool isAttributeText(const std::string& text) {
    for (const char c : text) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
        // hence below 0x20, and refuse UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == ';')
            return false;
    }
    return true;
}

void check(bool ok, const std::string& cookie, const std::string& reason) {
    if (!ok)
        throw std::invalid_argument("Set-Cookie '" + cookie + "': " + reason);
}

} // namespace

// Splits at every ';', even one inside quotes, and keeps duplicates in the order they came. For
// example, 'a=1; b="x y"; =z; c' yields (a, 1) and (b, x y): the third piece has no name and the
// last no '='.
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header) {
    std::vector<std::pair<std::string, std::string>> cookies;
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string_view::npos)
            end = header.size();
        const std::string piece = trimWhitespace(std::string(header.substr(start, end - start)));
        // Only the first '=' separates, so "t=a=b" has the value "a=b".
        const size_t equals = piece.find('=');
        if (equals != std::string::npos && equals > 0) {
            std::string name = trimWhitespace(piece.substr(0, equals));
            std::string value = trimWhitespace(piece.substr(equals + 1));
            // The length test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            cookies.emplace_back(std::move(name), std::move(value));
        }
        // After the last piece this is one past the header's size, which ends the loop.
        start = end + 1;
    }
    return cookies;
}

std::vector<std::pair<std::string, std::string>> requestCookies(const Request& request) {
    // The pairs own their text, so what getHeader returns need only last until the call is over.
    return parseCookieHeader(request.getHeader("Cookie"));
}

std::optional<std::string> requestCookie(const Request& request, const std::string& name) {
    // The first cookie of that exact name wins. The list is a temporary owned by this loop, so its
    // value can be moved out. Each call parses the whole header again; to read several cookies,
    // call requestCookies once.
    for (auto& cookie : requestCookies(request)) {
        if (cookie.first == name)
            return std::move(cookie.second);
    }
    return std::nullopt;
}

SetCookie::SetCookie(const std::string& name, const std::string& value)
    : _name(name), _value(value) {
    // A throw here means no SetCookie exists at all. An empty value passes, as the loop over it
    // has nothing to check.
    check(!name.empty(), name, "a cookie needs a name");
    for (const char c : name)
        check(isTokenChar(static_cast<unsigned char>(c)), name, "the name must be an HTTP token");
    for (const char c : value)
        check(isCookieOctet(static_cast<unsigned char>(c)), name,
              "the value holds a character a cookie may not carry (encode it first)");
}

SetCookie& SetCookie::path(const std::string& path) {
    // An empty path is allowed and makes text() leave the attribute out. The check precedes the
    // assignment, so a refused path leaves the earlier one in place.
    check(isAttributeText(path) && (path.empty() || path[0] == '/'), _name,
          "a Path starts with '/' and holds no ';' or control character");
    _path = path;
    return *this;
}

SetCookie& SetCookie::domain(const std::string& domain) {
    // Unlike a path, an empty domain is refused.
    bool ok = !domain.empty();
    for (const char c : domain) {
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
    }
    check(ok, _name, "a Domain is a host name: letters, digits, '-' and '.'");
    _domain = domain;
    return *this;
}

SetCookie& SetCookie::maxAge(int64_t seconds) {
    _maxAge = seconds;
    return *this;
}

SetCookie& SetCookie::expires(time_t when) {
    _expires = when;
    return *this;
}

SetCookie& SetCookie::secure(bool on) {
    _secure = on;
    return *this;
}

SetCookie& SetCookie::httpOnly(bool on) {
    _httpOnly = on;
    return *this;
}

SetCookie& SetCookie::sameSite(SameSite mode) {
    _sameSite = mode;
    return *this;
}

std::string SetCookie::text() const {
    // Browsers drop a SameSite=None cookie that is not Secure.
    check(_sameSite != SameSite::None || _secure, _name, "SameSite=None needs Secure");
    std::string text = _name + "=" + _value;
    if (!_path.empty())
        text += "; Path=" + _path;
    if (!_domain.empty())
        text += "; Domain=" + _domain;
    // Tests whether a value was set, not whether it is nonzero: maxAge(0) still writes
    // "Max-Age=0", which tells a browser to drop the cookie.
    if (_maxAge)
        text += "; Max-Age=" + std::to_string(*_maxAge);
    if (_expires)
        text += "; Expires=" + webtime(*_expires);
    if (_secure)
        text += "; Secure";
    if (_httpOnly)
        text += "; HttpOnly";
    // Indexed by the enumerator's numeric value, so the names must stay in the order of SameSite's
    // enumerators.
    static const char* const SameSiteNames[] = {"", "Strict", "Lax", "None"};
    if (_sameSite != SameSite::Unset)
        text += std::string("; SameSite=") + SameSiteNames[static_cast<int>(_sameSite)];
    return text;
}

} // namespace kestrune
