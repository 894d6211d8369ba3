// What the device listings keep of one configuration record (core/config_views.h): the
// inventory's configuration side and the texts of the devices that nothing observed
// touches. Each is built on first use and shared; none depends on a reading or the time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "router/service/devices/detail/identity_resolver.h"
#include "router/service/devices/records.h"
#include "router/service/ids/membership.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {
class ConfigViews;
}  // namespace corvane::service

namespace corvane::service::detail {

struct DeviceBasis {
  // Borrows `normal` (the views' normal configuration) for as long as it lives.
  explicit DeviceBasis(const config::Config& normal);

  NetworkMembership networks;
  IdentityClaims claims;
  // The static-lease devices as the merge makes them, in order, each with the summary and
  // subject of a device no identity matches.
  std::vector<Device> statics;
  std::unordered_map<std::string, uint32_t> by_key;  // device key -> index in statics
  // The static-lease devices a listing always resolves itself: those an identity claims
  // (their views and summaries depend on the other devices' evidence) and one without a
  // key (whose evidence no device key holds), ascending.
  std::vector<uint32_t> resolved;
  std::vector<bool> kept;  // by index in statics: not among `resolved`
};

// The kept devices' texts as the device list encodes them (empty for the others).
struct KeptDeviceTexts {
  std::vector<std::string> texts;  // by index in DeviceBasis::statics
};

// The kept devices' observed views: their ids and texts, and the kept devices in list
// order (by id, then inventory position).
struct KeptIdentityViews {
  std::vector<std::string> ids;    // by index in DeviceBasis::statics, empty for the others
  std::vector<std::string> texts;  // the same
  std::vector<uint32_t> order;
};

[[nodiscard]] const DeviceBasis& DeviceBasisOf(const ConfigViews& views);
[[nodiscard]] const KeptDeviceTexts& KeptDeviceTextsOf(const ConfigViews& views);
[[nodiscard]] const KeptIdentityViews& KeptIdentityViewsOf(const ConfigViews& views);

// The evidence of a kept device, which is no time's: a kept device is never active.
[[nodiscard]] std::vector<DeviceIdentityEvidence> KeptDeviceEvidence(const Device& device);

}  // namespace corvane::service::detail
