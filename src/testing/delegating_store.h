// A store that passes every operation to another one: tests derive from it and override
// the few operations whose failure they script. Generated from store::ConfigStore's list.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/store/config_store.h"

namespace corvane::testing {

// The forwards hand their arguments on unchanged and return the wrapped store's answer as it is.
// CountSnapshots and LoadSharedConfigRecord are computed from other operations of this object
// instead. The wrapper holds no data, so what is written through it is seen by anyone who uses the
// wrapped store directly. Calls that the wrapped store makes to its own methods do not come back
// through here, so an override sees just the calls made on the wrapper. A new pure virtual
// operation in the interface needs a forward, or the class becomes abstract.
class DelegatingStore : public store::ConfigStore {
 public:
  // Keeps a reference and takes no ownership: the wrapped store must outlive the wrapper. The
  // constructor is explicit so that a store does not turn into a wrapper unasked.
  explicit DelegatingStore(store::ConfigStore& inner) : inner_(inner) {}

  // An override that returns an error without calling this one leaves the wrapped store untouched,
  // so ListLiveExecutionTargets goes on showing the targets from before.
  [[nodiscard]] base::Status AddLiveExecutionTarget(const base::Context& ctx,
                                                    const config::Config& target) override {
    return inner_.AddLiveExecutionTarget(ctx, target);
  }
  // To fail some calls and let others pass, an override returns its error for the first kind and
  // calls DelegatingStore::AppendAudit for the second.
  [[nodiscard]] base::Status AppendAudit(const base::Context& ctx, std::string_view actor,
                                         std::string_view action,
                                         std::string_view summary) override {
    return inner_.AppendAudit(ctx, actor, action, summary);
  }
  // Does not go through AppendAudit. A test in which both kinds of audit write must fail has to
  // override both, and even then the operations that take a store::AuditInput are not affected.
  [[nodiscard]] base::Status AppendRepeatedAudit(const base::Context& ctx, std::string_view actor,
                                                 std::string_view action, std::string_view summary,
                                                 base::Time since) override {
    return inner_.AppendRepeatedAudit(ctx, actor, action, summary, since);
  }
  // The batch travels as one call, an empty one included, so an override accepts or refuses all
  // the events together.
  [[nodiscard]] base::Status AppendEvidenceEvents(
      const base::Context& ctx, const std::vector<store::EvidenceInput>& events) override {
    return inner_.AppendEvidenceEvents(ctx, events);
  }
  // A failure of the wrapped store comes back without a retry or added text, so a test sees the
  // same error with and without the wrapper.
  [[nodiscard]] base::Status AppendNetworkIntegrityResult(
      const base::Context& ctx, const integrity::Result& result) override {
    return inner_.AppendNetworkIntegrityResult(ctx, result);
  }
  // The snapshot is passed by reference. An override that records it for later checks needs a
  // copy, as the caller's object may be gone by then.
  [[nodiscard]] base::Status AppendWorldSnapshot(const base::Context& ctx,
                                                 const store::WorldSnapshot& snapshot) override {
    return inner_.AppendWorldSnapshot(ctx, snapshot);
  }
  // The wrapper does not compare revisions itself; an empty expected_revision arrives as empty. To
  // stage a write that slips in between, an override can write through inner_ first and then call
  // this one.
  [[nodiscard]] store::Result<store::PendingConfigResult> BeginPendingConfig(
      const base::Context& ctx, const config::Config& config,
      const std::optional<base::Time>& expected_revision, base::Time confirm_by,
      std::string_view snapshot_reason, const store::AuditInput& audit) override {
    return inner_.BeginPendingConfig(ctx, config, expected_revision, confirm_by, snapshot_reason,
                                     audit);
  }
  // Separate from AppendNetworkIntegrityResult and ListNetworkIntegrityResults: when an override
  // makes the clearing fail, the list still gives what the wrapped store holds.
  [[nodiscard]] base::Status ClearNetworkIntegrityResults(const base::Context& ctx) override {
    return inner_.ClearNetworkIntegrityResults(ctx);
  }
  // Acts on the wrapped store itself, which others may be using. Destroying the wrapper does not
  // call it, so whoever owns the wrapped store remains in charge of closing it.
  [[nodiscard]] base::Status Close() override { return inner_.Close(); }
  // An override can return a plain number here, which lets a test claim a document of any size
  // without writing one.
  [[nodiscard]] store::Result<uint64_t> ConfigDocumentBytes(const base::Context& ctx) override {
    return inner_.ConfigDocumentBytes(ctx);
  }
  // Takes the size from the caller and does not ask ConfigDocumentBytes. A size scripted there
  // matters here only if the code under test passes it on.
  [[nodiscard]] store::Result<store::CommitStorage> CommitStorageBytes(
      const base::Context& ctx, uint64_t document_bytes, bool with_snapshot) override {
    return inner_.CommitStorageBytes(ctx, document_bytes, with_snapshot);
  }
  // When an override answers BeginPendingConfig alone, the wrapped store has heard nothing of that
  // call, and this one still asks the wrapped store. Tests that script the first usually have to
  // script the second to match.
  [[nodiscard]] store::Result<store::ConfirmConfigResult> ConfirmPendingConfig(
      const base::Context& ctx, const store::AuditInput& audit) override {
    return inner_.ConfirmPendingConfig(ctx, audit);
  }
  // Token and audit input travel in one call, so an override that refuses keeps both from the
  // wrapped store, not just the token.
  [[nodiscard]] base::Status CreateAPIToken(const base::Context& ctx,
                                            const store::APITokenRecord& token,
                                            const store::AuditInput& audit) override {
    return inner_.CreateAPIToken(ctx, token, audit);
  }
  // Three answers are possible and stay distinct: an error, success with a snapshot, and success
  // with an empty optional. An override that means "nothing there" returns std::nullopt, not
  // std::unexpected.
  [[nodiscard]] store::Result<std::optional<store::Snapshot>> CreateSnapshot(
      const base::Context& ctx, std::string_view reason, const store::AuditInput& audit) override {
    return inner_.CreateSnapshot(ctx, reason, audit);
  }
  [[nodiscard]] base::Status CreateUser(const base::Context& ctx, const store::UserRecord& user,
                                        const store::AuditInput& audit) override {
    return inner_.CreateUser(ctx, user, audit);
  }
  // Forwarded apart from CurrentWriteMark. A test that scripts a changed or unreadable mark has to
  // override the one that the code under test reads.
  [[nodiscard]] store::Result<store::WriteMark> CurrentConfigWriteMark(
      const base::Context& ctx) override {
    return inner_.CurrentConfigWriteMark(ctx);
  }
  [[nodiscard]] store::Result<store::WriteMark> CurrentWriteMark(
      const base::Context& ctx) override {
    return inner_.CurrentWriteMark(ctx);
  }
  // The id is a view that need not outlive the call; an override that collects ids has to copy
  // them into strings of its own.
  [[nodiscard]] base::Status DeleteAPIToken(const base::Context& ctx, std::string_view id,
                                            const store::AuditInput& audit) override {
    return inner_.DeleteAPIToken(ctx, id, audit);
  }
  // The map goes on whole, one list of strings per key. An override that should fail for one key
  // has to look it up itself and then decides for the whole call.
  [[nodiscard]] base::Status DeleteProtectionBlocks(
      const base::Context& ctx,
      const std::map<std::string, std::vector<std::string>>& sets) override {
    return inner_.DeleteProtectionBlocks(ctx, sets);
  }
  [[nodiscard]] base::Status DeleteSnapshot(const base::Context& ctx, std::string_view id,
                                            const store::AuditInput& audit) override {
    return inner_.DeleteSnapshot(ctx, id, audit);
  }
  [[nodiscard]] base::Status DeleteUser(const base::Context& ctx, std::string_view username,
                                        const store::AuditInput& audit) override {
    return inner_.DeleteUser(ctx, username, audit);
  }
  [[nodiscard]] base::Status DeleteUserMFA(const base::Context& ctx, std::string_view username,
                                           const store::AuditInput& audit) override {
    return inner_.DeleteUserMFA(ctx, username, audit);
  }
  // The time comes from the caller, as with the other operations that take `at`. The wrapper reads
  // no clock, so a test with a fixed time gets the same calls on every run.
  [[nodiscard]] base::Status DismissNotifications(const base::Context& ctx,
                                                  const std::vector<std::string>& fingerprints,
                                                  base::Time at) override {
    return inner_.DismissNotifications(ctx, fingerprints, at);
  }
  // Does not use LoadAPIToken or ListAPITokens. A test that hides a token from its subject must
  // override each of the three lookups that the subject uses.
  [[nodiscard]] store::Result<std::optional<store::APITokenRecord>> FindAPITokenByPrefix(
      const base::Context& ctx, std::string_view prefix) override {
    return inner_.FindAPITokenByPrefix(ctx, prefix);
  }
  [[nodiscard]] base::Status InitializeConfig(const base::Context& ctx,
                                              const config::Config& config,
                                              const store::AuditInput& audit) override {
    return inner_.InitializeConfig(ctx, config, audit);
  }
  // Goes to the wrapped store directly and not through ListWorldSnapshots, in contrast to the
  // pairing of CountSnapshots with ListSnapshots. Scripting the list does not change the latest
  // snapshot.
  [[nodiscard]] store::Result<std::optional<store::WorldSnapshot>> LatestWorldSnapshot(
      const base::Context& ctx) override {
    return inner_.LatestWorldSnapshot(ctx);
  }
  [[nodiscard]] store::Result<std::vector<store::APITokenRecord>> ListAPITokens(
      const base::Context& ctx) override {
    return inner_.ListAPITokens(ctx);
  }
  // Which blocks count as active at the given time is decided by the wrapped store. An override
  // that returns its own list has to apply `at` itself if the test depends on it.
  [[nodiscard]] store::Result<std::vector<store::ProtectionBlockRecord>> ListActiveProtectionBlocks(
      const base::Context& ctx, base::Time at) override {
    return inner_.ListActiveProtectionBlocks(ctx, at);
  }
  // The limit is passed on as it is, zero and negative numbers included; nothing is cut off or
  // checked here.
  [[nodiscard]] store::Result<std::vector<store::AuditRecord>> ListAudit(const base::Context& ctx,
                                                                         int64_t limit) override {
    return inner_.ListAudit(ctx, limit);
  }
  [[nodiscard]] store::Result<std::vector<store::AuthSessionRecord>> ListAuthSessions(
      const base::Context& ctx, base::Time at) override {
    return inner_.ListAuthSessions(ctx, at);
  }
  [[nodiscard]] store::Result<std::vector<store::DeviceObservation>> ListDeviceObservations(
      const base::Context& ctx) override {
    return inner_.ListDeviceObservations(ctx);
  }
  [[nodiscard]] store::Result<std::vector<store::EvidenceEvent>> ListEvidenceEvents(
      const base::Context& ctx, int64_t limit) override {
    return inner_.ListEvidenceEvents(ctx, limit);
  }
  [[nodiscard]] store::Result<std::vector<config::Config>> ListLiveExecutionTargets(
      const base::Context& ctx) override {
    return inner_.ListLiveExecutionTargets(ctx);
  }
  [[nodiscard]] store::Result<std::vector<store::NetworkIntegrityRecord>>
  ListNetworkIntegrityResults(const base::Context& ctx, int64_t limit) override {
    return inner_.ListNetworkIntegrityResults(ctx, limit);
  }
  [[nodiscard]] store::Result<std::vector<store::Snapshot>> ListSnapshots(
      const base::Context& ctx) override {
    return inner_.ListSnapshots(ctx);
  }
  // Through ListSnapshots, so that a test scripting that one scripts both.
  [[nodiscard]] store::Result<int64_t> CountSnapshots(const base::Context& ctx) override {
    // An unqualified virtual call, so it runs an override in a derived class where there is one.
    // With an override that returns three snapshots the count is 3; with inner_.ListSnapshots here
    // it would still be the wrapped store's number.
    auto listed = ListSnapshots(ctx);
    // The two results hold different value types, so the error has to be taken out and wrapped
    // anew. A failed listing has no size to read.
    if (!listed) return std::unexpected(listed.error());
    // size() is unsigned and the interface counts in int64_t; the cast makes the change visible.
    // An empty list gives 0, which is a success and not an error.
    return static_cast<int64_t>(listed->size());
  }
  [[nodiscard]] store::Result<std::vector<store::UserMFARecord>> ListUserMFA(
      const base::Context& ctx) override {
    return inner_.ListUserMFA(ctx);
  }
  [[nodiscard]] store::Result<std::vector<store::UserRecord>> ListUsers(
      const base::Context& ctx) override {
    return inner_.ListUsers(ctx);
  }
  [[nodiscard]] store::Result<std::vector<store::WorldSnapshot>> ListWorldSnapshots(
      const base::Context& ctx, int64_t limit) override {
    return inner_.ListWorldSnapshots(ctx, limit);
  }
  [[nodiscard]] store::Result<std::optional<store::APITokenRecord>> LoadAPIToken(
      const base::Context& ctx, std::string_view id) override {
    return inner_.LoadAPIToken(ctx, id);
  }
  [[nodiscard]] store::Result<std::optional<store::AuthSessionRecord>> LoadAuthSessionByTokenHash(
      const base::Context& ctx, std::string_view token_hash) override {
    return inner_.LoadAuthSessionByTokenHash(ctx, token_hash);
  }
  // Does not go through LoadConfigRecord. If the code under test reads the configuration both
  // ways, a test has to script both, or the two answers disagree.
  [[nodiscard]] store::Result<std::optional<config::Config>> LoadConfig(
      const base::Context& ctx) override {
    return inner_.LoadConfig(ctx);
  }
  [[nodiscard]] store::Result<std::optional<store::ConfigRecord>> LoadConfigRecord(
      const base::Context& ctx) override {
    return inner_.LoadConfigRecord(ctx);
  }
  // Through LoadConfigRecord, so that a test scripting that one scripts both.
  [[nodiscard]] store::Result<std::shared_ptr<const std::optional<store::ConfigRecord>>>
  LoadSharedConfigRecord(const base::Context& ctx) override {
    // Asks this object and not inner_, so the wrapped store's own LoadSharedConfigRecord is not
    // used, and any sharing it does is lost behind the wrapper.
    auto record = LoadConfigRecord(ctx);
    if (!record) return std::unexpected(record.error());
    // Moves the record instead of copying the document in it. Each call makes a new object, so two
    // results can be equal without being the same pointer. Where no record exists the pointer is
    // still not null; it leads to an empty optional, which the caller has to check.
    return std::make_shared<const std::optional<store::ConfigRecord>>(std::move(*record));
  }
  [[nodiscard]] store::Result<store::StoredSnapshot> LoadSnapshot(const base::Context& ctx,
                                                                  std::string_view id) override {
    return inner_.LoadSnapshot(ctx, id);
  }
  [[nodiscard]] store::Result<std::optional<store::UserRecord>> LoadUser(
      const base::Context& ctx, std::string_view username) override {
    return inner_.LoadUser(ctx, username);
  }
  [[nodiscard]] store::Result<std::optional<store::UserMFARecord>> LoadUserMFA(
      const base::Context& ctx, std::string_view username) override {
    return inner_.LoadUserMFA(ctx, username);
  }
  [[nodiscard]] base::Status MarkConfigReconciled(const base::Context& ctx,
                                                  const store::AuditInput& audit) override {
    return inner_.MarkConfigReconciled(ctx, audit);
  }
  // The bool sits inside a successful result, so an override can answer false without an error.
  // Code that looks just for an error would miss that answer, which makes it a case worth
  // scripting.
  [[nodiscard]] store::Result<bool> MarkConfigReconciledIfUnchanged(
      const base::Context& ctx, base::Time expected_revision,
      const store::AuditInput& audit) override {
    return inner_.MarkConfigReconciledIfUnchanged(ctx, expected_revision, audit);
  }
  [[nodiscard]] base::Status MarkNotificationsRead(const base::Context& ctx,
                                                   const std::vector<std::string>& fingerprints,
                                                   base::Time at) override {
    return inner_.MarkNotificationsRead(ctx, fingerprints, at);
  }
  [[nodiscard]] base::Status PruneExpiredAuthSessions(const base::Context& ctx,
                                                      base::Time at) override {
    return inner_.PruneExpiredAuthSessions(ctx, at);
  }
  // The free space is a number from the caller and is not measured here, so a test can pretend
  // that the disk is nearly full. The pruning is one call to the wrapped store, and an override of
  // DeleteSnapshot is not asked about the snapshots it removes.
  [[nodiscard]] store::Result<store::SnapshotPruning> PruneSnapshotsForRoom(
      const base::Context& ctx, uint64_t document_bytes, bool with_snapshot, uint64_t free,
      const store::AuditInput& audit) override {
    return inner_.PruneSnapshotsForRoom(ctx, document_bytes, with_snapshot, free, audit);
  }
  [[nodiscard]] base::Status RecordAPITokenUsed(const base::Context& ctx, std::string_view id,
                                                base::Time at) override {
    return inner_.RecordAPITokenUsed(ctx, id, at);
  }
  [[nodiscard]] base::Status RecordUserLogin(const base::Context& ctx, std::string_view username,
                                             base::Time at) override {
    return inner_.RecordUserLogin(ctx, username, at);
  }
  // Both the number of failures and the end of the lock are the caller's; the wrapper keeps no
  // count between calls. An empty locked_until is passed on as empty.
  [[nodiscard]] base::Status RecordUserLoginFailure(
      const base::Context& ctx, std::string_view username, base::Time at, int64_t failures,
      const std::optional<base::Time>& locked_until) override {
    return inner_.RecordUserLoginFailure(ctx, username, at, failures, locked_until);
  }
  [[nodiscard]] base::Status RecordUserTOTPUsed(const base::Context& ctx, std::string_view username,
                                                int64_t counter, base::Time at) override {
    return inner_.RecordUserTOTPUsed(ctx, username, counter, at);
  }
  [[nodiscard]] base::Status RemoveLiveExecutionTargets(
      const base::Context& ctx, const std::vector<config::Config>& targets) override {
    return inner_.RemoveLiveExecutionTargets(ctx, targets);
  }
  // One of three separate ways to replace the configuration, beside ReplaceConfigIfUnchanged and
  // TakeConfigIfUnchanged. A test that wants the write to fail has to override the one its subject
  // calls.
  [[nodiscard]] store::Result<std::optional<store::Snapshot>> ReplaceConfig(
      const base::Context& ctx, const config::Config& config, std::string_view snapshot_reason,
      const store::AuditInput& audit) override {
    return inner_.ReplaceConfig(ctx, config, snapshot_reason, audit);
  }
  [[nodiscard]] store::Result<store::ReplaceConfigResult> ReplaceConfigIfUnchanged(
      const base::Context& ctx, const config::Config& config,
      const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
      const store::AuditInput& audit) override {
    return inner_.ReplaceConfigIfUnchanged(ctx, config, expected_revision, snapshot_reason, audit);
  }
  // The document is a non-const reference, so the wrapped store may change the caller's object. It
  // is passed along without a copy for that reason; a copy would hide the change from the caller.
  // An override that returns early leaves the document as it was.
  [[nodiscard]] store::Result<store::ReplaceConfigResult> TakeConfigIfUnchanged(
      const base::Context& ctx, config::Config& config,
      const std::optional<base::Time>& expected_revision, std::string_view snapshot_reason,
      const store::AuditInput& audit) override {
    return inner_.TakeConfigIfUnchanged(ctx, config, expected_revision, snapshot_reason, audit);
  }
  [[nodiscard]] store::Result<std::optional<store::AuthSessionRecord>> RevokeAuthSession(
      const base::Context& ctx, std::string_view id, base::Time at) override {
    return inner_.RevokeAuthSession(ctx, id, at);
  }
  // One call for the whole set of sessions. An override of RevokeAuthSession does not see the
  // sessions ended this way.
  [[nodiscard]] store::Result<std::vector<store::AuthSessionRecord>> RevokeAuthSessionsForUser(
      const base::Context& ctx, std::string_view username, std::string_view keep_id,
      base::Time at) override {
    return inner_.RevokeAuthSessionsForUser(ctx, username, keep_id, at);
  }
  [[nodiscard]] store::Result<uint64_t> SnapshotDocumentBytes(const base::Context& ctx,
                                                              std::string_view id) override {
    return inner_.SnapshotDocumentBytes(ctx, id);
  }
  // The map is returned by value, so an override can call this one, alter or drop entries and
  // return the result while the stored states stay as they are.
  [[nodiscard]] store::Result<std::map<std::string, store::NotificationState>>
  SyncNotificationStates(const base::Context& ctx, const std::vector<std::string>& fingerprints,
                         base::Time at) override {
    return inner_.SyncNotificationStates(ctx, fingerprints, at);
  }
  [[nodiscard]] base::Status UpdateAPIToken(const base::Context& ctx,
                                            const store::APITokenRecord& token,
                                            const store::AuditInput& audit) override {
    return inner_.UpdateAPIToken(ctx, token, audit);
  }
  [[nodiscard]] base::Status UpdateConfigRuntimeState(const base::Context& ctx,
                                                      const config::Config& config,
                                                      const store::AuditInput& audit) override {
    return inner_.UpdateConfigRuntimeState(ctx, config, audit);
  }
  // The revision is a plain time here and not an optional as in ReplaceConfigIfUnchanged, so a
  // caller cannot leave it out.
  [[nodiscard]] store::Result<bool> UpdateConfigRuntimeStateIfUnchanged(
      const base::Context& ctx, const config::Config& config, base::Time expected_revision,
      const store::AuditInput& audit) override {
    return inner_.UpdateConfigRuntimeStateIfUnchanged(ctx, config, expected_revision, audit);
  }
  [[nodiscard]] base::Status UpdateUser(const base::Context& ctx, const store::UserRecord& user,
                                        const store::AuditInput& audit) override {
    return inner_.UpdateUser(ctx, user, audit);
  }
  // The session goes on as given, without a look at its times; an override that wants to refuse an
  // expired one has to compare them itself.
  [[nodiscard]] base::Status UpsertAuthSession(const base::Context& ctx,
                                               const store::AuthSessionRecord& session) override {
    return inner_.UpsertAuthSession(ctx, session);
  }
  [[nodiscard]] base::Status UpsertDeviceObservations(
      const base::Context& ctx,
      const std::vector<store::DeviceObservation>& observations) override {
    return inner_.UpsertDeviceObservations(ctx, observations);
  }
  [[nodiscard]] base::Status UpsertProtectionBlocks(
      const base::Context& ctx, const std::vector<store::ProtectionBlockRecord>& blocks) override {
    return inner_.UpsertProtectionBlocks(ctx, blocks);
  }
  [[nodiscard]] base::Status UpsertUserMFA(const base::Context& ctx,
                                           const store::UserMFARecord& mfa,
                                           const store::AuditInput& audit) override {
    return inner_.UpsertUserMFA(ctx, mfa, audit);
  }
  // Looks at what the wrapped store holds. Events that an override of AppendEvidenceEvents kept
  // back did not get there and cannot show up in the outcome.
  [[nodiscard]] store::Result<store::EvidenceVerification> VerifyEvidenceLedger(
      const base::Context& ctx) override {
    return inner_.VerifyEvidenceLedger(ctx);
  }

 protected:
  // Protected so that a derived test store can reach the wrapped one directly, for instance to
  // prepare data behind its own scripted failures. As a reference it cannot be pointed elsewhere
  // later, and a copy of the wrapper works on the same store.
  store::ConfigStore& inner_;
};

}  // namespace corvane::testing
