// Restore of a verified backup and factory reset: both replace the database file set at
// the data path after moving the existing members into a new archive directory beside it,
// and put them back when the replacement fails. Both refuse while another process holds
// a member of the set open, and both remove the file beside the set in which builds before
// this one kept the daemon's storage reserve (host/storage/reserve.h), which holds no data.
// The reserve kept inside the database's files now goes with the set it was taken in; a
// backup leaves it out, and the daemon takes it again at its next start.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "router/maintenance/paths.h"
#include "router/maintenance/records.h"

namespace corvane::maintenance {

// The database and its "-wal", "-shm" and "-journal" companions, in that order.
[[nodiscard]] std::array<std::string, 4> SqliteFileSet(std::string_view data_path);

// The first free "<dir>/<file>.<label>.<stamp>" (then "-01" to "-99") for `t` in UTC.
[[nodiscard]] Result<std::string> NextArchiveDir(std::string_view data_path, std::string_view label,
                                                 base::Time t);
// Moves the existing members of the file set into a new archive directory (mode 0700)
// and returns its path, "" when no member exists. Every member is examined before the
// first move; a failed move puts the moved ones back.
[[nodiscard]] Result<std::string> ArchiveExistingSQLiteSet(std::string_view data_path,
                                                           std::string_view label, base::Time t);
// The same for any list of files in the database's directory, archived under their names.
[[nodiscard]] Result<std::string> ArchiveExistingFiles(const std::vector<std::string>& members,
                                                       std::string_view data_path,
                                                       std::string_view label, base::Time t);
// Puts archived members back in place of whatever stands at their paths now.
[[nodiscard]] base::Status RestoreArchivedFiles(const std::vector<std::string>& members,
                                                std::string_view archive_dir);
// Removes the members of the file set; a missing one is no error.
[[nodiscard]] base::Status RemoveSQLiteSet(std::string_view data_path);

// The first other process that holds one of `paths` open (0 when none), found by the
// device and inode of the open descriptors in /proc.
[[nodiscard]] Result<int> ProcessHoldingOpen(const std::vector<std::string>& paths);

// Installs a copy of a backup that passes InspectBackup at `data_path`, with the backup's
// sealing key when it carries one. Needs `confirm`.
[[nodiscard]] Result<RestoreResult> RestoreSQLite(const base::Context& ctx,
                                                  std::string_view data_path,
                                                  std::string_view backup_path, bool confirm,
                                                  const base::Clock* clock);

// A new database at `data_path` holding only the built-in default configuration in state
// "initialized", audited as `actor` ("corvanectl" when blank). Needs `confirm`. The
// sealing key stays.
[[nodiscard]] Result<FactoryResetResult> FactoryReset(const base::Context& ctx,
                                                      std::string_view data_path, bool confirm,
                                                      std::string_view actor,
                                                      const base::Clock* clock);

}  // namespace corvane::maintenance
