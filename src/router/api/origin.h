// The origin rule of the request gate: under which origins the router is being addressed,
// and whether a browser's Origin or Referer names one of them. Pure functions of the
// request; the forwarded headers count only from a loopback peer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "router/api/http.h"

namespace corvane::api {

// False for Sec-Fetch-Site "cross-site"; else whether the Origin (or, without one, the
// Referer) matches; true for a request that carries neither, as scripts send.
[[nodiscard]] bool RequestHasTrustedBrowserOrigin(const Request& req);
// `value` parses as a URL with a host whose normalised origin equals one of RequestOrigins.
[[nodiscard]] bool RequestOriginMatches(const Request& req, std::string_view value);
// The origin of the Host header under the request's scheme, and that of a trusted
// X-Forwarded-Host.
[[nodiscard]] std::vector<std::string> RequestOrigins(const Request& req);
// "scheme://host" with the default port dropped; "" unless the scheme is http or https.
[[nodiscard]] std::string NormalizedOrigin(std::string_view scheme, std::string_view host);
// Lower-cased host, the scheme's default port dropped, IPv6 bracketed only with a port.
[[nodiscard]] std::string NormalizedOriginHost(std::string_view host, std::string_view scheme);

}  // namespace corvane::api
