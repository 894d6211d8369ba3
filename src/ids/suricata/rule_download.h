// The guarded download of a rule source: HTTPS only, no credentials in the URL, never a
// connection to an address that is not public (judged on every address actually dialled
// after name resolution, and again on every redirect), at most two redirects, 45 s and
// 128 MiB of body, no proxy. Over the shared outbound client (host/httpclient).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/url.h"

namespace corvane::suricata {

inline constexpr int64_t kMaxRuleSourceBytes = int64_t{128} << 20;
// The requests a chain may hold before a further redirect is refused.
inline constexpr int kMaxRuleSourceRequests = 3;

struct DownloadOptions {
  std::string ca_bundle{};  // a PEM file of trusted CAs; empty: the platform's store
  // Set only by tests: addresses allowed besides the public ones, so that a lab server on
  // a documentation-range address can stand for a rule source. The daemon never sets it.
  std::vector<netaddr::Addr> allowed_addresses{};
};

// Whether a download may connect to `address`: httpclient::IsPublicAddress, which judges
// an address inside the NAT64 prefixes 64:ff9b::/96 and 64:ff9b:1::/48 by the IPv4 address
// that the router's own translator would carry the connection to.
[[nodiscard]] bool SafeRuleSourceAddress(const netaddr::Addr& address);

// The URL checks before any connection, in this order: "rule source URL is required" (no
// host part), "rule source URL must use https", "rule source URL must not include
// credentials", "rule source URL host is required" (only a port), and for an address
// literal that SafeRuleSourceAddress refuses "rule source URL host must resolve to a public
// address". A host name passes; its addresses are judged when dialled.
[[nodiscard]] base::Status ValidateRuleSourceURL(const netaddr::URL& url);

// The body of a GET of `url` (trimmed). Errors: `parse rule source URL: ...`, the URL
// checks above (also for each redirect's target), "rule source URL host must resolve to a
// public address" when no address of the name may be dialled, "rule source returned more
// than %d redirects" (3) at a third redirect, "rule source returned HTTP %d" for a status
// outside 200..299, "rule source exceeds %d bytes" (134217728), and the client's transport
// errors (the context's error among them). Safe to call from several threads at once.
[[nodiscard]] std::expected<std::string, base::Error> DownloadRuleSource(
    const base::Context& ctx, std::string_view url, const DownloadOptions& options = {});

}  // namespace corvane::suricata
