// The support bundle: what a supporter needs to diagnose the router, gathered on its host
// into one gzip-compressed tar archive of mode 0600: 42 host commands, 12 read-only answers
// of the daemon's API, an inspection of the database and, on request, a raw copy of it.
// Every text is masked (support_text.h) and cut at 1 MiB; the raw copy is neither.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "router/maintenance/paths.h"

namespace corvane::diagnostics {
class CommandRunner;
}
namespace corvane::httpclient {
class Client;
}

namespace corvane::maintenance {

inline constexpr std::string_view kSupportBundleSchema = "vantel-router/support-bundle/v1";

struct SupportBundleOptions {
  std::string data_path;  // trimmed; empty: no database part
  std::string output_path;
  std::string api_url;             // trimmed; empty: no API part
  std::string auth_user;           // trimmed; Basic credentials need a user and a password
  std::string auth_password;       // used as it is; else read from auth_password_file
  std::string auth_password_file;  // a private regular file of at most 65536 bytes
  // A raw, unmasked copy of the database: configuration secrets and the password, token
  // and session hashes go into the archive with it (the TOTP secrets stay sealed).
  bool include_db_backup = false;
  bool overwrite = false;
  std::chrono::nanoseconds command_timeout{0};      // of each ordinary command; <= 0: 5 s
  const base::Clock* clock = nullptr;               // null: the system clock
  diagnostics::CommandRunner* runner = nullptr;     // null: the host's programs
  const httpclient::Client* http_client = nullptr;  // null: 8 s per request, no proxy
};

// One file of the archive.
struct SupportBundleEntry {
  std::string path;
  std::string kind;    // "json", "command", "api" or "binary"
  std::string source;  // command line, API path with query, or "sqlite backup"
  int64_t size_bytes = 0;
  int64_t exit_code = 0;  // as the runner reports it; -1 when there is none
  std::string error;      // why a command failed: "command timed out" or the runner's text
  bool truncated = false;

  bool operator==(const SupportBundleEntry&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using E = SupportBundleEntry;
    return std::tuple{F("path", &E::path),
                      F("kind", &E::kind),
                      F("source", &E::source, kOmitEmpty),
                      F("size_bytes", &E::size_bytes),
                      F("exit_code", &E::exit_code, kOmitEmpty),
                      F("error", &E::error, kOmitEmpty),
                      F("truncated", &E::truncated, kOmitEmpty)};
  }
};

// A problem met while collecting; the message is masked.
struct SupportBundleIssue {
  std::string section;  // "api_auth", "database", "database_backup" or an entry path
  std::string message;

  bool operator==(const SupportBundleIssue&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("section", &SupportBundleIssue::section),
                      F("message", &SupportBundleIssue::message)};
  }
};

struct SupportBundleResult {
  std::string schema;
  base::Time created_at;
  std::string bundle_path;  // absolute
  int64_t size_bytes = 0;
  std::string checksum;                     // "sha256:" digest of the archive file
  std::vector<SupportBundleEntry> entries;  // "manifest.json" last
  std::vector<SupportBundleIssue> issues;
  bool db_backup_included = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = SupportBundleResult;
    return std::tuple{F("schema", &R::schema),
                      F("created_at", &R::created_at),
                      F("bundle_path", &R::bundle_path),
                      F("size_bytes", &R::size_bytes),
                      F("checksum", &R::checksum),
                      F("entries", &R::entries),
                      F("issues", &R::issues, kOmitEmpty),
                      F("db_backup_included", &R::db_backup_included)};
  }
};

// Gathers everything in a fixed order and writes the archive under a temporary name beside
// `output_path`, installed by rename only when complete. Collection never fails the call:
// a failing command keeps its entry with its exit code and error, a failing API read or
// database step becomes an issue. Fails only when the output path is refused (an existing
// file without `overwrite`, a symbolic link, a parent open to group or other) or the
// archive cannot be written, installed or digested; only in the last case is the
// installed archive left in place.
[[nodiscard]] Result<SupportBundleResult> BuildSupportBundle(const base::Context& ctx,
                                                             const SupportBundleOptions& options);

}  // namespace corvane::maintenance
