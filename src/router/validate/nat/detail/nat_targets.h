// The placement test of the internal address of a 1:1 NAT rule or port forward, which both
// NAT sections share.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/netaddr/ip.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// The prefixes of a list, distinct and masked, for the test which of them contain one
// address: at most one per prefix length can, so a test costs the number of lengths.
class ContainingPrefixes {
 public:
  void Insert(const netaddr::Prefix& prefix);
  // The recorded prefixes that contain `addr`, shortest first.
  [[nodiscard]] std::vector<netaddr::Prefix> Containing(const netaddr::Addr& addr) const;

 private:
  std::unordered_set<netaddr::Prefix> prefixes_;
  std::bitset<129> lengths_[2];  // IPv4, IPv6
};

// What the placement test reads from the lookup, indexed once for a whole list of rules.
struct NATTargetIndex {
  explicit NATTargetIndex(const Lookup& lookup);

  ContainingPrefixes internal_prefixes;
  ContainingPrefixes forward_prefixes;
  // Interface address -> the networks that have it, in key order.
  std::unordered_map<netaddr::Addr, std::vector<const std::string*>> interface_owners;
};

// The internal address of a 1:1 rule or port forward (`key` "internal_address" or
// "internal_target"), already parsed and usable: it must lie in an internal network or behind
// an enabled WireGuard peer (an error for IPv4, a warning for IPv6, whose delegated prefixes
// validation cannot see), be no internal network's network or broadcast address (one message)
// and no network's interface address (one message per network, in key order, at most
// kOverlapsNamed of them and then one line that says there are more).
void CheckNATInternalAddress(const netaddr::Addr& addr, std::string_view key,
                             const std::string& path, const NATTargetIndex& index, Result& result);

}  // namespace corvane::validate::detail
