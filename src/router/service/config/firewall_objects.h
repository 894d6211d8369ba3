// The concrete values behind dynamic firewall aliases and DNS device policies: the canonical
// forms and orders of the addresses and MACs the preparation writes into a configuration,
// and the address tables an alias names (read through the guarded feed readers, parsed and
// bounded here). Pure apart from reading a table; safe from any thread. The preparation
// itself (Configuration::MaterializeFirewallDynamicAliases and MaterializeDNSDevicePolicies)
// lives beside it in firewall_objects_prepare.cpp.
#pragma once

#include <chrono>
#include <compare>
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
struct DNSDevicePolicy;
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

// Empties the six fields the preparation writes: resolved values (and MACs) and TTL, status,
// error and the two resolve times. The apply road's decision form clears the same ones.
void ClearResolution(config::DNSDevicePolicy& policy);
void ClearResolution(config::AddressAlias& alias);

// `text` without outer white space as a hardware address of 6, 8 or 20 octets (two-digit
// groups joined by ':' or '-', or four-digit groups joined by '.'), in lower-case ':' form.
[[nodiscard]] std::optional<std::string> NormalizeFirewallAliasMAC(std::string_view text);
// Each text through NormalizeFirewallAliasMAC, failures and repeats dropped, sorted.
[[nodiscard]] std::vector<std::string> CanonicalMACValues(const std::vector<std::string>& texts);

// A canonical address value in a form that compares and sorts cheaply (a table holds up to
// 100,000): the family, the sixteen address bytes (an IPv4 address in its mapped form) and
// the prefix length, ordered in that sequence, which is the canonical list order.
struct CanonicalPrefix {
  uint64_t high = 0;  // address bytes 0 to 7, big-endian
  uint64_t low = 0;   // address bytes 8 to 15
  uint8_t v6 = 0;     // 0 for IPv4, 1 for IPv6 (an IPv4-mapped address included)
  uint8_t bits = 0;

  bool operator==(const CanonicalPrefix&) const = default;
  std::strong_ordering operator<=>(const CanonicalPrefix& other) const {
    if (auto order = v6 <=> other.v6; order != 0) return order;
    if (auto order = high <=> other.high; order != 0) return order;
    if (auto order = low <=> other.low; order != 0) return order;
    return bits <=> other.bits;
  }
  [[nodiscard]] static CanonicalPrefix Of(const netaddr::Prefix& prefix);
  // "192.0.2.0/24", "2001:db8::1/128", "::ffff:192.0.2.1/128".
  [[nodiscard]] std::string String() const;
};

// Canonical address values being gathered: IPv4 ones as integers (the address, then the
// length), which sort fast and take little room, the others as CanonicalPrefix.
class CanonicalPrefixList {
 public:
  // Room for `values` IPv4 values.
  void Reserve(size_t values);
  void Add(const CanonicalPrefix& prefix);
  // `other`'s values added; taken over whole when this list is empty.
  void Append(CanonicalPrefixList other);
  // Sorted in the canonical order, repeats dropped.
  void Sort();
  [[nodiscard]] size_t size() const { return v4_.size() + v6_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // The texts of Sort's order.
  [[nodiscard]] std::vector<std::string> Texts() &&;

 private:
  std::vector<uint64_t> v4_;
  std::vector<CanonicalPrefix> v6_;
  bool sorted_ = true;
};

// `text` without outer white space as a global unicast host (/32 or /128, zone dropped) or
// a prefix with its host bits cleared whose network address is global unicast. An
// IPv4-mapped address is judged as IPv4 and stays IPv6. An address is never tried as a
// prefix.
[[nodiscard]] std::optional<CanonicalPrefix> CanonicalAddressPrefixValue(std::string_view text);
// The same as its text ("10.0.0.0/8" for "10.0.0.5/8").
[[nodiscard]] std::optional<std::string> CanonicalAddressPrefix(std::string_view text);
// Each text through CanonicalAddressPrefixValue (failures dropped), repeats dropped, IPv4
// before IPv6, then by address, then shorter prefixes first: 192.0.2.0/24, 192.0.2.0/25,
// 192.0.2.1/32, then IPv6.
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
[[nodiscard]] std::expected<CanonicalPrefixList, base::Error>
ParseFirewallAliasPrefixTable(std::string_view text, TableLineText lines = TableLineText::kQuoted);

// The table at `url` (http or https through ReadRemoteFeed within `guard`) or else at
// `path` (ReadLocalFeedFile), both trimmed and read up to 2 MiB (10 s for a download), then
// parsed; a local file without read permission for others has its invalid lines named by
// number only. "source must set url or path" when both are empty; the readers' errors as
// they are.
[[nodiscard]] std::expected<CanonicalPrefixList, base::Error>
ReadFirewallAliasPrefixSource(const base::Context& ctx, std::string_view url, std::string_view path,
                              const RemoteFeedGuard& guard);

// A TTL in whole seconds, halves away from zero (59.5 s is 60, 59.4 s is 59).
[[nodiscard]] int64_t RoundedTTLSeconds(std::chrono::nanoseconds ttl);

}  // namespace corvane::service
