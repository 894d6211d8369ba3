// The dynamic DNS updater: for each enabled provider of a configuration (DuckDNS, No-IP,
// Cloudflare) it finds the public IPv4 address of the WAN network the provider refers to,
// sends the provider's update out of that network's device and reports one status per
// provider. It keeps nothing between calls; which providers are due, how often, and
// storing the statuses are the service's dynamic DNS task's business.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/ip.h"
#include "config/dns.h"
#include "dhcpdns/dyndns/updater.h"

namespace corvane::interfaces {
class Reader;
}  // namespace corvane::interfaces

namespace corvane::dyndns {

inline constexpr std::string_view kDefaultCloudflareBaseURL = "https://api.cloudflare.com";
inline constexpr std::string_view kDefaultDuckDNSUpdateURL = "https://www.duckdns.org/update";
inline constexpr std::string_view kDefaultNoIPUpdateURL = "https://dynupdate.no-ip.com/nic/update";
inline constexpr std::string_view kDefaultPublicIPv4URL = "https://api.ipify.org";
// What DuckDNS host names end with; the update takes the part before it.
inline constexpr std::string_view kDuckDNSZoneSuffix = ".duckdns.org";
// The contact reference No-IP asks every client to name in its User-Agent.
inline constexpr std::string_view kNoIPContactURL = "https://corvane.invalid/dynamic-dns";

// The services' addresses; an empty field means its default above, applied field by field
// at each use. The Cloudflare base is the API's root, below which "/client/v4/..." goes.
struct Endpoints {
  std::string cloudflare_base_url{};
  std::string duckdns_update_url{};
  std::string noip_update_url{};
  std::string public_ipv4_url{};  // answers a GET with the caller's address as plain text
};

struct Settings {
  Endpoints endpoints{};
  const base::Clock* clock = nullptr;  // borrowed; null: the system clock
  std::string ca_bundle{};             // PEM file of trusted CAs; empty: the platform's store
};

// Set only by tests: IPv4 prefixes whose addresses count as usable public addresses
// besides the real ones, so that a lab's documentation-range addresses can stand for the
// router's public address. The daemon never sets it.
struct Seams {
  std::vector<netaddr::Prefix> usable_prefixes{};
};

class Engine final : public Updater {
 public:
  // `interfaces` is borrowed and may be null: then the addresses the host reports are not
  // consulted and only the configured address or the echo lookup can give one.
  explicit Engine(interfaces::Reader* interfaces, Settings settings = {}, Seams seams = {});

  // One status per enabled provider of the normalised `cfg`, in order, all with this call's
  // start time as "checked_at"; an empty list when dynamic DNS is off. Never an error: each
  // failure is its provider's "error" status with a text free of the provider's password
  // and token, and does not touch the next provider. Providers are updated one after the
  // other, each request bounded by 15 s and observing `ctx`. Safe to call from several
  // threads at once.
  [[nodiscard]] std::expected<std::vector<config::DynamicDNSStatus>, base::Error> Refresh(
      const base::Context& ctx, const config::Config& cfg) override;

  [[nodiscard]] interfaces::Reader* interfaces() const { return interfaces_; }

 private:
  struct Resolved {
    netaddr::Addr address{};
    std::string device{};
  };

  [[nodiscard]] config::DynamicDNSStatus RefreshProvider(const base::Context& ctx,
                                                         const config::Config& cfg,
                                                         const config::DynamicDNSProvider& provider,
                                                         const std::string& checked_at) const;
  [[nodiscard]] std::expected<Resolved, base::Error> ResolveProviderAddress(
      const base::Context& ctx, const config::Config& cfg,
      const config::DynamicDNSProvider& provider) const;
  [[nodiscard]] std::expected<netaddr::Addr, base::Error> LookupPublicIPv4(
      const base::Context& ctx, const std::string& device) const;
  // UsablePublicIPv4, or an IPv4 address in one of the seams' prefixes.
  [[nodiscard]] bool Usable(const netaddr::Addr& address) const;

  interfaces::Reader* interfaces_;
  Settings settings_;
  Seams seams_;
};

// True only for a plain IPv4 address (not IPv4-mapped IPv6) that is global unicast, not
// private and in none of the twelve ranges that are never the public address of a link:
// 0.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 192.0.0.0/24, 192.0.2.0/24,
// 192.88.99.0/24, 198.18.0.0/15, 198.51.100.0/24, 203.0.113.0/24, 224.0.0.0/4, 240.0.0.0/4.
[[nodiscard]] bool UsablePublicIPv4(const netaddr::Addr& address);

// The text of a provider's failure as its status shows it: trimmed, the provider's
// password and token replaced by "[redacted]" wherever they stand, raw or query-escaped,
// runs of white space and control characters made one space, at most 512 characters.
[[nodiscard]] std::string ProviderError(const base::Error& err,
                                        const config::DynamicDNSProvider& provider);

}  // namespace corvane::dyndns
