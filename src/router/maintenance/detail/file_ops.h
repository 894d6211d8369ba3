// The file operations of restore and factory reset that tests make fail.
#pragma once

#include <cstdio>
#include <functional>

namespace corvane::maintenance::detail {

struct FileOps {
  // rename(2): 0 or -1 with errno set.
  std::function<int(const char* from, const char* to)> rename = ::rename;
};

}  // namespace corvane::maintenance::detail

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "router/maintenance/paths.h"
#include "router/maintenance/records.h"

namespace corvane::maintenance::detail {

// The public functions of restore.h over `ops`.
[[nodiscard]] Result<std::string> ArchiveFiles(const std::vector<std::string>& members,
                                               std::string_view data_path, std::string_view label,
                                               base::Time t, const FileOps& ops);
[[nodiscard]] base::Status RestoreArchived(const std::vector<std::string>& members,
                                           std::string_view archive_dir, const FileOps& ops);
[[nodiscard]] Result<RestoreResult> Restore(const base::Context& ctx, std::string_view data_path,
                                            std::string_view backup_path, bool confirm,
                                            const base::Clock* clock, const FileOps& ops);

}  // namespace corvane::maintenance::detail
