/*
 * Answers questions about the DNS section by deriving each result from plain values, with no state
 * beyond constant tables. Upstream selection first runs provider and transport through
 * EffectivePrivacy, then tries the preset table, and falls back to the configured servers only for
 * providers without a preset. Blocking gathers the built-in, managed and security lists and passes
 * them through UniqueSortedDomains, which normalises as well as sorts. Texts are trimmed and
 * lower-cased before they are compared, so the tables and literals here must be lower-case.
 */
#include "config/dns_rules.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/detail/rules.h"

namespace corvane::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr int64_t kDNSOverTLSPort = 853;

// Both addresses of a provider are verified against the one TLS server name. The views refer to
// string literals, so they stay valid for the life of the program.
struct ProviderPreset {
  std::string_view provider;
  std::array<std::string_view, 2> addresses;
  std::string_view tls_server_name;
};

// Keys must be lower-case, because FindPreset compares bytes with a provider that
// NormalizeDNSPrivacy has already lower-cased.
constexpr std::array<ProviderPreset, 3> kPresets = {{
    {"quad9", {"9.9.9.9", "149.112.112.112"}, "dns.quad9.net"},
    {"google", {"8.8.8.8", "8.8.4.4"}, "dns.google"},
    {"cloudflare", {"1.1.1.1", "1.0.0.1"}, "cloudflare-dns.com"},
}};

// The pointer refers into kPresets and needs no release. A null result covers "isp", "custom" and
// unknown names alike, so callers must tell those apart themselves.
const ProviderPreset* FindPreset(std::string_view provider) {
  for (const auto& preset : kPresets) {
    if (preset.provider == provider) return &preset;
  }
  return nullptr;
}

// The array size must follow the list: one entry too many does not compile, while one too few
// leaves an empty view that UniqueSortedDomains drops silently.
constexpr std::array<std::string_view, 18> kAdDomains = {
    "adnxs.com",
    "adservice.google.com",
    "ads.yahoo.com",
    "advertising.com",
    "amazon-adsystem.com",
    "criteo.com",
    "doubleclick.net",
    "google-analytics.com",
    "googleadservices.com",
    "googlesyndication.com",
    "moatads.com",
    "openx.net",
    "outbrain.com",
    "pubmatic.com",
    "quantserve.com",
    "rubiconproject.com",
    "scorecardresearch.com",
    "taboola.com",
};

constexpr std::array<std::string_view, 12> kTelemetryDomains = {
    "app-measurement.com",
    "bugsnag.com",
    "crashlytics.com",
    "incoming.telemetry.mozilla.org",
    "metrics.icloud.com",
    "sentry.io",
    "settings-win.data.microsoft.com",
    "telemetry.microsoft.com",
    "telemetry.mozilla.org",
    "vortex.data.microsoft.com",
    "watson.telemetry.microsoft.com",
    "xp.apple.com",
};

// The fields are the value used for empty text, the lowest and the highest accepted interval, and
// the message for unreadable text, where %w takes the parser's error.
constexpr detail::IntervalRule kShieldInterval{hours(12), minutes(15), hours(168),
                                               "must be a duration such as 12h: %w"};
constexpr detail::IntervalRule kDynamicInterval{minutes(15), minutes(5), hours(24), ""};

// The privacy defaults as the upstream functions see them; leak protection plays no part.
DNSPrivacyConfig EffectivePrivacy(const DNSConfig& dns) {
  return NormalizeDNSPrivacy(dns.privacy.provider, dns.privacy.transport, false, false);
}

}  // namespace

std::string NormalizeDNSRecordType(std::string_view type) { return base::TrimLower(type); }

std::string NormalizeDNSZoneMode(std::string_view mode) { return base::TrimLower(mode); }

DNSPrivacyConfig NormalizeDNSPrivacy(std::string_view provider, std::string_view transport,
                                     bool leak_protection, bool privacy_unset) {
  DNSPrivacyConfig privacy;
  privacy.provider = base::TrimLower(provider);
  // The test comes after trimming, so a provider of blanks gets the default just as an absent one
  // does.
  if (privacy.provider.empty()) privacy.provider = "quad9";
  privacy.transport = base::TrimLower(transport);
  if (privacy.transport.empty()) privacy.transport = "dot";
  // The flag can only switch protection on. A given false survives only if the caller reports the
  // section as set: (false, true) gives true, (false, false) gives false.
  privacy.leak_protection = privacy_unset || leak_protection;
  return privacy;
}

std::string NormalizeDNSListDomain(std::string_view entry) { return detail::DomainName(entry); }

// The view must not outlive the buffer behind `entry`. Nullopt asks the caller to use
// NormalizeDNSListDomain instead; it does not mark the entry as invalid, and a blank entry gives
// an empty view.
std::optional<std::string_view> NormalizedDNSListDomainView(std::string_view entry) {
  return detail::DomainNameView(entry);
}

DNSShieldConfig NormalizeDNSShield(DNSShieldConfig shield) {
  detail::Trim(shield.refresh_interval);
  detail::DomainList(shield.managed_blocked_domains);
  // Views into the feeds' ids, which stay untouched from here on.
  std::unordered_set<std::string_view> owners;
  for (auto& feed : shield.feeds) {
    detail::Trim(feed.id);
    detail::Trim(feed.name);
    detail::Trim(feed.url);
    detail::Trim(feed.path);
    // The id must be trimmed before its view is stored, since changing the string later would
    // invalidate the key. Blank ids stay out, so a status with a blank feed_id is dropped even if
    // some feed has no id.
    if (!feed.id.empty()) owners.insert(feed.id);
  }
  // Trimming has to precede the pruning below, or a status for " a " would not match feed "a" and
  // would be lost.
  for (auto& status : shield.feed_statuses) {
    detail::Trim(status.feed_id);
    detail::Trim(status.source);
    detail::Trim(status.status);
    detail::Trim(status.error);
    detail::Trim(status.updated_at);
  }
  std::erase_if(shield.feed_statuses, [&](const DNSBlocklistFeedStatus& status) {
    return !owners.contains(status.feed_id);
  });
  // An enabled shield that would block nothing gets the built-in lists; disabled feeds count.
  if (shield.enabled && !shield.block_ads && !shield.block_telemetry && shield.feeds.empty() &&
      shield.managed_blocked_domains.empty()) {
    // Both switches change together, and only when both were off: a shield with just block_ads set
    // keeps telemetry blocking off.
    shield.block_ads = true;
    shield.block_telemetry = true;
  }
  return shield;
}

std::expected<std::chrono::nanoseconds, base::Error> DNSShieldFeedRefreshInterval(
    std::string_view text) {
  return detail::ParseInterval(text, kShieldInterval);
}

std::expected<std::chrono::nanoseconds, base::Error> DynamicDNSRefreshInterval(
    std::string_view text) {
  return detail::ParseInterval(text, kDynamicInterval);
}

bool DNSUsesSystemResolver(const DNSConfig& dns) {
  DNSPrivacyConfig privacy = EffectivePrivacy(dns);
  // all_of is true for an empty list, so no servers and only blank servers count the same. One
  // real address makes this false, and DNSPlainUpstreamServers then returns it.
  return privacy.provider == "isp" && privacy.transport == "plain" &&
         std::ranges::all_of(dns.upstream_servers, [](const std::string& server) {
           return base::TrimSpace(server).empty();
         });
}

std::vector<std::string> DNSPlainUpstreamServers(const DNSConfig& dns) {
  DNSPrivacyConfig privacy = EffectivePrivacy(dns);
  if (privacy.transport != "plain") return {};
  if (const ProviderPreset* preset = FindPreset(privacy.provider)) {
    return {preset->addresses.begin(), preset->addresses.end()};
  }
  if (privacy.provider == "isp" || privacy.provider == "custom")
    return TrimmedStrings(dns.upstream_servers);
  return {};
}

std::expected<std::vector<DNSTLSUpstream>, base::Error> DNSTLSUpstreams(const DNSConfig& dns) {
  DNSPrivacyConfig privacy = EffectivePrivacy(dns);
  // Another transport is an empty success, not an error. This check comes before the provider
  // checks, so "isp" over "plain" does not fail here.
  if (privacy.transport != "dot") return std::vector<DNSTLSUpstream>{};
  if (const ProviderPreset* preset = FindPreset(privacy.provider)) {
    std::vector<DNSTLSUpstream> upstreams;
    for (auto address : preset->addresses) {
      upstreams.push_back(
          {std::string(address), kDNSOverTLSPort, std::string(preset->tls_server_name)});
    }
    return upstreams;
  }
  if (privacy.provider == "isp") {
    return std::unexpected(base::Error("ISP DNS does not support encrypted transport"));
  }
  if (privacy.provider != "custom") {
    return std::unexpected(base::Errorf("unsupported DNS provider %q", privacy.provider));
  }
  std::vector<DNSTLSUpstream> upstreams;
  // Blanks are removed first because ParseDNSTLSUpstream treats a blank entry as an error. With no
  // servers left, "custom" succeeds with an empty list.
  for (const auto& server : TrimmedStrings(dns.upstream_servers)) {
    auto upstream = ParseDNSTLSUpstream(server);
    if (!upstream) return std::unexpected(upstream.error());
    upstreams.push_back(std::move(*upstream));
  }
  return upstreams;
}

std::expected<DNSTLSUpstream, base::Error> ParseDNSTLSUpstream(std::string_view text) {
  std::string_view entry = base::TrimSpace(text);
  if (entry.empty()) return std::unexpected(base::Error("empty DNS-over-TLS upstream"));
  size_t hash = entry.find('#');
  std::string_view server_name =
      hash == std::string_view::npos ? std::string_view() : base::TrimSpace(entry.substr(hash + 1));
  if (server_name.empty()) {
    return std::unexpected(
        base::Errorf("DNS-over-TLS upstream %q must include a TLS server name after #", entry));
  }
  // The name check above has returned for entries without #, so `hash` is a real position here.
  std::string_view host = base::TrimSpace(entry.substr(0, hash));
  int64_t port = kDNSOverTLSPort;
  if (size_t at = host.find('@'); at != std::string_view::npos) {
    auto parsed = base::ParseInt(base::TrimSpace(host.substr(at + 1)));
    if (!parsed || *parsed < 1 || *parsed > 65535) {
      return std::unexpected(base::Errorf("DNS-over-TLS upstream %q has invalid port", entry));
    }
    port = *parsed;
    host = host.substr(0, at);
  }
  // Only IP literals pass; a host name such as "dns.example" is rejected, not looked up.
  auto address = netaddr::ParseAddr(netaddr::TrimBrackets(base::TrimSpace(host)));
  if (!address) {
    return std::unexpected(base::Errorf("DNS-over-TLS upstream %q has invalid IP address", entry));
  }
  return DNSTLSUpstream{address->String(), port, std::string(server_name)};
}

std::vector<std::string> TrimmedStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    std::string_view trimmed = base::TrimSpace(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> UniqueSortedDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  out.reserve(domains.size());
  for (const auto& entry : domains) {
    std::string domain = detail::DomainName(entry);
    if (!domain.empty()) out.push_back(std::move(domain));
  }
  std::ranges::sort(out);
  // unique removes only neighbouring repeats, so the sort must come first, and normalising before
  // both lets "B.example." and " .b.example" collapse into one "b.example".
  auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

std::vector<std::string> DNSShieldBuiltinBlockedDomains(const DNSShieldConfig& shield) {
  if (!shield.enabled) return {};
  std::vector<std::string> domains;
  if (shield.block_ads) domains.insert(domains.end(), kAdDomains.begin(), kAdDomains.end());
  if (shield.block_telemetry) {
    domains.insert(domains.end(), kTelemetryDomains.begin(), kTelemetryDomains.end());
  }
  return UniqueSortedDomains(domains);
}

std::vector<std::string> EffectiveDNSBlockedDomains(const DNSConfig& dns) {
  std::vector<std::string> domains;
  if (dns.security.enabled) domains = dns.security.blocked_domains;
  if (dns.shield.enabled) {
    std::vector<std::string> builtin = DNSShieldBuiltinBlockedDomains(dns.shield);
    domains.insert(domains.end(), std::make_move_iterator(builtin.begin()),
                   std::make_move_iterator(builtin.end()));
    // These are copied because `dns` is const; the built-in list above is a local and can be moved
    // from.
    domains.insert(domains.end(), dns.shield.managed_blocked_domains.begin(),
                   dns.shield.managed_blocked_domains.end());
  }
  // A domain named by several sources appears once, and entries of a section that was never
  // normalised are brought to the common form here.
  return UniqueSortedDomains(domains);
}

}  // namespace corvane::config
