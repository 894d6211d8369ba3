// Steps that run inside a caller's transaction or on the caller's lease; they never take
// the connection themselves. Shared by the operations of the package.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "router/store/audit.h"
#include "router/store/detail/db.h"
#include "router/store/detail/text.h"
#include "router/store/evidence.h"

namespace corvane::store::detail {

// What the steps need of their store.
struct StoreSettings {
  const base::Clock& clock;
  int64_t audit_rows;
  int64_t evidence_rows;
};

// The evidence event of the audit entry `entry` with id `id`, made at `at`: the same input
// for the same entry whenever it is made, so that the ledger counts it again as a repeat.
[[nodiscard]] EvidenceInput AuditEvidenceInput(const CleanAudit& entry, int64_t id, base::Time at);

// The audit entry as it is stored: normalised (NormalizeAuditInput), its summary's secrets
// redacted.
[[nodiscard]] CleanAudit CleanAuditEntry(std::string_view actor, std::string_view action,
                                         std::string_view summary);

// Appends the audit entry and its evidence event, then prunes the log to its bound. The
// caller commits or rolls back.
[[nodiscard]] base::Status AppendAuditTx(Tx& tx, const StoreSettings& settings,
                                         std::string_view actor, std::string_view action,
                                         std::string_view summary);
// AppendAuditTx of an entry made by CleanAuditEntry.
[[nodiscard]] base::Status AppendCleanAuditTx(Tx& tx, const StoreSettings& settings,
                                              const CleanAudit& entry);

// Deletes the rows of `table` (a fixed name, never input) that are not among its `keep`
// highest ids, after the caller inserted `added` rows in this transaction. The row count
// is kept between calls as a fact of the connection (Tx::Fact), so that a prune costs
// the rows it deletes instead of a walk over `keep` rows; it is counted afresh after
// another process wrote the database, which also catches rows deleted by hand.
[[nodiscard]] base::Status PruneToNewestTx(Tx& tx, std::string_view table, int64_t keep,
                                           int64_t added);

// Keeps at most `keep` of the rows of `table` that match `where` (all rows when empty):
// the excess goes in the order `prune_order`, so that only those rows are sorted out.
// Table, clauses and order are fixed texts, never input. Counts first, so that a table
// within its bound costs no sort.
[[nodiscard]] base::Status PruneToFirstTx(Tx& tx, std::string_view table, std::string_view where,
                                          std::string_view prune_order, int64_t keep);

// PruneToFirstTx for the order "store_time_key(time_column) ASC, tie_column ASC|DESC" of
// a table whose tie column is unique: the same rows go. One walk of the table reads each
// row's key and tie, the oldest are picked in memory and deleted by rowid, which costs far
// less than SQLite's sort of every row. A tie that is not a text anywhere (a row written by
// hand) takes PruneToFirstTx itself, whose order SQLite defines for any value.
[[nodiscard]] base::Status PruneOldestTx(Tx& tx, std::string_view table,
                                         std::string_view time_column, std::string_view tie_column,
                                         bool tie_descending, int64_t keep);

// Appends the audit entry, then commits; a failed commit is wrapped as "<commit_context>: ".
[[nodiscard]] base::Status AuditAndCommitTx(Tx& tx, const StoreSettings& settings,
                                            const AuditInput& audit,
                                            std::string_view commit_context);

// Appends or counts each input in order, then prunes the ledger; nothing for an empty
// list. A zero batch time means now.
[[nodiscard]] base::Status AppendEvidenceEventsTx(Tx& tx, const StoreSettings& settings,
                                                  const std::vector<EvidenceInput>& inputs,
                                                  base::Time batch_time);

// The input cleaned as stored.
struct NormalizedEvidence {
  std::string source, kind, severity, subject, summary, action, outcome, event_id, raw_ref;
  base::Time observed_at;
  std::map<std::string, std::string> fields;
};
[[nodiscard]] NormalizedEvidence NormalizeEvidenceInput(const EvidenceInput& input,
                                                        base::Time batch_time);
[[nodiscard]] std::map<std::string, std::string> SanitizeEvidenceFields(
    const std::map<std::string, std::string>& fields);
[[nodiscard]] bool EvidenceSensitiveFieldKey(std::string_view key);

// Fills every empty aggregate hash; outside any transaction, so rows done before a failure
// stay done.
[[nodiscard]] base::Status BackfillEvidenceAggregateHashes(Lease& lease);

// The schema, the added columns and the backfill: the steps before the stored documents.
[[nodiscard]] base::Status Migrate(Lease& lease);
// The last step, after the stored documents; writes nothing when the stored version is
// this one already.
[[nodiscard]] base::Status WriteSchemaVersion(Lease& lease);
// Adds `column` to `table` unless the table has it; only fixed names are ever passed.
[[nodiscard]] base::Status EnsureColumn(Lease& lease, std::string_view table,
                                        std::string_view column, std::string_view definition);

// Gives the database's free pages back (VACUUM) when they are at least 16 MiB and half the
// file, and the file systems hold the copies that takes (CompactFits); best effort, never
// an error: a storage without that room keeps the pages, which SQLite fills before the
// file grows.
void CompactIfMostlyFree(Lease& lease, const std::string& path);
// Where SQLite puts its temporary files (a VACUUM's copy among them), in its own order:
// $SQLITE_TMPDIR, $TMPDIR (`env` reads them), /var/tmp, /usr/tmp, /tmp, "."; the first that
// is a directory this process may write. "" when none is.
[[nodiscard]] std::string SQLiteTempDir(const std::function<const char*(const char*)>& env);
// Whether a VACUUM of `live` bytes of pages fits, with 16 MiB to spare on each file system:
// `data_free` bytes free where the database is, and `temp_free` where SQLite's temporary
// files go when that is another file system (none when it is the same).
[[nodiscard]] bool CompactFits(uint64_t live, uint64_t data_free,
                               std::optional<uint64_t> temp_free);

// The path to open, trimmed; refuses what must not be opened, before any handle exists.
[[nodiscard]] std::expected<std::string, base::Error> PrepareSQLiteDataPath(std::string_view path);
[[nodiscard]] bool IsMemoryPath(std::string_view path);
[[nodiscard]] base::Status SecureSQLiteDataFiles(const std::string& path);

}  // namespace corvane::store::detail
