// The room a commit of the configuration takes of the file system, and the pruning of
// automatic snapshots that makes room in the database file for one.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/sqlite_memory.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// Pages a commit writes beside its documents' texts: the rows' b-tree pages, the freelist's
// trunk pages, the audit entry, its evidence event and their indexes; and of those, the
// ones that may be new to the file.
constexpr uint64_t kSmallPages = 32;
constexpr uint64_t kSmallNewPages = 8;
// A log frame's header.
constexpr uint64_t kFrameHeader = 24;

// What a document's text takes: its overflow pages hold all but 4 bytes each.
uint64_t TextPages(uint64_t bytes, uint64_t page_size) {
  const uint64_t usable = page_size > 4 ? page_size - 4 : 1;
  return (bytes + usable - 1) / usable;
}

// `stored_bytes`: the text of the document the commit replaces, whose pages it frees first.
detail::Result<CommitStorage> CommitStorageBytesTx(detail::Tx& tx, uint64_t document_bytes,
                                                   bool with_snapshot, uint64_t stored_bytes) {
  auto page_size = tx.PragmaInt("PRAGMA page_size");
  if (!page_size) return std::unexpected(page_size.error());
  auto free_pages = tx.PragmaInt("PRAGMA freelist_count");
  if (!free_pages) return std::unexpected(free_pages.error());
  uint64_t snapshot_bytes = 0;
  if (with_snapshot) {
    auto bytes = detail::NewSnapshotStorageBytesTx(tx);
    if (!bytes) return std::unexpected(bytes.error());
    snapshot_bytes = *bytes;
  }
  const auto page = static_cast<uint64_t>(std::max<int64_t>(*page_size, 512));
  // The snapshot is taken first; then the stored text's pages are freed and the new text
  // reuses them (the freed ones are not written: secure_delete = FAST).
  const uint64_t text = TextPages(document_bytes, page) + TextPages(snapshot_bytes, page);
  const uint64_t fresh = text + kSmallNewPages;
  const uint64_t replaced = document_bytes > 0 ? TextPages(stored_bytes, page) : 0;
  const uint64_t reusable = static_cast<uint64_t>(std::max<int64_t>(*free_pages, 0)) + replaced;
  uint64_t growth = fresh > reusable ? (fresh - reusable) * page : 0;
  // Commits too small to be checkpointed at once leave their pages in the log: the
  // checkpoint that this commit may bring copies them into the file, which grows to hold
  // every page the database has.
  auto page_count = tx.PragmaInt("PRAGMA page_count");
  if (!page_count) return std::unexpected(page_count.error());
  if (const std::optional<uint64_t> file = tx.MainFileBytes()) {
    const uint64_t image = static_cast<uint64_t>(std::max<int64_t>(*page_count, 0)) * page;
    if (image > *file) growth += image - *file;
  }
  const uint64_t taken = fresh > replaced ? fresh - replaced : 0;
  return CommitStorage{
      .log = (text + kSmallPages) * (page + kFrameHeader), .growth = growth, .pages = taken * page};
}

// The automatic snapshots that may go for room, oldest first: never the pending change's
// rollback point, which the watchdog's rollback needs.
detail::Result<std::vector<std::string>> PrunableSnapshotsTx(detail::Tx& tx) {
  auto pending = detail::PendingRollbackSnapshotID(tx);
  if (!pending) return std::unexpected(pending.error());
  auto stmt = tx.Prepare(base::Sprintf(
      "SELECT id, reason FROM router_snapshots ORDER BY %s(created_at) ASC, rowid ASC",
      detail::kTimeKeyFunction));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!detail::IsAutomaticSnapshotReason(stmt->TextView(1))) continue;
    if (!pending->empty() && stmt->TextView(0) == *pending) continue;
    ids.push_back(stmt->Text(0));
  }
  return ids;
}

}  // namespace

Result<CommitStorage> SQLiteStore::CommitStorageBytes(const base::Context& ctx,
                                                      uint64_t document_bytes, bool with_snapshot) {
  // Measuring the stored text may load it; its block would stay resident in the reserve.
  const detail::UnreservedFrees unreserved;
  auto stored = ConfigDocumentBytes(ctx);
  if (!stored) return std::unexpected(base::Errorf("count commit storage: %w", stored.error()));
  auto tx = db_->Begin(ctx, detail::TxKind::kRead);
  if (!tx) return std::unexpected(base::Errorf("count commit storage: %w", tx.error()));
  auto bytes = CommitStorageBytesTx(*tx, document_bytes, with_snapshot, *stored);
  if (!bytes) return std::unexpected(base::Errorf("count commit storage: %w", bytes.error()));
  if (auto done = tx->Commit(); !done) {
    return std::unexpected(base::Errorf("count commit storage: %w", done.error()));
  }
  return *bytes;
}

Result<SnapshotPruning> SQLiteStore::PruneSnapshotsForRoom(const base::Context& ctx,
                                                           uint64_t document_bytes,
                                                           bool with_snapshot, uint64_t free,
                                                           const AuditInput& audit) {
  auto stored = ConfigDocumentBytes(ctx);
  if (!stored) return std::unexpected(base::Errorf("count commit storage: %w", stored.error()));
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("begin snapshot pruning: %w", tx.error()));
  SnapshotPruning out;
  auto need = CommitStorageBytesTx(*tx, document_bytes, with_snapshot, *stored);
  if (!need) return std::unexpected(base::Errorf("count commit storage: %w", need.error()));
  out.need = need->Total();
  // Pruning frees pages of the database file, never room for the log.
  if (out.need <= free || need->log > free) return out;
  auto prunable = PrunableSnapshotsTx(*tx);
  if (!prunable) {
    return std::unexpected(base::Errorf("list snapshots for pruning: %w", prunable.error()));
  }
  for (const std::string& id : *prunable) {
    if (auto deleted = detail::DeleteSnapshotsTx(*tx, {id}); !deleted) {
      return std::unexpected(base::Errorf("prune snapshot %s: %w", id, deleted.error()));
    }
    out.deleted.push_back(id);
    need = CommitStorageBytesTx(*tx, document_bytes, with_snapshot, *stored);
    if (!need) return std::unexpected(base::Errorf("count commit storage: %w", need.error()));
    if (need->Total() <= free) break;
  }
  if (need->Total() > free) {
    // Not enough even so: the snapshots stay (the transaction rolls back).
    return SnapshotPruning{.deleted = {}, .need = out.need};
  }
  out.need = need->Total();
  AuditInput pruned = audit;
  pruned.summary += ": ";
  for (size_t i = 0; i < out.deleted.size(); ++i) {
    if (i > 0) pruned.summary += ", ";
    pruned.summary += out.deleted[i];
  }
  if (auto done = detail::AuditAndCommitTx(*tx, Settings(), pruned, "commit snapshot pruning");
      !done) {
    return std::unexpected(done.error());
  }
  return out;
}

}  // namespace corvane::store
