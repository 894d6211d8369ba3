/*
 * Answers containment questions by scanning prefix lists and stopping at the first match, so an
 * empty list yields false. Families are compared before addresses in most scans. A NAT selector is
 * resolved first as an id and only then as a literal address or prefix, and it shares the family
 * test with the lists its id leads to.
 */
#include "router/validate/coverage.h"

#include "base/text.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"

namespace corvane::validate {
namespace {

// There are only two outcomes: whatever Is4 does not claim counts as IPv6.
bool IsFamily(const netaddr::Addr& addr, bool want_ipv6) { return addr.Is4() != want_ipv6; }

// An empty list gives false, so an id that is present but has no prefixes matches neither family.
bool AnyOfFamily(const std::vector<netaddr::Prefix>& prefixes, bool want_ipv6) {
  for (const auto& prefix : prefixes) {
    if (IsFamily(prefix.Addr(), want_ipv6)) return true;
  }
  return false;
}

}  // namespace

bool SelectorSupportsNATFamily(std::string_view selector, std::string_view family,
                               const IdMap<netaddr::Prefix>& internal_prefixes,
                               const WireGuardSelectorMap& wireguard,
                               const IdMap<std::vector<netaddr::Prefix>>& aliases) {
  std::string_view text = base::TrimSpace(selector);
  if (text.empty() || text == "any") return true;
  const bool want_ipv6 = family == "ipv6";
  // The first map that holds the id decides, even when its answer is false; later maps and the
  // literal parsers are then not consulted.
  if (auto it = internal_prefixes.find(text); it != internal_prefixes.end()) {
    return IsFamily(it->second.Addr(), want_ipv6);
  }
  if (auto it = wireguard.find(text); it != wireguard.end()) {
    return AnyOfFamily(it->second, want_ipv6);
  }
  if (auto it = aliases.find(text); it != aliases.end()) return AnyOfFamily(it->second, want_ipv6);
  if (auto addr = netaddr::ParseAddr(text); addr.has_value()) return IsFamily(*addr, want_ipv6);
  if (auto prefix = netaddr::ParsePrefix(text); prefix.has_value()) {
    return IsFamily(prefix->Addr(), want_ipv6);
  }
  // Text that is neither a known id nor a literal is not refused here.
  return true;
}

bool PrefixCoveredByAny(const netaddr::Prefix& prefix, const std::vector<netaddr::Prefix>& list) {
  if (!prefix.IsValid()) return false;
  const netaddr::Prefix masked = prefix.Masked();
  for (const auto& entry : list) {
    if (!entry.IsValid() || !detail::SameFamily(entry.Addr(), masked.Addr())) continue;
    if (masked.Bits() >= entry.Bits() && entry.Masked().Contains(masked.Addr())) return true;
  }
  return false;
}

bool PrefixContainsAnyInterfaceAddress(const netaddr::Prefix& prefix,
                                       const std::vector<netaddr::Prefix>& list) {
  for (const auto& entry : list) {
    if (entry.IsValid() && detail::SameFamily(entry.Addr(), prefix.Addr()) &&
        prefix.Contains(entry.Addr())) {
      return true;
    }
  }
  return false;
}

bool IPv4HostPrefixBoundaryInAny(const netaddr::Prefix& prefix,
                                 const std::vector<netaddr::Prefix>& list) {
  // Only a full-length prefix names one host; a /31 is refused even when it starts on the network
  // address.
  if (!prefix.IsValid() || !prefix.IsSingleIP()) return false;
  for (const auto& entry : list) {
    if (IPv4UsableHostBoundary(prefix.Addr(), entry)) return true;
  }
  return false;
}

bool AddrCoveredByAny(const netaddr::Addr& addr, const std::vector<netaddr::Prefix>& list) {
  for (const auto& entry : list) {
    if (entry.IsValid() && detail::SameFamily(entry.Addr(), addr) && entry.Contains(addr))
      return true;
  }
  return false;
}

bool PortForwardTargetRouted(const netaddr::Addr& target,
                             const IdMap<netaddr::Prefix>& internal_prefixes,
                             const std::vector<netaddr::Prefix>& forward_prefixes) {
  // Internal networks are tried first, and one match ends the search before the forward prefixes
  // are scanned.
  for (const auto& [id, prefix] : internal_prefixes) {
    if (prefix.Contains(target)) return true;
  }
  return AddrCoveredByAny(target, forward_prefixes);
}

}  // namespace corvane::validate
