// The concrete values behind dynamic firewall aliases and DNS device policies: the canonical
// forms and orders of the addresses and MACs the preparation writes into a configuration,
// and the address tables an alias names (read through the guarded feed readers, parsed and
// bounded here). Pure apart from reading a table; safe from any thread. The preparation
// itself (Service::MaterializeFirewallDynamicAliases and MaterializeDNSDevicePolicies)
// lives beside it in firewall_objects_prepare.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/ip.h"
#include "router/service/feeds/feed_readers.h"

namespace corvane::config {
struct AddressAlias;
}  // namespace corvane::config

namespace corvane::service {

// A table source is read up to this many bytes within this long.
inline constexpr size_t kFirewallAliasTableLimit = size_t{2} << 20;
inline constexpr std::chrono::seconds kFirewallAliasTableTimeout{10};
// Unique values one table may bring; one more fails it.
inline constexpr size_t kMaxFirewallAliasTableValues = 100000;
// Invalid lines a failing table names before it says the rest is omitted.
inline constexpr size_t kMaxFirewallAliasTableProblems = 3;

// An alias with an entry in fqdns, device_macs, device_ids, url_tables or geo_tables.
[[nodiscard]] bool IsDynamicAddressAlias(const config::AddressAlias& alias);

// `text` without outer white space as a hardware address of 6, 8 or 20 octets (two-digit
// groups joined by ':' or '-', or four-digit groups joined by '.'), in lower-case ':' form.
[[nodiscard]] std::optional<std::string> NormalizeFirewallAliasMAC(std::string_view text);
// Each text through NormalizeFirewallAliasMAC, failures and repeats dropped, sorted.
[[nodiscard]] std::vector<std::string> CanonicalMACValues(const std::vector<std::string>& texts);

// `text` without outer white space as a global unicast host (/32 or /128, zone dropped) or
// a prefix with its host bits cleared whose network address is global unicast. An
// IPv4-mapped address is judged as IPv4 and stays IPv6. An address is never tried as a
// prefix.
[[nodiscard]] std::optional<netaddr::Prefix> CanonicalAddressPrefixValue(std::string_view text);
// The same as its text ("10.0.0.0/8" for "10.0.0.5/8").
[[nodiscard]] std::optional<std::string> CanonicalAddressPrefix(std::string_view text);
// Repeats dropped, IPv4 before IPv6, then by address, then shorter prefixes first, as texts:
// 192.0.2.0/24, 192.0.2.0/25, 192.0.2.1/32, then IPv6.
[[nodiscard]] std::vector<std::string> CanonicalPrefixTexts(std::vector<netaddr::Prefix> prefixes);
// Each text through CanonicalAddressPrefixValue (failures dropped), in the canonical order.
[[nodiscard]] std::vector<std::string> CanonicalAddressValues(const std::vector<std::string>& texts);
// CanonicalAddressValues of every list, the keys kept.
[[nodiscard]] std::map<std::string, std::vector<std::string>> CanonicalDeviceAddressMap(
    const std::map<std::string, std::vector<std::string>>& texts);

// How a failing table names its invalid lines: with the value quoted, or by line number
// only, for a local file that others may not read (its lines must not reach validation
// warnings or the stored configuration).
enum class TableLineText : uint8_t { kQuoted, kLineOnly };

// The values of one table (reputation::ParseListEntries grammar) through
// CanonicalAddressPrefixValue, repeats dropped, in the canonical order. Errors: "no IP
// addresses or CIDR prefixes found"; "source exceeds 100000 unique IP/CIDR entries" as
// soon as one more comes; otherwise any invalid value fails the whole table with up to
// three texts `line N: "v" is not a usable unicast IP address or CIDR prefix` (or "line N:
// value is not ...") and, once three are held, "additional invalid entries omitted", all
// joined with "; ".
[[nodiscard]] std::expected<std::vector<netaddr::Prefix>, base::Error>
ParseFirewallAliasPrefixTable(std::string_view text, TableLineText lines = TableLineText::kQuoted);

// The table at `url` (http or https through ReadRemoteFeed within `guard`) or else at
// `path` (ReadLocalFeedFile), both trimmed and read up to 2 MiB (10 s for a download), then
// parsed; a local file without read permission for others has its invalid lines named by
// number only. "source must set url or path" when both are empty; the readers' errors as
// they are.
[[nodiscard]] std::expected<std::vector<netaddr::Prefix>, base::Error>
ReadFirewallAliasPrefixSource(const base::Context& ctx, std::string_view url, std::string_view path,
                              const RemoteFeedGuard& guard);

// A TTL in whole seconds, halves away from zero (59.5 s is 60, 59.4 s is 59).
[[nodiscard]] int64_t RoundedTTLSeconds(std::chrono::nanoseconds ttl);

}  // namespace corvane::service
