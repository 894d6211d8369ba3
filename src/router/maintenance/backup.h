// Backups of the live database, taken while the daemon runs, and their inspection.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "router/maintenance/paths.h"
#include "router/maintenance/records.h"

namespace corvane::maintenance {

// The file beside the database in which the store keeps the key that seals its TOTP
// secrets; a copy of the database opens them only with that key.
inline constexpr std::string_view kSealKeyFileName = "totp-seal.key";

// The manifest beside a backup: the backup's path and ".manifest.json".
[[nodiscard]] std::string ManifestPathFor(std::string_view backup_path);
// The store's sealing key carried beside a backup: the backup's path and ".totp-seal.key".
[[nodiscard]] std::string SealKeyPathFor(std::string_view backup_path);
// The store's sealing key beside a database file.
[[nodiscard]] std::string DataSealKeyPath(std::string_view data_path);

// Copies the database at `data_path` (a private regular file) into `out_path` through
// "VACUUM main INTO", quick-checks the copy, writes its manifest (0600) and, when the
// database has a sealing key, a private copy of the key beside the backup. Existing
// files at those paths are replaced only with `overwrite`. Until the backup is installed
// a failure leaves nothing at `out_path`; a failure of the manifest afterwards leaves the
// backup without one. `clock` (may be null) gives `created_at`.
[[nodiscard]] Result<BackupResult> BackupSQLite(const base::Context& ctx,
                                                std::string_view data_path,
                                                std::string_view out_path, bool overwrite,
                                                const base::Clock* clock);

// Proves a backup sound: a private regular file, its digest, the SQLite quick check and
// its manifest when there is one; then summarises its configuration through a read-only
// connection that trusts nothing in the file.
[[nodiscard]] Result<BackupInspection> InspectBackup(const base::Context& ctx,
                                                     std::string_view backup_path);

// The stored configuration of the database file at `path`, read-only.
[[nodiscard]] Result<ConfigSummary> InspectConfigSummary(const base::Context& ctx,
                                                         std::string_view path);

// Opens `path` by name and runs the SQLite quick check on it.
[[nodiscard]] base::Status SqliteQuickCheckPath(const base::Context& ctx, std::string_view path);

}  // namespace corvane::maintenance
