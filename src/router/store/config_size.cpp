// The sizes of the stored document and of a snapshot's, for the memory estimates of the
// work that handles them: read from the database without decoding the documents.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "router/store/detail/chunk_store.h"
#include "router/store/detail/db.h"
#include "router/store/detail/sqlite_memory.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {

Result<uint64_t> SQLiteStore::ConfigDocumentBytes(const base::Context& ctx) {
  // The mark before the read: a write between the two moves it, so the size kept under it
  // is never older than the mark says.
  auto mark = CurrentConfigWriteMark(ctx);
  if (!mark) return std::unexpected(mark.error());
  {
    std::lock_guard lock(size_mu_);
    if (size_mark_ == *mark) return size_bytes_;
  }
  // SQLite loads the whole text to measure it; kept for reuse, its block would stay
  // resident while the work that asked for the size reads the document from memory.
  const detail::UnreservedFrees unreserved;
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("read config size: %w", lease.error()));
  auto stmt =
      lease->Prepare("SELECT length(CAST(config_json AS BLOB)) FROM router_config WHERE id = 1;");
  if (!stmt) return std::unexpected(base::Errorf("read config size: %w", stmt.error()));
  auto row = stmt->Step();
  if (!row) return std::unexpected(base::Errorf("read config size: %w", row.error()));
  const uint64_t bytes = *row ? static_cast<uint64_t>(std::max<int64_t>(0, stmt->Int(0))) : 0;
  std::lock_guard lock(size_mu_);
  size_mark_ = *mark;
  size_bytes_ = bytes;
  return bytes;
}

Result<uint64_t> SQLiteStore::SnapshotDocumentBytes(const base::Context& ctx, std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  const detail::UnreservedFrees unreserved;
  auto tx = db_->Begin(ctx, detail::TxKind::kRead);
  if (!tx) return std::unexpected(base::Errorf("read snapshot size: %w", tx.error()));
  // The pending apply's snapshot is the one its record names. A snapshot keeps its text in
  // config_json, or as the list of its pieces.
  auto stmt = trimmed.empty()
                  ? tx->Prepare(
                        "SELECT length(CAST(s.config_json AS BLOB)), s.config_chunks FROM "
                        "router_snapshots s JOIN router_config c ON c.id = 1 AND "
                        "s.id = c.pending_rollback_snapshot_id;")
                  : tx->Prepare(
                        "SELECT length(CAST(config_json AS BLOB)), config_chunks FROM "
                        "router_snapshots WHERE id = ?;",
                        {trimmed});
  if (!stmt) return std::unexpected(base::Errorf("read snapshot size: %w", stmt.error()));
  auto row = stmt->Step();
  if (!row) return std::unexpected(base::Errorf("read snapshot size: %w", row.error()));
  if (!*row) return uint64_t{0};
  uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(0, stmt->Int(0)));
  if (!stmt->IsNull(1)) {
    const std::string list(stmt->BlobView(1));
    auto listed = detail::ListedTextBytesTx(*tx, list);
    if (!listed) return std::unexpected(base::Errorf("read snapshot size: %w", listed.error()));
    bytes = std::max(bytes, *listed);
  }
  return bytes;
}

}  // namespace corvane::store
