// The terminal rules of one direction that a later rule is tested against, found without
// walking all of them: of the rules that cover exactly alike only the first is kept, and
// the kept ones are indexed by destination, which a covering rule's must contain.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/netaddr/ip.h"
#include "firewall/analyze/rule.h"

namespace corvane::analyze::detail {

class CoverCandidates {
 public:
  // Keeps rule `k` unless a kept rule covers exactly the packets `rule` covers; `k` must
  // grow from call to call. `rule` must outlive this value.
  void Add(size_t k, const NormalizedRule& rule);
  // The kept rules that may cover `later`, ascending; every kept rule that covers it is
  // among them.
  [[nodiscard]] std::vector<size_t> For(const NormalizedRule& later) const;

 private:
  // The kept rules by the hash of what each matches as text (Kind): the texts run to the
  // selectors' whole value lists, so they are built again to compare only on a hash match
  // rather than kept.
  std::unordered_map<size_t, std::vector<const NormalizedRule*>> kinds_;
  std::vector<size_t> any_destination_;
  // Destinations that name addresses: by selector, and the selectors by each prefix.
  std::unordered_map<const Selector*, std::vector<size_t>> by_selector_;
  std::unordered_map<netaddr::Prefix, std::vector<const Selector*>> selectors_by_prefix_;
  std::bitset<129> lengths_[2];  // prefix lengths present, IPv4 and IPv6
  // Destinations compared by their text when either side names no address; the texts are
  // the kept rules' own.
  std::unordered_map<std::string_view, std::vector<size_t>> by_raw_;
};

}  // namespace corvane::analyze::detail
