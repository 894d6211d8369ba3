// The retention of the logs that host daemons keep appending to and nothing else bounds:
// the intrusion engine's hourly event logs and the dnsmasq query log.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "ids/suricata/eve_files.h"
#include "router/service/core/tasks.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/refresh.h"

namespace corvane::service {
namespace {

constexpr std::chrono::hours kRetentionInterval{1};

// The query logs to bound: the default instance's, then those the dnsmasq instances of other
// VRFs write beside it ("*.log" in its directory), which nothing reads but which grow alike.
std::vector<std::string> QueryLogs(const std::string& default_log) {
  std::vector<std::string> others;
  const std::filesystem::path dir = std::filesystem::path(default_log).parent_path();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() == ".log" && path != default_log) others.push_back(path.string());
  }
  std::sort(others.begin(), others.end());
  others.insert(others.begin(), default_log);
  return others;
}

void TrimQueryLog(const std::string& path, const base::Logger& logger) {
  // 0, 0: the query log's own bound, and the readers' tail kept.
  auto trimmed = dnsmasq::TrimQueryLog(path, 0, 0);
  if (!trimmed) {
    logger.Warn("dns query log retention failed", {{"error", trimmed.error()}});
  } else if (trimmed->dropped_bytes > 0) {
    logger.Info("dns query log trimmed", {{"path", path},
                                          {"dropped_bytes", trimmed->dropped_bytes},
                                          {"kept_bytes", trimmed->kept_bytes}});
  }
}

}  // namespace

void Feeds::PruneLocalLogs(const base::Context& ctx, const base::Logger& logger) const {
  const suricata::EVEPruneResult pruned = suricata::PruneEVELogsDir(
      ctx, feeds_->eve_log_dir, now_(), suricata::kDefaultEVEMaxAge, suricata::kDefaultEVEMaxBytes);
  if (pruned.error) {
    logger.Warn("local Suricata log retention failed", {{"error", *pruned.error}});
  } else if (pruned.counts.removed_files > 0) {
    logger.Info("local Suricata log retention pruned old files",
                {{"removed", pruned.counts.removed_files},
                 {"removed_bytes", pruned.counts.removed_bytes},
                 {"kept", pruned.counts.kept_files},
                 {"kept_bytes", pruned.counts.kept_bytes}});
  }
  for (const std::string& path : QueryLogs(feeds_->query_log_path)) TrimQueryLog(path, logger);
}

void Feeds::RunLocalLogRetentionScheduler(const base::Context& ctx, const base::Logger& logger) {
  const auto wait = feeds_->wait;
  PruneLocalLogs(ctx, logger);
  while (!wait(ctx, kRetentionInterval)) PruneLocalLogs(ctx, logger);
}

}  // namespace corvane::service
