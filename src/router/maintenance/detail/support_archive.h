// The support bundle's archive file: a gzip-compressed tar stream of regular files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "router/maintenance/support_bundle.h"

namespace corvane::maintenance::detail {

// One file of the archive with its bytes.
struct SupportArchiveEntry {
  SupportBundleEntry entry;
  std::string data;
};

// Creates `path` exclusively with mode 0600 and writes every entry in order as a regular
// file of mode 0600 whose modification time is `mtime` (whole seconds), through gzip at its
// default level; the file is on stable storage when this returns. A failure leaves the
// partial file for the caller to remove.
[[nodiscard]] base::Status WriteSupportTarGz(const std::string& path,
                                             const std::vector<SupportArchiveEntry>& entries,
                                             base::Time mtime);

}  // namespace corvane::maintenance::detail
