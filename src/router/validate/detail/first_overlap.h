// The earliest recorded block of values that shares a value with a new one, found without
// comparing the new one with each: blocks are aligned (the leading bits of a 128-bit value,
// as an IP prefix or a run of ports), so two share a value exactly when one contains the
// other. Used where a check reports an entry against the first earlier entry it overlaps.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/netaddr/ip.h"

namespace corvane::validate::detail {

// The values whose leading `bits` bits equal those of (hi, lo).
struct BitBlock {
  uint64_t hi = 0;
  uint64_t lo = 0;
  int bits = 0;  // 0 to 128
};

// A prefix's address as its 16 bytes, IPv4 in its mapped form, with the prefix length.
[[nodiscard]] BitBlock PrefixBlock(const netaddr::Prefix& prefix);

// The 16-bit values `start` to `end` as at most 32 blocks; none when the range is empty or
// leaves 0 to 65535.
[[nodiscard]] std::vector<BitBlock> PortBlocks(int start, int end);

// Numbered blocks in a binary trie: each record and lookup walks at most `bits` nodes, and a
// list of n blocks of up to b bits holds at most n * b nodes of 16 bytes.
class FirstOverlap {
 public:
  // The smallest number recorded with a block that shares a value with `block`.
  [[nodiscard]] std::optional<uint32_t> Find(const BitBlock& block) const;
  // Records `block` under `number`; numbers must come in ascending order.
  void Record(const BitBlock& block, uint32_t number);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Node {
    uint32_t child[2] = {kNone, kNone};
    uint32_t own = kNone;    // smallest number recorded with exactly this block
    uint32_t below = kNone;  // smallest number recorded with this block or one inside it
  };
  // The root; sized rather than {Node{}}, which GCC 12 at -O3 misreads as uninitialised.
  std::vector<Node> nodes_ = std::vector<Node>(1);
};

}  // namespace corvane::validate::detail
