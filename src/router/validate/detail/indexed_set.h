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
// entries at under half load and never grows. The list may grow while the set is in use
// (entries are read through it by index).
template <class T, class Hash = std::hash<T>>
class IndexedSet {
 public:
  IndexedSet(const std::vector<T>& entries, size_t capacity) : entries_(&entries) {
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

  // False when an entry equal to entries[index], whose HashOf is `hash`, was inserted already.
  // At most `capacity` inserts.
  bool Insert(size_t index, uint64_t hash) {
    const size_t at = Find((*entries_)[index], hash);
    if (slots_[at].index != 0) return false;
    slots_[at] = Slot{Tag(hash), static_cast<uint32_t>(index + 1)};
    return true;
  }
  bool Insert(size_t index) { return Insert(index, HashOf((*entries_)[index])); }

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

  const std::vector<T>* entries_;
  std::vector<Slot> slots_;
};

}  // namespace corvane::validate::detail
