// The operations of the configuration record: load, initialise, replace, the pending
// change and its confirmation, the runtime-state update and the reconcile mark. Each runs
// in one transaction with its audit entry; a refused precondition rolls back and returns
// false.
#include <memory>
#include <mutex>

#include "base/format.h"
#include "config/normalize.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// The revision precondition of replace and begin pending: with an expected stamp a record
// with that instant must exist; without one no record may exist.
bool StampMatches(const std::optional<ConfigRecord>& row,
                  const std::optional<base::Time>& expected) {
  // With no stamp, an empty store matches and a stored record does not; with a stamp, an empty
  // store does not match and a record matches on the same instant. Equal compares instants, so a
  // stamp handed back in another UTC offset still counts.
  if (!expected) return !row.has_value();
  return row.has_value() && row->updated_at.Equal(*expected);
}

// Starts from an empty lifecycle, so reconciled_at and both pending fields stay unset. Saving it
// is what clears the rollback id and the deadline after a confirmation or a replace.
detail::ConfigLifecycle Confirmed(base::Time now) {
  detail::ConfigLifecycle lifecycle;
  lifecycle.state = kConfigConfirmed;
  lifecycle.confirmed_at = now;
  return lifecycle;
}

}  // namespace

// Puts the written record in decoded_record_ and returns the same pointer, so the caller's result
// and the store share one document. The record is built before decoded_mu_ is taken. Call it only
// after the commit: loads are served from here, and a record that was rolled back must not be
// among them.
std::shared_ptr<const std::optional<ConfigRecord>> SQLiteStore::KeepWrittenRecord(
    ConfigRecord record) {
  auto shared = std::make_shared<const std::optional<ConfigRecord>>(std::move(record));
  std::lock_guard lock(decoded_mu_);
  decoded_record_ = shared;
  return shared;
}

// Copies the whole record, document included, out of the shared one, so the caller may change what
// it gets. A caller that only reads can use LoadSharedConfigRecord and save the copy. An empty
// store is a success that holds nullopt.
Result<std::optional<ConfigRecord>> SQLiteStore::LoadConfigRecord(const base::Context& ctx) {
  auto shared = LoadSharedConfigRecord(ctx);
  if (!shared) return std::unexpected(shared.error());
  return **shared;
}

// Serves the kept record when the decoded-row fact still stands and the row's stamp equals the
// kept one; otherwise it decodes the full row and keeps the result. On success the pointer is not
// null: an empty store gives a pointer to an empty optional.
Result<std::shared_ptr<const std::optional<ConfigRecord>>> SQLiteStore::LoadSharedConfigRecord(
    const base::Context& ctx) {
  using Shared = std::shared_ptr<const std::optional<ConfigRecord>>;
  auto tx = db_->Begin(ctx, detail::TxKind::kRead);
  if (!tx) return std::unexpected(base::Errorf("begin config load transaction: %w", tx.error()));
  // Both successful paths end here, so a failed commit turns even a kept record into an error.
  auto commit = [&tx](Shared out) -> Result<Shared> {
    if (auto committed = tx->Commit(); !committed) {
      return std::unexpected(base::Errorf("commit config load transaction: %w", committed.error()));
    }
    return out;
  };
  // The lifecycle first, without the document: while its revision stamp is the one decoded
  // last, the document is that one (every change of it moves the stamp), and decoding a
  // large document again is the cost this avoids.
  auto lifecycle = detail::LoadConfigLifecycleTx(*tx);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  // Trusted only while no other connection has written since the decode (the facts of a
  // transaction are dropped when one has), as when the row was damaged behind our back.
  auto decoded_here = tx->Fact(detail::kDecodedConfigRowFact);
  if (!decoded_here) return std::unexpected(decoded_here.error());
  // Without a row `*lifecycle` is empty; the full load below then answers with an empty record.
  if (*lifecycle && *decoded_here) {
    std::lock_guard lock(decoded_mu_);
    if (decoded_record_ && decoded_record_->has_value() &&
        (*decoded_record_)->updated_at == (*lifecycle)->updated_at) {
      // `now` refers into `lifecycle`, so giving it the document completes the very record that is
      // moved into the new shared one.
      ConfigRecord& now = **lifecycle;
      const ConfigRecord& kept = **decoded_record_;
      // The lifecycle may move without the document (a confirmation, a reconcile mark):
      // only then is the kept document copied into a record of its own.
      if (now.state != kept.state || now.confirmed_at != kept.confirmed_at ||
          now.reconciled_at != kept.reconciled_at ||
          now.pending_rollback_snapshot_id != kept.pending_rollback_snapshot_id ||
          now.pending_confirm_by != kept.pending_confirm_by) {
        now.config = kept.config;
        // The pointer is replaced and the old record left unchanged, because earlier callers may
        // still hold it and read it without a lock.
        decoded_record_ =
            std::make_shared<const std::optional<ConfigRecord>>(std::move(*lifecycle));
      }
      // The pointer is copied while decoded_mu_ is held, since another thread may replace
      // decoded_record_ as soon as the lock is released.
      return commit(decoded_record_);
    }
  }
  auto record = detail::LoadConfigRecordTx(*tx);
  if (!record) return std::unexpected(record.error());
  auto shared = std::make_shared<const std::optional<ConfigRecord>>(std::move(*record));
  // An empty result is not kept: it has no stamp that a later load could compare.
  if (*shared) {
    // The fact comes before the cache is touched, so a failure here leaves the kept record and the
    // counter as they were.
    if (auto kept = tx->SetFact(detail::kDecodedConfigRowFact, 1); !kept) {
      return std::unexpected(kept.error());
    }
    std::lock_guard lock(decoded_mu_);
    ++config_decodes_;
    decoded_record_ = shared;
  }
  return commit(std::move(shared));
}

// Counts the full decodes of a present row in LoadSharedConfigRecord. A load served from the kept
// record does not count, nor does one that only renews the lifecycle or finds an empty store.
int64_t SQLiteStore::ConfigDecodes() const {
  std::lock_guard lock(decoded_mu_);
  return config_decodes_;
}

// LoadConfigRecord has already made a private copy, so the document is moved out of it and not
// copied a second time.
Result<std::optional<config::Config>> SQLiteStore::LoadConfig(const base::Context& ctx) {
  auto record = LoadConfigRecord(ctx);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  return std::move((*record)->config);
}

// Writes the first record only when there is none. On an existing record in whatever state it
// succeeds without a change and without an audit entry, so it can be called again. Normalising
// comes before Begin, so the write transaction is not held open for it.
base::Status SQLiteStore::InitializeConfig(const base::Context& ctx, const config::Config& config,
                                           const AuditInput& audit) {
  config::Config normalized = config::Normalize(config);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) {
    return std::unexpected(base::Errorf("begin config initialization transaction: %w", tx.error()));
  }
  // COUNT gives one row even when the table is empty, so a single Step is enough and its return
  // value need only be checked for failure.
  auto count = tx->Prepare("SELECT COUNT(*) FROM router_config WHERE id = 1");
  if (!count) return std::unexpected(base::Errorf("check existing config: %w", count.error()));
  auto row = count->Step();
  if (!row) return std::unexpected(base::Errorf("check existing config: %w", row.error()));
  if (count->Int(0) > 0) {
    if (auto committed = tx->Commit(); !committed) {
      return std::unexpected(
          base::Errorf("commit existing config initialization check: %w", committed.error()));
    }
    return {};
  }
  const detail::StoreSettings settings = Settings();
  detail::ConfigLifecycle lifecycle;
  // confirmed_at stays unset, which is how the record shows that nobody has confirmed it.
  lifecycle.state = kConfigInitialized;
  auto saved = detail::SaveConfigTx(*tx, settings, std::move(normalized), lifecycle);
  if (!saved) return std::unexpected(saved.error());
  return detail::AuditAndCommitTx(*tx, settings, audit, "commit config initialization transaction");
}

// The shared body of the three replace operations. `doc` carries either `taken`, a normalised
// document to move from, or `given`, one that is only read; one of them must be set. `conditional`
// is a flag of its own because an empty expected stamp already has a meaning: no record may exist.
Result<ReplaceConfigResult> SQLiteStore::ReplaceConfigBody(
    const base::Context& ctx, ConfigToWrite doc, bool conditional,
    const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
    const AuditInput& audit) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("begin config transaction: %w", tx.error()));
  if (conditional) {
    auto row = detail::LoadConfigForReplaceTx(*tx);
    if (!row) return std::unexpected(row.error());
    // Leaving without a commit rolls back. The taken document has not been moved from yet, so the
    // caller still has it.
    if (!StampMatches(*row, expected_revision)) return ReplaceConfigResult{};
  }
  const detail::StoreSettings settings = Settings();
  // The snapshot must come before the save, which overwrites the row it is taken from. On an empty
  // store it is nullopt, and the replace goes on.
  auto snapshot = detail::CreateCurrentSnapshotTx(*tx, settings, snapshot_reason);
  if (!snapshot) return std::unexpected(snapshot.error());
  const detail::ConfigLifecycle lifecycle = Confirmed(settings.clock.Now().UTC());
  auto saved = doc.taken != nullptr
                   ? detail::SaveConfigTx(*tx, settings, std::move(*doc.taken), lifecycle)
                   : detail::SaveConfigAsGivenTx(*tx, settings, *doc.given, lifecycle);
  // On this path there is no saved record to take the document back from, so SaveConfigTx has to
  // leave its argument whole when it fails.
  if (!saved) return std::unexpected(saved.error());
  // Nothing is written after all: a document handed over goes back to its caller.
  auto unwritten = [&](const base::Error& err) {
    if (doc.taken != nullptr) *doc.taken = std::move(saved->config);
    return std::unexpected(err);
  };
  // The record written is the one the next load would decode: kept, it is served from here
  // (LoadSharedConfigRecord) rather than decoded again after every change.
  if (auto kept = tx->SetFact(detail::kDecodedConfigRowFact, 1); !kept) {
    return unwritten(kept.error());
  }
  if (auto done = detail::AuditAndCommitTx(*tx, settings, audit, "commit config transaction");
      !done) {
    return unwritten(done.error());
  }
  return ReplaceConfigResult{std::move(*snapshot), true, KeepWrittenRecord(std::move(*saved))};
}

Result<ReplaceConfigResult> SQLiteStore::ReplaceConfigIfUnchanged(
    const base::Context& ctx, const config::Config& config,
    const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
    const AuditInput& audit) {
  return ReplaceConfigBody(ctx, {.given = &config}, true, expected_revision, snapshot_reason,
                           audit);
}

// Normalises the caller's document in place before anything can be refused. If nothing is written
// the caller therefore holds the normalised form, so " two " comes back as "two"; after a write
// its content belongs to the record in the result.
Result<ReplaceConfigResult> SQLiteStore::TakeConfigIfUnchanged(
    const base::Context& ctx, config::Config& config,
    const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
    const AuditInput& audit) {
  config = config::Normalize(std::move(config));
  return ReplaceConfigBody(ctx, {.taken = &config}, true, expected_revision, snapshot_reason,
                           audit);
}

// With `conditional` false the stamp is not looked at, so the nullopt passed here does not demand
// an empty store.
Result<std::optional<Snapshot>> SQLiteStore::ReplaceConfig(const base::Context& ctx,
                                                           const config::Config& config,
                                                           std::string_view snapshot_reason,
                                                           const AuditInput& audit) {
  auto replaced =
      ReplaceConfigBody(ctx, {.given = &config}, false, std::nullopt, snapshot_reason, audit);
  if (!replaced) return std::unexpected(replaced.error());
  return std::move(replaced->snapshot);
}

// Stores the new document at once and makes the snapshot of the former one its rollback point, all
// in one transaction. A stamp that does not match gives `written` false; a store without a
// configuration gives an error.
Result<PendingConfigResult> SQLiteStore::BeginPendingConfig(
    const base::Context& ctx, const config::Config& config,
    const std::optional<base::Time>& expected_revision, base::Time confirm_by,
    std::string_view snapshot_reason, const AuditInput& audit) {
  // Converted once, so the stored deadline has offset zero whatever the caller used. The zero
  // check precedes Begin and needs no database.
  const base::Time deadline = confirm_by.UTC();
  if (deadline.IsZero()) {
    return std::unexpected(base::Error("pending config confirmation deadline is required"));
  }
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("begin pending config transaction: %w", tx.error()));
  auto row = detail::LoadConfigForReplaceTx(*tx);
  if (!row) return std::unexpected(row.error());
  if (!StampMatches(*row, expected_revision)) return PendingConfigResult{};
  const detail::StoreSettings settings = Settings();
  auto snapshot = detail::CreateCurrentSnapshotTx(*tx, settings, snapshot_reason);
  if (!snapshot) return std::unexpected(snapshot.error());
  // Only a call without an expected stamp gets here on an empty store; one with a stamp was
  // refused above.
  if (!*snapshot) {
    return std::unexpected(base::Error("cannot begin pending config before config is initialized"));
  }
  detail::ConfigLifecycle lifecycle;
  lifecycle.state = kConfigPendingConfirmation;
  lifecycle.pending_rollback_snapshot_id = (*snapshot)->id;
  lifecycle.pending_confirm_by = deadline;
  auto saved = detail::SaveConfigAsGivenTx(*tx, settings, config, lifecycle);
  if (!saved) return std::unexpected(saved.error());
  if (auto done =
          detail::AuditAndCommitTx(*tx, settings, audit, "commit pending config transaction");
      !done) {
    return std::unexpected(done.error());
  }
  return PendingConfigResult{std::move(*saved), std::move(*snapshot), true};
}

// Saves the same document again as confirmed, which moves the revision stamp: a stamp read while
// the change was pending no longer matches.
Result<ConfirmConfigResult> SQLiteStore::ConfirmPendingConfig(const base::Context& ctx,
                                                              const AuditInput& audit) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) {
    return std::unexpected(
        base::Errorf("begin pending config confirmation transaction: %w", tx.error()));
  }
  auto record = detail::LoadConfigRecordTx(*tx);
  if (!record) return std::unexpected(record.error());
  // Nothing pending is no error. The record in this result is a default one, not the stored one.
  if (!*record || (*record)->state != kConfigPendingConfirmation) return ConfirmConfigResult{};
  const detail::StoreSettings settings = Settings();
  auto saved = detail::SaveConfigTx(*tx, settings, std::move((*record)->config),
                                    Confirmed(settings.clock.Now().UTC()));
  if (!saved) return std::unexpected(saved.error());
  if (auto done = detail::AuditAndCommitTx(*tx, settings, audit,
                                           "commit pending config confirmation transaction");
      !done) {
    return std::unexpected(done.error());
  }
  return ConfirmConfigResult{std::move(*saved), true};
}

// Replaces the document but keeps its lifecycle, and takes no snapshot. A pending change stays
// pending, with the same rollback point and deadline.
Result<bool> SQLiteStore::UpdateConfigRuntimeStateBody(
    const base::Context& ctx, const config::Config& config,
    const std::optional<base::Time>& expected_revision, const AuditInput& audit) {
  config::Config normalized = config::Normalize(config);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) {
    return std::unexpected(base::Errorf("begin config runtime-state transaction: %w", tx.error()));
  }
  auto row = detail::LoadConfigLifecycleTx(*tx);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return std::unexpected(base::Error("cannot update runtime state before config is initialized"));
  }
  const ConfigRecord& stored = **row;
  // Here a missing stamp means no check at all, unlike in StampMatches, where it demands an empty
  // store.
  if (expected_revision && !stored.updated_at.Equal(*expected_revision)) return false;
  const detail::StoreSettings settings = Settings();
  detail::ConfigLifecycle lifecycle;
  // The save writes the lifecycle it is given, so each field has to be carried over; one left out
  // would be cleared by a runtime update. updated_at is not among them, because the save sets a
  // new stamp.
  lifecycle.state = stored.state;
  lifecycle.confirmed_at = stored.confirmed_at;
  lifecycle.reconciled_at = stored.reconciled_at;
  lifecycle.pending_rollback_snapshot_id = stored.pending_rollback_snapshot_id;
  lifecycle.pending_confirm_by = stored.pending_confirm_by;
  auto saved = detail::SaveConfigTx(*tx, settings, std::move(normalized), lifecycle);
  if (!saved) return std::unexpected(saved.error());
  if (auto done =
          detail::AuditAndCommitTx(*tx, settings, audit, "commit config runtime-state transaction");
      !done) {
    return std::unexpected(done.error());
  }
  return true;
}

Result<bool> SQLiteStore::UpdateConfigRuntimeStateIfUnchanged(const base::Context& ctx,
                                                              const config::Config& config,
                                                              base::Time expected_revision,
                                                              const AuditInput& audit) {
  return UpdateConfigRuntimeStateBody(ctx, config, expected_revision, audit);
}

// Without a stamp the body returns true or an error, so dropping the boolean loses nothing.
base::Status SQLiteStore::UpdateConfigRuntimeState(const base::Context& ctx,
                                                   const config::Config& config,
                                                   const AuditInput& audit) {
  auto written = UpdateConfigRuntimeStateBody(ctx, config, std::nullopt, audit);
  if (!written) return std::unexpected(written.error());
  return {};
}

// Accepts a confirmed record, or one already reconciled, whose reconciled_at is then renewed.
// Other states are errors.
Result<bool> SQLiteStore::MarkConfigReconciledBody(
    const base::Context& ctx, const std::optional<base::Time>& expected_revision,
    const AuditInput& audit) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) {
    return std::unexpected(base::Errorf("begin config reconciliation transaction: %w", tx.error()));
  }
  auto record = detail::LoadConfigRecordTx(*tx);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(base::Error("cannot mark missing config reconciled"));
  // The stamp is checked before the state, so a caller with an old stamp gets false even when the
  // record is pending by now.
  if (expected_revision && !(*record)->updated_at.Equal(*expected_revision)) return false;
  const std::string& state = (*record)->state;
  if (state == kConfigInitialized) {
    return std::unexpected(
        base::Error("cannot mark initialized config reconciled before it is confirmed"));
  }
  if (state == kConfigPendingConfirmation) {
    return std::unexpected(
        base::Error("cannot mark pending config reconciled before it is confirmed"));
  }
  if (state != kConfigConfirmed && state != kConfigReconciled) {
    return std::unexpected(
        base::Errorf("cannot mark config with unsupported state %q reconciled", state));
  }
  const detail::StoreSettings settings = Settings();
  // A direct update in place of SaveConfigTx leaves updated_at alone, so stamps held by callers
  // stay valid. LoadSharedConfigRecord sees the new state and time under the same stamp and reuses
  // its kept document.
  auto marked = tx->Exec("UPDATE router_config SET state = ?, reconciled_at = ? WHERE id = 1",
                         {kConfigReconciled, detail::FormatStoreTime(settings.clock.Now().UTC())});
  if (!marked) return std::unexpected(base::Errorf("mark config reconciled: %w", marked.error()));
  if (*marked == 0) return std::unexpected(base::Error("cannot mark missing config reconciled"));
  if (auto done = detail::AuditAndCommitTx(*tx, settings, audit,
                                           "commit config reconciliation transaction");
      !done) {
    return std::unexpected(done.error());
  }
  return true;
}

// Since a mark does not move the stamp, the same expected revision still matches when the call is
// repeated.
Result<bool> SQLiteStore::MarkConfigReconciledIfUnchanged(const base::Context& ctx,
                                                          base::Time expected_revision,
                                                          const AuditInput& audit) {
  return MarkConfigReconciledBody(ctx, expected_revision, audit);
}

base::Status SQLiteStore::MarkConfigReconciled(const base::Context& ctx, const AuditInput& audit) {
  auto marked = MarkConfigReconciledBody(ctx, std::nullopt, audit);
  if (!marked) return std::unexpected(marked.error());
  return {};
}

}  // namespace corvane::store
