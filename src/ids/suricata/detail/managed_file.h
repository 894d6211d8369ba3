// The strict reader of the files the Suricata manager and the rule-source refresher keep:
// never through a symbolic link, only a regular file, and only the file examined (a file
// swapped in while opening is refused).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/supervise/files.h"

namespace corvane::suricata::detail {

// The label of the rule directory's checks, shared by the manager and the refresher.
inline constexpr std::string_view kRuleDirLabel = "Suricata rule directory";

// The bytes of `path`; with `limit` > 0 at most that many. Errors (`label` names the file):
// "inspect %s: %w" (a missing file keeps base::CodeOf ENOENT), "%s %q must not be a
// symlink", "%s %q is not a regular file", "%s %q exceeds %d bytes", "read %s: %w",
// "inspect opened %s: %w", "%s %q changed while opening".
[[nodiscard]] std::expected<std::string, base::Error> ReadManagedRegularFile(
    const std::string& path, std::string_view label, int64_t limit);

// ReadManagedRegularFile without a limit; a missing file gives exists = false.
[[nodiscard]] std::expected<supervise::RegularFile, base::Error> ReadOptionalFile(
    const std::string& path, std::string_view label);

}  // namespace corvane::suricata::detail
