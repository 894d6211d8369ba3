// The records that the maintenance commands answer with and the backup manifest holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::maintenance {

// A manifest outlives the program that wrote it, so the version at the end belongs to the keys
// listed in BackupResult::JsonFields: rename a key there and manifests already on disk keep the
// old one under this same string.
inline constexpr std::string_view kBackupSchema = "vantel-router/sqlite-backup/v1";

// A backup: the command's answer and the manifest's content.
struct BackupResult {
  std::string schema;
  base::Time created_at;
  std::string source_path;
  std::string backup_path;
  std::string manifest_path;
  int64_t size_bytes = 0;
  std::string checksum;  // "sha256:" and 64 lower-case hex digits

  bool operator==(const BackupResult&) const = default;
  // Binds each JSON key to its member. The defaulted operator== compares the members themselves,
  // so one added to the struct but not to this tuple would count in comparisons and yet be missing
  // here.
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = BackupResult;
    return std::tuple{F("schema", &R::schema),
                      F("created_at", &R::created_at),
                      F("source_path", &R::source_path, kOmitEmpty),
                      F("backup_path", &R::backup_path),
                      F("manifest_path", &R::manifest_path, kOmitEmpty),
                      F("size_bytes", &R::size_bytes),
                      F("checksum", &R::checksum)};
  }
};

// What a backup file holds of the stored configuration.
struct ConfigSummary {
  bool present = false;
  std::string state;
  std::string version;
  std::string hostname;
  base::Time updated_at;  // the zero time when nothing is stored
  int64_t snapshot_count = 0;
  int64_t local_user_count = 0;

  bool operator==(const ConfigSummary&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = ConfigSummary;
    // updated_at has no kOmitEmpty, so a summary with nothing stored still carries the zero time;
    // a reader has to look at present before taking it for a date.
    return std::tuple{F("present", &R::present),
                      F("state", &R::state, kOmitEmpty),
                      F("version", &R::version, kOmitEmpty),
                      F("hostname", &R::hostname, kOmitEmpty),
                      F("updated_at", &R::updated_at),
                      F("snapshot_count", &R::snapshot_count),
                      F("local_user_count", &R::local_user_count)};
  }
};

struct BackupInspection {
  // detail::Restore compares this string with its own cleaned data path and then copies from it,
  // so it has to be the absolute, cleaned form.
  std::string backup_path;
  std::string manifest_path;  // set only when a manifest was found
  bool manifest_present = false;
  std::optional<BackupResult> manifest;
  int64_t size_bytes = 0;
  std::string checksum;
  std::string quick_check;
  // There are two different absences: no summary at all drops the key from the JSON, while a
  // summary whose present is false is still written as an object.
  std::optional<ConfigSummary> config;

  bool operator==(const BackupInspection&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = BackupInspection;
    return std::tuple{F("backup_path", &R::backup_path),
                      F("manifest_path", &R::manifest_path, kOmitEmpty),
                      F("manifest_present", &R::manifest_present),
                      F("manifest", &R::manifest, kOmitEmpty),
                      F("size_bytes", &R::size_bytes),
                      F("checksum", &R::checksum),
                      F("quick_check", &R::quick_check),
                      F("config", &R::config, kOmitEmpty)};
  }
};

struct RestoreResult {
  std::string restored_path;
  std::string backup_path;
  std::string archive_path;  // empty when nothing was replaced
  // Made before the copy was staged, so its size and checksum describe the backup file; its
  // backup_path is the same string as the one above.
  BackupInspection inspection;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = RestoreResult;
    return std::tuple{F("restored_path", &R::restored_path), F("backup_path", &R::backup_path),
                      F("archive_path", &R::archive_path, kOmitEmpty),
                      F("inspection", &R::inspection)};
  }
};

struct FactoryResetResult {
  std::string data_path;
  std::string archive_path;  // empty when nothing was replaced
  std::string state;
  std::string version;
  // Read once, before the archive is made: 23:59:59 on 31 January 2026 gives an archive path
  // ending in ".20260131T235959Z", or in that plus "-01" when the name is taken.
  base::Time created_at;  // also the archive directory's stamp

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = FactoryResetResult;
    return std::tuple{F("data_path", &R::data_path),
                      F("archive_path", &R::archive_path, kOmitEmpty), F("state", &R::state),
                      F("version", &R::version), F("created_at", &R::created_at)};
  }
};

}  // namespace corvane::maintenance
