/*
 * Reduces a scheme and a host to one canonical origin text and compares what the browser names
 * with the origins the request was addressed under. Both sides pass through NormalizedOrigin, so
 * the match is plain string equality. An empty text stands for no usable origin and is dropped on
 * both sides, so two unusable values do not match each other.
 */
#include "router/api/origin.h"

#include "base/netaddr/hostport.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "router/api/request_readers.h"

namespace corvane::api {

std::string NormalizedOriginHost(std::string_view host, std::string_view scheme) {
  const std::string lowered = base::AsciiLower(base::TrimSpace(host));
  if (lowered.empty()) return {};
  auto hp = netaddr::SplitHostPort(lowered);
  // When the split fails, the whole text counts as a host without a port.
  if (!hp) return std::string(netaddr::TrimBrackets(lowered));
  const std::string h(netaddr::TrimBrackets(hp->host));
  // The scheme is compared as given, so it must arrive in lower case, as NormalizedOrigin passes
  // it. "router:443" loses its port under https but keeps it under http.
  if ((scheme == "http" && hp->port == "80") || (scheme == "https" && hp->port == "443")) {
    return h;
  }
  // A colon left in the host marks an IPv6 literal, which needs its brackets back before a port.
  if (h.find(':') == std::string::npos) return h + ":" + std::string(hp->port);
  return "[" + h + "]:" + std::string(hp->port);
}

std::string NormalizedOrigin(std::string_view scheme, std::string_view host) {
  const std::string s = base::AsciiLower(base::TrimSpace(scheme));
  if (s != "http" && s != "https") return {};
  const std::string h = NormalizedOriginHost(host, s);
  if (h.empty()) return {};
  return s + "://" + h;
}

std::vector<std::string> RequestOrigins(const Request& req) {
  const std::string scheme = RequestScheme(req);
  std::vector<std::string> origins{NormalizedOrigin(scheme, req.host)};
  if (RequestHasTrustedForwardedHeaders(req)) {
    const std::string forwarded_host = FirstHeaderValue(req.headers.Get("X-Forwarded-Host"));
    if (!forwarded_host.empty()) {
      std::string forwarded_scheme = FirstHeaderValue(req.headers.Get("X-Forwarded-Proto"));
      if (forwarded_scheme.empty()) forwarded_scheme = scheme;
      origins.push_back(NormalizedOrigin(forwarded_scheme, forwarded_host));
    }
  }
  return origins;
}

bool RequestOriginMatches(const Request& req, std::string_view value) {
  auto url = netaddr::ParseURL(value);
  if (!url || url->host.empty()) return false;
  const std::string origin = NormalizedOrigin(url->scheme, url->host);
  if (origin.empty()) return false;
  for (const std::string& candidate : RequestOrigins(req)) {
    if (!candidate.empty() && candidate == origin) return true;
  }
  return false;
}

bool RequestHasTrustedBrowserOrigin(const Request& req) {
  if (FirstHeaderValue(req.headers.Get("Sec-Fetch-Site")) == "cross-site") return false;
  // An Origin that is present decides alone; a mismatch does not fall back to the Referer.
  if (std::string_view origin = base::TrimSpace(req.headers.Get("Origin")); !origin.empty()) {
    return RequestOriginMatches(req, origin);
  }
  if (std::string_view referer = base::TrimSpace(req.headers.Get("Referer")); !referer.empty()) {
    return RequestOriginMatches(req, referer);
  }
  return true;
}

}  // namespace corvane::api
