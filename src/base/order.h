// Ordering and counting lists of large records without moving or copying them: the sorts
// move indices, and a record moves once, to its place. A stable sort of the records
// themselves moves each one about log n times, and a hash set of their keys allocates a
// node per record; both cost more than the comparisons once the list outgrows the caches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::base {

// The same order as std::stable_sort(items, less).
template <class T, class Less>
void StableSortIndirect(std::vector<T>& items, Less less) {
  std::vector<uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return less(items[a], items[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const uint32_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// For each of the `n` keys `key_at(i)`, the number of equal keys up to and including it
// in index order: 1 for the first of its kind, 2 for the second, and so on.
template <class KeyAt, class Hash = std::hash<std::string_view>>
std::vector<uint32_t> Occurrences(size_t n, KeyAt key_at, Hash hash = {}) {
  struct Entry {
    size_t hash;
    uint32_t index;
  };
  std::vector<Entry> entries(n);
  for (uint32_t i = 0; i < n; ++i) {
    entries[i] = {hash(std::string_view(key_at(i))), i};
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
  });
  std::vector<uint32_t> out(n, 1);
  for (size_t run = 0; run < n;) {
    size_t end = run + 1;
    while (end < n && entries[end].hash == entries[run].hash) ++end;
    // One hash, in index order: the nearest earlier equal key gives the count.
    for (size_t j = run + 1; j < end; ++j) {
      const std::string_view key(key_at(entries[j].index));
      for (size_t k = j; k-- > run;) {
        if (std::string_view(key_at(entries[k].index)) == key) {
          out[entries[j].index] = out[entries[k].index] + 1;
          break;
        }
      }
    }
    run = end;
  }
  return out;
}

}  // namespace corvane::base
