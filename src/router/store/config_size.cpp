// The stored document's size, for the memory estimates of the work that handles it: read
// from the database without decoding the document.
#include <algorithm>

#include "base/format.h"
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

}  // namespace corvane::store
