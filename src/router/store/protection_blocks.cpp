// Intrusion protection blocks: the durable copy of the firewall's runtime protection sets.
#include <set>

#include "base/format.h"
#include "router/store/detail/db.h"
#include "router/store/detail/rows.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// Serves both as the number of rows an upsert leaves and as the limit of a listing, so a listing
// can return everything that pruning kept.
constexpr int64_t kProtectionBlocksKept = 4096;

using Blocks = std::vector<ProtectionBlockRecord>;
using DeleteMap = std::map<std::string, std::vector<std::string>>;

// Cleans the text first and compares afterwards, so " v4 " and "v4" count as the same set. The
// first usable record of a pair wins. A record lacking a name, element or expiry is dropped before
// it is marked as seen, so it does not block a complete one that follows.
Blocks NormalizeProtectionBlockRecords(const Blocks& blocks, base::Time now) {
  Blocks out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const ProtectionBlockRecord& in : blocks) {
    ProtectionBlockRecord r;
    r.set_name = detail::SanitizeStoreText(in.set_name, 64);
    r.element = detail::SanitizeStoreText(in.element, 128);
    r.source_ref = detail::SanitizeStoreText(in.source_ref, 256);
    r.reason = detail::SanitizeStoreText(in.reason, 512);
    if (r.set_name.empty() || r.element.empty() || in.expires_at.IsZero()) continue;
    if (!seen.emplace(r.set_name, r.element).second) continue;
    r.created_at = (in.created_at.IsZero() ? now : in.created_at).UTC();
    r.updated_at = (in.updated_at.IsZero() ? now : in.updated_at).UTC();
    r.expires_at = in.expires_at.UTC();
    out.push_back(std::move(r));
  }
  return out;
}

DeleteMap NormalizeProtectionBlockDeleteMap(const DeleteMap& sets) {
  DeleteMap out;
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& [raw_name, elements] : sets) {
    std::string name = detail::SanitizeStoreText(raw_name, 64);
    if (name.empty()) continue;
    for (const std::string& raw : elements) {
      std::string element = detail::SanitizeStoreText(raw, 128);
      if (element.empty() || !seen[name].insert(element).second) continue;
      out[name].push_back(std::move(element));
    }
  }
  return out;
}

// The column numbers follow the SELECT in ListActiveProtectionBlocks, where expires_at comes
// before updated_at. Change both together. The first time that does not parse ends the scan with
// an error naming its column.
std::expected<ProtectionBlockRecord, base::Error> ScanProtectionBlock(const detail::Statement& s) {
  ProtectionBlockRecord r;
  r.set_name = s.Text(0);
  r.element = s.Text(1);
  r.source_ref = s.Text(2);
  r.reason = s.Text(3);
  auto created = detail::RequiredTime(s, 4, "protection block created_at");
  if (!created) return std::unexpected(created.error());
  auto expires = detail::RequiredTime(s, 5, "protection block expires_at");
  if (!expires) return std::unexpected(expires.error());
  auto updated = detail::RequiredTime(s, 6, "protection block updated_at");
  if (!updated) return std::unexpected(updated.error());
  r.created_at = *created;
  r.expires_at = *expires;
  r.updated_at = *updated;
  return r;
}

// The order lists what goes first: the earliest expiry, and among equal expiries the larger set
// name, then the larger element. Expired rows get no special treatment; they go early only because
// their expiry is early.
base::Status PruneProtectionBlocksTx(detail::Tx& tx) {
  return detail::PruneToFirstTx(
      tx, "intrusion_protection_blocks", "",
      base::Sprintf("%s(expires_at) ASC, set_name DESC, element DESC", detail::kTimeKeyFunction),
      kProtectionBlocksKept);
}

}  // namespace

// Returns before any transaction when no record is usable, so the context does not matter then.
// The clock is read once, which gives all records without times the same one. The rows and the
// pruning share one transaction and are committed only if both succeed.
base::Status SQLiteStore::UpsertProtectionBlocks(const base::Context& ctx, const Blocks& blocks) {
  const Blocks clean = NormalizeProtectionBlockRecords(blocks, clock_.Now().UTC());
  if (clean.empty()) return {};
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("upsert protection blocks: %w", tx.error()));
  // On conflict created_at is deliberately not among the updated columns, so a refresh keeps the
  // first creation time. The other values are replaced even by empty ones.
  for (const ProtectionBlockRecord& r : clean) {
    auto written = tx->Exec(
        "INSERT INTO intrusion_protection_blocks (set_name, element, source_ref, reason, "
        "created_at, expires_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(set_name, element) DO UPDATE SET source_ref = excluded.source_ref, "
        "reason = excluded.reason, expires_at = excluded.expires_at, "
        "updated_at = excluded.updated_at",
        {r.set_name, r.element, r.source_ref, r.reason, detail::FormatStoreTime(r.created_at),
         detail::FormatStoreTime(r.expires_at), detail::FormatStoreTime(r.updated_at)});
    if (!written)
      return std::unexpected(base::Errorf("upsert protection block: %w", written.error()));
  }
  // Pruning before the commit keeps an oversized table from ever being committed. It can remove
  // rows of this same batch if they expire soonest.
  if (auto pruned = PruneProtectionBlocksTx(*tx); !pruned) {
    return std::unexpected(base::Errorf("prune protection blocks: %w", pruned.error()));
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("commit protection blocks: %w", committed.error()));
  }
  return {};
}

// The comparison is strict: a block that expires exactly at the given time is no longer active.
Result<Blocks> SQLiteStore::ListActiveProtectionBlocks(const base::Context& ctx, base::Time at) {
  auto lease = db_->Acquire(ctx);
  if (!lease)
    return std::unexpected(base::Errorf("list active protection blocks: %w", lease.error()));
  // Times are compared through the key function because stored text does not sort by instant:
  // "00.12Z" sorts before "00.1Z" as text, although it is later.
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT set_name, element, source_ref, reason, created_at, expires_at, "
                    "updated_at FROM intrusion_protection_blocks WHERE %s(expires_at) > ? "
                    "ORDER BY %s(expires_at) ASC, set_name ASC, element ASC LIMIT ?",
                    detail::kTimeKeyFunction, detail::kTimeKeyFunction),
      {detail::TimeKeyOf(at), kProtectionBlocksKept});
  if (!stmt)
    return std::unexpected(base::Errorf("list active protection blocks: %w", stmt.error()));
  return detail::ReadRows(*stmt, ScanProtectionBlock, "scan protection block",
                          "iterate active protection blocks");
}

// A pair that is not stored deletes no row and is not an error. All deletions share one
// transaction, so they take effect together at the commit.
base::Status SQLiteStore::DeleteProtectionBlocks(const base::Context& ctx, const DeleteMap& sets) {
  const DeleteMap clean = NormalizeProtectionBlockDeleteMap(sets);
  if (clean.empty()) return {};
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("delete protection blocks: %w", tx.error()));
  for (const auto& [name, elements] : clean) {
    for (const std::string& element : elements) {
      auto deleted =
          tx->Exec("DELETE FROM intrusion_protection_blocks WHERE set_name = ? AND element = ?",
                   {name, element});
      if (!deleted) {
        return std::unexpected(base::Errorf("delete protection block: %w", deleted.error()));
      }
    }
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("commit protection block delete: %w", committed.error()));
  }
  return {};
}

}  // namespace corvane::store
