// The configurations that live executions were heading to, one row each in router_metadata
// under "live_execution_target:" and the document's checksum, so that a start after a kill
// knows what the host may carry beyond the stored record.
#include <string>

#include "base/format.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/db.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

constexpr std::string_view kKeyPrefix = "live_execution_target:";

std::string TargetKey(const config::Config& normalized) {
  return std::string(kKeyPrefix) + detail::NormalizedConfigChecksum(normalized);
}

}  // namespace

base::Status SQLiteStore::AddLiveExecutionTarget(const base::Context& ctx,
                                                 const config::Config& target) {
  const config::Config normalized = config::Normalize(target);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("add live execution target: %w", tx.error()));
  auto written = tx->Exec(
      "INSERT INTO router_metadata (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {TargetKey(normalized), config::EncodeCompact(normalized)});
  if (!written) {
    return std::unexpected(base::Errorf("add live execution target: %w", written.error()));
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("commit live execution target: %w", committed.error()));
  }
  return {};
}

Result<std::vector<config::Config>> SQLiteStore::ListLiveExecutionTargets(
    const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease)
    return std::unexpected(base::Errorf("list live execution targets: %w", lease.error()));
  // GLOB: the underscores of the prefix are no wildcards there.
  auto stmt = lease->Prepare("SELECT value FROM router_metadata WHERE key GLOB ? ORDER BY key",
                             {std::string(kKeyPrefix) + "*"});
  if (!stmt) return std::unexpected(base::Errorf("list live execution targets: %w", stmt.error()));
  std::vector<config::Config> targets;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("list live execution targets: %w", row.error()));
    if (!*row) break;
    // A document this build cannot read names nothing it could plan a removal from.
    auto decoded = config::DecodeLenient(stmt->TextView(0));
    if (decoded) targets.push_back(config::Normalize(std::move(*decoded)));
  }
  return targets;
}

base::Status SQLiteStore::RemoveLiveExecutionTargets(const base::Context& ctx,
                                                     const std::vector<config::Config>& targets) {
  if (targets.empty()) return {};
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("remove live execution targets: %w", tx.error()));
  for (const config::Config& target : targets) {
    auto deleted = tx->Exec("DELETE FROM router_metadata WHERE key = ?",
                            {TargetKey(config::Normalize(target))});
    if (!deleted) {
      return std::unexpected(base::Errorf("remove live execution target: %w", deleted.error()));
    }
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(
        base::Errorf("commit live execution target removal: %w", committed.error()));
  }
  return {};
}

}  // namespace corvane::store
