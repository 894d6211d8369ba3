/*
 * One pass in the constructor fills two hash maps from text to list position, and each look-up
 * turns a position back into a pointer into the caller's vector. The map keys are views of the
 * networks' own strings, so those must stay unchanged too.
 */
#include "config/network_index.h"

#include <algorithm>

namespace corvane::config {
namespace {

// The largest size_t, so that std::min prefers any real position to a miss.
constexpr size_t kNone = static_cast<size_t>(-1);

}  // namespace

NetworkIndex::NetworkIndex(const std::vector<NetworkConfig>& networks, std::string_view role)
    : networks_(networks) {
  for (size_t i = 0; i < networks.size(); ++i) {
    const NetworkConfig& network = networks[i];
    if (!role.empty() && network.interface.role != role) continue;
    if (network.interface.name.empty()) continue;
    // emplace keeps the first index of a key.
    by_id_.emplace(network.id, i);
    by_interface_.emplace(network.interface.name, i);
  }
}

size_t NetworkIndex::Find(const std::unordered_map<std::string_view, size_t>& map,
                          std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? kNone : it->second;
}

const NetworkConfig* NetworkIndex::ByID(std::string_view id) const {
  const size_t i = Find(by_id_, id);
  return i == kNone ? nullptr : &networks_[i];
}

const NetworkConfig* NetworkIndex::ByInterface(std::string_view name) const {
  const size_t i = Find(by_interface_, name);
  return i == kNone ? nullptr : &networks_[i];
}

const NetworkConfig* NetworkIndex::ByIDOrInterface(std::string_view selector) const {
  // With "eth2" as id at position 1 and as interface name at 2, the result is 1; two misses give
  // kNone.
  const size_t i = std::min(Find(by_id_, selector), Find(by_interface_, selector));
  return i == kNone ? nullptr : &networks_[i];
}

}  // namespace corvane::config
