/*
 * Builds the archive in three stages: the output path is settled, a SupportCollector gathers
 * entries and issues, and the result is written beside its target and moved into place. The
 * collector is the state that the helpers share: they add entries to it and return a status, which
 * BuildSupportBundle turns into an issue instead of an error. The order of the calls is the order
 * of the entries, and the manifest has to be added last because it records what was collected
 * before it. Only a refused output path or a failure around the archive itself ends the call with
 * an error.
 */
#include "router/maintenance/support_bundle.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "diagnostics/diagnostics.h"
#include "host/httpclient/httpclient.h"
#include "router/maintenance/backup.h"
#include "router/maintenance/detail/os_error.h"
#include "router/maintenance/detail/support_collector.h"

namespace corvane::maintenance {

namespace {

using namespace std::chrono_literals;
using detail::SupportCollector;

constexpr auto kDefaultCommandTimeout = 5s;
constexpr auto kAPITimeout = 8s;
// Counts the bytes as stored, line ends included: a file of 65536 bytes is accepted and one of
// 65537 is refused.
constexpr size_t kPasswordFileLimit = 65536;

// "meta/request.json": what was asked for.
struct SupportRequest {
  std::string api_url;
  base::Time created_at;
  std::string data_path;
  bool include_db_backup = false;
  std::string schema;

  static constexpr auto JsonFields() {
    using json::F;
    using R = SupportRequest;
    // Nothing is left out when empty, so a request without an API still shows its "api_url" key.
    // The manifest differs here.
    return std::tuple{F("api_url", &R::api_url), F("created_at", &R::created_at),
                      F("data_path", &R::data_path), F("include_db_backup", &R::include_db_backup),
                      F("schema", &R::schema)};
  }
};

// "database/sqlite-inspection.json".
struct SQLiteInspection {
  std::string data_path;
  int64_t size_bytes = 0;
  std::string checksum;
  // InspectDatabase returns before it adds the entry when the check fails, so an archived
  // inspection holds "ok" here.
  std::string quick_check;
  std::optional<ConfigSummary> config;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = SQLiteInspection;
    return std::tuple{F("data_path", &R::data_path), F("size_bytes", &R::size_bytes),
                      F("checksum", &R::checksum), F("quick_check", &R::quick_check),
                      F("config", &R::config, kOmitEmpty)};
  }
};

// "manifest.json", the last entry.
struct SupportBundleManifest {
  std::string schema;
  base::Time created_at;
  std::string api_url;
  std::string data_path;
  bool include_db_backup = false;
  // What happened, where the field above is what was asked: a copy that was requested but failed
  // gives true there and false here.
  bool db_backup_included = false;
  std::vector<SupportBundleEntry> entries;
  std::vector<SupportBundleIssue> issues;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = SupportBundleManifest;
    return std::tuple{F("schema", &R::schema),
                      F("created_at", &R::created_at),
                      F("api_url", &R::api_url, kOmitEmpty),
                      F("data_path", &R::data_path, kOmitEmpty),
                      F("include_db_backup", &R::include_db_backup),
                      F("db_backup_included", &R::db_backup_included),
                      F("entries", &R::entries),
                      F("issues", &R::issues, kOmitEmpty)};
  }
};

// Gives one instant for every call, so that the backup's own manifest carries the creation time of
// the bundle and not a slightly later one.
class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(base::Time t) : t_(t) {}
  [[nodiscard]] base::Time Now() const override { return t_; }

 private:
  base::Time t_;
};

// At most `limit` bytes of the file, and whether it holds more; a final symbolic link is
// not followed.
Result<std::pair<std::string, bool>> ReadBounded(const std::string& path, size_t limit) {
  auto file = base::File::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::unexpected(file.error());
  // The one byte beyond the limit tells a file that just fits from one that is longer. With a
  // limit of 4, a 4-byte file ends at done = 4 and `more` is false; a 6-byte file fills all 5
  // bytes, `more` is true and the data is cut back to 4.
  std::string data(limit + 1, '\0');
  size_t done = 0;
  // A read may return fewer bytes than asked for, so only a full buffer or the end of the file (0
  // bytes) stops the loop.
  while (done < data.size()) {
    auto n = file->Read(data.data() + done, data.size() - done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  data.resize(done);
  const bool more = done > limit;
  if (more) data.resize(limit);
  return std::pair{std::move(data), more};
}

// Measures the file first and uses that size as the read limit, so it expects a file that no
// longer changes. The whole content is held in memory.
Result<std::string> ReadWhole(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(detail::OsError("stat", path, ec.value()));
  auto read = ReadBounded(path, static_cast<size_t>(size));
  if (!read) return std::unexpected(read.error());
  return std::move(read->first);
}

// A password given directly wins and the file is then not looked at. With neither given the result
// is an empty string and no error, so an error here means that a named file could not be used.
Result<std::string> SupportAuthPassword(const SupportBundleOptions& options) {
  if (!options.auth_password.empty()) return options.auth_password;
  if (base::TrimSpace(options.auth_password_file).empty()) return std::string();
  auto path = CleanPath(options.auth_password_file, "auth password file");
  if (!path) return std::unexpected(path.error());
  if (auto valid = ValidateExistingRegularFile(*path, "auth password file", true); !valid) {
    return std::unexpected(valid.error());
  }
  auto read = ReadBounded(*path, kPasswordFileLimit);
  if (!read) return std::unexpected(base::Errorf("read auth password file: %w", read.error()));
  if (read->second) return std::unexpected(base::Error("auth password file is too large"));
  std::string password = std::move(read->first);
  // Strips line ends at the end only, as editors and `echo` leave them: "pw \r\n" becomes "pw ",
  // with its blank kept.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  return password;
}

// Each step returns on its first failure and the entry is added after the last one, so a failed
// inspection leaves an issue but no half-filled entry.
base::Status InspectDatabase(SupportCollector& c, std::string_view data_path) {
  auto path = CleanPath(data_path, "sqlite data path");
  if (!path) return std::unexpected(path.error());
  if (auto valid = ValidateExistingRegularFile(*path, "sqlite data path", true); !valid) {
    return valid;
  }
  auto digest = ChecksumFile(*path);
  if (!digest) return std::unexpected(digest.error());
  // Comes before the summary, so the configuration is read only from a database that passed the
  // check.
  if (auto checked = SqliteQuickCheckPath(c.ctx(), *path); !checked) return checked;
  auto summary = InspectConfigSummary(c.ctx(), *path);
  if (!summary) return std::unexpected(summary.error());
  c.AddJSON("database/sqlite-inspection.json",
            SQLiteInspection{*path, digest->size, digest->checksum, "ok", *summary});
  return {};
}

// A private directory in the system's temporary directory, removed with its content when
// the object goes.
class PrivateTempDir {
 public:
  PrivateTempDir() = default;
  // Not copyable: two objects with one path would let the first to go delete the directory under
  // the other.
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir() {
    // The error code keeps a failed removal from throwing out of the destructor; the failure is
    // dropped.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  base::Status Create(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(base::Errorf("create temporary directory: %s", ec.message()));
    // mkdtemp needs the six X at the end and overwrites them in place with the name it chose,
    // hence a writable string.
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      const base::Error cause = detail::OsError("mkdtemp", pattern, errno);
      return std::unexpected(base::Errorf("create temporary directory: %w", cause));
    }
    // Set before chmod, so that the destructor removes the directory even when chmod fails.
    path_ = pattern;
    // mkdtemp asks for 0700 but the umask can take bits away; this sets the exact mode.
    if (::chmod(path_.c_str(), 0700) != 0) {
      const base::Error cause = detail::OsError("chmod", path_, errno);
      return std::unexpected(base::Errorf("create temporary directory: %w", cause));
    }
    return {};
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The raw copy goes through the same consistent backup as the backup command; the sealing
// key that the backup puts beside it stays in the temporary directory.
base::Status CopyDatabase(SupportCollector& c, std::string_view data_path) {
  // Lives until the function returns, by any path, so the copy must be read into memory before
  // then.
  PrivateTempDir dir;
  if (auto made = dir.Create("vantel-router-support-db-"); !made) return made;
  const FixedClock clock(c.created_at());
  auto backup = BackupSQLite(c.ctx(), data_path, dir.path() + "/router.db", false, &clock);
  if (!backup) return std::unexpected(backup.error());
  auto bytes = ReadWhole(backup->backup_path);
  if (!bytes) return std::unexpected(base::Errorf("read sqlite backup: %w", bytes.error()));
  c.AddBinary("database/router.db", "sqlite backup", std::move(*bytes));
  c.AddJSON("database/router.db.manifest.json", *backup);
  // Set only once both entries are in; the manifest and the result read it later.
  c.db_backup_included = true;
  return {};
}

Result<FileDigest> WriteArchive(const SupportCollector& c, const std::string& out, bool overwrite) {
  // The temporary file sits in the target's directory because a rename cannot cross file systems.
  auto temp = TempSibling(out, "support-bundle-*");
  if (!temp) return std::unexpected(temp.error());
  if (auto wrote = detail::WriteSupportTarGz(temp->path(), c.entries(), c.created_at()); !wrote) {
    return std::unexpected(wrote.error());
  }
  // `overwrite` is passed again since something may have taken the name while the collection ran.
  if (auto installed = ReplaceWithTemp(temp->path(), out, overwrite); !installed) {
    return std::unexpected(installed.error());
  }
  return ChecksumFile(out);
}

}  // namespace

Result<SupportBundleResult> BuildSupportBundle(const base::Context& ctx,
                                               const SupportBundleOptions& options) {
  auto out = CleanPath(options.output_path, "support bundle output path");
  if (!out) return std::unexpected(out.error());
  // Runs before any command, so a refused path costs no collection.
  if (auto ok = PrepareSensitiveOutputPath(*out, options.overwrite, "support bundle output path");
      !ok) {
    return std::unexpected(ok.error());
  }
  // Taken once and shared by the request, the manifest, the archive's file times and the database
  // backup.
  const base::Time created_at = NowUTC(options.clock);
  // The API is the daemon's on this host: no proxy of the environment sees the credentials.
  const httpclient::Client default_http(httpclient::Options{.connect_timeout = kAPITimeout,
                                                            .total_timeout = kAPITimeout,
                                                            .proxy = httpclient::Proxy::kNone});
  // The collector gets pointers to this runner and to the client above, so both are declared
  // before it and outlive it.
  diagnostics::OSRunner host_runner;
  auto password = SupportAuthPassword(options);

  SupportCollector c(ctx,
                     {.created_at = created_at,
                      .runner = options.runner != nullptr ? options.runner : &host_runner,
                      .command_timeout = options.command_timeout > std::chrono::nanoseconds::zero()
                                             ? options.command_timeout
                                             : kDefaultCommandTimeout,
                      .http = options.http_client != nullptr ? options.http_client : &default_http,
                      .api_url = std::string(base::TrimSpace(options.api_url)),
                      .user = std::string(base::TrimSpace(options.auth_user)),
                      .password = password ? *password : std::string()});
  // An unreadable password does not stop the bundle: the collector has an empty one and the reason
  // is recorded here, ahead of the issues that collection adds.
  if (!password) c.AddIssue("api_auth", password.error());

  const std::string data_path(base::TrimSpace(options.data_path));
  const std::string api_url(base::TrimSpace(options.api_url));
  const std::string schema(kSupportBundleSchema);
  c.AddJSON("meta/request.json",
            SupportRequest{api_url, created_at, data_path, options.include_db_backup, schema});
  c.CollectCommands();
  c.CollectAPI();
  if (!data_path.empty()) {
    if (auto inspected = InspectDatabase(c, data_path); !inspected) {
      c.AddIssue("database", inspected.error());
    }
    // Tried even when the inspection failed, so one bad path can yield both a "database" and a
    // "database_backup" issue.
    if (options.include_db_backup) {
      if (auto copied = CopyDatabase(c, data_path); !copied) {
        c.AddIssue("database_backup", copied.error());
      }
    }
  }
  // The arguments are evaluated before the entry is added, so the manifest does not list itself:
  // in a bundle of 45 entries it names 44. The result below asks the collector again and gets all
  // 45.
  c.AddJSON("manifest.json",
            SupportBundleManifest{schema, created_at, api_url, data_path, options.include_db_backup,
                                  c.db_backup_included, c.ResultEntries(), c.issues()});

  auto digest = WriteArchive(c, *out, options.overwrite);
  if (!digest) return std::unexpected(digest.error());
  return SupportBundleResult{schema,           created_at,        *out,       digest->size,
                             digest->checksum, c.ResultEntries(), c.issues(), c.db_backup_included};
}

}  // namespace corvane::maintenance
