// Retention of the newest rows: by id for the audit log and the evidence ledger, by any
// order for the bounded histories.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"

namespace corvane::store::detail {

base::Status PruneToNewestTx(Tx& tx, std::string_view table, int64_t keep, int64_t added) {
  const std::string fact = base::Sprintf("rows:%s", table);
  auto known = tx.Fact(fact);
  if (!known) return std::unexpected(known.error());
  int64_t rows = 0;
  if (*known) {
    rows = **known + added;
  } else {
    // Once per store, and again after another process wrote: the count is kept from here.
    auto count = tx.Prepare(base::Sprintf("SELECT COUNT(*) FROM %s", table));
    if (!count) return std::unexpected(count.error());
    auto row = count->Step();
    if (!row) return std::unexpected(row.error());
    rows = *row ? count->Int(0) : 0;
  }
  if (rows > keep) {
    // By rank: the lowest ids go, however far apart the ids of the rows that stay are.
    auto pruned = tx.Exec(base::Sprintf("DELETE FROM %s WHERE id IN (SELECT id FROM %s ORDER BY "
                                        "id ASC LIMIT ?)",
                                        table, table),
                          {rows - keep});
    if (!pruned) return std::unexpected(pruned.error());
    rows -= *pruned;
  }
  return tx.SetFact(fact, rows);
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

base::Status PruneOldestTx(Tx& tx, std::string_view table, std::string_view time_column,
                           std::string_view tie_column, bool tie_descending, int64_t keep) {
  const auto fallback = [&] {
    return PruneToFirstTx(tx, table, "",
                          base::Sprintf("%s(%s) ASC, %s %s", kTimeKeyFunction, time_column,
                                        tie_column, tie_descending ? "DESC" : "ASC"),
                          keep);
  };
  size_t excess = 0;
  {
    auto count = tx.Prepare(base::Sprintf("SELECT COUNT(*) FROM %s", table));
    if (!count) return std::unexpected(count.error());
    auto counted = count->Step();
    if (!counted) return std::unexpected(counted.error());
    if (!*counted || count->Int(0) <= keep) return {};
    excess = static_cast<size_t>(count->Int(0) - keep);
  }

  struct Row {
    int64_t rowid = 0;
    bool has_key = false;  // false where store_time_key gives NULL: such rows go first
    std::string key;
    std::string tie;
  };
  const auto pruned_first = [&](const Row& a, const Row& b) {
    if (a.has_key != b.has_key) return !a.has_key;
    if (a.has_key) {
      if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    }
    return tie_descending ? a.tie > b.tie : a.tie < b.tie;
  };
  // The `excess` rows that go first, as a heap whose top is the last of them to go. Only
  // those are kept: a list of every row is large enough to cost fresh pages on each call.
  // Each row is read into `row`, whose texts keep their room, and moves only into the heap.
  std::vector<Row> oldest;
  oldest.reserve(excess);
  bool all_text = true;
  {
    auto scan =
        tx.Prepare(base::Sprintf("SELECT rowid, %s, %s FROM %s", time_column, tie_column, table));
    if (!scan) return std::unexpected(scan.error());
    Row row;
    while (true) {
      auto step = scan->Step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      if (!scan->IsText(2)) {
        all_text = false;
        break;
      }
      row.rowid = scan->Int(0);
      // NULL reads as "", which has no key either.
      row.has_key = TimeKeyTo(scan->TextView(1), row.key);
      row.tie.assign(scan->TextView(2));
      if (oldest.size() < excess) {
        oldest.push_back(std::move(row));
        std::push_heap(oldest.begin(), oldest.end(), pruned_first);
        row = Row();
      } else if (pruned_first(row, oldest.front())) {
        std::pop_heap(oldest.begin(), oldest.end(), pruned_first);
        std::swap(oldest.back(), row);
        std::push_heap(oldest.begin(), oldest.end(), pruned_first);
      }
    }
  }
  if (!all_text) return fallback();
  // One statement for all, as SQLite's own pruning deletes them: a statement per row
  // rebalances the table's pages after every delete.
  std::string ids = "[";
  for (const Row& row : oldest) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(row.rowid);
  }
  ids += ']';
  auto pruned = tx.Exec(
      base::Sprintf("DELETE FROM %s WHERE rowid IN (SELECT value FROM json_each(?))", table),
      {ids});
  if (!pruned) return std::unexpected(pruned.error());
  return {};
}

}  // namespace corvane::store::detail
