// The persistence interface that the service holds: every operation of the store, in
// alphabetical order. SQLiteStore (sqlite_store.h) is its one implementation. Records are
// passed and returned by value; a "found" result is an empty optional, never an error.
// What it keeps: the configuration record with its lifecycle and snapshots, the audit log
// and the hash-chained evidence ledger, the accounts (users, TOTP records stored sealed,
// login sessions, API tokens) and what the service records (protection blocks, notification
// states, device observations, integrity results, world snapshots). Opening a store brings
// its schema and its stored documents up to date (OpenSQLite, config_migration.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "router/store/audit.h"
#include "router/store/config_record.h"
#include "router/store/evidence.h"
#include "router/store/records.h"

namespace corvane::integrity {
struct Result;
}

namespace corvane::store {

template <typename T>
using Result = std::expected<T, base::Error>;

// LoadSnapshot: the stored document and its metadata.
struct StoredSnapshot {
  config::Config config;
  Snapshot snapshot;
};

// Moves whenever anything may have been written to the database since it was taken: by this
// store (every changed row counted) or by another connection or process. Two equal marks
// taken one after the other mean nothing was written in between, so whoever keeps a copy
// of what it read takes the mark before the read and may serve the copy while the mark
// stays the same.
struct WriteMark {
  int64_t foreign = 0;  // the foreign-write mark (SQLiteStore::ForeignWriteMark)
  int64_t own = 0;      // rows this store changed since it was opened
  bool operator==(const WriteMark&) const = default;
};

// CommitStorageBytes: a commit's room in the file system. Its pages go to the log first,
// which must have the room for the commit to stand; when the log is checkpointed, the
// database file grows by those that its free pages do not take. `pages`: the new pages the
// commit takes beyond those it frees of the document it replaces (the snapshot's new
// pieces, the audit entry and its evidence event), whatever the file has free.
struct CommitStorage {
  uint64_t log = 0;
  uint64_t growth = 0;
  uint64_t pages = 0;
  [[nodiscard]] uint64_t Total() const { return log + growth; }
};

// PruneSnapshotsForRoom: the snapshots it deleted, oldest first, and what the commit it
// made room for needs after it (CommitStorageBytes' total).
struct SnapshotPruning {
  std::vector<std::string> deleted;
  uint64_t need = 0;
};

// Any number of threads may call every operation at once; the store serialises them. Every
// operation but Close ends early with the context's error when its context ends, and a
// change is then rolled back whole.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  // Records a configuration that a live execution is heading to, before its first step; a
  // target already recorded stays one row. Kept until RemoveLiveExecutionTargets: what is
  // left at a start names what the host may carry beyond the stored record.
  [[nodiscard]] virtual base::Status AddLiveExecutionTarget(const base::Context& ctx,
                                                            const config::Config& target) = 0;
  // Appends one audit entry and its evidence event in one transaction.
  [[nodiscard]] virtual base::Status AppendAudit(const base::Context& ctx, std::string_view actor,
                                                 std::string_view action,
                                                 std::string_view summary) = 0;
  // AppendAudit of an entry that may come again and again (a refused login): when the newest
  // entry of `actor` and `action` has the same summary and was made at or after `since`,
  // nothing is appended and that entry's evidence event counts one more occurrence (its
  // count and last time), in place; so such entries take no room beyond one per `since`.
  [[nodiscard]] virtual base::Status AppendRepeatedAudit(const base::Context& ctx,
                                                         std::string_view actor,
                                                         std::string_view action,
                                                         std::string_view summary,
                                                         base::Time since) = 0;
  // Records a batch of events in one transaction; an empty batch does nothing.
  [[nodiscard]] virtual base::Status AppendEvidenceEvents(
      const base::Context& ctx, const std::vector<EvidenceInput>& events) = 0;
  [[nodiscard]] virtual base::Status AppendNetworkIntegrityResult(
      const base::Context& ctx, const integrity::Result& result) = 0;
  [[nodiscard]] virtual base::Status AppendWorldSnapshot(const base::Context& ctx,
                                                         const WorldSnapshot& snapshot) = 0;
  [[nodiscard]] virtual Result<PendingConfigResult> BeginPendingConfig(
      const base::Context& ctx, const config::Config& config,
      const std::optional<base::Time>& expected_revision, base::Time confirm_by,
      std::string_view snapshot_reason, const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status ClearNetworkIntegrityResults(const base::Context& ctx) = 0;
  // Waits for the running operation, then closes the database; later operations fail.
  [[nodiscard]] virtual base::Status Close() = 0;
  // The size in bytes of the stored document's JSON text, without decoding it; 0 when
  // nothing is stored.
  [[nodiscard]] virtual Result<uint64_t> ConfigDocumentBytes(const base::Context& ctx) = 0;
  // What storing a document of `document_bytes` (as the store keeps it) in place of the
  // stored one would take of the file system now, with a snapshot of the stored one when
  // `with_snapshot`, its audit entry and evidence event. Never below what the commit takes;
  // a little above it.
  [[nodiscard]] virtual Result<CommitStorage> CommitStorageBytes(const base::Context& ctx,
                                                                 uint64_t document_bytes,
                                                                 bool with_snapshot) = 0;
  [[nodiscard]] virtual Result<ConfirmConfigResult> ConfirmPendingConfig(
      const base::Context& ctx, const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status CreateAPIToken(const base::Context& ctx,
                                                    const APITokenRecord& token,
                                                    const AuditInput& audit) = 0;
  [[nodiscard]] virtual Result<std::optional<Snapshot>> CreateSnapshot(const base::Context& ctx,
                                                                       std::string_view reason,
                                                                       const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status CreateUser(const base::Context& ctx, const UserRecord& user,
                                                const AuditInput& audit) = 0;
  // The mark of the configuration record alone: as CurrentWriteMark, but this store's own
  // writes move it only when they change the record (its document or its lifecycle), so
  // that a copy of the record outlives the store's other writes. Another process's commit
  // moves it whatever it wrote. One statement without I/O.
  [[nodiscard]] virtual Result<WriteMark> CurrentConfigWriteMark(const base::Context& ctx) = 0;
  // The mark as it stands now (WriteMark above); one statement without I/O.
  [[nodiscard]] virtual Result<WriteMark> CurrentWriteMark(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Status DeleteAPIToken(const base::Context& ctx, std::string_view id,
                                                    const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status DeleteProtectionBlocks(
      const base::Context& ctx, const std::map<std::string, std::vector<std::string>>& sets) = 0;
  // kSnapshotNotFound, wrapped with the quoted id, when there is no such snapshot.
  [[nodiscard]] virtual base::Status DeleteSnapshot(const base::Context& ctx, std::string_view id,
                                                    const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status DeleteUser(const base::Context& ctx, std::string_view username,
                                                const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status DeleteUserMFA(const base::Context& ctx,
                                                   std::string_view username,
                                                   const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status DismissNotifications(
      const base::Context& ctx, const std::vector<std::string>& fingerprints, base::Time at) = 0;
  [[nodiscard]] virtual Result<std::optional<APITokenRecord>> FindAPITokenByPrefix(
      const base::Context& ctx, std::string_view prefix) = 0;
  [[nodiscard]] virtual base::Status InitializeConfig(const base::Context& ctx,
                                                      const config::Config& config,
                                                      const AuditInput& audit) = 0;
  [[nodiscard]] virtual Result<std::optional<WorldSnapshot>> LatestWorldSnapshot(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<APITokenRecord>> ListAPITokens(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<ProtectionBlockRecord>> ListActiveProtectionBlocks(
      const base::Context& ctx, base::Time at) = 0;
  // Newest first. A limit outside 1..10000 means 100.
  [[nodiscard]] virtual Result<std::vector<AuditRecord>> ListAudit(const base::Context& ctx,
                                                                   int64_t limit) = 0;
  [[nodiscard]] virtual Result<std::vector<AuthSessionRecord>> ListAuthSessions(
      const base::Context& ctx, base::Time at) = 0;
  [[nodiscard]] virtual Result<std::vector<DeviceObservation>> ListDeviceObservations(
      const base::Context& ctx) = 0;
  // Newest observation first (by instant; ties by the higher id). A limit of 0 or less
  // means 100, above 5000 means 5000.
  [[nodiscard]] virtual Result<std::vector<EvidenceEvent>> ListEvidenceEvents(
      const base::Context& ctx, int64_t limit) = 0;
  // The recorded targets, normalised, in no meaningful order; one that does not decode is
  // left out.
  [[nodiscard]] virtual Result<std::vector<config::Config>> ListLiveExecutionTargets(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<NetworkIntegrityRecord>> ListNetworkIntegrityResults(
      const base::Context& ctx, int64_t limit) = 0;
  [[nodiscard]] virtual Result<std::vector<Snapshot>> ListSnapshots(const base::Context& ctx) = 0;
  // How many ListSnapshots lists, and the same failures, without reading their documents.
  [[nodiscard]] virtual Result<int64_t> CountSnapshots(const base::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<UserMFARecord>> ListUserMFA(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<UserRecord>> ListUsers(const base::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<WorldSnapshot>> ListWorldSnapshots(
      const base::Context& ctx, int64_t limit) = 0;
  [[nodiscard]] virtual Result<std::optional<APITokenRecord>> LoadAPIToken(const base::Context& ctx,
                                                                           std::string_view id) = 0;
  [[nodiscard]] virtual Result<std::optional<AuthSessionRecord>> LoadAuthSessionByTokenHash(
      const base::Context& ctx, std::string_view token_hash) = 0;
  [[nodiscard]] virtual Result<std::optional<config::Config>> LoadConfig(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::optional<ConfigRecord>> LoadConfigRecord(
      const base::Context& ctx) = 0;
  // LoadConfigRecord's record, shared: a store that keeps the record it decoded last hands
  // that out rather than a copy of a document of many megabytes. Never null.
  [[nodiscard]] virtual Result<std::shared_ptr<const std::optional<ConfigRecord>>>
  LoadSharedConfigRecord(const base::Context& ctx) = 0;
  // kSnapshotNotFound, wrapped with the quoted id, when there is no such snapshot.
  [[nodiscard]] virtual Result<StoredSnapshot> LoadSnapshot(const base::Context& ctx,
                                                            std::string_view id) = 0;
  [[nodiscard]] virtual Result<std::optional<UserRecord>> LoadUser(const base::Context& ctx,
                                                                   std::string_view username) = 0;
  [[nodiscard]] virtual Result<std::optional<UserMFARecord>> LoadUserMFA(
      const base::Context& ctx, std::string_view username) = 0;
  [[nodiscard]] virtual base::Status MarkConfigReconciled(const base::Context& ctx,
                                                          const AuditInput& audit) = 0;
  [[nodiscard]] virtual Result<bool> MarkConfigReconciledIfUnchanged(const base::Context& ctx,
                                                                     base::Time expected_revision,
                                                                     const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status MarkNotificationsRead(
      const base::Context& ctx, const std::vector<std::string>& fingerprints, base::Time at) = 0;
  [[nodiscard]] virtual base::Status PruneExpiredAuthSessions(const base::Context& ctx,
                                                              base::Time at) = 0;
  // Room for the commit CommitStorageBytes counts with the same arguments: deletes the
  // oldest automatic snapshots, never a manual one nor the pending change's rollback point,
  // until it needs at most `free` bytes; in one transaction with one audit entry of
  // `audit` (its summary followed by ": " and the ids deleted). Deletes nothing, and
  // audits nothing, when the commit fits already or would not fit even with every
  // automatic snapshot deleted: pruning only frees pages of the database file, never room
  // for the log.
  [[nodiscard]] virtual Result<SnapshotPruning> PruneSnapshotsForRoom(const base::Context& ctx,
                                                                      uint64_t document_bytes,
                                                                      bool with_snapshot,
                                                                      uint64_t free,
                                                                      const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status RecordAPITokenUsed(const base::Context& ctx,
                                                        std::string_view id, base::Time at) = 0;
  [[nodiscard]] virtual base::Status RecordUserLogin(const base::Context& ctx,
                                                     std::string_view username, base::Time at) = 0;
  [[nodiscard]] virtual base::Status RecordUserLoginFailure(
      const base::Context& ctx, std::string_view username, base::Time at, int64_t failures,
      const std::optional<base::Time>& locked_until) = 0;
  // kTOTPCodeAlreadyUsed when `counter` is not above the stored last counter.
  [[nodiscard]] virtual base::Status RecordUserTOTPUsed(const base::Context& ctx,
                                                        std::string_view username, int64_t counter,
                                                        base::Time at) = 0;
  // Forgets the targets equal to `targets` (after normalising), in one transaction.
  [[nodiscard]] virtual base::Status RemoveLiveExecutionTargets(
      const base::Context& ctx, const std::vector<config::Config>& targets) = 0;
  [[nodiscard]] virtual Result<std::optional<Snapshot>> ReplaceConfig(
      const base::Context& ctx, const config::Config& config, std::string_view snapshot_reason,
      const AuditInput& audit) = 0;
  [[nodiscard]] virtual Result<ReplaceConfigResult> ReplaceConfigIfUnchanged(
      const base::Context& ctx, const config::Config& config,
      const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
      const AuditInput& audit) = 0;
  // ReplaceConfigIfUnchanged of a document handed over: normalised in place (a normal one
  // stays as it is) and written without a copy of its own. Taken (left moved from) when
  // written; when nothing is written (an error, another revision) left there, normalised.
  [[nodiscard]] virtual Result<ReplaceConfigResult> TakeConfigIfUnchanged(
      const base::Context& ctx, config::Config& config,
      const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
      const AuditInput& audit) = 0;
  [[nodiscard]] virtual Result<std::optional<AuthSessionRecord>> RevokeAuthSession(
      const base::Context& ctx, std::string_view id, base::Time at) = 0;
  [[nodiscard]] virtual Result<std::vector<AuthSessionRecord>> RevokeAuthSessionsForUser(
      const base::Context& ctx, std::string_view username, std::string_view keep_id,
      base::Time at) = 0;
  // The size in bytes of the JSON text of snapshot `id`'s document (trimmed), without
  // decoding it; with an empty id, of the snapshot that the pending live apply rolls back
  // to. 0 when there is no such snapshot.
  [[nodiscard]] virtual Result<uint64_t> SnapshotDocumentBytes(const base::Context& ctx,
                                                               std::string_view id) = 0;
  [[nodiscard]] virtual Result<std::map<std::string, NotificationState>> SyncNotificationStates(
      const base::Context& ctx, const std::vector<std::string>& fingerprints, base::Time at) = 0;
  [[nodiscard]] virtual base::Status UpdateAPIToken(const base::Context& ctx,
                                                    const APITokenRecord& token,
                                                    const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status UpdateConfigRuntimeState(const base::Context& ctx,
                                                              const config::Config& config,
                                                              const AuditInput& audit) = 0;
  [[nodiscard]] virtual Result<bool> UpdateConfigRuntimeStateIfUnchanged(
      const base::Context& ctx, const config::Config& config, base::Time expected_revision,
      const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status UpdateUser(const base::Context& ctx, const UserRecord& user,
                                                const AuditInput& audit) = 0;
  [[nodiscard]] virtual base::Status UpsertAuthSession(const base::Context& ctx,
                                                       const AuthSessionRecord& session) = 0;
  [[nodiscard]] virtual base::Status UpsertDeviceObservations(
      const base::Context& ctx, const std::vector<DeviceObservation>& observations) = 0;
  [[nodiscard]] virtual base::Status UpsertProtectionBlocks(
      const base::Context& ctx, const std::vector<ProtectionBlockRecord>& blocks) = 0;
  [[nodiscard]] virtual base::Status UpsertUserMFA(const base::Context& ctx,
                                                   const UserMFARecord& mfa,
                                                   const AuditInput& audit) = 0;
  // Walks the whole ledger in id order and recomputes every row's hashes. A ledger that
  // does not verify is a result with issues, not an error.
  [[nodiscard]] virtual Result<EvidenceVerification> VerifyEvidenceLedger(
      const base::Context& ctx) = 0;
};

// The audit counters of the observability report, which asks its store for this role.
class AuditStatStore {
 public:
  virtual ~AuditStatStore() = default;
  // On error nothing is counted.
  [[nodiscard]] virtual Result<store::AuditStats> AuditStats(const base::Context& ctx) = 0;
};

}  // namespace corvane::store
