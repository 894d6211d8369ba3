/*
 * Request fields are turned here into the plain values that scheme, cookie, login and list
 * handling need. Host and peer text passes through one host-splitting helper, whose result feeds
 * the loopback checks. Those checks decide whether a forwarded scheme counts, and the resulting
 * scheme in turn decides whether a cookie must be Secure. Query text takes a separate path: it is
 * cut into pairs, decoded, and for a limit parsed as a number. No state is kept between calls, and
 * unusable input gives an empty string, false or 0.
 */
#include "router/api/request_readers.h"

#include <charconv>
#include <optional>

#include "base/netaddr/hostport.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::api {
namespace {

bool IsLoopbackIP(std::string_view host) {
  auto addr = netaddr::ParseAddr(host);
  return addr && addr->IsLoopback();
}

// The value of the cookie header pairs "a=b; c=d", quotes around a value removed.
std::string CookieValue(const Request& req, std::string_view name) {
  // A request may carry several Cookie fields, so they are searched in order and the first match
  // wins, even when its value is empty.
  for (std::string_view header : req.headers.Values("Cookie")) {
    for (std::string_view part : base::Split(header, ';')) {
      part = base::TrimSpace(part);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || base::TrimSpace(part.substr(0, eq)) != name) continue;
      // Only the first '=' separates name from value, so "a=b=c" gives "b=c".
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// RequestHostOnly as a view into `host`: the checks made on every request copy nothing.
std::string_view HostOnly(std::string_view host) {
  host = base::TrimSpace(host);
  if (host.empty()) return {};
  // The split succeeds only when there is a port; a bare host falls through to the next line. The
  // result points into the caller's text, which must outlive it.
  if (auto hp = netaddr::SplitHostPort(host)) return netaddr::TrimBrackets(hp->host);
  return netaddr::TrimBrackets(host);
}

}  // namespace

std::string RequestHostOnly(std::string_view host) { return std::string(HostOnly(host)); }

std::string RemoteHostOnly(std::string_view addr) { return RequestHostOnly(addr); }

std::string FirstHeaderValue(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return {};
  // Without a comma, find gives npos and substr keeps the whole text. "HTTPS, http" gives "https".
  return base::AsciiLower(base::TrimSpace(value.substr(0, value.find(','))));
}

bool RequestPeerIsLoopback(const Request& req) { return IsLoopbackIP(HostOnly(req.remote_addr)); }

bool RequestHasTrustedForwardedHeaders(const Request& req) { return RequestPeerIsLoopback(req); }

bool IsLoopbackHostHeader(std::string_view host) {
  const std::string_view h = HostOnly(host);
  return base::AsciiEqualFold(h, "localhost") || IsLoopbackIP(h);
}

std::string TrustedForwardedScheme(const Request& req) {
  if (!RequestHasTrustedForwardedHeaders(req)) return {};
  std::string proto = FirstHeaderValue(req.headers.Get("X-Forwarded-Proto"));
  // Any other scheme is dropped, so RequestScheme falls back to the request's own.
  return proto == "http" || proto == "https" ? proto : std::string();
}

std::string RequestScheme(const Request& req) {
  // TLS on this connection comes first, so a forwarded "http" cannot lower it.
  if (req.tls) return "https";
  if (std::string forwarded = TrustedForwardedScheme(req); !forwarded.empty()) return forwarded;
  if (!req.scheme.empty()) return req.scheme;
  return "http";
}

bool SecureCookie(const Request& req) {
  if (RequestScheme(req) == "https") return true;
  return !IsLoopbackHostHeader(req.host);
}

std::string AuthSessionTokenFromRequest(const Request& req) {
  return CookieValue(req, kSessionCookieName);
}

std::string BearerTokenFromRequest(const Request& req) {
  std::string_view header = base::TrimSpace(req.headers.Get("Authorization"));
  if (header.empty()) return {};
  const size_t blank = header.find(' ');
  if (blank == std::string_view::npos || !base::AsciiEqualFold(header.substr(0, blank), "Bearer")) {
    return {};
  }
  return std::string(base::TrimSpace(header.substr(blank + 1)));
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding; nothing for a broken escape.
std::optional<std::string> UnescapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both hex digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 =
      // 65, the letter 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // The rest is advanced before the pair is examined, so each `continue` below still moves on
    // and the loop ends.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = UnescapeQueryComponent(pair.substr(0, eq));
    if (!name || *name != key) continue;
    auto value = UnescapeQueryComponent(eq == std::string_view::npos ? std::string_view()
                                                                     : pair.substr(eq + 1));
    // A broken value does not end the search: "limit=%zz&limit=5" gives "5". A key without '=' has
    // an empty value, which is returned at once.
    if (value) return *value;
  }
  return "";
}

int64_t QueryLimit(std::string_view raw_query) {
  const std::string text = QueryValue(raw_query, "limit");
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "10x" gives 0 rather than 10. A negative number passes
  // through unchanged.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

}  // namespace corvane::api
