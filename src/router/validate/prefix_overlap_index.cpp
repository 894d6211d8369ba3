/*
 * Answers which recorded prefixes share addresses with a given one, using an ordered set of masked
 * prefixes held as numbers. A query first walks the keys that start inside its own range, then
 * makes one lookup for each shorter length seen so far to find prefixes that contain it. Insert
 * maintains the set, the map from id to key and the table of lengths that these steps read.
 */
#include "router/validate/prefix_overlap_index.h"

#include <array>

namespace corvane::validate {
namespace {

int FamilyIndex(int family) { return family == 4 ? 0 : 1; }

// A mask of the top n bits. Both ends are handled apart because callers pass n below 0 or above
// 64, and shifting a 64-bit value by 64 is undefined.
uint64_t HighBits(int n) { return n <= 0 ? 0 : n >= 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> n); }

}  // namespace

PrefixOverlapIndex::Key PrefixOverlapIndex::KeyOf(const netaddr::Prefix& masked) {
  Key key;
  key.bits = masked.Bits();
  const std::array<uint8_t, 16> bytes = masked.Addr().As16();
  // The first byte ends up highest, so numeric order of the keys is address order.
  for (int i = 0; i < 8; ++i) {
    key.hi = (key.hi << 8) | bytes[i];
  }
  for (int i = 8; i < 16; ++i) {
    key.lo = (key.lo << 8) | bytes[i];
  }
  if (masked.Addr().Is4()) {
    key.family = 4;
    key.hi = 0;
    key.lo &= 0xffffffffU;
  } else {
    key.family = 6;
  }
  return key;
}

PrefixOverlapIndex::Key PrefixOverlapIndex::WithLength(const Key& key, int bits, bool fill) {
  // Position of the length within the 128 bits the key spans.
  const int total = key.family == 4 ? 96 + bits : bits;
  const uint64_t keep_hi = HighBits(total);
  const uint64_t keep_lo = HighBits(total - 64);
  Key out = key;
  out.bits = bits;
  out.hi = fill ? key.hi | ~keep_hi : key.hi & keep_hi;
  out.lo = fill ? key.lo | ~keep_lo : key.lo & keep_lo;
  if (key.family == 4) {
    out.hi = 0;
    out.lo &= 0xffffffffU;
  }
  return out;
}

std::vector<std::string> PrefixOverlapIndex::Overlapping(const netaddr::Prefix& prefix,
                                                         size_t limit) const {
  std::vector<std::string> ids;
  if (!prefix.IsValid() || limit == 0) {
    return ids;
  }
  // Callers that name a few ask for a few: one allocation instead of one per doubling.
  if (limit <= 16) ids.reserve(limit);
  const Key first = KeyOf(prefix.Masked());
  const Key last = WithLength(first, first.bits, true);
  // Prefixes nest or are disjoint: an overlapping one either starts inside this one...
  for (auto it = by_address_.lower_bound({Key{first.family, first.hi, first.lo, -1}, ""});
       it != by_address_.end(); ++it) {
    // The walk began at length -1, ahead of every real length, so shorter prefixes with the same
    // start are found here too.
    const Key& key = it->first;
    if (key.family != first.family || key.hi > last.hi || (key.hi == last.hi && key.lo > last.lo)) {
      break;
    }
    ids.push_back(it->second);
    if (ids.size() == limit) return ids;
  }
  // ...or is a shorter one that starts before it and so contains it.
  const std::bitset<129>& lengths = lengths_[FamilyIndex(first.family)];
  for (int bits = 0; bits < first.bits; ++bits) {
    if (!lengths.test(static_cast<size_t>(bits))) {
      continue;
    }
    const Key start = WithLength(first, bits, false);
    // The first walk already returned prefixes with this start; skipping them keeps each id once.
    if (start.hi == first.hi && start.lo == first.lo) {
      continue;
    }
    // Several ids may hold the same prefix; the empty id sorts before them all.
    for (auto it = by_address_.lower_bound({start, ""});
         it != by_address_.end() && it->first == start; ++it) {
      ids.push_back(it->second);
      if (ids.size() == limit) return ids;
    }
  }
  return ids;
}

void PrefixOverlapIndex::Insert(const std::string& id, const netaddr::Prefix& prefix) {
  auto it = by_id_.find(id);
  if (it != by_id_.end()) {
    // Must come before the id is erased, since the old key is read through `it`.
    by_address_.erase({it->second, id});
    by_id_.erase(it);
  }
  if (!prefix.IsValid()) {
    return;
  }
  const Key key = KeyOf(prefix.Masked());
  by_id_.emplace(id, key);
  by_address_.emplace(key, id);
  // Bits are never cleared: a stale one costs a lookup that finds nothing.
  lengths_[FamilyIndex(key.family)].set(static_cast<size_t>(key.bits));
}

}  // namespace corvane::validate
