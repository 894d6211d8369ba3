// Records of the store operations that are not built yet: each gains its fields together
// with the operations that store it. Until then they are empty placeholders, so that the
// operation set can be declared once.
#pragma once

#include <optional>

namespace corvane::store {

struct ConfigRecord {};
struct Snapshot {};
struct ProtectionBlockRecord {};
struct UserRecord {};
struct UserMFARecord {};
struct AuthSessionRecord {};
struct APITokenRecord {};
struct NotificationState {};
struct DeviceObservation {};
struct NetworkIntegrityRecord {};
struct WorldSnapshot {};

// BeginPendingConfig: the record as stored, the snapshot taken of the configuration it
// replaced, and whether anything was written.
struct PendingConfigResult {
  ConfigRecord record;
  std::optional<Snapshot> snapshot;
  bool written = false;
};

// ConfirmPendingConfig: the record and whether a pending change was confirmed.
struct ConfirmConfigResult {
  ConfigRecord record;
  bool confirmed = false;
};

// ReplaceConfigIfUnchanged: the snapshot of the replaced configuration and whether the
// revision matched.
struct ReplaceConfigResult {
  std::optional<Snapshot> snapshot;
  bool replaced = false;
};

}  // namespace corvane::store
