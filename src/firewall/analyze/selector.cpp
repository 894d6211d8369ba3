// Address selectors: parsing of resolved entries and the prefix containment lookup.
#include "firewall/analyze/rule.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace corvane::analyze {
namespace {

// Below this many prefixes a linear scan is cheaper than hashing every candidate length.
constexpr size_t kIndexedMinimum = 8;

bool IsAnyEntry(std::string_view entry) {
  return entry.empty() || entry == "any" || entry == "0.0.0.0/0" || entry == "::/0";
}

// Big-endian: the first byte becomes the most significant, so a prefix's leading bits are the
// word's top bits, where TopMask keeps them.
uint64_t Load64(const std::array<uint8_t, 16>& bytes, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

// The top `bits` of a 64-bit word.
uint64_t TopMask(int bits) {
  if (bits <= 0) return 0;
  // Returned apart, as are zero and negative counts above, because shifting a 64-bit word by 64 is
  // undefined in C++.
  if (bits >= 64) return ~uint64_t{0};
  return ~uint64_t{0} << (64 - bits);
}

}  // namespace

PrefixList::Key PrefixList::MaskedKey(const netaddr::Addr& addr, int bits) {
  const std::array<uint8_t, 16> bytes = addr.As16();
  // IPv4 addresses are held in their mapped form: their bits start after the first 96.
  const int total = (addr.Is6() ? 0 : 96) + bits;
  Key key;
  key.hi = Load64(bytes, 0) & TopMask(total);
  key.lo = Load64(bytes, 8) & TopMask(total - 64);
  key.bits = bits;
  key.v6 = addr.Is6();
  return key;
}

size_t PrefixList::KeyHash::operator()(const Key& key) const noexcept {
  uint64_t h = key.hi * 0x9E3779B97F4A7C15ULL;
  h ^= key.lo + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(key.bits) << 1 | static_cast<uint64_t>(key.v6);
  return static_cast<size_t>(h * 0xFF51AFD7ED558CCDULL);
}

PrefixList::PrefixList(std::vector<netaddr::Prefix> prefixes) : items_(std::move(prefixes)) {
  for (const auto& prefix : items_) families_ |= prefix.Addr().Is6() ? 2 : 1;
  // Leaving keys_ empty is the signal by which Covers chooses the linear scan.
  if (items_.size() < kIndexedMinimum) return;
  keys_.reserve(items_.size());
  for (const auto& prefix : items_) {
    const bool v6 = prefix.Addr().Is6();
    keys_.insert(MaskedKey(prefix.Addr(), prefix.Bits()));
    lengths_[v6 ? 1 : 0].push_back(prefix.Bits());
  }
  for (auto& lengths : lengths_) {
    // Covers stops at the first length longer than the one asked about, so ascending order is
    // required; duplicates would only repeat a probe.
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  }
}

bool PrefixList::Covers(const netaddr::Prefix& prefix) const {
  const bool v6 = prefix.Addr().Is6();
  if ((families_ & (v6 ? 2 : 1)) == 0) return false;
  if (keys_.empty()) {
    return std::any_of(items_.begin(), items_.end(), [&](const netaddr::Prefix& q) {
      return q.Addr().Is6() == v6 && q.Bits() <= prefix.Bits() && q.Contains(prefix.Addr());
    });
  }
  for (int bits : lengths_[v6 ? 1 : 0]) {
    if (bits > prefix.Bits()) break;
    if (keys_.contains(MaskedKey(prefix.Addr(), bits))) return true;
  }
  return false;
}

Selector ParseSelectorValues(const std::vector<std::string>& values) {
  Selector selector;
  std::vector<netaddr::Prefix> prefixes;
  for (const auto& value : values) {
    std::string_view entry = base::TrimSpace(value);
    // One such entry decides the whole selector: text and prefixes gathered from earlier values
    // are dropped.
    if (IsAnyEntry(entry)) return Selector{.any = true, .raw = {}, .prefixes = {}};
    if (!selector.raw.empty()) selector.raw += ',';  // entries are never empty here
    selector.raw += entry;
    // A bare address becomes a full-length prefix. An entry that parses neither way stays in raw
    // but adds no prefix.
    if (auto addr = netaddr::ParseAddr(entry)) {
      prefixes.push_back(netaddr::PrefixFrom(*addr, addr->BitLen()));
    } else if (auto prefix = netaddr::ParsePrefix(entry)) {
      prefixes.push_back(prefix->Masked());
    }
  }
  selector.prefixes = PrefixList(std::move(prefixes));
  return selector;
}

}  // namespace corvane::analyze
