// Inside wan/ only: how both group checks turn a configured member into a candidate (its
// network found by id, its gateway chosen, its probe settings resolved), and the joining of
// audit items.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "router/service/wan/member_health.h"

namespace corvane::config {
struct Config;
struct NetworkConfig;
}  // namespace corvane::config

namespace corvane::service {

// The first network of each id of one configuration, which must outlive it.
class WANNetworkLookup {
 public:
  explicit WANNetworkLookup(const config::Config& cfg);

  // The member at `position` of group `group_id`: nothing when its network is missing or
  // has no interface name, or when neither the member (trimmed) nor the network names a
  // gateway.
  [[nodiscard]] std::optional<WANMemberCandidate> Candidate(
      const config::Config& cfg, std::string_view group_id, std::string_view probe_profile,
      const std::vector<std::string>& group_targets, std::string_view network_id,
      std::string_view member_gateway, size_t position) const;

 private:
  std::unordered_map<std::string_view, const config::NetworkConfig*> first_;
};

[[nodiscard]] std::string JoinTexts(const std::vector<std::string>& parts,
                                    std::string_view separator);

}  // namespace corvane::service
