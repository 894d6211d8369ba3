/*
 * Checks single NAT address values and the NAT64 section as a whole. A value check parses its text
 * and then tests family, host bits, length and usability as far as they apply, stopping at the
 * first failure. ValidateNAT64 runs three of these checks and passes the parsed values on to cross
 * checks against networks, interface addresses and WireGuard entries. A cross check runs only when
 * the values it needs have passed, so a bad value brings no follow-on messages. Findings are
 * appended to the caller's Result, and nothing is kept between calls.
 */
#include "router/validate/nat/nat_addresses.h"

#include <initializer_list>
#include <string>

#include "base/format.h"
#include "config/normalize.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/list_steps.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

constexpr std::string_view kNAT64Path = "nat.nat64";

// Only for literals known to be prefixes: value() on a failed parse has nothing to return.
// Configuration text must go through ParsePrefix and a has_value() test.
netaddr::Prefix MustPrefix(std::string_view text) { return netaddr::ParsePrefix(text).value(); }

// The IPv6 prefix rule that NPTv6 and NAT64 share; `length_ok` and `length_text` are the only
// difference.
std::optional<netaddr::Prefix> IPv6Prefix(std::string_view text, std::string_view path,
                                          bool (*length_ok)(int), std::string_view length_text,
                                          Result& result) {
  auto prefix = netaddr::ParsePrefix(text);
  if (!prefix.has_value()) {
    result.AddErrorFragment(path, " must be a valid IPv6 CIDR prefix");
    return std::nullopt;
  }
  if (prefix->Addr().Is4()) {
    result.AddErrorFragment(path, " must be an IPv6 prefix");
    return std::nullopt;
  }
  // Masked() clears the bits behind the length, so 2001:db8:1::1/48 becomes 2001:db8:1::/48 and
  // differs. Testing this before the length decides the message for a text that breaks both rules:
  // 2001:db8:1::1/32 is told about its host bits.
  if (prefix->Masked() != *prefix) {
    result.AddErrorFragment(path, " must have host bits set to zero");
    return std::nullopt;
  }
  // `length_ok` is a plain function pointer, so the lambdas passed in must not capture anything.
  if (!length_ok(prefix->Bits())) {
    result.AddErrorFragment(path, length_text);
    return std::nullopt;
  }
  const netaddr::Addr& network = prefix->Addr();
  // Only the network address is judged, which is enough to refuse ::/96 as unspecified and
  // fe80::/64 as link-local.
  if (network.IsUnspecified() || network.IsMulticast() || network.IsLoopback() ||
      network.IsLinkLocalUnicast()) {
    result.AddErrorFragment(path, " must be a usable unicast prefix");
    return std::nullopt;
  }
  return *prefix;
}

bool InsideAny(const netaddr::Prefix& pool, std::initializer_list<std::string_view> blocks) {
  for (std::string_view text : blocks) {
    netaddr::Prefix block = MustPrefix(text);
    if (pool.Bits() >= block.Bits() && block.Contains(pool.Addr())) return true;
  }
  return false;
}

// The WireGuard address entries j of every interface, enabled or not, that parse as a prefix
// of the wanted family and overlap `range`.
void CheckWireGuardOverlaps(const config::Config& normalized, const netaddr::Prefix& range,
                            std::string_view format, Result& result) {
  for (const auto& wg : normalized.vpn.wireguard.interfaces) {
    for (size_t j = 0; j < wg.addresses.size(); ++j) {
      auto prefix = netaddr::ParsePrefix(wg.addresses[j]);
      // An entry that does not parse is passed over without a message, but it still counts in `j`,
      // so the reported number is the position in the configured list.
      if (!prefix.has_value() || prefix->Addr().Is4() != range.Addr().Is4()) continue;
      if (prefix->Masked().Overlaps(range)) {
        // `format` must take the section path, the interface id and the entry index, in this
        // order.
        result.AddErrorMessage(base::Sprintf(format, kNAT64Path, wg.id, j));
      }
    }
  }
}

void CheckTunInterface(const Lookup& lookup, const config::Config& normalized, std::string_view tun,
                       Result& result) {
  const std::string path = std::string(kNAT64Path) + ".tun_interface";
  // A name that breaks the interface-name rule gets only that message; the duplicate tests below
  // would add noise about a name that has to change anyway.
  if (!result.Check(path, ValidateInterfaceName(tun))) return;
  if (auto owner = lookup.interface_assignments.find(tun);
      owner != lookup.interface_assignments.end()) {
    result.AddErrorMessage(base::Sprintf("%s.tun_interface duplicates interface used by network %q",
                                         kNAT64Path, owner->second));
  }
  for (const auto& wg : normalized.vpn.wireguard.interfaces) {
    // The match is on the device name, while the message shows the interface id, which may be a
    // different text.
    if (wg.name != tun) continue;
    result.AddErrorMessage(
        base::Sprintf("%s.tun_interface duplicates WireGuard interface %q", kNAT64Path, wg.id));
    // Several WireGuard interfaces with the same name lead to one message, for the first of them.
    break;
  }
}

void CheckPool(const Lookup& lookup, const config::Config& normalized, const netaddr::Prefix& pool,
               Result& result) {
  for (const auto& [id, prefix] : lookup.internal_prefixes) {
    // The pool is IPv4, so only IPv4 networks are compared; CheckPrefixOverlaps does the reverse
    // for the IPv6 prefix.
    if (prefix.Addr().Is4() && prefix.Overlaps(pool)) {
      result.AddErrorMessage(
          base::Sprintf("%s.ipv4_pool overlaps configured network %q", kNAT64Path, id));
    }
  }
  CheckWireGuardOverlaps(normalized, pool,
                         "%s.ipv4_pool overlaps WireGuard interface %q address %d", result);
  // A pool outside the expected blocks is only a warning, so the section stays valid with it.
  if (!NAT64IPv4PoolLooksInternal(pool)) {
    result.AddWarningFragment(kNAT64Path,
                              ".ipv4_pool should be a private, CGNAT, or documentation-only pool "
                              "that is never routed without masquerade");
  }
}

void CheckAddressInPool(const Lookup& lookup, const netaddr::Addr& address,
                        const netaddr::Prefix& pool, Result& result) {
  // None of the tests here returns early: an address outside the pool is still compared with the
  // interface addresses, and one call can report several problems.
  if (!pool.Contains(address)) {
    result.AddErrorFragment(kNAT64Path, ".ipv4_address must be inside ipv4_pool");
  }
  if (IPv4NetworkBoundary(address, pool)) {
    result.AddErrorFragment(kNAT64Path,
                            ".ipv4_address must not be the pool network or broadcast address");
  }
  for (const auto& [id, interface_address] : lookup.interface_addresses) {
    // The walk goes on after a match, so two networks with the same interface address are both
    // named.
    if (interface_address == address) {
      result.AddErrorMessage(base::Sprintf(
          "%s.ipv4_address duplicates interface address for network %q", kNAT64Path, id));
    }
  }
}

void CheckPrefixOverlaps(const Lookup& lookup, const config::Config& normalized,
                         const netaddr::Prefix& nat64_prefix, Result& result) {
  for (const auto& [id, prefix] : lookup.internal_prefixes) {
    if (!prefix.Addr().Is4() && prefix.Overlaps(nat64_prefix)) {
      result.AddErrorMessage(
          base::Sprintf("%s.prefix overlaps configured IPv6 network %q", kNAT64Path, id));
    }
  }
  CheckWireGuardOverlaps(normalized, nat64_prefix,
                         "%s.prefix overlaps WireGuard interface %q address %d", result);
}

}  // namespace

std::optional<netaddr::Addr> ValidateOneToOneNATAddress(std::string_view text,
                                                        std::string_view path, Result& result) {
  auto addr = netaddr::ParseAddr(text);
  if (!addr.has_value()) {
    result.AddErrorFragment(path, " must be a valid IP address");
    return std::nullopt;
  }
  if (!UsableUnicastAddress(*addr)) {
    result.AddErrorFragment(path, " must be a usable unicast address");
    return std::nullopt;
  }
  return *addr;
}

std::optional<netaddr::Prefix> ValidateNPTv6Prefix(std::string_view text, std::string_view path,
                                                   Result& result) {
  // Both ends are allowed: /48 and /64 pass, /47 and /65 do not.
  return IPv6Prefix(
      text, path, [](int bits) { return bits >= 48 && bits <= 64; },
      " prefix length must be between 48 and 64", result);
}

std::optional<netaddr::Prefix> ValidateNAT64Prefix(std::string_view text, std::string_view path,
                                                   Result& result) {
  return IPv6Prefix(
      text, path,
      [](int bits) {
        // The lengths are a fixed set and not a range: /80 fails although it lies between 64 and
        // 96.
        return bits == 32 || bits == 40 || bits == 48 || bits == 56 || bits == 64 || bits == 96;
      },
      " prefix length must be one of 32, 40, 48, 56, 64, or 96", result);
}

std::optional<netaddr::Prefix> ValidateNAT64IPv4Pool(std::string_view text, std::string_view path,
                                                     Result& result) {
  auto pool = netaddr::ParsePrefix(text);
  if (!pool.has_value()) {
    result.AddErrorFragment(path, " must be a valid IPv4 CIDR prefix");
    return std::nullopt;
  }
  if (!pool->Addr().Is4()) {
    result.AddErrorFragment(path, " must be an IPv4 prefix");
    return std::nullopt;
  }
  if (pool->Masked() != *pool) {
    result.AddErrorFragment(path, " must have host bits set to zero");
    return std::nullopt;
  }
  if (pool->Bits() < 8 || pool->Bits() > 31) {
    result.AddErrorFragment(path, " prefix length must be between 8 and 31");
    return std::nullopt;
  }
  const netaddr::Addr& network = pool->Addr();
  if (network.IsUnspecified() || network.IsLoopback() || network.IsMulticast()) {
    result.AddErrorFragment(path, " must be a usable IPv4 translation pool");
    return std::nullopt;
  }
  return *pool;
}

std::optional<netaddr::Addr> ValidateNAT64IPv4Address(std::string_view text, std::string_view path,
                                                      Result& result) {
  auto addr = netaddr::ParseAddr(text);
  if (!addr.has_value()) {
    result.AddErrorFragment(path, " must be a valid IPv4 address");
    return std::nullopt;
  }
  // The family is tested before usability, so any IPv6 address gets the family message, whatever
  // kind it is.
  if (!addr->Is4()) {
    result.AddErrorFragment(path, " must be an IPv4 address");
    return std::nullopt;
  }
  if (!UsableUnicastAddress(*addr)) {
    result.AddErrorFragment(path, " must be a usable unicast address");
    return std::nullopt;
  }
  return *addr;
}

bool NAT64IPv4PoolLooksInternal(const netaddr::Prefix& pool) {
  if (!pool.IsValid() || !pool.Addr().Is4()) return false;
  // ValidateNAT64 hands over a pool already free of host bits, but a direct caller need not, and
  // the tests below judge the first address of the range.
  const netaddr::Prefix masked = pool.Masked();
  if (masked.Addr().IsPrivate()) return true;
  return InsideAny(masked, {"100.64.0.0/10"}) ||
         InsideAny(masked, {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"});
}

void ValidateNAT64(const Lookup& lookup, const config::Config& normalized, Result& result) {
  // The section is normalised here as well, so settings left out have their defaults before
  // anything is judged.
  const config::NAT64Config nat64 = config::NormalizeNAT64(normalized.nat.nat64);
  if (!nat64.enabled) return;
  // A wrong interface does not end the check; the remaining settings are still judged, so one run
  // shows all their errors.
  if (!detail::IsWANNetwork(nat64.interface, lookup.network_roles)) {
    result.AddErrorFragment(kNAT64Path, ".interface must reference a configured WAN network id");
  }
  CheckTunInterface(lookup, normalized, nat64.tun_interface, result);
  const std::string base(kNAT64Path);
  // All three values are checked before the first cross check, so their errors come ahead of any
  // overlap message.
  auto prefix = ValidateNAT64Prefix(nat64.prefix, base + ".prefix", result);
  auto pool = ValidateNAT64IPv4Pool(nat64.ipv4_pool, base + ".ipv4_pool", result);
  auto address = ValidateNAT64IPv4Address(nat64.ipv4_address, base + ".ipv4_address", result);
  if (pool) CheckPool(lookup, normalized, *pool, result);
  if (pool && address) CheckAddressInPool(lookup, *address, *pool, result);
  if (prefix) CheckPrefixOverlaps(lookup, normalized, *prefix, result);
  // An unset dns64 counts as on, so only an explicit false brings the warning.
  if (!nat64.dns64.value_or(true)) {
    result.AddWarningFragment(
        kNAT64Path,
        ".dns64 is disabled; IPv6-only clients need another DNS64 resolver for IPv4-only names");
  }
  // The comparison is on the text, not the parsed prefix, so "64:FF9B::/96" draws the warning
  // although it names the same prefix.
  if (nat64.allow_private_wkp_targets && nat64.prefix != "64:ff9b::/96") {
    result.AddWarningFragment(
        kNAT64Path, ".allow_private_wkp_targets only affects the well-known NAT64 prefix");
  }
}

}  // namespace corvane::validate
