#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::validate::detail {

// An insert-only set of entries of a list the caller keeps, for duplicate tests over lists
// that run to hundreds of thousands of entries: open addressing in one array of
// (hash tag, index) slots instead of a node per entry. The tag spares reading an entry on
// nearly every probe that does not match. The array is sized at construction for `capacity`
// entries at under half load and never grows. `Entries` is anything whose operator[] gives
// entry i (a vector, or a view that computes it); it may grow while the set is in use and
// must outlive it.
template <class Entries, class Hash>
class IndexedSet {
 public:
  IndexedSet(const Entries& entries, size_t capacity) : entries_(&entries) {
    size_t size = 16;
    while (size < 2 * capacity) size *= 2;
    slots_.assign(size, Slot{});
  }

  // The hash Insert and Contains use; Hash must accept `Key` too when looking up by a view.
  template <class Key>
  [[nodiscard]] static uint64_t HashOf(const Key& key) {
    return static_cast<uint64_t>(Hash{}(key));
  }

  // Starts loading the slot a later Insert of this hash reads first: a large array waits on
  // memory at every entry without this.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  // False when an entry equal to entries[index] was inserted already. `key` is entries[index]
  // and `hash` its HashOf, for a caller that has them at hand. At most `capacity` inserts.
  template <class Key>
  bool Insert(size_t index, const Key& key, uint64_t hash) {
    const size_t at = Find(key, hash);
    if (slots_[at].index != 0) return false;
    slots_[at] = Slot{Tag(hash), static_cast<uint32_t>(index + 1)};
    return true;
  }
  bool Insert(size_t index) {
    const auto& key = (*entries_)[index];
    return Insert(index, key, HashOf(key));
  }

  template <class Key>
  [[nodiscard]] bool Contains(const Key& key) const {
    return slots_[Find(key, HashOf(key))].index != 0;
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t index = 0;  // entry index + 1; 0 is a free slot
  };
  static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

  // The slot holding an entry equal to `key`, or the free slot where it belongs; under half
  // load a free slot always exists.
  template <class Key>
  [[nodiscard]] size_t Find(const Key& key, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = Tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.index == 0) return i;
      if (slot.tag == tag && (*entries_)[slot.index - 1] == key) return i;
    }
  }

  const Entries* entries_;
  std::vector<Slot> slots_;
};

}  // namespace corvane::validate::detail
