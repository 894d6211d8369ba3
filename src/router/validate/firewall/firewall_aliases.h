// The check of firewall address and port aliases, with its two sub-checks (one table source,
// one address entry). It judges what the resolver stored and rewrites nothing; the sets it
// returns feed the firewall rule and NAT rule checks. Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "config/firewall.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Address alias id, as written, to its usable static and resolved prefixes.
using AliasPrefixMap = IdMap<std::vector<netaddr::Prefix>>;

// What the alias check hands to the later checks.
struct FirewallAliasSets {
  // Ids of the address aliases that passed every id test.
  IdSet address_alias_ids;
  // Every usable entry of `values`, then of `resolved_values`, in order and repeats included,
  // under the alias id for every alias whose id is non-empty, also when the id failed its
  // tests; aliases sharing an id share one list.
  AliasPrefixMap alias_prefixes;
  // Ids of the port aliases that passed every id test.
  IdSet port_alias_ids;
};

// Judges `firewall.aliases.addresses` and then `firewall.aliases.ports` in stored order,
// appending errors and the warning ".refresh_interval is ignored unless dynamic alias sources
// are configured". `alias_base_selectors` holds the ids an address alias may not reuse
// (Lookup::alias_base_selectors: network ids and every WireGuard interface id); `device_ids`
// the configured device identity ids. Address alias ids whose firewall set names
// (config::AliasSetName) collide with an earlier alias's are refused too.
[[nodiscard]] FirewallAliasSets ValidateFirewallAliases(
    const std::vector<config::AddressAlias>& addresses, const std::vector<config::PortAlias>& ports,
    const IdSet& alias_base_selectors, const IdSet& device_ids, Result& result);

// One URL or path table source at `entry_path`: exactly one of `url` and `table_path` (both
// trimmed) set, a URL passing ValidateHTTPURL. Returns "url:<url>" or "path:<path>", or ""
// after appending an error. Messages never quote the URL.
[[nodiscard]] std::string ValidateFirewallAliasTableSource(std::string_view entry_path,
                                                           std::string_view url,
                                                           std::string_view table_path,
                                                           Result& result);

// One alias address entry, trimmed: an address (zone dropped) as its single-host prefix, or a
// prefix with host bits zero. Errors: "CIDR prefix must have host bits set to zero", "must be
// an IP address or CIDR prefix".
[[nodiscard]] std::expected<netaddr::Prefix, base::Error> ParseAliasAddressPrefix(
    std::string_view entry);

}  // namespace corvane::validate
