// The stored configuration and its lifecycle: the record of the one current document, its
// four states, the metadata of configuration snapshots, and the results of the record's
// operations. The operations themselves are members of ConfigStore (config_store.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/fields.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::store {

// The lifecycle state of the stored document, as stored; one of the four words below. An
// empty stored state reads as "confirmed".
using ConfigState = std::string;
// The built-in default on a new or reset store, never confirmed.
inline constexpr std::string_view kConfigInitialized = "initialized";
// Stored by a replace, or confirmed after a pending change.
inline constexpr std::string_view kConfigConfirmed = "confirmed";
// A live change waits for confirmation; the rollback snapshot and the deadline are set.
inline constexpr std::string_view kConfigPendingConfirmation = "pending_confirmation";
// A confirmed document that the daemon has re-applied to the host since.
inline constexpr std::string_view kConfigReconciled = "reconciled";

// The current document and its lifecycle. `updated_at` is the revision stamp: it strictly
// increases with every write of the document, and a caller hands it back as the expected
// stamp of a conditional write (stamps match when they are the same instant).
struct ConfigRecord {
  config::Config config;  // normalised and valid
  ConfigState state;
  base::Time updated_at;
  std::optional<base::Time> confirmed_at;
  std::optional<base::Time> reconciled_at;
  std::string pending_rollback_snapshot_id;      // set only while pending
  std::optional<base::Time> pending_confirm_by;  // set only while pending

  bool operator==(const ConfigRecord&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = ConfigRecord;
    return std::tuple{
        F("config", &R::config),
        F("state", &R::state),
        F("updated_at", &R::updated_at),
        F("confirmed_at", &R::confirmed_at, kOmitEmpty),
        F("reconciled_at", &R::reconciled_at, kOmitEmpty),
        F("pending_rollback_snapshot_id", &R::pending_rollback_snapshot_id, kOmitEmpty),
        F("pending_confirm_by", &R::pending_confirm_by, kOmitEmpty)};
  }
};

// A snapshot's metadata; the document itself comes only from LoadSnapshot.
// `config_integrity` ("ok", "checksum_mismatch" or "invalid") and `config_issue` are
// filled only by ListSnapshots.
struct Snapshot {
  std::string id;  // "snap-" and 32 lower-case hex digits
  base::Time created_at;
  std::string reason;
  std::string config_version;
  std::string config_checksum;  // "sha256:" and 64 lower-case hex digits; empty in old rows
  std::string config_integrity;
  std::string config_issue;

  bool operator==(const Snapshot&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Snapshot::id),
                      F("created_at", &Snapshot::created_at),
                      F("reason", &Snapshot::reason),
                      F("config_version", &Snapshot::config_version),
                      F("config_checksum", &Snapshot::config_checksum, kOmitEmpty),
                      F("config_integrity", &Snapshot::config_integrity, kOmitEmpty),
                      F("config_issue", &Snapshot::config_issue, kOmitEmpty)};
  }
};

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

// ReplaceConfigIfUnchanged: the snapshot of the replaced configuration, whether the
// revision matched, and then the record written, shared with the store that keeps it.
struct ReplaceConfigResult {
  std::optional<Snapshot> snapshot;
  bool replaced = false;
  std::shared_ptr<const std::optional<ConfigRecord>> record;  // null unless replaced
};

}  // namespace corvane::store
