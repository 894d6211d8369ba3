// Rules for the DNS section: the normalisation of single values and of the shield, the
// refresh-interval parsers, the choice of upstream resolvers and the effective block list.
// Pure functions over plain values; safe to call from any number of threads at once.
// Rendering resolver configuration is left to the DHCP and DNS drivers.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/dns.h"

namespace corvane::config {

// The form Normalize gives each entry of the DNS security and shield domain lists: trimmed of
// white space and of leading and trailing dots, lower-cased.
[[nodiscard]] std::string NormalizeDNSListDomain(std::string_view entry);
// The same as a view into `entry` when lower-casing changes nothing (no upper-case or
// non-ASCII letter), else nullopt: for readers of long lists that would rather not copy.
[[nodiscard]] std::optional<std::string_view> NormalizedDNSListDomainView(std::string_view entry);

// Trimmed and lower-cased.
[[nodiscard]] std::string NormalizeDNSRecordType(std::string_view type);
[[nodiscard]] std::string NormalizeDNSZoneMode(std::string_view mode);
// NormalizeDNSNetworkPolicyMode, shared with the networks, is declared in normalize.h.

// Provider and transport trimmed and lower-cased, "quad9" and "dot" when empty; leak
// protection true when `privacy_unset`, otherwise as given. Normalize passes as
// `privacy_unset` whether the stored provider and transport were both "" and leak protection
// false; the upstream functions below pass false.
[[nodiscard]] DNSPrivacyConfig NormalizeDNSPrivacy(std::string_view provider,
                                                   std::string_view transport, bool leak_protection,
                                                   bool privacy_unset);

// The shield with texts trimmed, managed domains by the domain-list rule, feed statuses of
// feeds that no longer exist dropped, and ad and telemetry blocking switched on for an
// enabled shield that would otherwise block nothing (no switch, no feed, no managed domain).
[[nodiscard]] DNSShieldConfig NormalizeDNSShield(DNSShieldConfig shield);

// dns.shield.refresh_interval: empty gives 12h; 15m to 168h; an unreadable text gives
// "must be a duration such as 12h: <parser error>". Errors carry no path.
[[nodiscard]] std::expected<std::chrono::nanoseconds, base::Error> DNSShieldFeedRefreshInterval(
    std::string_view text);
// A dynamic DNS provider's interval: empty gives 15m; 5m to 24h; an unreadable text gives the
// duration parser's error alone.
[[nodiscard]] std::expected<std::chrono::nanoseconds, base::Error> DynamicDNSRefreshInterval(
    std::string_view text);

// The functions below apply the privacy defaults themselves, so a raw and a normalised section
// give the same answer.

// True for provider "isp" over "plain" with no non-blank upstream server: the local resolver
// then follows the host's own resolver configuration.
[[nodiscard]] bool DNSUsesSystemResolver(const DNSConfig& dns);

// Plain-DNS resolvers: empty unless the transport is "plain"; the preset addresses of
// "quad9", "google" and "cloudflare"; the non-blank upstream servers, trimmed, for "isp" and
// "custom"; empty for any other provider.
[[nodiscard]] std::vector<std::string> DNSPlainUpstreamServers(const DNSConfig& dns);

// DNS-over-TLS resolvers: empty unless the transport is "dot"; the presets of "quad9",
// "google" and "cloudflare"; for "custom" every non-blank upstream server parsed by
// ParseDNSTLSUpstream (the first failure is returned alone). Errors: "ISP DNS does not
// support encrypted transport", "unsupported DNS provider %q".
[[nodiscard]] std::expected<std::vector<DNSTLSUpstream>, base::Error> DNSTLSUpstreams(
    const DNSConfig& dns);

// Parses address[@port]#server-name: a bracketed IPv6 address is accepted, the port defaults
// to 853, the address comes back in canonical text. Errors (%q is the trimmed entry, checked
// in this order): "empty DNS-over-TLS upstream", "DNS-over-TLS upstream %q must include a TLS
// server name after #", "... has invalid port", "... has invalid IP address".
[[nodiscard]] std::expected<DNSTLSUpstream, base::Error> ParseDNSTLSUpstream(std::string_view text);

// The entries trimmed, blanks dropped, order and repeats kept.
[[nodiscard]] std::vector<std::string> TrimmedStrings(const std::vector<std::string>& list);

// Every entry by the domain-list rule, blanks and repeats dropped, sorted by bytes.
[[nodiscard]] std::vector<std::string> UniqueSortedDomains(const std::vector<std::string>& domains);

// The built-in advertising (18) and telemetry (12) domains that an enabled shield blocks by
// its switches, unique and sorted; empty for a disabled shield.
[[nodiscard]] std::vector<std::string> DNSShieldBuiltinBlockedDomains(
    const DNSShieldConfig& shield);

// Every domain the router blocks, unique and sorted: the security block list when DNS security
// is enabled, and the built-in and managed shield domains when the shield is enabled. The
// allowed domains are not subtracted; consumers apply them.
[[nodiscard]] std::vector<std::string> EffectiveDNSBlockedDomains(const DNSConfig& dns);

}  // namespace corvane::config
