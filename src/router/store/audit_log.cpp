// The audit log: the in-transaction append with its evidence event, the list, the counters.
#include <array>
#include <optional>
#include <utility>

#include "base/format.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace detail {
namespace {

struct SourcePrefix {
  std::string_view prefix, source;
};

// Each prefix ends in its dot, so "dns.host.upsert" matches but a bare "dns" does not. No prefix
// is the start of another, so the order of the rows has no effect. A further row needs the array
// size raised too.
constexpr std::array<SourcePrefix, 12> kSources = {{
    {"auth.", "auth"},
    {"config.", "config"},
    {"dhcp.", "dhcp"},
    {"dns.", "dns"},
    {"diagnostics.", "diagnostics"},
    {"integrity.", "integrity"},
    {"interface.", "network"},
    {"network.", "network"},
    {"notifications.", "notifications"},
    {"routing.", "routing"},
    {"security.", "security"},
    {"terminal.", "terminal"},
}};

// Matching is case-sensitive, and an action that fits no row belongs to "system": "Config.apply"
// ends there, not under "config".
std::string_view AuditEvidenceSource(std::string_view action) {
  for (const SourcePrefix& s : kSources) {
    if (action.starts_with(s.prefix)) return s.source;
  }
  return "system";
}

// Finds the word anywhere in the action, not just at its end, so ".failed" is also found in
// "security.feed.refresh.failed.denied".
bool Has(std::string_view action, std::string_view word) {
  return action.find(word) != std::string_view::npos;
}

// The error words are tested first, so "user.delete.skipped.denied" is an error and not a warning.
std::string_view AuditEvidenceSeverity(std::string_view action) {
  if (Has(action, ".failed") || Has(action, ".denied")) return "error";
  if (Has(action, ".skipped")) return "warning";
  return "info";
}

// When an action holds several of these words, failed wins over denied and denied over skipped,
// which keeps the outcome in step with the severity above.
std::string_view AuditEvidenceOutcome(std::string_view action) {
  if (Has(action, ".failed")) return "failed";
  if (Has(action, ".denied")) return "denied";
  if (Has(action, ".skipped")) return "skipped";
  return "observed";
}

}  // namespace

// Builds the event from its arguments alone, so the same entry, id and time give the same event
// again. AppendRepeatedAudit relies on that to name a stored entry's event a second time; a value
// read here from the clock would break it. Entry 7 gets the event id "audit-7".
EvidenceInput AuditEvidenceInput(const CleanAudit& entry, int64_t id, base::Time at) {
  const std::string id_text = std::to_string(id);
  EvidenceInput in;
  in.observed_at = at;
  in.source = AuditEvidenceSource(entry.action);
  in.kind = entry.action;
  in.severity = AuditEvidenceSeverity(entry.action);
  in.subject = entry.actor;
  in.summary = entry.summary;
  in.action = entry.action;
  in.outcome = AuditEvidenceOutcome(entry.action);
  in.event_id = "audit-" + id_text;
  in.fields = {
      {"actor", entry.actor}, {"audit_id", id_text}, {"time_source", "audit_log.created_at"}};
  return in;
}

// Normalizes first and redacts the result. The audit row, its evidence event and the comparison
// for repeats all use this cleaned form, so a raw summary reaches none of them.
CleanAudit CleanAuditEntry(std::string_view actor, std::string_view action,
                           std::string_view summary) {
  CleanAudit entry = NormalizeAuditInput(actor, action, summary);
  // A caller that forgets to redact must not leave a secret in the log.
  entry.summary = RedactSecrets(std::move(entry.summary));
  return entry;
}

// Takes raw texts and leaves the commit to the caller, as does the function below.
base::Status AppendAuditTx(Tx& tx, const StoreSettings& settings, std::string_view actor,
                           std::string_view action, std::string_view summary) {
  return AppendCleanAuditTx(tx, settings, CleanAuditEntry(actor, action, summary));
}

// Expects an entry that CleanAuditEntry has made and does not clean it again. Row, event and
// pruning all belong to the caller's transaction: after an error the caller must not commit, or a
// row could remain without its event.
base::Status AppendCleanAuditTx(Tx& tx, const StoreSettings& settings, const CleanAudit& entry) {
  // One reading of the clock serves the row and its event, so their times agree exactly.
  const base::Time now = settings.clock.Now().UTC();
  auto inserted =
      tx.Exec("INSERT INTO audit_log (created_at, actor, action, summary) VALUES (?, ?, ?, ?)",
              {FormatStoreTime(now), entry.actor, entry.action, entry.summary});
  if (!inserted) return std::unexpected(base::Errorf("append audit: %w", inserted.error()));
  // Must be read before the evidence event is appended, because that insert would replace the
  // connection's last row id.
  const int64_t id = tx.LastInsertRowid();

  if (auto appended =
          AppendEvidenceEventsTx(tx, settings, {AuditEvidenceInput(entry, id, now)}, now);
      !appended) {
    return appended;
  }
  // Pruning follows the insert so that the new row counts towards the bound: with 10000 rows
  // allowed, the insert of id 10001 removes id 1.
  if (auto pruned = PruneToNewestTx(tx, "audit_log", settings.audit_rows, 1); !pruned) {
    return std::unexpected(base::Errorf("prune audit log: %w", pruned.error()));
  }
  return {};
}

// The last step of an audited change: the caller has made its change in tx, and this adds the
// entry and commits both together. commit_context leads the error text of a failed commit only; a
// failed append keeps its own text.
base::Status AuditAndCommitTx(Tx& tx, const StoreSettings& settings, const AuditInput& audit,
                              std::string_view commit_context) {
  if (auto done = AppendAuditTx(tx, settings, audit.actor, audit.action, audit.summary); !done) {
    return done;
  }
  if (auto committed = tx.Commit(); !committed) {
    return std::unexpected(base::Errorf("%s: %w", commit_context, committed.error()));
  }
  return {};
}

}  // namespace detail

base::Status SQLiteStore::AppendAudit(const base::Context& ctx, std::string_view actor,
                                      std::string_view action, std::string_view summary) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("append audit: %w", tx.error()));
  const detail::StoreSettings settings{clock_, options_.audit_rows, options_.evidence_rows};
  // Returning here leaves the transaction uncommitted, so a row already inserted is dropped with
  // it.
  if (auto done = detail::AppendAuditTx(*tx, settings, actor, action, summary); !done) return done;
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("commit audit append: %w", committed.error()));
  }
  return {};
}

// Writes a new entry unless the newest one with the same actor and action also has the same
// summary and was created at since or later. Repeats do not move created_at, so the window runs
// from the first entry, not from the latest repeat. With since five minutes back, an entry of
// 12:00:00 absorbs repeats up to and including 12:05:00, and one at 12:05:01 gets a row of its
// own.
base::Status SQLiteStore::AppendRepeatedAudit(const base::Context& ctx, std::string_view actor,
                                              std::string_view action, std::string_view summary,
                                              base::Time since) {
  // The lookup shares the write transaction with the append, so no other writer can slip an entry
  // in between.
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("append audit: %w", tx.error()));
  const detail::StoreSettings settings = Settings();
  // The stored texts are cleaned ones, so the lookup must use cleaned texts too; a padded actor
  // would otherwise find nothing.
  const detail::CleanAudit entry = detail::CleanAuditEntry(actor, action, summary);
  std::optional<std::pair<int64_t, base::Time>> repeated;
  {
    // Newest first: the entry of an actor refused again and again is near the end.
    auto newest = tx->Prepare(
        "SELECT id, created_at, summary FROM audit_log WHERE actor = ? AND action = ? "
        "ORDER BY id DESC LIMIT 1",
        {entry.actor, entry.action});
    if (!newest) return std::unexpected(base::Errorf("append audit: %w", newest.error()));
    auto row = newest->Step();
    if (!row) return std::unexpected(base::Errorf("append audit: %w", row.error()));
    // Just the newest entry for this actor and action is compared, so the summaries A, B, A give
    // three rows.
    if (*row && newest->TextView(2) == entry.summary) {
      auto created = detail::ParseStoreTime(newest->TextView(1));
      // A stored time that cannot be parsed counts as no match: a new entry is written and the
      // call does not fail.
      if (created && !created->Before(since)) repeated.emplace(newest->Int(0), *created);
    }
  }
  base::Status done;
  if (repeated) {
    // The entry's own evidence event again: the ledger counts it as a repeat, in place.
    const base::Time now = settings.clock.Now().UTC();
    // The stored id and creation time rebuild the first event, while now is when it was seen
    // again. The audit log gains no row on this path, so nothing is pruned from it.
    done = detail::AppendEvidenceEventsTx(
        *tx, settings, {detail::AuditEvidenceInput(entry, repeated->first, repeated->second)}, now);
  } else {
    done = detail::AppendCleanAuditTx(*tx, settings, entry);
  }
  if (!done) return done;
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("commit audit append: %w", committed.error()));
  }
  return {};
}

Result<std::vector<AuditRecord>> SQLiteStore::ListAudit(const base::Context& ctx, int64_t limit) {
  // A limit out of range becomes 100 and is not clamped to the nearest bound: 20000 gives 100,
  // while 10000 is kept.
  if (limit < 1 || limit > 10000) limit = 100;
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("list audit: %w", lease.error()));
  auto stmt = lease->Prepare(
      "SELECT id, created_at, actor, action, summary FROM audit_log ORDER BY id DESC LIMIT ?",
      {limit});
  if (!stmt) return std::unexpected(base::Errorf("list audit: %w", stmt.error()));
  std::vector<AuditRecord> records;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("iterate audit: %w", row.error()));
    if (!*row) break;
    // One unreadable time fails the whole call, so a caller does not mistake a shortened list for
    // the full log.
    auto created = detail::ParseStoreTime(stmt->TextView(1));
    if (!created) return std::unexpected(base::Errorf("parse audit time: %w", created.error()));
    records.push_back({stmt->Int(0), *created, stmt->Text(2), stmt->Text(3), stmt->Text(4)});
  }
  return records;
}

// The return type needs its namespace because inside the class the plain name means this method.
Result<store::AuditStats> SQLiteStore::AuditStats(const base::Context& ctx) {
  store::AuditStats stats;
  {
    auto lease = db_->Acquire(ctx);
    if (!lease) return std::unexpected(base::Errorf("audit stats: %w", lease.error()));
    // TOTAL gives 0 over an empty log, where SUM would give NULL. Actions are compared whole, so
    // "config.applyx" adds to the row count and to no other counter.
    auto stmt = lease->Prepare(R"(SELECT COUNT(*),
  TOTAL(action IN ('config.apply', 'config.apply.pending')),
  TOTAL(action IN ('config.apply.failed', 'config.apply.confirm.failed')),
  TOTAL(action IN ('config.rollback', 'config.apply.pending_rollback', 'config.apply.auto_rollback')),
  TOTAL(action IN ('config.rollback.failed', 'config.apply.pending_rollback.failed',
                   'config.apply.auto_rollback.failed')),
  TOTAL(action = 'interface.assign'),
  TOTAL(action = 'dhcp.static_lease.upsert'),
  TOTAL(action = 'dns.host.upsert'),
  TOTAL(action = 'routing.static_route.upsert'),
  TOTAL(action = 'routing.policy_route.upsert'),
  TOTAL(action = 'routing.failover.upsert'),
  TOTAL(action IN ('config.reconcile', 'config.reconcile.skipped', 'config.reconcile.failed'))
FROM audit_log)");
    if (!stmt) return std::unexpected(base::Errorf("audit stats: %w", stmt.error()));
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("audit stats: %w", row.error()));
    // Must follow the order of the SELECT columns, since column i goes into counter i. A new
    // counter needs a column, a pointer here and a larger array size.
    std::array<int64_t*, 12> counters = {&stats.total_records,
                                         &stats.config_applies,
                                         &stats.config_apply_failures,
                                         &stats.config_rollbacks,
                                         &stats.config_rollback_failures,
                                         &stats.interface_assignments,
                                         &stats.dhcp_static_lease_changes,
                                         &stats.dns_host_changes,
                                         &stats.static_route_changes,
                                         &stats.policy_route_changes,
                                         &stats.failover_changes,
                                         &stats.startup_reconciliations};
    for (size_t i = 0; i < counters.size(); ++i) *counters[i] = stmt->Int(static_cast<int>(i));
  }
  // The block above has given back its lease by now, so this call, which acquires its own, does
  // not hold two at once.
  auto newest = ListAudit(ctx, 1);
  if (!newest) return std::unexpected(newest.error());
  if (!newest->empty()) stats.last_record = newest->front();
  return stats;
}

}  // namespace corvane::store
