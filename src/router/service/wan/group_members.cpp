/*
 * Turns a group member's network id into a probe candidate and joins texts for audit summaries.
 * The lookup indexes the networks once, then resolves each member's interface, gateway and probe
 * settings from that index.
 */
#include "router/service/wan/group_members.h"

#include "base/text.h"
#include "config/config.h"

namespace corvane::service {

WANNetworkLookup::WANNetworkLookup(const config::Config& cfg) {
  first_.reserve(cfg.networks.size());
  // The first network wins on a duplicate id. The stored pointers refer into `cfg`, which must
  // outlive the lookup and keep its networks unchanged.
  for (const config::NetworkConfig& n : cfg.networks) first_.try_emplace(n.id, &n);
}

std::optional<WANMemberCandidate> WANNetworkLookup::Candidate(
    const config::Config& cfg, std::string_view group_id, std::string_view probe_profile,
    const std::vector<std::string>& group_targets, std::string_view network_id,
    std::string_view member_gateway, size_t position) const {
  const auto found = first_.find(network_id);
  if (found == first_.end() || found->second->interface.name.empty()) return std::nullopt;
  const config::NetworkConfig& network = *found->second;
  std::string_view gateway = base::TrimSpace(member_gateway);
  // The member's own gateway takes precedence; one of only whitespace counts as unset.
  if (gateway.empty()) gateway = base::TrimSpace(network.interface.gateway);
  if (gateway.empty()) return std::nullopt;
  return WANMemberCandidate{
      .group_id = std::string(group_id),
      .network_id = std::string(network_id),
      .interface = network.interface.name,
      .gateway = std::string(gateway),
      .member_index = static_cast<int64_t>(position),
      .probe = ResolveWANProbeSettings(probe_profile, group_targets, gateway, cfg)};
}

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    // Tests the text so far, so leading empty parts leave no separator.
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace corvane::service
