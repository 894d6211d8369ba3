// The collector of one support bundle: the archive entries in the order they were added
// and the issues met on the way. Collection never fails; what goes wrong is recorded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/time.h"
#include "router/maintenance/detail/support_archive.h"
#include "router/maintenance/support_bundle.h"

namespace corvane::diagnostics {
class CommandRunner;
}
namespace corvane::httpclient {
class Client;
}

namespace corvane::maintenance::detail {

class SupportCollector {
 public:
  struct Settings {
    base::Time created_at;
    diagnostics::CommandRunner* runner = nullptr;
    std::chrono::nanoseconds command_timeout{0};
    const httpclient::Client* http = nullptr;
    std::string api_url;  // empty: no API reads
    std::string user;
    std::string password;
  };
  SupportCollector(const base::Context& ctx, Settings settings)
      : ctx_(ctx), settings_(std::move(settings)) {}

  // The 42 host commands, in their fixed order.
  void CollectCommands();
  // The 12 API reads, in their fixed order; nothing without an API URL.
  void CollectAPI();

  // Runs `name` with `args` under a deadline of its own; the entry is added whatever the
  // outcome.
  void AddCommand(std::string_view path, std::chrono::nanoseconds timeout, std::string_view name,
                  const std::vector<std::string>& args);
  // GETs `api_path` (with its query) resolved against the API URL. A read that cannot be
  // made is an issue without an entry; an answer outside 2xx is an issue and an entry.
  void AddAPI(std::string_view path, std::string_view api_path);
  template <typename T>
  void AddJSON(std::string_view path, const T& value) {
    AddText(path, json::Encode(value, json::Format::kIndent) + "\n", "json", "", 0, "");
  }
  // Bytes kept as they are: neither masked nor cut.
  void AddBinary(std::string_view path, std::string_view source, std::string bytes);
  // Masks and cuts `text`, then adds it. A text that `was_cut` already (read up to a
  // limit) is marked truncated even when masking made it short enough.
  void AddText(std::string_view path, std::string text, std::string_view kind,
               std::string_view source, int64_t exit_code, std::string_view error,
               bool was_cut = false);
  void AddIssue(std::string_view section, const std::optional<base::Error>& error);

  [[nodiscard]] const base::Context& ctx() const { return ctx_; }
  [[nodiscard]] base::Time created_at() const { return settings_.created_at; }
  [[nodiscard]] const std::vector<SupportArchiveEntry>& entries() const { return entries_; }
  [[nodiscard]] const std::vector<SupportBundleIssue>& issues() const { return issues_; }
  // The entries' records, in archive order.
  [[nodiscard]] std::vector<SupportBundleEntry> ResultEntries() const;

  bool db_backup_included = false;

 private:
  void Append(SupportBundleEntry entry, std::string data);

  const base::Context& ctx_;
  Settings settings_;
  std::vector<SupportArchiveEntry> entries_;
  std::vector<SupportBundleIssue> issues_;
};

}  // namespace corvane::maintenance::detail
