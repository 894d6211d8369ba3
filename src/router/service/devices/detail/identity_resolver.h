// The parts of identity resolution that a listing over the kept static-lease devices shares
// with the resolution of a whole device list: the configured identities' claims, the
// evidence of one device, a resolution over the devices that take part, and the list order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "config/network.h"
#include "router/service/devices/records.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service::detail {

// The identities of a configuration, normalised as resolution reads them, and the evidence
// keys their bindings claim, each with the ids of the identities whose bindings do, in
// identity order. Immutable once built; safe from any thread.
class IdentityClaims {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit IdentityClaims(const config::Config& cfg);

  [[nodiscard]] const std::vector<config::DeviceIdentity>& Identities() const {
    return identities_;
  }
  [[nodiscard]] size_t Size() const { return owners_.size(); }
  // The claim of a signal key, else kNone.
  [[nodiscard]] uint32_t Find(const std::string& key) const;
  [[nodiscard]] const std::vector<std::string>& Owners(uint32_t claim) const {
    return owners_[claim];
  }
  // Whether a lookup key of some item of `evidence` (as AppendDeviceEvidence gives it) is
  // claimed: else no binding matches the device, whatever the other devices are.
  [[nodiscard]] bool ClaimsAny(const std::vector<DeviceIdentityEvidence>& evidence) const;

 private:
  [[nodiscard]] size_t Bit(std::string_view key) const;

  std::vector<config::DeviceIdentity> identities_;
  std::vector<std::vector<std::string>> owners_;      // by claim
  std::unordered_map<std::string, uint32_t> claims_;  // signal key -> claim
  // A one-hash bit filter over the claimed keys, small enough to stay in cache: most
  // evidence keys are claimed by no binding, and each miss in the claims' own table costs
  // a few cache misses, which grew faster than the inputs.
  std::vector<uint64_t> filter_;
};

// Appends the evidence of `device` at `now` to `out`, each item complete (canonical value,
// trimmed network, source, trust, confidence, device id); items whose value is not valid
// for their type are left out.
void AppendDeviceEvidence(const Device& device, base::Time now,
                          std::vector<DeviceIdentityEvidence>& out);

// What one resolution over the devices that take part gives.
struct ParticipantResolution {
  // One view per configured identity, in identity order, finalised.
  std::vector<DeviceIdentityView> configured;
  // One summary per device, by device key.
  std::unordered_map<std::string, DeviceIdentitySummary> summaries;
  // With observed views asked for: the view of each device no configured view holds
  // evidence of, in device order, and the position in `devices` of each.
  std::vector<DeviceIdentityView> observed;
  std::vector<size_t> observed_devices;
};

// Resolves `devices` (in inventory order; they must outlive the call) against `claims` at
// `now`. A device left out changes nothing of the others' results exactly when no lookup
// key of its evidence is claimed (IdentityClaims::ClaimsAny).
[[nodiscard]] ParticipantResolution ResolveParticipants(std::span<const Device* const> devices,
                                                        base::Time now,
                                                        const IdentityClaims& claims,
                                                        bool observed_views);

// The observed view of a device that no configured view holds evidence of, from its own
// evidence (AppendDeviceEvidence), finalised.
[[nodiscard]] DeviceIdentityView ObservedIdentityView(const Device& device,
                                                      std::vector<DeviceIdentityEvidence> evidence);
// The summary of a device that no identity matches.
[[nodiscard]] DeviceIdentitySummary ObservedIdentitySummary(const Device& device);

// The list order of views: configured first, then conflicted, then active, then by id.
[[nodiscard]] bool ListedBefore(const DeviceIdentityView& a, const DeviceIdentityView& b);

}  // namespace corvane::service::detail
