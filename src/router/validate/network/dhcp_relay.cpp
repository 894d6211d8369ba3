/*
 * Checks the DHCP relay settings and the extra DHCP options of one network, appending messages to
 * the caller's Result. ValidateDHCPRelay covers the network's own fitness, the server list and the
 * reply interface, which DHCPRelayReplyTarget resolves through a prepared map. ValidateDHCPOptions
 * walks the options and hands each supported one to ValidateDHCPOptionValues, where every value
 * must pass a general text test before the rule of its option. Independent problems are reported
 * together; a check is skipped only when an earlier failure leaves it nothing to judge.
 */
#include "router/validate/network/dhcp_relay.h"

#include <array>
#include <expected>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "config/normalize.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/detail/field.h"
#include "router/validate/names.h"
#include "router/validate/url.h"

namespace corvane::validate {
namespace {

// Counted after empty entries are dropped.
constexpr size_t kMaxOptionValues = 8;

// In the order the error message lists them.
constexpr std::array<std::string_view, 6> kOptionNames = {
    "domain-search", "tftp-server", "bootfile-name", "mtu", "wpad", "netbios-ns"};

// Compares exactly, so the name has to go through NormalizeDHCPOption first.
bool SupportedOption(std::string_view name) {
  for (std::string_view known : kOptionNames) {
    if (name == known) return true;
  }
  return false;
}

// Options that carry exactly one value.
bool SingleValueOption(std::string_view name) {
  // The two names left out, domain-search and netbios-ns, may hold up to kMaxOptionValues values.
  return name == "mtu" || name == "wpad" || name == "tftp-server" || name == "bootfile-name";
}

// Carries only the rule's text; the caller adds the path when it records the error.
base::Status Refuse(std::string_view text) {
  return std::unexpected(base::Error(std::string(text)));
}

void CheckRelayServers(std::string_view path, const std::vector<std::string>& stored,
                       Result& result) {
  // Empty entries are dropped first, so a list of nothing else is reported like an empty one, and
  // k counts the servers that remain.
  const std::vector<std::string> servers = NonEmptyStrings(stored);
  if (servers.empty()) {
    result.AddErrorFragment(path, ".dhcp.relay.servers requires at least one DHCP server");
    return;
  }
  // Holds addresses in their standard text, so two spellings of one address count as duplicates.
  IdSet seen;
  const std::string list_path = std::string(path) + ".dhcp.relay.servers";
  for (size_t k = 0; k < servers.size(); ++k) {
    // Formatted only for a message: most servers draw none.
    const detail::LazyIndexPath server_path(list_path, k);
    auto addr = netaddr::ParseAddr(servers[k]);
    if (!addr.has_value()) {
      result.AddErrorFragment(server_path.Get(), " must be an IP literal address");
      continue;
    }
    // A flag and not an early continue, because one address can break both rules: ::1 is neither
    // IPv4 nor usable and draws two messages.
    bool usable = true;
    if (!addr->Is4()) {
      result.AddErrorFragment(server_path.Get(), " must be an IPv4 address");
      usable = false;
    }
    if (!UsableUnicastAddress(*addr)) {
      result.AddErrorFragment(server_path.Get(), " must be a usable DHCP server address");
      usable = false;
    }
    // A refused server is reported once, not again as a duplicate.
    if (!usable) continue;
    if (!seen.insert(addr->String()).second) {
      result.AddErrorFragment(server_path.Get(), " duplicates another DHCP relay server");
    }
  }
}

// Gives at most one message. A network that names itself is told so even when it is also a WAN
// network, because that test comes first.
void CheckReplyInterface(std::string_view path, const std::vector<config::NetworkConfig>& networks,
                         const base::TextMap<size_t>& reply_targets,
                         const config::NetworkConfig& network, Result& result) {
  const config::NetworkConfig* target =
      DHCPRelayReplyTarget(networks, reply_targets, network.dhcp.relay.reply_interface);
  // Has to come first, as the other branches read through the pointer.
  if (target == nullptr) {
    result.AddErrorFragment(
        path,
        ".dhcp.relay.reply_interface must reference a configured network id or interface name");
  } else if (target->id == network.id) {
    result.AddErrorFragment(
        path, ".dhcp.relay.reply_interface must not reference the relayed client network");
  } else if (target->interface.role == detail::kWAN) {
    result.AddErrorFragment(path, ".dhcp.relay.reply_interface must not reference a WAN network");
  }
}

// The value rule of one supported option, after the atom test passed.
base::Status CheckOptionValue(std::string_view option, std::string_view value) {
  if (option == "mtu") {
    auto mtu = base::ParseInt(value);
    // Both ends are allowed: 576 and 9000 pass, 575 and 9001 do not. Text that is no number gets
    // the same message.
    if (!mtu.has_value() || *mtu < 576 || *mtu > 9000) {
      return Refuse("must be an MTU between 576 and 9000");
    }
    return {};
  }
  if (option == "wpad") return ValidateHTTPURL(value);
  if (option == "netbios-ns") {
    auto addr = netaddr::ParseAddr(value);
    // The order matters: the later tests read the address, which exists only if parsing succeeded.
    if (!addr.has_value() || !addr->Is4() || !UsableUnicastAddress(*addr)) {
      return Refuse("must be a usable IPv4 address");
    }
    return {};
  }
  if (option == "tftp-server") {
    // An address of either family is enough, and a host name is tried only after that. The host
    // name rule's own error is dropped for one that names both choices.
    if (netaddr::ParseAddr(value).has_value() || ValidateHostname(value).has_value()) return {};
    return Refuse("must be an IP address or hostname");
  }
  if (option == "bootfile-name") return ValidateDHCPBootfile(value);
  // A name matched by no branch above ends here too. ValidateDHCPOptions refuses unsupported names
  // beforehand; a direct caller of ValidateDHCPOptionValues must pass a supported one.
  return ValidateHostname(value);  // domain-search
}

// The set belongs to the caller, so ids must be unique across all the calls that share it, not
// just within one network.
void CheckOptionID(std::string_view option_path, std::string_view stored, IdSet& option_ids,
                   Result& result) {
  const std::string_view id = base::TrimSpace(stored);
  if (id.empty()) {
    result.AddErrorFragment(option_path, ".id is required");
    return;
  }
  // Stops before the insert, so a malformed id is reported once and never takes a place in the
  // set.
  if (!result.Check(std::string(option_path) + ".id", ValidateID(id))) return;
  if (!option_ids.emplace(id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate DHCP option id %q", id));
  }
}

}  // namespace

void ValidateDHCPRelay(std::string_view path, const std::vector<config::NetworkConfig>& networks,
                       const base::TextMap<size_t>& reply_targets,
                       const config::NetworkConfig& network,
                       const std::optional<netaddr::Prefix>& interface_address, Result& result) {
  const config::DHCPRelay& relay = network.dhcp.relay;
  if (!relay.enabled) {
    // Leftover settings on a disabled relay have no effect, so they draw a warning and not an
    // error, and none of the checks below run.
    if (!relay.servers.empty() || !relay.reply_interface.empty()) {
      result.AddWarningFragment(path,
                                ".dhcp.relay fields are ignored unless dhcp.relay.enabled is true");
    }
    return;
  }
  // This test and the ones after it do not depend on each other, so one run can report all the
  // reasons against a relay.
  if (network.dhcp.enabled) {
    result.AddErrorFragment(
        path, ".dhcp.relay cannot be enabled on the same network as the local DHCP server");
  }
  if (network.interface.role == detail::kWAN) {
    result.AddErrorFragment(path, ".dhcp.relay cannot be enabled on a WAN network");
  }
  if (!interface_address.has_value()) {
    result.AddErrorFragment(path, ".dhcp.relay requires a static IPv4 interface address");
  } else if (!interface_address->Addr().Is4()) {
    result.AddErrorFragment(path, ".dhcp.relay requires an IPv4 interface address");
  }
  CheckRelayServers(path, relay.servers, result);
  // The reply interface is optional; empty means that there is nothing to resolve.
  if (!relay.reply_interface.empty()) {
    CheckReplyInterface(path, networks, reply_targets, network, result);
  }
}

// The result points into `networks` and holds only while that vector is unchanged. Null means that
// the trimmed name is not in the map or that its index is out of range.
const config::NetworkConfig* DHCPRelayReplyTarget(
    const std::vector<config::NetworkConfig>& networks, const base::TextMap<size_t>& reply_targets,
    std::string_view reply_interface) {
  auto it = reply_targets.find(base::TrimSpace(reply_interface));
  // The map and the vector arrive separately; the range test keeps an index from a longer list
  // from reading past the end.
  if (it == reply_targets.end() || it->second >= networks.size()) return nullptr;
  return &networks[it->second];
}

void ValidateDHCPOptions(std::string_view path, const config::NetworkConfig& network,
                         IdSet& option_ids, Result& result) {
  const std::vector<config::DHCPOption>& options = network.dhcp.options;
  // Without options the state of the DHCP server does not matter, so the two conditions below are
  // not tested.
  if (options.empty()) return;
  if (!network.dhcp.enabled) {
    result.AddErrorFragment(path, ".dhcp.options require dhcp.enabled to be true");
  }
  if (network.dhcp.relay.enabled) {
    result.AddErrorFragment(path, ".dhcp.options are not applied to DHCP relay networks");
  }
  const std::string list_path = std::string(path) + ".dhcp.options";
  for (size_t j = 0; j < options.size(); ++j) {
    const config::DHCPOption& option = options[j];
    const std::string option_path = IndexPath(list_path, j);
    // Comes before the name test, so an option with an unsupported name still has its id checked
    // and recorded.
    CheckOptionID(option_path, option.id, option_ids, result);
    const std::string name = config::NormalizeDHCPOption(option.option);
    if (!SupportedOption(name)) {
      result.AddErrorFragment(option_path,
                              ".option must be one of: domain-search, tftp-server, bootfile-name, "
                              "mtu, wpad, netbios-ns");
      // The value rule is chosen by name, so without a supported name the values cannot be judged.
      continue;
    }
    // A disabled option may be left without values, but any values it has are checked all the
    // same.
    if (option.enabled || !option.values.empty()) {
      ValidateDHCPOptionValues(option_path, name, option.values, result);
    }
  }
}

void ValidateDHCPOptionValues(std::string_view option_path, std::string_view option,
                              std::span<const std::string> stored, Result& result) {
  const std::vector<std::string> values = NonEmptyStrings(stored);
  if (values.empty()) {
    result.AddErrorFragment(option_path, ".values requires at least one value");
    return;
  }
  // Does not return: the values are still checked one by one, those past the eighth included.
  if (values.size() > kMaxOptionValues) {
    result.AddErrorFragment(option_path, ".values supports at most 8 values");
  }
  // Repeated here for direct callers; ValidateDHCPOptions already passes the normal form.
  const std::string name = config::NormalizeDHCPOption(option);
  const std::string list_path = std::string(option_path) + ".values";
  for (size_t k = 0; k < values.size(); ++k) {
    const std::string value_path = IndexPath(list_path, k);
    // A value that fails the general test gets that message only and skips the rule of its option.
    if (!result.Check(value_path, ValidateDHCPOptionAtom(values[k]))) continue;
    // The count concerns the list, so the message goes under the option and not the value, and the
    // value's own rule still runs.
    if (SingleValueOption(name) && values.size() > 1) {
      result.AddErrorFragment(option_path,
                              base::Sprintf(".values for %s requires exactly one value", name));
    }
    base::Status checked = CheckOptionValue(name, values[k]);
    if (!checked.has_value()) result.AddError(value_path, checked.error());
  }
}

base::Status ValidateDHCPOptionAtom(std::string_view value) {
  // Counts bytes: 255 pass and 256 do not. A DHCP option stores its length in a single byte.
  if (value.size() >= 256) return Refuse("must be 255 characters or fewer");
  // The explicit length of 4 keeps the NUL in the set; built from the literal alone, the view
  // would end before it and NUL would pass.
  if (value.find_first_of(std::string_view(",\r\n\0", 4)) != std::string_view::npos) {
    return Refuse("must not contain commas or control characters");
  }
  return {};
}

base::Status ValidateDHCPBootfile(std::string_view value) {
  for (char c : value) {
    if (!base::IsAsciiAlnum(c) && c != '-' && c != '_' && c != '.' && c != '/') {
      return Refuse("may contain only ASCII letters, digits, '-', '_', '.', and '/'");
    }
  }
  // Two dots are refused anywhere, so "a..b" fails as well as "../b". A single leading slash is
  // allowed: "/boot/pxe.0" passes.
  if (value.find("//") != std::string_view::npos || value.find("..") != std::string_view::npos) {
    return Refuse("must not contain repeated slashes or parent directory segments");
  }
  return {};
}

}  // namespace corvane::validate
