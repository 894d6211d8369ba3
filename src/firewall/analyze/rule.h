// Firewall rules resolved for analysis: a configured rule's interfaces, protocols, addresses
// and ports turned into sets through the configured networks, WireGuard interfaces and
// aliases, and the cover test that decides from the configuration text alone whether an
// earlier rule matches every packet a later one matches. Reporting is left to analyze.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/netaddr/ip.h"
#include "config/config.h"

namespace corvane::analyze {

// What a network or WireGuard interface id stands for in a rule: its address text (the
// network's `cidr` as configured, possibly empty or with host bits) and its interface name.
struct NetworkSelector {
  std::string cidr;
  std::string interface;

  bool operator==(const NetworkSelector&) const = default;
};

using SelectorTable = std::map<std::string, NetworkSelector, std::less<>>;

// Network id -> selector for every network with an id, then WireGuard interface id ->
// selector for every WireGuard interface with an id and a parsable prefix among its
// addresses (the first such, masked); a WireGuard entry replaces a network of the same id.
[[nodiscard]] SelectorTable NetworkSelectors(const config::Config& normalized);

// Interfaces a rule is restricted to. `any` is true when it is not restricted.
struct InterfaceSet {
  bool any = true;
  // Interface names, ascending and unique.
  std::vector<std::string> names;
  // `names` joined with ","; empty when `any`.
  std::string raw;
  // Configured entries that name no interface known here (interface groups, device names,
  // WireGuard interfaces without a usable address), ascending and unique. They restrict the
  // rule to interfaces the analysis cannot list, so they are never taken as "any".
  std::vector<std::string> unknown;
};

// Ascending, unique protocol words: "all", "tcp", "udp" or the word the rule names.
using ProtocolSet = std::vector<std::string>;

// A list of IP prefixes with a containment lookup; immutable once built.
class PrefixList {
 public:
  PrefixList() = default;
  explicit PrefixList(std::vector<netaddr::Prefix> prefixes);

  [[nodiscard]] const std::vector<netaddr::Prefix>& items() const { return items_; }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  // Bit 0: some IPv4 prefix; bit 1: some IPv6 prefix.
  [[nodiscard]] uint8_t families() const { return families_; }
  // True when some prefix of the list has `prefix`'s family, is no longer and contains its
  // address.
  [[nodiscard]] bool Covers(const netaddr::Prefix& prefix) const;

 private:
  struct Key {
    uint64_t hi = 0;
    uint64_t lo = 0;
    int bits = 0;
    bool v6 = false;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const noexcept;
  };
  static Key MaskedKey(const netaddr::Addr& addr, int bits);

  std::vector<netaddr::Prefix> items_;
  uint8_t families_ = 0;
  // For long lists: the masked prefixes and, per family, the lengths present.
  std::unordered_set<Key, KeyHash> keys_;
  std::vector<int> lengths_[2];
};

// Source or destination addresses of a rule.
struct Selector {
  // True when every address matches.
  bool any = false;
  // The entries joined with ","; empty when `any` and for a selector that matches no address.
  std::string raw;
  PrefixList prefixes;
};

// Empty entry, "any", "0.0.0.0/0" or "::/0" anywhere: `any`. Otherwise an address gives its
// host prefix, a prefix is masked, other text gives no prefix; every entry, trimmed, joins
// `raw`. An empty list (an address alias with no values yet) matches no address at all.
[[nodiscard]] Selector ParseSelectorValues(const std::vector<std::string>& values);

// Inclusive; -1, -1 for an entry that is not a valid port or range.
struct PortRange {
  int start = -1;
  int end = -1;

  bool operator==(const PortRange&) const = default;
};

struct PortSet {
  bool any = true;
  std::vector<PortRange> ranges;
  // The entries joined with ",".
  std::string raw;
};

// "80", "80-90", "80:90", "80-" and "80:" (80 to 80); blank entries skipped. An empty list,
// or one of blanks only, is `any`.
[[nodiscard]] PortSet ParsePorts(const std::vector<std::string>& values);

// The lookup tables of one analysis, built once and then only read.
struct RuleTables {
  SelectorTable networks;
  // Address alias id -> its values followed by its resolved values.
  std::map<std::string, std::vector<std::string>, std::less<>> address_aliases;
  // Port alias id -> its ports.
  std::map<std::string, std::vector<std::string>, std::less<>> port_aliases;
  // The parsed selector of every network and address alias id (a network wins over an alias
  // of the same id), shared by all rules that name it.
  std::map<std::string, std::shared_ptr<const Selector>, std::less<>> selectors;
};

// The tables of a normalised configuration; a later alias replaces an earlier one of the
// same id, aliases without an id are left out.
[[nodiscard]] RuleTables BuildRuleTables(const config::Config& normalized);

// One rule as the analysis sees it.
struct NormalizedRule {
  // Position in the configuration's rule list, counted over all rules.
  size_t index = 0;
  config::FirewallRule rule;
  InterfaceSet input_interface;
  InterfaceSet output_interface;
  ProtocolSet protocols;
  std::shared_ptr<const Selector> source;
  std::shared_ptr<const Selector> destination;
  PortSet ports;
  std::string schedule;
};

// The selectors of texts that name no table entry, by trimmed text: the rules of one
// analysis that name the same address share one parse of it.
using ParsedSelectors = std::unordered_map<std::string, std::shared_ptr<const Selector>>;

// `rule` (already normalised) resolved through `tables`, which the result may share
// selectors with; the second form also with the earlier rules parsed into `parsed`.
[[nodiscard]] NormalizedRule NormalizeRule(size_t index, const RuleTables& tables,
                                           const config::FirewallRule& rule);
[[nodiscard]] NormalizedRule NormalizeRule(size_t index, const RuleTables& tables,
                                           const config::FirewallRule& rule,
                                           ParsedSelectors& parsed);

// True when `earlier` matches every address `later` matches.
[[nodiscard]] bool SelectorCovers(const Selector& earlier, const Selector& later);

// True when `earlier` matches at least every packet `later` matches: same direction,
// a schedule that is absent or the same, and interfaces, protocols, addresses and ports
// that are each a superset. Actions, logging and descriptions play no part.
[[nodiscard]] bool MatchesCover(const NormalizedRule& earlier, const NormalizedRule& later);

}  // namespace corvane::analyze
