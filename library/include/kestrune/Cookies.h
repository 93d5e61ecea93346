// Cookies: reading the Cookie header of a request, and building Set-Cookie values with their
// attributes checked (RFC 6265). Values and stateless functions, safe on any thread; a
// SetCookie belongs to the code building a response.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

class Request;

// Every name=value pair of a Cookie header, in order; pieces without '=' are skipped and
// double quotes around a value removed. Values are given as sent, not decoded.
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header);
// Every cookie of the request (its Cookie header), in order.
std::vector<std::pair<std::string, std::string>> requestCookies(const Request& request);
// The first cookie of this name, or nothing.
std::optional<std::string> requestCookie(const Request& request, const std::string& name);

// One Set-Cookie header value. Each setter checks its input and throws std::invalid_argument
// with the reason: a name must be an HTTP token, a value cookie-octets (use
// encodeQueryComponent() for arbitrary text), a path or domain free of ';' and control
// characters; SameSite=None needs Secure, which text() checks.
class SetCookie {
public:
    // The SameSite attribute.
    enum class SameSite { Unset, Strict, Lax, None };

    // A session cookie (no Max-Age or Expires) with no other attribute.
    SetCookie(const std::string& name, const std::string& value);

    // Path=...
    SetCookie& path(const std::string& path);
    // Domain=...
    SetCookie& domain(const std::string& domain);
    // Max-Age=seconds; 0 or less asks the browser to drop the cookie now.
    SetCookie& maxAge(int64_t seconds);
    // Expires= the time as an HTTP date.
    SetCookie& expires(time_t when);
    // Secure: https only.
    SetCookie& secure(bool on = true);
    // HttpOnly: hidden from scripts.
    SetCookie& httpOnly(bool on = true);
    // SameSite=Strict, Lax or None.
    SetCookie& sameSite(SameSite mode);

    // The cookie's name.
    const std::string& name() const { return _name; }
    // The header value: "name=value; Path=/; HttpOnly; ...". Throws std::invalid_argument for
    // SameSite=None without Secure.
    std::string text() const;

private:
    std::string _name;
    std::string _value;
    std::string _path;
    std::string _domain;
    std::optional<int64_t> _maxAge;
    std::optional<time_t> _expires;
    bool _secure = false;
    bool _httpOnly = false;
    SameSite _sameSite = SameSite::Unset;
};

} // namespace kestrune
