/*
 * Turns prefixes and port ranges into aligned bit blocks and indexes numbered blocks in a binary
 * trie, where the path from the root spells a block's leading bits. Record keeps two minimums per
 * node, and Find combines them: `own` along the path covers wider blocks, `below` at its end
 * covers equal and narrower ones.
 */
#include "router/validate/detail/first_overlap.h"

#include <algorithm>
#include <array>

namespace corvane::validate::detail {
namespace {

// Depth 0 is the top bit of `hi`, and depth 64 the top bit of `lo`.
int BitAt(const BitBlock& block, int depth) {
  const uint64_t word = depth < 64 ? block.hi : block.lo;
  return static_cast<int>((word >> (63 - depth % 64)) & 1);
}

}  // namespace

BitBlock PrefixBlock(const netaddr::Prefix& prefix) {
  const std::array<uint8_t, 16> bytes = prefix.Addr().As16();
  BitBlock block{.bits = prefix.Bits()};
  for (size_t i = 0; i < 8; ++i) block.hi = block.hi << 8 | bytes[i];
  for (size_t i = 8; i < 16; ++i) block.lo = block.lo << 8 | bytes[i];
  return block;
}

std::vector<BitBlock> PortBlocks(int start, int end) {
  std::vector<BitBlock> blocks;
  if (start < 0 || end > 65535 || start > end) return blocks;
  uint32_t value = static_cast<uint32_t>(start);
  const uint32_t last = static_cast<uint32_t>(end);
  while (value <= last) {
    // The largest aligned run that starts at `value` and ends by `last`.
    int width = 0;
    // For 1 to 6 this yields 1, 2-3, 4-5 and 6: at 4 a run of four is aligned but would end at 7.
    while (width < 16 && (value & ((uint32_t{2} << width) - 1)) == 0 &&
           value + (uint32_t{2} << width) - 1 <= last) {
      ++width;
    }
    // The port sits in the top 16 bits, where the trie starts reading.
    blocks.push_back({.hi = uint64_t{value} << 48, .lo = 0, .bits = 16 - width});
    value += uint32_t{1} << width;
  }
  return blocks;
}

std::optional<uint32_t> FirstOverlap::Find(const BitBlock& block) const {
  uint32_t best = kNone;
  uint32_t node = 0;
  for (int depth = 0; depth < block.bits; ++depth) {
    best = std::min(best, nodes_[node].own);
    node = nodes_[node].child[BitAt(block, depth)];
    if (node == kNone) break;
  }
  // A path that broke off has nothing recorded at or inside the block.
  if (node != kNone) best = std::min(best, nodes_[node].below);
  if (best == kNone) return std::nullopt;
  return best;
}

void FirstOverlap::Record(const BitBlock& block, uint32_t number) {
  uint32_t node = 0;
  nodes_[node].below = std::min(nodes_[node].below, number);
  for (int depth = 0; depth < block.bits; ++depth) {
    const int bit = BitAt(block, depth);
    if (nodes_[node].child[bit] == kNone) {
      // The new index is taken before the node is appended; nodes are addressed by index because
      // growth may move them.
      nodes_[node].child[bit] = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    node = nodes_[node].child[bit];
    nodes_[node].below = std::min(nodes_[node].below, number);
  }
  nodes_[node].own = std::min(nodes_[node].own, number);
}

}  // namespace corvane::validate::detail
