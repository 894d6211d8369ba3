// The HA section: VRRP groups and config sync.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// A new member has to be added to the field list as well: the defaulted comparison picks it up by
// itself, but JSON knows only what JsonFields names. Without that entry two peers could differ and
// still encode alike.
struct ConfigSyncPeer {
  std::string id;
  bool enabled = false;
  std::string endpoint;
  std::string fingerprint;
  std::string public_key;
  std::string shared_secret;

  bool operator==(const ConfigSyncPeer&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // These two carry no omit policy, so a disabled peer still shows its id and an explicit
    // "enabled": false.
    return std::tuple{F("id", &ConfigSyncPeer::id),
                      F("enabled", &ConfigSyncPeer::enabled),
                      F("endpoint", &ConfigSyncPeer::endpoint, json::kOmitEmpty),
                      F("fingerprint", &ConfigSyncPeer::fingerprint, json::kOmitEmpty),
                      F("public_key", &ConfigSyncPeer::public_key, json::kOmitEmpty),
                      F("shared_secret", &ConfigSyncPeer::shared_secret, json::kOmitEmpty)};
  }
};

// Equality reaches into `peers` and compares them in order, so the same peers listed in another
// order make two sections unequal.
struct ConfigSyncConfig {
  bool enabled = false;
  std::string node_id;
  std::string role;
  // Kept as the text that was given; this type neither parses it nor supplies a default.
  std::string sync_interval;
  bool include_secrets = false;
  std::vector<ConfigSyncPeer> peers;

  bool operator==(const ConfigSyncConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &ConfigSyncConfig::enabled),
                      F("node_id", &ConfigSyncConfig::node_id, json::kOmitEmpty),
                      F("role", &ConfigSyncConfig::role, json::kOmitEmpty),
                      F("sync_interval", &ConfigSyncConfig::sync_interval, json::kOmitEmpty),
                      F("include_secrets", &ConfigSyncConfig::include_secrets, json::kOmitEmpty),
                      F("peers", &ConfigSyncConfig::peers, json::kOmitEmpty)};
  }
};

// The numbers start at 0 and are plain 64-bit integers, so this type holds out-of-range values as
// readily as valid ones.
struct VRRPGroup {
  std::string id;
  bool enabled = false;
  std::string network_id;
  std::string interface;
  int64_t vrid = 0;
  int64_t priority = 0;
  std::vector<std::string> virtual_ips;
  int64_t advert_interval_ms = 0;
  bool preempt = false;
  std::string authentication;

  bool operator==(const VRRPGroup&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &VRRPGroup::id),
                      F("enabled", &VRRPGroup::enabled),
                      F("network_id", &VRRPGroup::network_id, json::kOmitEmpty),
                      F("interface", &VRRPGroup::interface, json::kOmitEmpty),
                      F("vrid", &VRRPGroup::vrid),
                      F("priority", &VRRPGroup::priority, json::kOmitEmpty),
                      F("virtual_ips", &VRRPGroup::virtual_ips, json::kOmitEmpty),
                      F("advert_interval_ms", &VRRPGroup::advert_interval_ms, json::kOmitEmpty),
                      F("preempt", &VRRPGroup::preempt, json::kOmitEmpty),
                      F("authentication", &VRRPGroup::authentication, json::kOmitEmpty)};
  }
};

// Joins both parts of the section. Its comparison uses theirs, so a change in any group or peer,
// secrets included, makes two values unequal.
struct HAConfig {
  std::vector<VRRPGroup> vrrp;
  ConfigSyncConfig config_sync;

  bool operator==(const HAConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("vrrp", &HAConfig::vrrp, json::kOmitEmpty),
                      F("config_sync", &HAConfig::config_sync, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
