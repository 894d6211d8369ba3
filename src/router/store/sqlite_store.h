// SQLiteStore: the store over one SQLite database file (or an in-memory database), shared
// by the daemon and the control tool through SQLite's own locking. The one connection
// serialises all operations of a process; every change is one transaction, and an audited
// change commits with its audit entry and evidence event or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "host/storage/data_storage.h"
#include "router/store/config_store.h"

namespace corvane::store {

namespace detail {
class Database;
class SealKeeper;
class StorageReserve;
struct StoreSettings;
}  // namespace detail

// Settings that tests change; the programs open with the defaults.
struct OpenOptions {
  int64_t audit_rows = 10000;          // newest audit entries kept
  int64_t evidence_rows = 200000;      // newest ledger rows kept
  const base::Clock* clock = nullptr;  // the system clock when null; must outlive the store
};

// The storage reserve's table (detail/reserve.h): room held in the database file, no data.
// A backup leaves its rows out.
inline constexpr std::string_view kStorageReserveTable = "router_storage_reserve";

// A store over a database file keeps the data directory's storage reserve inside the
// database's own files (host/storage/reserve.h); over an in-memory database it keeps none.
class SQLiteStore final : public ConfigStore, public AuditStatStore, public storage::ReserveKeeper {
 public:
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;
  // Closes the database if Close was not called.
  ~SQLiteStore() override;

  [[nodiscard]] base::Status AddLiveExecutionTarget(const base::Context& ctx,
                                                    const config::Config& target) override;
  [[nodiscard]] base::Status AppendAudit(const base::Context& ctx, std::string_view actor,
                                         std::string_view action,
                                         std::string_view summary) override;
  [[nodiscard]] base::Status AppendRepeatedAudit(const base::Context& ctx, std::string_view actor,
                                                 std::string_view action, std::string_view summary,
                                                 base::Time since) override;
  [[nodiscard]] base::Status AppendEvidenceEvents(
      const base::Context& ctx, const std::vector<EvidenceInput>& events) override;
  [[nodiscard]] base::Status AppendNetworkIntegrityResult(const base::Context& ctx,
                                                          const integrity::Result& result) override;
  [[nodiscard]] base::Status AppendWorldSnapshot(const base::Context& ctx,
                                                 const WorldSnapshot& snapshot) override;
  [[nodiscard]] Result<PendingConfigResult> BeginPendingConfig(
      const base::Context& ctx, const config::Config& config,
      const std::optional<base::Time>& expected_revision, base::Time confirm_by,
      std::string_view snapshot_reason, const AuditInput& audit) override;
  [[nodiscard]] base::Status ClearNetworkIntegrityResults(const base::Context& ctx) override;
  [[nodiscard]] base::Status Close() override;
  // Read once per write mark of the record.
  [[nodiscard]] Result<uint64_t> ConfigDocumentBytes(const base::Context& ctx) override;
  [[nodiscard]] Result<CommitStorage> CommitStorageBytes(const base::Context& ctx,
                                                         uint64_t document_bytes,
                                                         bool with_snapshot) override;
  [[nodiscard]] Result<ConfirmConfigResult> ConfirmPendingConfig(const base::Context& ctx,
                                                                 const AuditInput& audit) override;
  [[nodiscard]] base::Status CreateAPIToken(const base::Context& ctx, const APITokenRecord& token,
                                            const AuditInput& audit) override;
  [[nodiscard]] Result<std::optional<Snapshot>> CreateSnapshot(const base::Context& ctx,
                                                               std::string_view reason,
                                                               const AuditInput& audit) override;
  [[nodiscard]] base::Status CreateUser(const base::Context& ctx, const UserRecord& user,
                                        const AuditInput& audit) override;
  [[nodiscard]] Result<WriteMark> CurrentConfigWriteMark(const base::Context& ctx) override;
  [[nodiscard]] Result<WriteMark> CurrentWriteMark(const base::Context& ctx) override;
  [[nodiscard]] base::Status DeleteAPIToken(const base::Context& ctx, std::string_view id,
                                            const AuditInput& audit) override;
  [[nodiscard]] base::Status DeleteProtectionBlocks(
      const base::Context& ctx,
      const std::map<std::string, std::vector<std::string>>& sets) override;
  [[nodiscard]] base::Status DeleteSnapshot(const base::Context& ctx, std::string_view id,
                                            const AuditInput& audit) override;
  [[nodiscard]] base::Status DeleteUser(const base::Context& ctx, std::string_view username,
                                        const AuditInput& audit) override;
  [[nodiscard]] base::Status DeleteUserMFA(const base::Context& ctx, std::string_view username,
                                           const AuditInput& audit) override;
  [[nodiscard]] base::Status DismissNotifications(const base::Context& ctx,
                                                  const std::vector<std::string>& fingerprints,
                                                  base::Time at) override;
  [[nodiscard]] Result<std::optional<APITokenRecord>> FindAPITokenByPrefix(
      const base::Context& ctx, std::string_view prefix) override;
  [[nodiscard]] base::Status InitializeConfig(const base::Context& ctx,
                                              const config::Config& config,
                                              const AuditInput& audit) override;
  [[nodiscard]] Result<std::optional<WorldSnapshot>> LatestWorldSnapshot(
      const base::Context& ctx) override;
  [[nodiscard]] Result<std::vector<APITokenRecord>> ListAPITokens(
      const base::Context& ctx) override;
  [[nodiscard]] Result<std::vector<ProtectionBlockRecord>> ListActiveProtectionBlocks(
      const base::Context& ctx, base::Time at) override;
  [[nodiscard]] Result<std::vector<AuditRecord>> ListAudit(const base::Context& ctx,
                                                           int64_t limit) override;
  [[nodiscard]] Result<std::vector<AuthSessionRecord>> ListAuthSessions(const base::Context& ctx,
                                                                        base::Time at) override;
  [[nodiscard]] Result<std::vector<DeviceObservation>> ListDeviceObservations(
      const base::Context& ctx) override;
  [[nodiscard]] Result<std::vector<EvidenceEvent>> ListEvidenceEvents(const base::Context& ctx,
                                                                      int64_t limit) override;
  [[nodiscard]] Result<std::vector<config::Config>> ListLiveExecutionTargets(
      const base::Context& ctx) override;
  [[nodiscard]] Result<std::vector<NetworkIntegrityRecord>> ListNetworkIntegrityResults(
      const base::Context& ctx, int64_t limit) override;
  [[nodiscard]] Result<std::vector<Snapshot>> ListSnapshots(const base::Context& ctx) override;
  [[nodiscard]] Result<int64_t> CountSnapshots(const base::Context& ctx) override;
  [[nodiscard]] Result<std::vector<UserMFARecord>> ListUserMFA(const base::Context& ctx) override;
  [[nodiscard]] Result<std::vector<UserRecord>> ListUsers(const base::Context& ctx) override;
  [[nodiscard]] Result<std::vector<WorldSnapshot>> ListWorldSnapshots(const base::Context& ctx,
                                                                      int64_t limit) override;
  [[nodiscard]] Result<std::optional<APITokenRecord>> LoadAPIToken(const base::Context& ctx,
                                                                   std::string_view id) override;
  [[nodiscard]] Result<std::optional<AuthSessionRecord>> LoadAuthSessionByTokenHash(
      const base::Context& ctx, std::string_view token_hash) override;
  [[nodiscard]] Result<std::optional<config::Config>> LoadConfig(const base::Context& ctx) override;
  [[nodiscard]] Result<std::optional<ConfigRecord>> LoadConfigRecord(
      const base::Context& ctx) override;
  [[nodiscard]] Result<std::shared_ptr<const std::optional<ConfigRecord>>> LoadSharedConfigRecord(
      const base::Context& ctx) override;
  [[nodiscard]] Result<StoredSnapshot> LoadSnapshot(const base::Context& ctx,
                                                    std::string_view id) override;
  [[nodiscard]] Result<std::optional<UserRecord>> LoadUser(const base::Context& ctx,
                                                           std::string_view username) override;
  [[nodiscard]] Result<std::optional<UserMFARecord>> LoadUserMFA(
      const base::Context& ctx, std::string_view username) override;
  [[nodiscard]] base::Status MarkConfigReconciled(const base::Context& ctx,
                                                  const AuditInput& audit) override;
  [[nodiscard]] Result<bool> MarkConfigReconciledIfUnchanged(const base::Context& ctx,
                                                             base::Time expected_revision,
                                                             const AuditInput& audit) override;
  [[nodiscard]] base::Status MarkNotificationsRead(const base::Context& ctx,
                                                   const std::vector<std::string>& fingerprints,
                                                   base::Time at) override;
  [[nodiscard]] base::Status PruneExpiredAuthSessions(const base::Context& ctx,
                                                      base::Time at) override;
  [[nodiscard]] Result<SnapshotPruning> PruneSnapshotsForRoom(const base::Context& ctx,
                                                              uint64_t document_bytes,
                                                              bool with_snapshot, uint64_t free,
                                                              const AuditInput& audit) override;
  [[nodiscard]] base::Status RecordAPITokenUsed(const base::Context& ctx, std::string_view id,
                                                base::Time at) override;
  [[nodiscard]] base::Status RecordUserLogin(const base::Context& ctx, std::string_view username,
                                             base::Time at) override;
  [[nodiscard]] base::Status RecordUserLoginFailure(
      const base::Context& ctx, std::string_view username, base::Time at, int64_t failures,
      const std::optional<base::Time>& locked_until) override;
  [[nodiscard]] base::Status RecordUserTOTPUsed(const base::Context& ctx, std::string_view username,
                                                int64_t counter, base::Time at) override;
  [[nodiscard]] base::Status RemoveLiveExecutionTargets(
      const base::Context& ctx, const std::vector<config::Config>& targets) override;
  [[nodiscard]] Result<std::optional<Snapshot>> ReplaceConfig(const base::Context& ctx,
                                                              const config::Config& config,
                                                              std::string_view snapshot_reason,
                                                              const AuditInput& audit) override;
  [[nodiscard]] Result<ReplaceConfigResult> ReplaceConfigIfUnchanged(
      const base::Context& ctx, const config::Config& config,
      const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
      const AuditInput& audit) override;
  [[nodiscard]] Result<ReplaceConfigResult> TakeConfigIfUnchanged(
      const base::Context& ctx, config::Config& config,
      const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
      const AuditInput& audit) override;
  [[nodiscard]] Result<std::optional<AuthSessionRecord>> RevokeAuthSession(const base::Context& ctx,
                                                                           std::string_view id,
                                                                           base::Time at) override;
  [[nodiscard]] Result<std::vector<AuthSessionRecord>> RevokeAuthSessionsForUser(
      const base::Context& ctx, std::string_view username, std::string_view keep_id,
      base::Time at) override;
  [[nodiscard]] Result<uint64_t> SnapshotDocumentBytes(const base::Context& ctx,
                                                       std::string_view id) override;
  [[nodiscard]] Result<std::map<std::string, NotificationState>> SyncNotificationStates(
      const base::Context& ctx, const std::vector<std::string>& fingerprints,
      base::Time at) override;
  [[nodiscard]] base::Status UpdateAPIToken(const base::Context& ctx, const APITokenRecord& token,
                                            const AuditInput& audit) override;
  [[nodiscard]] base::Status UpdateConfigRuntimeState(const base::Context& ctx,
                                                      const config::Config& config,
                                                      const AuditInput& audit) override;
  [[nodiscard]] Result<bool> UpdateConfigRuntimeStateIfUnchanged(const base::Context& ctx,
                                                                 const config::Config& config,
                                                                 base::Time expected_revision,
                                                                 const AuditInput& audit) override;
  [[nodiscard]] base::Status UpdateUser(const base::Context& ctx, const UserRecord& user,
                                        const AuditInput& audit) override;
  [[nodiscard]] base::Status UpsertAuthSession(const base::Context& ctx,
                                               const AuthSessionRecord& session) override;
  [[nodiscard]] base::Status UpsertDeviceObservations(
      const base::Context& ctx, const std::vector<DeviceObservation>& observations) override;
  [[nodiscard]] base::Status UpsertProtectionBlocks(
      const base::Context& ctx, const std::vector<ProtectionBlockRecord>& blocks) override;
  [[nodiscard]] base::Status UpsertUserMFA(const base::Context& ctx, const UserMFARecord& mfa,
                                           const AuditInput& audit) override;
  [[nodiscard]] Result<EvidenceVerification> VerifyEvidenceLedger(
      const base::Context& ctx) override;
  [[nodiscard]] Result<store::AuditStats> AuditStats(const base::Context& ctx) override;

  // Tells this store's own writes apart from anybody else's: the mark moves exactly when
  // another connection or process (the control tool, say) has committed to the database
  // file since it was last read, and never for this store's own commits (SQLite's PRAGMA
  // data_version; one statement without I/O). Whoever keeps a copy of what it read or
  // wrote keeps the mark with it: while the mark stays the same, nothing but this store has
  // written since, and this store's own writes are all that can have changed the copy.
  [[nodiscard]] Result<int64_t> ForeignWriteMark(const base::Context& ctx);

  // Gives back the large blocks SQLite kept for reuse after reading or writing documents of
  // megabytes (they spare the next statements fresh pages) and, when no operation runs,
  // the connection's cached pages: for a caller done with large work for a while, as after
  // the start-up's reads. Never waits; safe to call from any thread.
  void ReleaseKeptMemory() const;

  // How many stored documents LoadConfigRecord has decoded. It decodes a revision once and
  // serves that decoding (LoadSharedConfigRecord) or copies of it (LoadConfigRecord) while
  // the stored `updated_at` stays the same, so a caller that only sees the write mark move
  // (a ledger append, say) pays no decode.
  [[nodiscard]] int64_t ConfigDecodes() const;
  // How many stored snapshots ListSnapshots has checked; it checks a row once while no other
  // process writes.
  [[nodiscard]] int64_t SnapshotChecks() const;
  // Of those, how many it decoded and validated: a row kept in pieces as this version sealed
  // it is checked by its pieces' digests alone.
  [[nodiscard]] int64_t SnapshotDecodes() const;

  // storage::ReserveKeeper.
  [[nodiscard]] storage::ReserveFigures Reserve() const override;
  void KeepReserve(const base::Context& ctx, const storage::ReserveTargets& targets) override;
  void GrantReserve(uint64_t bytes) override;

 private:
  friend Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const base::Context&, std::string_view,
                                                         const OpenOptions&);
  SQLiteStore(std::unique_ptr<detail::StorageReserve> reserve, std::unique_ptr<detail::Database> db,
              std::unique_ptr<detail::SealKeeper> seal, const OpenOptions& options);
  [[nodiscard]] base::Status Migrate(const base::Context& ctx, const std::string& path);
  // Rewrites stored documents into the canonical form of this version; one transaction.
  [[nodiscard]] base::Status MigrateStoredConfigJSON(const base::Context& ctx);
  [[nodiscard]] detail::StoreSettings Settings() const;

  // The document a replace writes: one given, written as it is with its normalised copy made
  // after the text is gone (detail::SaveConfigAsGivenTx), or one handed over and normalised
  // already, taken over only when written.
  struct ConfigToWrite {
    const config::Config* given = nullptr;
    config::Config* taken = nullptr;
  };
  // The bodies shared by each conditional operation and its unconditional twin.
  [[nodiscard]] Result<ReplaceConfigResult> ReplaceConfigBody(
      const base::Context& ctx, ConfigToWrite doc, bool conditional,
      const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
      const AuditInput& audit);
  // After a commit that wrote `record` and set the decoded-row fact in its transaction:
  // the record LoadSharedConfigRecord serves while its revision stamp is the stored one,
  // and returns.
  std::shared_ptr<const std::optional<ConfigRecord>> KeepWrittenRecord(ConfigRecord record);
  [[nodiscard]] Result<bool> UpdateConfigRuntimeStateBody(
      const base::Context& ctx, const config::Config& config,
      const std::optional<base::Time>& expected_revision, const AuditInput& audit);
  [[nodiscard]] Result<bool> MarkConfigReconciledBody(
      const base::Context& ctx, const std::optional<base::Time>& expected_revision,
      const AuditInput& audit);

  // Before the database, which calls it around its writes until it is closed.
  std::unique_ptr<detail::StorageReserve> reserve_;  // null for a database in memory
  std::unique_ptr<detail::Database> db_;
  std::unique_ptr<detail::SealKeeper> seal_;
  OpenOptions options_;
  const base::Clock& clock_;
  // The record of the last document LoadConfigRecord decoded (its revision stamp is the
  // record's), shared with the callers of LoadSharedConfigRecord.
  mutable std::mutex decoded_mu_;
  std::shared_ptr<const std::optional<ConfigRecord>> decoded_record_;  // guarded by decoded_mu_
  int64_t config_decodes_ = 0;                                         // guarded by decoded_mu_
  // What ListSnapshots found of each stored snapshot's integrity, by id, with the row's
  // time and checksum texts it was found for: a row is written once, and checking it
  // decodes and validates its whole document. Kept while no other process writes.
  struct CheckedSnapshot {
    std::string created_at;
    std::string stored_checksum;
    std::string config_checksum;
    std::string config_integrity;
    std::string config_issue;
    bool piece_fault = false;  // the verdict rests on a bad piece
  };
  std::mutex listing_mu_;  // held by ListSnapshots
  mutable std::mutex checked_mu_;
  std::unordered_map<std::string, CheckedSnapshot> checked_snapshots_;  // guarded by checked_mu_
  int64_t snapshot_checks_ = 0;                                         // guarded by checked_mu_
  int64_t snapshot_decodes_ = 0;                                        // guarded by checked_mu_
  mutable std::mutex size_mu_;
  std::optional<WriteMark> size_mark_;  // guarded by size_mu_: of the size read last
  uint64_t size_bytes_ = 0;             // guarded by size_mu_
};

// Prepares the path (a missing data directory is made with mode 0700, a missing file with
// mode 0600; a symbolic link, a wrong kind of file or group/other access is refused before
// any database is opened), opens it, brings the schema up to date and sets mode 0600 on the
// file and its "-wal", "-shm" and "-journal" companions. ":memory:" and names beginning with
// "file::memory:" open an in-memory database and touch no file. Every error closes what was
// opened.
[[nodiscard]] Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const base::Context& ctx,
                                                              std::string_view path,
                                                              const OpenOptions& options = {});

}  // namespace corvane::store
