// Local user records and their login bookkeeping.
#include "base/format.h"
#include "base/text.h"
#include "router/store/detail/db.h"
#include "router/store/detail/rows.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// Thirteen columns, read by position 0 to 12 in ScanUserRecord and bound in the same order by
// InsertUserTx. UpdateUser has a SET list of its own, so a new column has to be added there by
// hand.
constexpr std::string_view kUserColumns =
    "username, display_name, role, enabled, password_hash, must_change_password, created_at, "
    "updated_at, last_login_at, last_password_change_at, failed_login_count, "
    "last_failed_login_at, locked_until";

// Needs a statement that selects exactly kUserColumns, in that order. Only created_at and
// updated_at can fail the scan; the nullable times are simply absent when the user has, for
// example, never logged in or never been locked out.
std::expected<UserRecord, base::Error> ScanUserRecord(const detail::Statement& s) {
  UserRecord u;
  u.username = s.Text(0);
  u.display_name = s.Text(1);
  u.role = s.Text(2);
  u.enabled = detail::StoredBool(s, 3);
  u.password_hash = s.Text(4);
  u.must_change_password = detail::StoredBool(s, 5);
  auto created = detail::RequiredTime(s, 6, "user created_at");
  if (!created) return std::unexpected(created.error());
  auto updated = detail::RequiredTime(s, 7, "user updated_at");
  if (!updated) return std::unexpected(updated.error());
  u.created_at = *created;
  u.updated_at = *updated;
  u.last_login_at = detail::NullableTime(s, 8);
  u.last_password_change_at = detail::NullableTime(s, 9);
  u.failed_login_count = s.Int(10);
  u.last_failed_login_at = detail::NullableTime(s, 11);
  u.locked_until = detail::NullableTime(s, 12);
  return u;
}

// Works inside the caller's transaction and does not commit, so that CreateUser can put the audit
// entry and the user row into one commit. The username is trimmed here, which matches the trimming
// in LoadUser: " bob " is stored and found as "bob".
base::Status InsertUserTx(detail::Tx& tx, const UserRecord& u) {
  auto inserted = tx.Exec(
      base::Sprintf("INSERT INTO router_users (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    kUserColumns),
      {std::string(base::TrimSpace(u.username)), u.display_name, u.role, detail::BoolArg(u.enabled),
       u.password_hash, detail::BoolArg(u.must_change_password),
       detail::FormatStoreTime(u.created_at), detail::FormatStoreTime(u.updated_at),
       detail::FormatNullableTime(u.last_login_at),
       detail::FormatNullableTime(u.last_password_change_at), u.failed_login_count,
       detail::FormatNullableTime(u.last_failed_login_at),
       detail::FormatNullableTime(u.locked_until)});
  if (!inserted) return std::unexpected(base::Errorf("insert user: %w", inserted.error()));
  return {};
}

}  // namespace

// Sorted by username in the query, so callers get a stable order. The lease is held until the rows
// have been read into the vector.
Result<std::vector<UserRecord>> SQLiteStore::ListUsers(const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("list users: %w", lease.error()));
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT %s FROM router_users ORDER BY username ASC", kUserColumns));
  if (!stmt) return std::unexpected(base::Errorf("list users: %w", stmt.error()));
  return detail::ReadRows(*stmt, ScanUserRecord, "scan user", "iterate users");
}

Result<std::optional<UserRecord>> SQLiteStore::LoadUser(const base::Context& ctx,
                                                        std::string_view username) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("load user: %w", lease.error()));
  auto stmt =
      lease->Prepare(base::Sprintf("SELECT %s FROM router_users WHERE username = ?", kUserColumns),
                     {base::TrimSpace(username)});
  if (!stmt) return std::unexpected(base::Errorf("load user: %w", stmt.error()));
  return detail::ReadOne(*stmt, ScanUserRecord, "load user");
}

base::Status SQLiteStore::CreateUser(const base::Context& ctx, const UserRecord& user,
                                     const AuditInput& audit) {
  // One reading of the clock serves both times, so a user created without a created_at gets two
  // equal values.
  const base::Time now = clock_.Now().UTC();
  UserRecord u = user;
  // A created_at set by the caller is kept, for instance for a record brought over from elsewhere;
  // updated_at is replaced in any case.
  if (u.created_at.IsZero()) u.created_at = now;
  u.updated_at = now;
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("create user: %w", tx.error()));
  // Passed on as it is, since InsertUserTx has already put its own prefix on the error. Returning
  // here skips the audit and the commit.
  if (auto inserted = InsertUserTx(*tx, u); !inserted) return inserted;
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit user create transaction");
}

base::Status SQLiteStore::UpdateUser(const base::Context& ctx, const UserRecord& user,
                                     const AuditInput& audit) {
  const base::Time now = clock_.Now().UTC();
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("update user: %w", tx.error()));
  // Writes the whole record, not just the differences: an absent optional time becomes NULL, so
  // leaving out locked_until lifts a lock. Callers should load the user, change it and hand it
  // back complete. The username only selects the row and created_at is not in the list, so neither
  // can be changed here.
  auto changed = tx->Exec(
      "UPDATE router_users SET display_name = ?, role = ?, enabled = ?, password_hash = ?, "
      "must_change_password = ?, updated_at = ?, last_login_at = ?, "
      "last_password_change_at = ?, failed_login_count = ?, last_failed_login_at = ?, "
      "locked_until = ? WHERE username = ?",
      {user.display_name, user.role, detail::BoolArg(user.enabled), user.password_hash,
       detail::BoolArg(user.must_change_password), detail::FormatStoreTime(now),
       detail::FormatNullableTime(user.last_login_at),
       detail::FormatNullableTime(user.last_password_change_at), user.failed_login_count,
       detail::FormatNullableTime(user.last_failed_login_at),
       detail::FormatNullableTime(user.locked_until), user.username});
  if (!changed) return std::unexpected(base::Errorf("update user: %w", changed.error()));
  // SQLite counts a matched row as changed even if its values stay the same, so zero means that no
  // user has this name. The check comes before the audit step, so a missing user leaves no audit
  // entry.
  if (*changed == 0) return std::unexpected(base::Errorf("user %q not found", user.username));
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit user update transaction");
}

base::Status SQLiteStore::DeleteUser(const base::Context& ctx, std::string_view username,
                                     const AuditInput& audit) {
  // A view into the caller's string, used for the delete and for the error text; it needs no copy
  // because it does not outlive the call.
  const std::string_view name = base::TrimSpace(username);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("delete user: %w", tx.error()));
  // The user's TOTP record goes with the row through its cascading foreign key.
  auto deleted = tx->Exec("DELETE FROM router_users WHERE username = ?", {name});
  if (!deleted) return std::unexpected(base::Errorf("delete user: %w", deleted.error()));
  // Unlike DeleteUserMFA, a name without a row is an error here, returned before anything is
  // audited or committed.
  if (*deleted == 0) return std::unexpected(base::Errorf("user %q not found", name));
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit user delete transaction");
}

base::Status SQLiteStore::RecordUserLogin(const base::Context& ctx, std::string_view username,
                                          base::Time at) {
  // A write transaction, not a statement of its own: it goes through on a full file system
  // in the log's room and, for a page it may need, from the storage reserve.
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("record user login: %w", tx.error()));
  // One text for both columns, so last_login_at and updated_at agree to the last digit.
  const std::string when = detail::FormatStoreTime(at);
  // The login time and the reset of the failure count, last failure and lock are one statement, so
  // no reader can see a fresh login beside an old lock. The number of changed rows is not checked,
  // so an unknown username still ends in success.
  auto done = tx->Exec(
      "UPDATE router_users SET last_login_at = ?, updated_at = ?, failed_login_count = 0, "
      "last_failed_login_at = NULL, locked_until = NULL WHERE username = ?",
      {when, when, base::TrimSpace(username)});
  if (!done) return std::unexpected(base::Errorf("record user login: %w", done.error()));
  // Committed directly and not through AuditAndCommitTx: this call takes no audit input and adds
  // no audit entry.
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("record user login: %w", committed.error()));
  }
  return {};
}

// Writes the count it is handed: counting is the caller's, which serialises the attempts.
base::Status SQLiteStore::RecordUserLoginFailure(const base::Context& ctx,
                                                 std::string_view username, base::Time at,
                                                 int64_t failures,
                                                 const std::optional<base::Time>& locked_until) {
  // As RecordUserLogin: counted also on a full file system, so that the lock-out holds.
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("record user login failure: %w", tx.error()));
  const std::string when = detail::FormatStoreTime(at);
  // The last login is left alone. The lock is overwritten each time: passing 3 failures and no
  // locked_until stores 3 and sets the lock to NULL, even if one was there. A caller that wants an
  // earlier lock to stay has to pass it again.
  auto done = tx->Exec(
      "UPDATE router_users SET failed_login_count = ?, last_failed_login_at = ?, updated_at = ?, "
      "locked_until = ? WHERE username = ?",
      {failures, when, when, detail::FormatNullableTime(locked_until), base::TrimSpace(username)});
  if (!done) return std::unexpected(base::Errorf("record user login failure: %w", done.error()));
  // Until this succeeds the new count is not stored, so on an error the caller must not assume
  // that the failure was recorded.
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("record user login failure: %w", committed.error()));
  }
  return {};
}

}  // namespace corvane::store
