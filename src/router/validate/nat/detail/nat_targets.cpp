/*
 * Indexes the prefixes and interface addresses of a Lookup once, then judges one NAT address at a
 * time against that index. Insert records a masked prefix and its length; Containing tries only
 * the recorded lengths, with one hash lookup for each, instead of scanning the list.
 * CheckNATInternalAddress turns the answers into messages and only reads the index. The index
 * holds pointers to the network ids inside the Lookup, so the Lookup must outlive it.
 */
#include "router/validate/nat/detail/nat_targets.h"

#include "base/format.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/overlap_limit.h"

namespace corvane::validate::detail {
namespace {

size_t FamilyIndex(const netaddr::Addr& addr) { return addr.Is4() ? 0 : 1; }

}  // namespace

void ContainingPrefixes::Insert(const netaddr::Prefix& prefix) {
  if (!prefix.IsValid()) return;
  prefixes_.insert(prefix.Masked());
  lengths_[FamilyIndex(prefix.Addr())].set(static_cast<size_t>(prefix.Bits()));
}

std::vector<netaddr::Prefix> ContainingPrefixes::Containing(const netaddr::Addr& addr) const {
  std::vector<netaddr::Prefix> out;
  // An address with a zone, such as fe80::1%eth0, is treated as lying in no prefix.
  if (!addr.Zone().empty()) return out;
  const std::bitset<129>& lengths = lengths_[FamilyIndex(addr)];
  for (int bits = 0; bits <= addr.BitLen(); ++bits) {
    if (!lengths.test(static_cast<size_t>(bits))) continue;
    const netaddr::Prefix candidate = netaddr::PrefixFrom(addr, bits).Masked();
    if (prefixes_.contains(candidate)) out.push_back(candidate);
  }
  return out;
}

NATTargetIndex::NATTargetIndex(const Lookup& lookup) {
  for (const auto& [id, prefix] : lookup.internal_prefixes) internal_prefixes.Insert(prefix);
  for (const auto& prefix : lookup.wireguard_forward_prefixes) forward_prefixes.Insert(prefix);
  for (const auto& [id, address] : lookup.interface_addresses) {
    interface_owners[address].push_back(&id);
  }
}

void CheckNATInternalAddress(const netaddr::Addr& addr, std::string_view key,
                             const std::string& path, const NATTargetIndex& index, Result& result) {
  const std::vector<netaddr::Prefix> networks = index.internal_prefixes.Containing(addr);
  if (networks.empty() && index.forward_prefixes.Containing(addr).empty()) {
    if (addr.Is4()) {
      result.AddErrorMessage(base::Sprintf(
          "%s.%s must be inside a configured LAN/OPT or WireGuard peer prefix", path, key));
    } else {
      result.AddWarningMessage(
          base::Sprintf("%s.%s IPv6 reachability cannot be proven from static IPv4 network CIDR "
                        "config; verify delegated prefix or route evidence before live exposure",
                        path, key));
    }
  }
  for (const netaddr::Prefix& prefix : networks) {
    if (IPv4NetworkBoundary(addr, prefix)) {
      result.AddErrorMessage(
          base::Sprintf("%s.%s must not be a network or broadcast address", path, key));
      break;
    }
  }
  auto owners = index.interface_owners.find(addr);
  if (owners == index.interface_owners.end()) return;
  const std::vector<const std::string*>& ids = owners->second;
  for (size_t k = 0; k < ids.size() && k < kOverlapsNamed; ++k) {
    result.AddErrorMessage(base::Sprintf("%s.%s must not be the interface address for network %q",
                                         path, key, *ids[k]));
  }
  if (ids.size() > kOverlapsNamed) {
    result.AddErrorMessage(
        base::Sprintf("%s.%s must not be the interface address of more networks than the %d listed",
                      path, key, kOverlapsNamed));
  }
}

}  // namespace corvane::validate::detail
