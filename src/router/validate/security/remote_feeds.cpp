#include "router/validate/security/remote_feeds.h"

#include <expected>
#include <string>

#include "base/netaddr/hostport.h"
#include "base/text.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/url.h"

namespace corvane::validate {
namespace {

// Shared first steps of both feed kinds; the URL comes back parsed for the host test.
std::expected<netaddr::URL, base::Error> ParseHTTPSURL(std::string_view text) {
  if (auto status = ValidateHTTPURL(text); !status.has_value()) {
    return std::unexpected(status.error());
  }
  auto url = netaddr::ParseURL(text);
  if (!url.has_value()) return std::unexpected(base::Error("must be a valid URL"));
  if (url->scheme != "https") return std::unexpected(base::Error("must use https"));
  return *url;
}

}  // namespace

base::Status ValidateDNSShieldFeedURL(std::string_view text) {
  auto url = ParseHTTPSURL(text);
  if (!url.has_value()) return std::unexpected(url.error());
  return ValidateRemoteFeedHost(&*url);
}

base::Status ValidateIntrusionRuleSourceURL(std::string_view text) {
  auto url = ParseHTTPSURL(text);
  if (!url.has_value()) return std::unexpected(url.error());
  return {};
}

base::Status ValidateRemoteFeedHost(const netaddr::URL* url) {
  if (url == nullptr) return detail::Fail("host is required");
  const std::string hostname = url->Hostname();
  std::string_view host = base::TrimSpace(hostname);
  if (host.empty()) return detail::Fail("host is required");
  auto addr = netaddr::ParseAddr(netaddr::TrimBrackets(host));
  if (!addr.has_value()) return {};
  if (!IsSafeRemoteFeedAddress(*addr)) return detail::Fail("host must be a public address");
  return {};
}

bool IsSafeRemoteFeedAddress(const netaddr::Addr& addr) {
  // Containment below ignores zoned addresses, so the zone goes before any test.
  const netaddr::Addr plain = addr.Unmap().WithZone("");
  if (!plain.IsValid() || plain.IsUnspecified() || plain.IsLoopback() || plain.IsPrivate() ||
      plain.IsLinkLocalUnicast() || plain.IsLinkLocalMulticast() || plain.IsMulticast() ||
      !plain.IsGlobalUnicast()) {
    return false;
  }
  for (const netaddr::Prefix& prefix : SpecialPurposePrefixes()) {
    if (prefix.Contains(plain)) return false;
  }
  return true;
}

}  // namespace corvane::validate
