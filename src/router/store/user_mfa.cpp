// Per-user TOTP records: the secret sealed at rest, and the replay guard on accepted codes.
#include "base/format.h"
#include "base/text.h"
#include "router/store/detail/db.h"
#include "router/store/detail/rows.h"
#include "router/store/detail/seal.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/errors.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// The order is a contract: ScanUserMFARecord reads these columns by position, 0 to 6, and
// UpsertUserMFA binds seven values in the same order. A change here has to be made in both.
constexpr std::string_view kMFAColumns =
    "username, totp_secret, totp_enabled, created_at, updated_at, last_used_at, last_counter";

// Makes " Alice " and "alice" the same record. Reads, writes and deletes in this file go through
// it, so a query that skips it could miss the row.
std::string MFAKey(std::string_view username) {
  return base::AsciiLower(base::TrimSpace(username));
}

std::expected<UserMFARecord, base::Error> ScanUserMFARecord(const detail::Statement& s,
                                                            detail::SealKeeper& seal) {
  UserMFARecord r;
  r.username = s.Text(0);
  // The row's username goes into Unseal just as the same key went into Seal in UpsertUserMFA, so
  // the two calls must keep agreeing on its form. A failure here fails the row; no record is
  // returned without its secret.
  auto secret = seal.Unseal(s.TextView(1), r.username);
  if (!secret)
    return std::unexpected(base::Errorf("unseal user mfa totp_secret: %w", secret.error()));
  r.totp_secret = std::move(*secret);
  r.totp_enabled = detail::StoredBool(s, 2);
  // The two required times fail the row if they cannot be read, while last_used_at may be absent.
  auto created = detail::RequiredTime(s, 3, "user mfa created_at");
  if (!created) return std::unexpected(created.error());
  auto updated = detail::RequiredTime(s, 4, "user mfa updated_at");
  if (!updated) return std::unexpected(updated.error());
  r.created_at = *created;
  r.updated_at = *updated;
  r.last_used_at = detail::NullableTime(s, 5);
  r.last_counter = s.Int(6);
  return r;
}

// Adapts the scan to the one-argument form that ReadRows and ReadOne are given. The keeper is
// captured by reference, so the lambda must not outlive it.
auto Scanner(detail::SealKeeper& seal) {
  return [&seal](const detail::Statement& s) { return ScanUserMFARecord(s, seal); };
}

}  // namespace

// The records come back with their secrets unsealed, so callers hold plain TOTP secrets and should
// keep them out of logs.
Result<std::vector<UserMFARecord>> SQLiteStore::ListUserMFA(const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("list user mfa: %w", lease.error()));
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT %s FROM router_user_mfa ORDER BY username ASC", kMFAColumns));
  if (!stmt) return std::unexpected(base::Errorf("list user mfa: %w", stmt.error()));
  return detail::ReadRows(*stmt, Scanner(*seal_), "scan user mfa", "iterate user mfa");
}

Result<std::optional<UserMFARecord>> SQLiteStore::LoadUserMFA(const base::Context& ctx,
                                                              std::string_view username) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("load user mfa: %w", lease.error()));
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT %s FROM router_user_mfa WHERE username = ?", kMFAColumns),
      {MFAKey(username)});
  if (!stmt) return std::unexpected(base::Errorf("load user mfa: %w", stmt.error()));
  return detail::ReadOne(*stmt, Scanner(*seal_), "load user mfa");
}

base::Status SQLiteStore::UpsertUserMFA(const base::Context& ctx, const UserMFARecord& mfa,
                                        const AuditInput& audit) {
  const base::Time now = clock_.Now().UTC();
  const std::string name = MFAKey(mfa.username);
  // Sealed before the transaction: the first seal may create the key file.
  auto sealed = seal_->Seal(base::TrimSpace(mfa.totp_secret), name);
  if (!sealed) {
    return std::unexpected(
        base::Errorf("upsert user mfa: %w", base::Errorf("seal totp secret: %w", sealed.error())));
  }
  // Matters for a new row only: the conflict branch below leaves created_at out, so an existing
  // record keeps its first value.
  const base::Time created = mfa.created_at.IsZero() ? now : mfa.created_at;
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("upsert user mfa: %w", tx.error()));
  // An existing row takes last_used_at and last_counter from the caller as well. A caller changing
  // something else must therefore pass on the current counter, because a lower one would move back
  // the limit that RecordUserTOTPUsed compares with.
  auto written = tx->Exec(
      base::Sprintf("INSERT INTO router_user_mfa (%s) VALUES (?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(username) DO UPDATE SET totp_secret = excluded.totp_secret, "
                    "totp_enabled = excluded.totp_enabled, updated_at = excluded.updated_at, "
                    "last_used_at = excluded.last_used_at, last_counter = excluded.last_counter",
                    kMFAColumns),
      {name, *sealed, detail::BoolArg(mfa.totp_enabled), detail::FormatStoreTime(created),
       detail::FormatStoreTime(now), detail::FormatNullableTime(mfa.last_used_at),
       mfa.last_counter});
  if (!written) return std::unexpected(base::Errorf("upsert user mfa: %w", written.error()));
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit user mfa transaction");
}

base::Status SQLiteStore::DeleteUserMFA(const base::Context& ctx, std::string_view username,
                                        const AuditInput& audit) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("delete user mfa: %w", tx.error()));
  // The number of deleted rows is not looked at: a user without a record is no error, and the
  // audit step still runs.
  auto deleted = tx->Exec("DELETE FROM router_user_mfa WHERE username = ?", {MFAKey(username)});
  if (!deleted) return std::unexpected(base::Errorf("delete user mfa: %w", deleted.error()));
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit user mfa delete transaction");
}

// The comparison and the write are one statement, so of two uses of one code the database
// lets exactly one through.
base::Status SQLiteStore::RecordUserTOTPUsed(const base::Context& ctx, std::string_view username,
                                             int64_t counter, base::Time at) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("record user totp use: %w", tx.error()));
  const std::string when = detail::FormatStoreTime(at);
  // With 100 stored, counter 101 changes one row; a second 101 changes none, since 101 < 101 is
  // false. Older counters are refused in the same way.
  auto changed = tx->Exec(
      "UPDATE router_user_mfa SET last_used_at = ?, last_counter = ?, updated_at = ? "
      "WHERE username = ? AND last_counter < ?",
      {when, counter, when, MFAKey(username), counter});
  if (!changed) return std::unexpected(base::Errorf("record user totp use: %w", changed.error()));
  // No changed row can also mean that the user has no TOTP record; callers get the same error for
  // both. The return comes before Commit, as nothing was written.
  if (*changed == 0) return std::unexpected(kTOTPCodeAlreadyUsed);
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("record user totp use: %w", committed.error()));
  }
  return {};
}

}  // namespace corvane::store
