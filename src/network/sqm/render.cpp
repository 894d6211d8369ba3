/*
 * Turns the enabled SQM entries of a configuration into an artifact of resolved policies, and
 * words the plan step that applies or removes them. Render normalises and hands over to
 * RenderNormalized, which looks each entry up in an index of the WAN networks and copies it into a
 * policy. Nothing is kept between calls.
 */
#include "network/sqm/render.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/network_index.h"
#include "config/normalize.h"

namespace corvane::sqm {
namespace {

const config::NetworkConfig* ResolveWANNetwork(const config::NetworkIndex& wans,
                                               const config::SQMConfig& entry) {
  if (!entry.interface.empty()) return wans.ByIDOrInterface(entry.interface);
  return wans.ByID(entry.network_id);
}

Policy BuildPolicy(const config::SQMConfig& entry, const config::NetworkConfig& network) {
  Policy policy;
  policy.id = entry.id;
  // The id and the device come from the resolved network, not from the entry, whose interface may
  // hold a network id: "eth5" matching a network with that id on device "eth4" gives "eth4".
  policy.network_id = network.id;
  policy.interface = network.interface.name;
  // Needs policy.interface set first. The name depends on the device alone, so policies on one WAN
  // share it.
  policy.ifb_interface = IFBNameForInterface(policy.interface);
  policy.algorithm = entry.algorithm;
  policy.download_kbps = entry.download_kbps;
  policy.upload_kbps = entry.upload_kbps;
  policy.link_layer = entry.link_layer;
  policy.overhead_bytes = entry.overhead_bytes;
  policy.ecn = entry.ecn;
  policy.nat_awareness = entry.nat_awareness;
  policy.ack_filter = entry.ack_filter;
  policy.control_protect = entry.control_protect;
  return policy;
}

}  // namespace

std::expected<Artifact, base::Error> Render(const config::Config& config) {
  return RenderNormalized(config::Normalize(config));
}

std::expected<Artifact, base::Error> RenderNormalized(const config::Config& normalized) {
  const config::NetworkIndex wans(normalized.networks, "wan");
  Artifact artifact;
  for (const config::SQMConfig& entry : normalized.qos.sqm) {
    if (!entry.enabled) continue;
    const config::NetworkConfig* network = ResolveWANNetwork(wans, entry);
    if (network == nullptr) {
      // One unresolved entry drops the policies gathered so far; a disabled entry was skipped
      // before its lookup and cannot fail.
      return std::unexpected(base::Error(base::Sprintf(
          "SQM policy %q must reference a configured WAN network or interface", entry.id)));
    }
    artifact.policies.push_back(BuildPolicy(entry, *network));
  }
  artifact.enabled = !artifact.policies.empty();
  return artifact;
}

std::string Summary(const Artifact& artifact) {
  // Policies take precedence: when there are cleanup interfaces as well, the text does not mention
  // them.
  if (artifact.policies.size() == 1) {
    return base::Sprintf("apply managed SQM policy %s on %s", artifact.policies[0].id,
                         artifact.policies[0].interface);
  }
  if (artifact.policies.size() > 1) {
    return base::Sprintf("apply %d managed SQM policies", artifact.policies.size());
  }
  if (!artifact.cleanup_interfaces.empty()) {
    return base::Sprintf("remove managed SQM from %d interface(s)",
                         artifact.cleanup_interfaces.size());
  }
  return "no managed SQM policies";
}

std::string IFBNameForInterface(std::string_view interface) {
  uint32_t hash = 2166136261u;
  for (char c : base::ToLower(base::TrimSpace(interface))) {
    // Plain char may be signed; without the cast a byte above 0x7f would sign-extend and flip the
    // upper bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // Eight digits hold any 32-bit value in base 16, so to_chars cannot run out of room. It writes
  // no terminator, hence the explicit end.
  std::array<char, 8> hex{};
  auto end = std::to_chars(hex.data(), hex.data() + hex.size(), hash, 16).ptr;
  return "vtsqm" + std::string(hex.data(), end);
}

}  // namespace corvane::sqm
