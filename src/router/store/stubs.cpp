// The operations whose records are not built yet: each fails, naming itself, until it is.
#include "base/format.h"
#include "router/store/errors.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {

// The text is fixed and carries no id, so a caller that wants to say which snapshot was meant has
// to add that itself.
const base::Error kSnapshotNotFound("snapshot not found");
// RecordUserTOTPUsed returns this one without a prefix, unlike its other failures, so the message
// reaches the caller exactly as written here.
const base::Error kTOTPCodeAlreadyUsed("totp code already used");

namespace {

// Gives back a bare error, which the callers wrap in std::unexpected; that lets one helper serve
// base::Status and the various Result types alike. The name is typed by hand at each call, so
// renaming a method means changing its string too.
base::Error NotBuilt(std::string_view operation) {
  return base::Errorf("store operation %s is not built yet", operation);
}

}  // namespace

// The parameters are unnamed because nothing reads them: the result is not checked or stored, and
// a cancelled context makes no difference to the answer.
base::Status SQLiteStore::AppendNetworkIntegrityResult(const base::Context&,
                                                       const integrity::Result&) {
  return std::unexpected(NotBuilt("AppendNetworkIntegrityResult"));
}

// A snapshot handed in here is not kept, and the two methods that read snapshots fail in the same
// way.
base::Status SQLiteStore::AppendWorldSnapshot(const base::Context&, const WorldSnapshot&) {
  return std::unexpected(NotBuilt("AppendWorldSnapshot"));
}

// Reports an error and not success, so that a caller does not take old results for deleted.
base::Status SQLiteStore::ClearNetworkIntegrityResults(const base::Context&) {
  return std::unexpected(NotBuilt("ClearNetworkIntegrityResults"));
}

// The audit input is dropped together with the record: a refused creation leaves no audit entry.
base::Status SQLiteStore::CreateAPIToken(const base::Context&, const APITokenRecord&,
                                         const AuditInput&) {
  return std::unexpected(NotBuilt("CreateAPIToken"));
}

base::Status SQLiteStore::CreateUser(const base::Context&, const UserRecord&, const AuditInput&) {
  return std::unexpected(NotBuilt("CreateUser"));
}

// Known and unknown tokens get the same error, because no lookup takes place.
base::Status SQLiteStore::DeleteAPIToken(const base::Context&, std::string_view,
                                         const AuditInput&) {
  return std::unexpected(NotBuilt("DeleteAPIToken"));
}

// An empty map fails as well; there is no early success for a call with nothing to delete.
base::Status SQLiteStore::DeleteProtectionBlocks(
    const base::Context&, const std::map<std::string, std::vector<std::string>>&) {
  return std::unexpected(NotBuilt("DeleteProtectionBlocks"));
}

base::Status SQLiteStore::DeleteUser(const base::Context&, std::string_view, const AuditInput&) {
  return std::unexpected(NotBuilt("DeleteUser"));
}

base::Status SQLiteStore::DeleteUserMFA(const base::Context&, std::string_view, const AuditInput&) {
  return std::unexpected(NotBuilt("DeleteUserMFA"));
}

// The list is not looked at, so an empty one fails too, and the time goes unused.
base::Status SQLiteStore::DismissNotifications(const base::Context&,
                                               const std::vector<std::string>&, base::Time) {
  return std::unexpected(NotBuilt("DismissNotifications"));
}

// The error sits outside the optional. A success holding nullopt would read as "no such token", so
// callers must test the result before they look at the optional.
Result<std::optional<APITokenRecord>> SQLiteStore::FindAPITokenByPrefix(const base::Context&,
                                                                        std::string_view) {
  return std::unexpected(NotBuilt("FindAPITokenByPrefix"));
}

Result<std::optional<WorldSnapshot>> SQLiteStore::LatestWorldSnapshot(const base::Context&) {
  return std::unexpected(NotBuilt("LatestWorldSnapshot"));
}

// An error and not an empty vector, which would read as a store without tokens.
Result<std::vector<APITokenRecord>> SQLiteStore::ListAPITokens(const base::Context&) {
  return std::unexpected(NotBuilt("ListAPITokens"));
}

Result<std::vector<ProtectionBlockRecord>> SQLiteStore::ListActiveProtectionBlocks(
    const base::Context&, base::Time) {
  return std::unexpected(NotBuilt("ListActiveProtectionBlocks"));
}

// The time has no effect, since no session is read that it could filter.
Result<std::vector<AuthSessionRecord>> SQLiteStore::ListAuthSessions(const base::Context&,
                                                                     base::Time) {
  return std::unexpected(NotBuilt("ListAuthSessions"));
}

Result<std::vector<DeviceObservation>> SQLiteStore::ListDeviceObservations(const base::Context&) {
  return std::unexpected(NotBuilt("ListDeviceObservations"));
}

// The number is not checked: zero, negative and large values end in the same error.
Result<std::vector<NetworkIntegrityRecord>> SQLiteStore::ListNetworkIntegrityResults(
    const base::Context&, int64_t) {
  return std::unexpected(NotBuilt("ListNetworkIntegrityResults"));
}

Result<std::vector<UserMFARecord>> SQLiteStore::ListUserMFA(const base::Context&) {
  return std::unexpected(NotBuilt("ListUserMFA"));
}

Result<std::vector<UserRecord>> SQLiteStore::ListUsers(const base::Context&) {
  return std::unexpected(NotBuilt("ListUsers"));
}

Result<std::vector<WorldSnapshot>> SQLiteStore::ListWorldSnapshots(const base::Context&, int64_t) {
  return std::unexpected(NotBuilt("ListWorldSnapshots"));
}

Result<std::optional<APITokenRecord>> SQLiteStore::LoadAPIToken(const base::Context&,
                                                                std::string_view) {
  return std::unexpected(NotBuilt("LoadAPIToken"));
}

// Fails before the hash is compared with anything, so the outcome says nothing about whether a
// session exists.
Result<std::optional<AuthSessionRecord>> SQLiteStore::LoadAuthSessionByTokenHash(
    const base::Context&, std::string_view) {
  return std::unexpected(NotBuilt("LoadAuthSessionByTokenHash"));
}

Result<std::optional<UserRecord>> SQLiteStore::LoadUser(const base::Context&, std::string_view) {
  return std::unexpected(NotBuilt("LoadUser"));
}

Result<std::optional<UserMFARecord>> SQLiteStore::LoadUserMFA(const base::Context&,
                                                              std::string_view) {
  return std::unexpected(NotBuilt("LoadUserMFA"));
}

base::Status SQLiteStore::MarkNotificationsRead(const base::Context&,
                                                const std::vector<std::string>&, base::Time) {
  return std::unexpected(NotBuilt("MarkNotificationsRead"));
}

// Removes no rows whatever the time; a caller that runs this regularly gets the error on each run.
base::Status SQLiteStore::PruneExpiredAuthSessions(const base::Context&, base::Time) {
  return std::unexpected(NotBuilt("PruneExpiredAuthSessions"));
}

base::Status SQLiteStore::RecordAPITokenUsed(const base::Context&, std::string_view, base::Time) {
  return std::unexpected(NotBuilt("RecordAPITokenUsed"));
}

base::Status SQLiteStore::RecordUserLogin(const base::Context&, std::string_view, base::Time) {
  return std::unexpected(NotBuilt("RecordUserLogin"));
}

base::Status SQLiteStore::RecordUserLoginFailure(const base::Context&, std::string_view, base::Time,
                                                 int64_t, const std::optional<base::Time>&) {
  return std::unexpected(NotBuilt("RecordUserLoginFailure"));
}

base::Status SQLiteStore::RecordUserTOTPUsed(const base::Context&, std::string_view, int64_t,
                                             base::Time) {
  return std::unexpected(NotBuilt("RecordUserTOTPUsed"));
}

// No session is marked as revoked, so a caller must look at the error before it treats a logout as
// done.
Result<std::optional<AuthSessionRecord>> SQLiteStore::RevokeAuthSession(const base::Context&,
                                                                        std::string_view,
                                                                        base::Time) {
  return std::unexpected(NotBuilt("RevokeAuthSession"));
}

// Here too the error differs from an empty vector, which would say that the user had no session to
// revoke.
Result<std::vector<AuthSessionRecord>> SQLiteStore::RevokeAuthSessionsForUser(const base::Context&,
                                                                              std::string_view,
                                                                              std::string_view,
                                                                              base::Time) {
  return std::unexpected(NotBuilt("RevokeAuthSessionsForUser"));
}

// Gives no partial map: the caller gets the error and no state for any of the strings it passed.
Result<std::map<std::string, NotificationState>> SQLiteStore::SyncNotificationStates(
    const base::Context&, const std::vector<std::string>&, base::Time) {
  return std::unexpected(NotBuilt("SyncNotificationStates"));
}

base::Status SQLiteStore::UpdateAPIToken(const base::Context&, const APITokenRecord&,
                                         const AuditInput&) {
  return std::unexpected(NotBuilt("UpdateAPIToken"));
}

base::Status SQLiteStore::UpdateUser(const base::Context&, const UserRecord&, const AuditInput&) {
  return std::unexpected(NotBuilt("UpdateUser"));
}

// Nothing is inserted or replaced, so the caller still holds the only copy of the session.
base::Status SQLiteStore::UpsertAuthSession(const base::Context&, const AuthSessionRecord&) {
  return std::unexpected(NotBuilt("UpsertAuthSession"));
}

base::Status SQLiteStore::UpsertDeviceObservations(const base::Context&,
                                                   const std::vector<DeviceObservation>&) {
  return std::unexpected(NotBuilt("UpsertDeviceObservations"));
}

// The list is refused as a whole and not record by record, so there is no half-written state to
// undo.
base::Status SQLiteStore::UpsertProtectionBlocks(const base::Context&,
                                                 const std::vector<ProtectionBlockRecord>&) {
  return std::unexpected(NotBuilt("UpsertProtectionBlocks"));
}

base::Status SQLiteStore::UpsertUserMFA(const base::Context&, const UserMFARecord&,
                                        const AuditInput&) {
  return std::unexpected(NotBuilt("UpsertUserMFA"));
}

}  // namespace corvane::store
