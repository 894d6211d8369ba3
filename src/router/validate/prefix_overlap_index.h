// An index of IP prefixes by address, for the test whether a new prefix overlaps any of
// those recorded before it without comparing it with each of them. Used by the overlap
// checks of networks, WireGuard addresses and peer routes; a plain value, one per walk.
#pragma once

#include <bitset>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/netaddr/ip.h"
#include "router/validate/lookup.h"

namespace corvane::validate {

class PrefixOverlapIndex {
 public:
  // The ids whose recorded prefix shares an address with `prefix` (of the same family; an
  // IPv4-mapped IPv6 prefix is IPv6), each once, in address order, which callers must not
  // rely on. Empty for an invalid prefix. At most `limit` ids, so that a caller that names
  // only a few pays only for those.
  [[nodiscard]] std::vector<std::string> Overlapping(const netaddr::Prefix& prefix,
                                                     size_t limit = SIZE_MAX) const;
  // Records `prefix` masked under `id`, replacing what `id` held before. An invalid prefix
  // only removes what `id` held.
  void Insert(const std::string& id, const netaddr::Prefix& prefix);

 private:
  // A masked prefix as numbers; IPv4 in its 32 bits at the low end of `lo`.
  struct Key {
    int family = 0;  // 4 or 6
    uint64_t hi = 0;
    uint64_t lo = 0;
    int bits = 0;
    auto operator<=>(const Key&) const = default;
  };
  [[nodiscard]] static Key KeyOf(const netaddr::Prefix& masked);
  // `key` with every bit beyond `bits` cleared, or set when `fill`.
  [[nodiscard]] static Key WithLength(const Key& key, int bits, bool fill);

  std::set<std::pair<Key, std::string>> by_address_;
  // Only looked up by id, never walked: hashed.
  std::unordered_map<std::string, Key> by_id_;
  // The lengths present, per family (index 0 IPv4, 1 IPv6): a prefix can only lie inside
  // a recorded one of a length found here.
  std::bitset<129> lengths_[2];
};

}  // namespace corvane::validate
