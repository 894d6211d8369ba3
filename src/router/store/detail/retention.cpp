// Retention of the newest rows: by id for the audit log and the evidence ledger, by any
// order for the bounded histories.
#include "base/format.h"
#include "router/store/detail/steps.h"

namespace corvane::store::detail {
namespace {

std::expected<bool, base::Error> RowExists(Tx& tx, std::string_view table, int64_t id) {
  auto stmt = tx.Prepare(base::Sprintf("SELECT 1 FROM %s WHERE id = ?", table), {id});
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->Step();
}

}  // namespace

base::Status PruneToNewestTx(Tx& tx, std::string_view table, int64_t keep) {
  // Two subqueries: SQLite reads MIN or MAX alone from the end of the index, but both in
  // one query scan the whole table.
  auto bounds = tx.Prepare(
      base::Sprintf("SELECT (SELECT MIN(id) FROM %s), (SELECT MAX(id) FROM %s)", table, table));
  if (!bounds) return std::unexpected(bounds.error());
  auto row = bounds->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row || bounds->IsNull(0)) return {};
  const int64_t min = bounds->Int(0);
  const int64_t max = bounds->Int(1);
  // No more rows than ids in the range: nothing to delete.
  if (max - min + 1 <= keep) return {};
  const int64_t threshold = max - keep + 1;
  auto exists = RowExists(tx, table, threshold);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto pruned = tx.Exec(base::Sprintf("DELETE FROM %s WHERE id < ?", table), {threshold});
    if (!pruned) return std::unexpected(pruned.error());
    return {};
  }
  auto pruned = tx.Exec(base::Sprintf("DELETE FROM %s WHERE id < (SELECT id FROM %s ORDER BY id "
                                      "DESC LIMIT 1 OFFSET ?)",
                                      table, table),
                        {keep - 1});
  if (!pruned) return std::unexpected(pruned.error());
  return {};
}

base::Status PruneToFirstTx(Tx& tx, std::string_view table, std::string_view where,
                            std::string_view prune_order, int64_t keep) {
  const std::string filter = where.empty() ? std::string() : base::Sprintf(" WHERE %s", where);
  auto count = tx.Prepare(base::Sprintf("SELECT COUNT(*) FROM %s%s", table, filter));
  if (!count) return std::unexpected(count.error());
  auto row = count->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row || count->Int(0) <= keep) return {};
  const int64_t excess = count->Int(0) - keep;
  auto pruned = tx.Exec(base::Sprintf("DELETE FROM %s WHERE rowid IN (SELECT rowid FROM %s%s "
                                      "ORDER BY %s LIMIT ?)",
                                      table, table, filter, prune_order),
                        {excess});
  if (!pruned) return std::unexpected(pruned.error());
  return {};
}

}  // namespace corvane::store::detail
