// Small readers of a request that several parts of the API share: the scheme it arrived
// under (forwarded headers count only from a loopback peer), whether a cookie set in the
// answer must be Secure, and the session cookie and bearer token. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "router/api/http.h"

namespace corvane::api {

inline constexpr std::string_view kSessionCookieName = "vantel_router_session";

// "https" over TLS; else the trusted forwarded scheme; else the target's scheme; else "http".
[[nodiscard]] std::string RequestScheme(const Request& req);
// "http" or "https" from X-Forwarded-Proto when the peer is loopback; "" otherwise.
[[nodiscard]] std::string TrustedForwardedScheme(const Request& req);
// The peer address is a loopback IP address.
[[nodiscard]] bool RequestPeerIsLoopback(const Request& req);
// Forwarded headers are trusted only from a loopback peer.
[[nodiscard]] bool RequestHasTrustedForwardedHeaders(const Request& req);
// A Host header naming "localhost" in any case or a loopback IP literal, whatever the port.
[[nodiscard]] bool IsLoopbackHostHeader(std::string_view host);
// True over https; false for a Host of localhost or a loopback IP over plain HTTP; true
// for any other Host.
[[nodiscard]] bool SecureCookie(const Request& req);
// Host without port and brackets ("[::1]:80" -> "::1"); the whole text, brackets removed,
// when it has no port. RemoteHostOnly is the same rule for the peer address.
[[nodiscard]] std::string RequestHostOnly(std::string_view host);
[[nodiscard]] std::string RemoteHostOnly(std::string_view addr);
// The first comma-separated element, trimmed and lower-cased.
[[nodiscard]] std::string FirstHeaderValue(std::string_view value);
// The value of the first "vantel_router_session" cookie, or "".
[[nodiscard]] std::string AuthSessionTokenFromRequest(const Request& req);
// The token of an "Authorization: Bearer <token>" header (scheme in any case), or "".
[[nodiscard]] std::string BearerTokenFromRequest(const Request& req);

// The first value of `key` in a raw query ("a=1&b=x+y"): pairs split at '&', key and value
// at the first '=', both percent-decoded with '+' as a space; a pair with a broken escape
// counts as absent. "" when the key has no value.
[[nodiscard]] std::string QueryValue(std::string_view raw_query, std::string_view key);

// The "limit" of a list route: the first value of "limit" as a decimal integer (a sign
// only for a negative one), 0 when it is absent, not an integer or out of range, so that
// the service applies its own default and maximum.
[[nodiscard]] int64_t QueryLimit(std::string_view raw_query);

}  // namespace corvane::api
