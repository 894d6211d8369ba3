// Login session records: only hashes and digests of the session secrets are kept.
#include <chrono>

#include "base/format.h"
#include "base/text.h"
#include "router/store/detail/db.h"
#include "router/store/detail/rows.h"
#include "router/store/detail/store_time.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// The order matters in three places: ScanAuthSessionRecord reads these columns by position, 0 for
// id up to 11 for revoked_at, and the upsert's twelve placeholders and its argument list follow
// the same order. A column added or moved here has to move in the other two as well.
constexpr std::string_view kSessionColumns =
    "id, token_hash, username, role, source, must_change_password, password_hash_digest, "
    "write_intent_hash, created_at, last_seen_at, expires_at, revoked_at";

// A revocation time reads as absent when NULL, empty or unparsable; SQL sees it the same way.
constexpr std::string_view kNotRevoked = "store_time_key(revoked_at) IS NULL";

// How long a revoked session that has not expired stays loadable by its token hash.
constexpr auto kRevokedKept = std::chrono::hours(24);

// Copies the current row into a record. The creation, last-seen and expiry times are required: one
// that cannot be parsed fails the scan with an error naming its column, and a list that meets such
// a row fails as a whole. The revocation time has no error path and may be absent.
std::expected<AuthSessionRecord, base::Error> ScanAuthSessionRecord(const detail::Statement& s) {
  AuthSessionRecord r;
  r.id = s.Text(0);
  r.token_hash = s.Text(1);
  r.username = s.Text(2);
  r.role = s.Text(3);
  r.source = s.Text(4);
  r.must_change_password = detail::StoredBool(s, 5);
  r.password_hash_digest = s.Text(6);
  r.write_intent_hash = s.Text(7);
  auto created = detail::RequiredTime(s, 8, "auth session created_at");
  if (!created) return std::unexpected(created.error());
  auto seen = detail::RequiredTime(s, 9, "auth session last_seen_at");
  if (!seen) return std::unexpected(seen.error());
  auto expires = detail::RequiredTime(s, 10, "auth session expires_at");
  if (!expires) return std::unexpected(expires.error());
  r.created_at = *created;
  r.last_seen_at = *seen;
  r.expires_at = *expires;
  r.revoked_at = detail::NullableTime(s, 11);
  return r;
}

}  // namespace

// A stored revocation time is never cleared or moved: a stale copy written back after a
// logout must not bring the session back.
base::Status SQLiteStore::UpsertAuthSession(const base::Context& ctx,
                                            const AuthSessionRecord& session) {
  // One clock reading serves both defaults, so a session given neither time is stored with
  // created_at equal to last_seen_at. The expiry has no default and is stored as the caller gave
  // it.
  const base::Time now = clock_.Now().UTC();
  const base::Time created = session.created_at.IsZero() ? now : session.created_at;
  const base::Time seen = session.last_seen_at.IsZero() ? now : session.last_seen_at;
  // A write transaction: it goes through on a full file system in the log's room and, for
  // a page it may need, from the storage reserve.
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("upsert auth session: %w", tx.error()));
  // Only a conflict on id becomes an update; a token hash already held under another id still
  // fails on its UNIQUE constraint. created_at is missing from the SET list, so the first insert
  // fixes it. In the CASE, a bare revoked_at is the stored value and excluded.revoked_at the
  // incoming one: with 12:05 stored, an incoming 12:20 or NULL leaves 12:05, while a stored NULL
  // takes whatever comes in.
  auto done = tx->Exec(
      base::Sprintf(
          "INSERT INTO router_auth_sessions (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET token_hash = excluded.token_hash, "
          "username = excluded.username, role = excluded.role, source = excluded.source, "
          "must_change_password = excluded.must_change_password, "
          "password_hash_digest = excluded.password_hash_digest, "
          "write_intent_hash = excluded.write_intent_hash, last_seen_at = excluded.last_seen_at, "
          "expires_at = excluded.expires_at, "
          "revoked_at = CASE WHEN %s THEN excluded.revoked_at ELSE revoked_at END",
          kSessionColumns, kNotRevoked),
      {base::Trimmed(session.id), base::Trimmed(session.token_hash),
       base::Trimmed(session.username), base::Trimmed(session.role), base::Trimmed(session.source),
       detail::BoolArg(session.must_change_password), base::Trimmed(session.password_hash_digest),
       base::Trimmed(session.write_intent_hash), detail::FormatStoreTime(created),
       detail::FormatStoreTime(seen), detail::FormatStoreTime(session.expires_at),
       detail::FormatNullableTime(session.revoked_at)});
  if (!done) return std::unexpected(base::Errorf("upsert auth session: %w", done.error()));
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("upsert auth session: %w", committed.error()));
  }
  return {};
}

// Has three outcomes: an error, an empty optional when no row has the hash, or the record. Neither
// revocation nor expiry is filtered here, so a caller that wants a live session has to look at
// revoked_at and expires_at itself.
Result<std::optional<AuthSessionRecord>> SQLiteStore::LoadAuthSessionByTokenHash(
    const base::Context& ctx, std::string_view token_hash) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("load auth session: %w", lease.error()));
  // The hash is trimmed as it was when stored, so "hash-1\n" finds the row kept as "hash-1".
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT %s FROM router_auth_sessions WHERE token_hash = ?", kSessionColumns),
      {base::TrimSpace(token_hash)});
  if (!stmt) return std::unexpected(base::Errorf("load auth session: %w", stmt.error()));
  return detail::ReadOne(*stmt, ScanAuthSessionRecord, "load auth session");
}

Result<std::vector<AuthSessionRecord>> SQLiteStore::ListAuthSessions(const base::Context& ctx,
                                                                     base::Time at) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("list auth sessions: %w", lease.error()));
  // Times are compared by key and not as text, because text does not follow the instant:
  // "12:00:00.5Z" sorts before "12:00:00Z", as '.' comes before 'Z'. A session that expires
  // exactly at the given time is already left out, which matches the <= in
  // PruneExpiredAuthSessions. The id settles the order of sessions created at the same instant.
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT %s FROM router_auth_sessions WHERE %s AND %s(expires_at) > ? "
                    "ORDER BY %s(created_at) DESC, id DESC",
                    kSessionColumns, kNotRevoked, detail::kTimeKeyFunction,
                    detail::kTimeKeyFunction),
      {detail::TimeKeyOf(at)});
  if (!stmt) return std::unexpected(base::Errorf("list auth sessions: %w", stmt.error()));
  return detail::ReadRows(*stmt, ScanAuthSessionRecord, "scan auth session",
                          "iterate auth sessions");
}

// An unknown id and a session already revoked both give an empty optional, not an error, so a
// repeated logout is harmless and the first revocation time stands.
Result<std::optional<AuthSessionRecord>> SQLiteStore::RevokeAuthSession(const base::Context& ctx,
                                                                        std::string_view id,
                                                                        base::Time at) {
  const std::string key = base::Trimmed(id);
  const base::Time when = at.UTC();
  // The read and the update share one write transaction, so no other writer can change the row
  // between them.
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("revoke auth session: %w", tx.error()));
  std::optional<AuthSessionRecord> session;
  {
    auto stmt = tx->Prepare(base::Sprintf("SELECT %s FROM router_auth_sessions WHERE id = ? AND %s",
                                          kSessionColumns, kNotRevoked),
                            {key});
    if (!stmt)
      return std::unexpected(base::Errorf("load auth session for revoke: %w", stmt.error()));
    auto loaded = detail::ReadOne(*stmt, ScanAuthSessionRecord, "load auth session for revoke");
    if (!loaded) return std::unexpected(loaded.error());
    // Returning without a commit loses nothing, since only a read has run so far.
    if (!*loaded) return std::optional<AuthSessionRecord>();
    session = std::move(*loaded);
  }
  const std::string text = detail::FormatStoreTime(when);
  // The id alone is enough here: the read above has already established, in this transaction, that
  // the session is not revoked.
  auto marked =
      tx->Exec("UPDATE router_auth_sessions SET revoked_at = ?, last_seen_at = ? WHERE id = ?",
               {text, text, key});
  if (!marked)
    return std::unexpected(base::Errorf("mark auth session revoked: %w", marked.error()));
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(
        base::Errorf("commit auth session revoke transaction: %w", committed.error()));
  }
  // The record was read before the update, so the new time is filled in by hand. Its last_seen_at
  // still holds the earlier value, although the stored row now has the revocation time there.
  session->revoked_at = when;
  return session;
}

// Revokes the user's sessions except keep_id and returns them in no set order. Expiry is not
// looked at, so expired sessions that are still stored are revoked and returned too. A keep_id
// that matches no session spares none.
Result<std::vector<AuthSessionRecord>> SQLiteStore::RevokeAuthSessionsForUser(
    const base::Context& ctx, std::string_view username, std::string_view keep_id, base::Time at) {
  const std::string name = base::AsciiLower(base::TrimSpace(username));
  const std::string keep = base::Trimmed(keep_id);
  const base::Time when = at.UTC();
  // SQLite's lower() folds ASCII letters only, as user names are ASCII.
  const std::string condition =
      base::Sprintf("lower(username) = ? AND %s AND id <> ?", kNotRevoked);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("revoke auth sessions for user: %w", tx.error()));
  std::vector<AuthSessionRecord> revoked;
  {
    // The same condition picks the rows here and in the update below. Within one transaction that
    // makes the returned list exactly the rows that get marked; change one use and the two can
    // drift apart.
    auto stmt = tx->Prepare(
        base::Sprintf("SELECT %s FROM router_auth_sessions WHERE %s", kSessionColumns, condition),
        {name, keep});
    if (!stmt) {
      return std::unexpected(base::Errorf("list auth sessions for user revoke: %w", stmt.error()));
    }
    auto read = detail::ReadRows(*stmt, ScanAuthSessionRecord, "scan auth session for user revoke",
                                 "iterate auth sessions for user revoke");
    if (!read) return std::unexpected(read.error());
    revoked = std::move(*read);
  }
  const std::string text = detail::FormatStoreTime(when);
  // Arguments bind by position: the two times of the SET come first, then the name and the spared
  // id of the condition.
  auto marked = tx->Exec(
      base::Sprintf("UPDATE router_auth_sessions SET revoked_at = ?, last_seen_at = ? WHERE %s",
                    condition),
      {text, text, name, keep});
  if (!marked) {
    return std::unexpected(base::Errorf("mark auth sessions for user revoked: %w", marked.error()));
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(
        base::Errorf("commit auth sessions for user revoke transaction: %w", committed.error()));
  }
  for (AuthSessionRecord& session : revoked) session.revoked_at = when;
  return revoked;
}

base::Status SQLiteStore::PruneExpiredAuthSessions(const base::Context& ctx, base::Time at) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("prune expired auth sessions: %w", tx.error()));
  // Either ground is enough: the session has expired, or it was revoked at least kRevokedKept ago.
  // Pruning at noon on 2 May removes one revoked at noon on 1 May and keeps one revoked an hour
  // later, unless that has expired. Without a revocation time the key is NULL and the second
  // comparison is not true, so only expiry can remove the row.
  auto done =
      tx->Exec(base::Sprintf("DELETE FROM router_auth_sessions WHERE %s(expires_at) <= ? OR "
                             "%s(revoked_at) <= ?",
                             detail::kTimeKeyFunction, detail::kTimeKeyFunction),
               {detail::TimeKeyOf(at), detail::TimeKeyOf(at.Add(-kRevokedKept))});
  if (!done) return std::unexpected(base::Errorf("prune expired auth sessions: %w", done.error()));
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("prune expired auth sessions: %w", committed.error()));
  }
  return {};
}

}  // namespace corvane::store
