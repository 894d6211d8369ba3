/*
 * Checks the firewall's address aliases, then its port aliases, and collects the ids and prefixes
 * that later rule checks look up. ValidateFirewallAliases walks both lists in stored order; for
 * each address alias it runs the id tests and then the content tests, whatever the id tests found.
 * All of these append to one Result and carry on, so a single pass reports the problems of every
 * alias. Ids accepted so far are shared across the loop to find repeats, while the sets that
 * detect repeated entries live only as long as one alias. Input is trimmed or case-folded for
 * judging only; the config itself is not changed.
 */
#include "router/validate/firewall/firewall_aliases.h"

#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "config/firewall_rules.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/field.h"
#include "router/validate/detail/indexed_set.h"
#include "router/validate/detail/list_steps.h"
#include "router/validate/names.h"
#include "router/validate/ports.h"
#include "router/validate/url.h"

namespace corvane::validate {
namespace {

using StringSet = std::unordered_set<std::string>;
// An alias's path, formatted only for a message: the lists can be long.
using AliasPath = detail::LazyIndexPath;
using PrefixSet = detail::IndexedSet<std::vector<netaddr::Prefix>, std::hash<netaddr::Prefix>>;

// Counts configured sources whose addresses have to be looked up, not the addresses found. Zero
// marks a static alias, and CheckAddressAlias picks its messages by that.
size_t DynamicSourceCount(const config::AddressAlias& alias) {
  return alias.fqdns.size() + alias.device_macs.size() + alias.device_ids.size() +
         alias.url_tables.size() + alias.geo_tables.size();
}

// Ids and firewall set names of the address aliases accepted so far; the set name maps to
// the index of the alias that claimed it first.
struct AddressIDs {
  // Ordered, which the duplicate test relies on: lower_bound gives both the answer and the insert
  // position.
  IdSet ids;
  // Holds claims of accepted ids only. An id that fails an earlier test or collides claims
  // nothing, so later messages point at an alias that really owns the name.
  std::unordered_map<std::string, size_t> set_names;
};

// The tests form a chain that stops at the first failure, so one id yields at most one error. True
// means the id was added to `seen`.
bool CheckAddressAliasID(std::string_view id, size_t index, const AliasPath& path,
                         const IdSet& alias_base_selectors, AddressIDs& seen, Result& result) {
  // Trimming serves the emptiness test alone. The later tests and the stored id use the text as
  // written.
  if (base::TrimSpace(id).empty()) {
    result.AddErrorFragment(path.Get(), ".id is required");
    return false;
  }
  if (!detail::CheckField(path, ".id", ValidateID(id), result)) return false;
  // Comes before the duplicate test, and a refused id is not stored. Two aliases both named "lan"
  // therefore each report the selector clash, and neither is called a duplicate.
  if (alias_base_selectors.contains(id)) {
    result.AddErrorMessage(base::Sprintf(
        "%s.id must not duplicate configured address selector id %q", path.Get(), id));
    return false;
  }
  // Found once: the place of a new id is where it goes in.
  const auto at = seen.ids.lower_bound(id);
  if (at != seen.ids.end() && *at == id) {
    result.AddErrorMessage(base::Sprintf("duplicate firewall address alias id %q", id));
    return false;
  }
  // The renderer names one set per alias; two ids that differ only in case or punctuation
  // would silently share it.
  auto [claim, fresh] = seen.set_names.try_emplace(config::AliasSetName(id), index);
  // With "office-lan" at index 1 and "office_lan" at index 2, the second finds the claim and the
  // message names addresses[1]. try_emplace leaves the first claim in place.
  if (!fresh) {
    result.AddErrorMessage(base::Sprintf("%s.id maps to the same firewall set name as %s",
                                         path.Get(),
                                         IndexPath("firewall.aliases.addresses", claim->second)));
    return false;
  }
  // The hint is still valid, because nothing has been added to `ids` since lower_bound; only
  // `set_names` changed. An insertion into `ids` placed between the two would make the hint stale.
  seen.ids.emplace_hint(at, id);
  return true;
}

// The entries of `values` or `resolved_values`; usable ones are appended to `usable`, which
// `distinct` indexes. Paths are built only for messages: aliases can hold tens of thousands
// of entries.
void CheckAddressEntries(const AliasPath& alias_path, const char* list_name,
                         const std::vector<std::string>& entries,
                         std::vector<netaddr::Prefix>& usable, PrefixSet& distinct,
                         Result& result) {
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto path = [&] { return IndexPath(alias_path.Get() + "." + list_name, k); };
    auto prefix = ParseAliasAddressPrefix(entries[k]);
    if (!prefix.has_value()) {
      // AddError puts a space between path and text, as the parse errors carry none.
      // AddErrorFragment joins the two directly, so its texts start with their own space or dot.
      result.AddError(path(), prefix.error());
      continue;
    }
    if (!UsableUnicastAddress(prefix->Addr())) {
      result.AddErrorFragment(path(), " must be a usable unicast address or prefix");
      continue;
    }
    // The entry must be in `usable` before Insert, which takes its position there and not the
    // value. A repeat gets an error but stays in the list.
    usable.push_back(std::move(*prefix));
    if (!distinct.Insert(usable.size() - 1)) {
      result.AddErrorFragment(path(), " duplicates another value in this alias");
    }
  }
}

// Names are compared without outer blanks, dots at either end, or case: "NAS.Example." repeats
// "nas.example". A text of dots only, such as "..", shrinks to nothing and is reported as missing.
void CheckFQDNs(const AliasPath& alias_path, const std::vector<std::string>& fqdns,
                Result& result) {
  StringSet seen;
  for (size_t k = 0; k < fqdns.size(); ++k) {
    const std::string path = IndexPath(alias_path.Get() + ".fqdns", k);
    std::string_view name = base::TrimSpace(fqdns[k]);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) {
      result.AddError(path, "is required");
      continue;
    }
    if (!result.Check(path, ValidateHostname(name))) continue;
    if (!seen.insert(base::AsciiLower(name)).second) {
      result.AddErrorFragment(path, " duplicates another FQDN in this alias");
    }
  }
}

// MACs are compared in one canonical form, so "00:1A:2B:3C:4D:5E" and "00-1a-2b-3c-4d-5e" count as
// the same device. Device ids are compared exactly as written.
void CheckDeviceSources(const AliasPath& alias_path, const config::AddressAlias& alias,
                        const IdSet& device_ids, Result& result) {
  StringSet macs;
  for (size_t k = 0; k < alias.device_macs.size(); ++k) {
    const std::string path = IndexPath(alias_path.Get() + ".device_macs", k);
    auto mac = netaddr::ParseMAC(base::TrimSpace(alias.device_macs[k]));
    if (!mac.has_value()) {
      result.AddErrorFragment(path, " must be a valid MAC address");
      continue;
    }
    if (!macs.insert(netaddr::FormatMAC(*mac)).second) {
      result.AddErrorFragment(path, " duplicates another device MAC in this alias");
    }
  }
  StringSet ids;
  for (size_t k = 0; k < alias.device_ids.size(); ++k) {
    const std::string path = IndexPath(alias_path.Get() + ".device_ids", k);
    const std::string& id = alias.device_ids[k];
    // An unknown id is not remembered, so naming it twice gives this error twice and no duplicate
    // error.
    if (!device_ids.contains(id)) {
      result.AddErrorFragment(path, " must reference a configured device identity id");
      continue;
    }
    if (!ids.insert(id).second) {
      result.AddErrorFragment(path, " duplicates another device identity in this alias");
    }
  }
}

// The country code of a geographic table, upper-cased, or "" after an error.
std::string CheckCountry(const std::string& path, std::string_view country, Result& result) {
  std::string code(base::TrimSpace(country));
  for (char& c : code) {
    if (base::IsAsciiLower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  // The length test has to come first, since the next test reads code[0] and code[1]. "DEU" stops
  // here, while "d1" becomes "D1" and fails on its digit.
  if (code.size() != 2) {
    result.AddErrorFragment(path, ".country must be an ISO 3166-1 alpha-2 country code");
    return "";
  }
  if (!base::IsAsciiUpper(code[0]) || !base::IsAsciiUpper(code[1])) {
    result.AddErrorFragment(path, ".country must use uppercase ASCII letters");
    return "";
  }
  return code;
}

void CheckTables(const AliasPath& alias_path, const config::AddressAlias& alias, Result& result) {
  StringSet url_keys;
  for (size_t k = 0; k < alias.url_tables.size(); ++k) {
    const std::string path = IndexPath(alias_path.Get() + ".url_tables", k);
    const auto& table = alias.url_tables[k];
    // An empty key means the error has already been reported, so the entry is left out of the
    // duplicate test. The key starts with "url:" or "path:", which keeps the two kinds apart even
    // for equal text.
    std::string key = ValidateFirewallAliasTableSource(path, table.url, table.path, result);
    if (!key.empty() && !url_keys.insert(std::move(key)).second) {
      result.AddErrorFragment(path, " duplicates another URL table source in this alias");
    }
  }
  StringSet geo_keys;
  for (size_t k = 0; k < alias.geo_tables.size(); ++k) {
    const std::string path = IndexPath(alias_path.Get() + ".geo_tables", k);
    const auto& table = alias.geo_tables[k];
    // Both checks run before the skip below, so an entry with a bad country and a bad source
    // reports both.
    std::string country = CheckCountry(path, table.country, result);
    std::string key = ValidateFirewallAliasTableSource(path, table.url, table.path, result);
    if (country.empty() || key.empty()) continue;
    // The country is part of the key: DE and FR may share one file, but "de" and "DE" with the
    // same file collide, because the code is already in upper case.
    if (!geo_keys.insert(country + "|" + key).second) {
      result.AddErrorFragment(path, " duplicates another geo table source for country " + country);
    }
  }
}

// Handles everything about one alias except the tests of its id. Each step runs regardless of
// earlier errors, and the order of the steps fixes the order of the messages.
void CheckAddressAlias(const config::AddressAlias& alias, const AliasPath& path,
                       const IdSet& device_ids, AliasPrefixMap& prefixes, Result& result) {
  const size_t dynamic = DynamicSourceCount(alias);
  if (!alias.resolved_values.empty() && dynamic == 0) {
    result.AddErrorFragment(path.Get(),
                            ".resolved_values requires at least one dynamic alias source");
  }
  // One non-empty list is enough, so a dynamic alias that also has a static value passes before
  // anything is resolved. The count tests for presence only; an alias whose sole entry is
  // malformed gets that entry's error instead.
  if (alias.values.empty() && alias.resolved_values.empty()) {
    result.AddErrorFragment(
        path.Get(), dynamic == 0 ? ".values requires at least one IP address or CIDR prefix"
                                 : ".resolved_values requires at least one resolved IP address or "
                                   "CIDR prefix for dynamic alias entries");
  }
  // The interval is judged even where it has no effect: "1m" on a static alias gives both the
  // error about the minimum and the warning.
  if (!alias.refresh_interval.empty()) {
    if (auto interval = config::FirewallAliasRefreshInterval(alias.refresh_interval); !interval) {
      result.AddError(path.Get() + ".refresh_interval", interval.error());
    }
    if (dynamic == 0) {
      result.AddWarningFragment(
          path.Get(), ".refresh_interval is ignored unless dynamic alias sources are configured");
    }
  }
  // Usable entries join the alias's prefix list (created on first use, only for a
  // non-empty id) whether or not they repeat.
  const size_t count = alias.values.size() + alias.resolved_values.size();
  std::vector<netaddr::Prefix> usable;
  usable.reserve(count);
  PrefixSet distinct(usable, count);
  // Both calls share `usable` and `distinct`, so a resolved address that repeats a static one is
  // found, and the static entries come first in the list.
  CheckAddressEntries(path, "values", alias.values, usable, distinct, result);
  CheckAddressEntries(path, "resolved_values", alias.resolved_values, usable, distinct, result);
  // Last use of `usable`, whose contents may be moved out below. `distinct` indexes it and must
  // not be used after this point.
  if (!usable.empty() && !base::TrimSpace(alias.id).empty()) {
    // The key is the id as written, even one that failed its tests. A second alias with the same
    // id finds the existing list and adds to it.
    auto& list = prefixes.try_emplace(alias.id).first->second;
    // Empty means the list was just created, as only non-empty batches get here. The whole vector
    // is then handed over instead of moving prefix by prefix.
    if (list.empty()) {
      list = std::move(usable);
    } else {
      list.insert(list.end(), std::make_move_iterator(usable.begin()),
                  std::make_move_iterator(usable.end()));
    }
  }
  CheckFQDNs(path, alias.fqdns, result);
  CheckDeviceSources(path, alias, device_ids, result);
  CheckTables(path, alias, result);
}

// `ids` belongs to the port aliases alone, so a port alias may share its id with an address alias.
// The entries are checked even when the id is refused.
void CheckPortAlias(const config::PortAlias& alias, const std::string& path, IdSet& ids,
                    Result& result) {
  detail::CheckListID(alias.id, path, "duplicate firewall port alias id %q", ids, result);
  if (alias.ports.empty()) {
    result.AddErrorFragment(path, ".ports requires at least one port or port range");
  }
  StringSet seen;
  for (size_t k = 0; k < alias.ports.size(); ++k) {
    const std::string entry_path = IndexPath(path + ".ports", k);
    if (!result.Check(entry_path, ValidatePortSelector(alias.ports[k]))) continue;
    // Compared after normalising, so "443" and " 443 " are the same port. Overlap is not looked
    // for: "80" beside "80-90" gives no error.
    if (!seen.insert(NormalizePortSpec(alias.ports[k])).second) {
      result.AddErrorFragment(entry_path, " duplicates another port in this alias");
    }
  }
}

}  // namespace

std::expected<netaddr::Prefix, base::Error> ParseAliasAddressPrefix(std::string_view entry) {
  std::string_view text = base::TrimSpace(entry);
  // A text with a '/' is never an address: ParseAddr would only build an error for it.
  if (text.find('/') == std::string_view::npos) {
    if (auto addr = netaddr::ParseAddr(text); addr.has_value()) {
      const int bits = addr->BitLen();
      return netaddr::PrefixFrom(std::move(*addr), bits);  // drops a zone
    }
  }
  // A text without '/' that was no address also ends up here, fails to parse and gets the general
  // error below.
  if (auto prefix = netaddr::ParsePrefix(text); prefix.has_value()) {
    if (prefix->Masked() == *prefix) return *prefix;
    return std::unexpected(base::Error("CIDR prefix must have host bits set to zero"));
  }
  return std::unexpected(base::Error("must be an IP address or CIDR prefix"));
}

std::string ValidateFirewallAliasTableSource(std::string_view entry_path, std::string_view url,
                                             std::string_view table_path, Result& result) {
  url = base::TrimSpace(url);
  table_path = base::TrimSpace(table_path);
  // The two flags are equal when both fields are set or both are blank, so one comparison covers
  // both mistakes.
  if (url.empty() == table_path.empty()) {
    result.AddErrorFragment(entry_path, " must set exactly one of url or path");
    return "";
  }
  // A path only has to be non-blank here; neither its form nor the file's existence is checked.
  if (!table_path.empty()) return "path:" + std::string(table_path);
  if (!result.Check(std::string(entry_path) + ".url", ValidateHTTPURL(url))) return "";
  return "url:" + std::string(url);
}

FirewallAliasSets ValidateFirewallAliases(const std::vector<config::AddressAlias>& addresses,
                                          const std::vector<config::PortAlias>& ports,
                                          const IdSet& alias_base_selectors,
                                          const IdSet& device_ids, Result& result) {
  FirewallAliasSets sets;
  AddressIDs seen;
  seen.set_names.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    const AliasPath path("firewall.aliases.addresses", i);
    // The result is deliberately unused: entries are checked and their prefixes kept even when the
    // id is refused, so alias_prefixes can hold ids that address_alias_ids lacks.
    CheckAddressAliasID(addresses[i].id, i, path, alias_base_selectors, seen, result);
    CheckAddressAlias(addresses[i], path, device_ids, sets.alias_prefixes, result);
  }
  // Must follow the loop, which needs the set for its duplicate test. The set names are dropped
  // with `seen`.
  sets.address_alias_ids = std::move(seen.ids);
  for (size_t i = 0; i < ports.size(); ++i) {
    CheckPortAlias(ports[i], IndexPath("firewall.aliases.ports", i), sets.port_alias_ids, result);
  }
  return sets;
}

}  // namespace corvane::validate
