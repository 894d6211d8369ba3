// Look-ups of a configuration's networks by id and by interface name, built once and
// answering the "first network in list order wins" questions of the drivers without a walk
// per question. Pure; safe from any thread once built.
#pragma once

#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/network.h"

namespace corvane::config {

class NetworkIndex {
 public:
  // Over `networks`, which must outlive the index; with a non-empty `role`, only the
  // networks whose interface.role equals it exactly.
  explicit NetworkIndex(const std::vector<NetworkConfig>& networks, std::string_view role = {});

  // The first network whose id is `id` and whose interface name is not empty, or null.
  [[nodiscard]] const NetworkConfig* ByID(std::string_view id) const;
  // The first network whose interface name is `name` (never the empty name), or null.
  [[nodiscard]] const NetworkConfig* ByInterface(std::string_view name) const;
  // The earlier of ByID and ByInterface: a selector names a network by id or an interface
  // by name, and the first network that matches either way wins.
  [[nodiscard]] const NetworkConfig* ByIDOrInterface(std::string_view selector) const;

 private:
  [[nodiscard]] static size_t Find(const std::unordered_map<std::string_view, size_t>& map,
                                   std::string_view key);

  const std::vector<NetworkConfig>& networks_;
  std::unordered_map<std::string_view, size_t> by_id_;
  std::unordered_map<std::string_view, size_t> by_interface_;
};

}  // namespace corvane::config
