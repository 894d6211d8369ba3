// API token records: the secret's hash, a unique lookup prefix, scopes as a JSON array.
#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "router/store/detail/db.h"
#include "router/store/detail/rows.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// Stores and finds API token records in one SQLite table. Reads and the last-use stamp borrow a
// connection from the database object, while create, update and delete open a write transaction
// that also carries the audit entry, so change and entry are committed together. This column list
// feeds the selects and the insert, and the row scanner reads by position, so its order must match
// the scanner's indexes and the insert's arguments.
constexpr std::string_view kTokenColumns =
    "id, name, role, enabled, token_hash, prefix, scopes_json, created_at, updated_at, "
    "last_used_at, expires_at";

// Scopes share one text column as a JSON array: "read" and "write" become ["read","write"].
std::string EncodeAPITokenScopes(const std::vector<std::string>& scopes) {
  return json::Encode(scopes);
}

std::expected<std::vector<std::string>, base::Error> DecodeAPITokenScopes(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  // A blank column means no scopes, while other text must be a valid array or the read fails.
  if (trimmed.empty()) return std::vector<std::string>();
  return json::Decode<std::vector<std::string>>(trimmed, json::Mode::kStrict);
}

// Turns the current row into a record; the numbers are positions in kTokenColumns, from 0 for id
// to 10 for expires_at.
std::expected<APITokenRecord, base::Error> ScanAPITokenRecord(const detail::Statement& s) {
  APITokenRecord t;
  t.id = s.Text(0);
  t.name = s.Text(1);
  t.role = s.Text(2);
  t.enabled = detail::StoredBool(s, 3);
  t.token_hash = s.Text(4);
  t.prefix = s.Text(5);
  auto scopes = DecodeAPITokenScopes(s.TextView(6));
  // Bad scopes fail the row instead of yielding a token with an empty list.
  if (!scopes) return std::unexpected(base::Errorf("decode api token scopes: %w", scopes.error()));
  t.scopes = std::move(*scopes);
  // The creation and update times must parse or the row is an error; the two optional times below
  // have no failure path.
  auto created = detail::RequiredTime(s, 7, "api token created_at");
  if (!created) return std::unexpected(created.error());
  auto updated = detail::RequiredTime(s, 8, "api token updated_at");
  if (!updated) return std::unexpected(updated.error());
  t.created_at = *created;
  t.updated_at = *updated;
  t.last_used_at = detail::NullableTime(s, 9);
  t.expires_at = detail::NullableTime(s, 10);
  return t;
}

// The eleven placeholders and arguments follow the column list one for one. Text fields are
// trimmed except the hash, which is stored exactly as given.
base::Status InsertAPITokenTx(detail::Tx& tx, const APITokenRecord& t) {
  auto inserted = tx.Exec(
      base::Sprintf("INSERT INTO router_api_tokens (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    kTokenColumns),
      {base::Trimmed(t.id), base::Trimmed(t.name), base::Trimmed(t.role),
       detail::BoolArg(t.enabled), t.token_hash, base::Trimmed(t.prefix),
       EncodeAPITokenScopes(t.scopes), detail::FormatStoreTime(t.created_at),
       detail::FormatStoreTime(t.updated_at), detail::FormatNullableTime(t.last_used_at),
       detail::FormatNullableTime(t.expires_at)});
  if (!inserted) return std::unexpected(base::Errorf("insert api token: %w", inserted.error()));
  return {};
}

}  // namespace

Result<std::vector<APITokenRecord>> SQLiteStore::ListAPITokens(const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("list api tokens: %w", lease.error()));
  // The newest token comes first, with the id breaking ties between equal creation times. Sorting
  // goes through the time key function, not the raw column text.
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT %s FROM router_api_tokens ORDER BY %s(created_at) DESC, id DESC",
                    kTokenColumns, detail::kTimeKeyFunction));
  if (!stmt) return std::unexpected(base::Errorf("list api tokens: %w", stmt.error()));
  return detail::ReadRows(*stmt, ScanAPITokenRecord, "scan api token", "iterate api tokens");
}

namespace {

// The token whose `column` (a fixed name) equals `value`; `context` names the failures.
Result<std::optional<APITokenRecord>> LoadTokenBy(detail::Lease& lease, std::string_view column,
                                                  std::string_view value,
                                                  std::string_view context) {
  // A column name cannot be a bound parameter, so it is formatted into the SQL and must be a
  // constant from this code. The value is bound, after trimming.
  auto stmt = lease.Prepare(
      base::Sprintf("SELECT %s FROM router_api_tokens WHERE %s = ?", kTokenColumns, column),
      {base::TrimSpace(value)});
  if (!stmt) return std::unexpected(base::Errorf("%s: %w", context, stmt.error()));
  return detail::ReadOne(*stmt, ScanAPITokenRecord, context);
}

}  // namespace

Result<std::optional<APITokenRecord>> SQLiteStore::LoadAPIToken(const base::Context& ctx,
                                                                std::string_view id) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("load api token: %w", lease.error()));
  // An id that matches nothing is a success with an empty optional; only database or decoding
  // trouble is an error.
  return LoadTokenBy(*lease, "id", id, "load api token");
}

Result<std::optional<APITokenRecord>> SQLiteStore::FindAPITokenByPrefix(const base::Context& ctx,
                                                                        std::string_view prefix) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("find api token by prefix: %w", lease.error()));
  // The query does not filter on enabled or expires_at, so a disabled or expired token is returned
  // too and the caller must check both.
  return LoadTokenBy(*lease, "prefix", prefix, "find api token by prefix");
}

base::Status SQLiteStore::CreateAPIToken(const base::Context& ctx, const APITokenRecord& token,
                                         const AuditInput& audit) {
  const base::Time now = clock_.Now().UTC();
  APITokenRecord t = token;
  // A creation time set by the caller is kept, and only an unset one becomes now; updated_at is
  // overwritten either way.
  if (t.created_at.IsZero()) t.created_at = now;
  t.updated_at = now;
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("create api token: %w", tx.error()));
  // Returning here skips the commit, so neither the token nor an audit entry is stored.
  if (auto inserted = InsertAPITokenTx(*tx, t); !inserted) return inserted;
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit api token create transaction");
}

base::Status SQLiteStore::UpdateAPIToken(const base::Context& ctx, const APITokenRecord& token,
                                         const AuditInput& audit) {
  // The time and scopes are turned into text before the write transaction begins, which keeps the
  // transaction short.
  const std::string now = detail::FormatStoreTime(clock_.Now());
  const std::string scopes = EncodeAPITokenScopes(token.scopes);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("update api token: %w", tx.error()));
  // created_at is absent from the SET list, so the value in `token` is ignored. The other fields
  // are all replaced, and an unset last use or expiry clears the stored one.
  auto changed = tx->Exec(
      "UPDATE router_api_tokens SET name = ?, role = ?, enabled = ?, token_hash = ?, prefix = ?, "
      "scopes_json = ?, updated_at = ?, last_used_at = ?, expires_at = ? WHERE id = ?",
      {base::Trimmed(token.name), base::Trimmed(token.role), detail::BoolArg(token.enabled),
       token.token_hash, base::Trimmed(token.prefix), scopes, now,
       detail::FormatNullableTime(token.last_used_at), detail::FormatNullableTime(token.expires_at),
       base::Trimmed(token.id)});
  if (!changed) return std::unexpected(base::Errorf("update api token: %w", changed.error()));
  // SQLite counts matched rows even when no value differs, so 0 means that no such id exists. The
  // message quotes the id as passed, spaces included.
  if (*changed == 0) return std::unexpected(base::Errorf("api token %q not found", token.id));
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit api token update transaction");
}

base::Status SQLiteStore::DeleteAPIToken(const base::Context& ctx, std::string_view id,
                                         const AuditInput& audit) {
  // The trimmed id serves both the lookup and the error text.
  const std::string key = base::Trimmed(id);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("delete api token: %w", tx.error()));
  auto deleted = tx->Exec("DELETE FROM router_api_tokens WHERE id = ?", {key});
  if (!deleted) return std::unexpected(base::Errorf("delete api token: %w", deleted.error()));
  // Deleting an unknown id is an error and returns before the audit entry is written.
  if (*deleted == 0) return std::unexpected(base::Errorf("api token %q not found", key));
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit api token delete transaction");
}

// Stamps a use with a single statement, without an audit entry. The time comes from the caller,
// not from the store's clock.
base::Status SQLiteStore::RecordAPITokenUsed(const base::Context& ctx, std::string_view id,
                                             base::Time at) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("record api token use: %w", lease.error()));
  const std::string when = detail::FormatStoreTime(at);
  // One string fills both columns, so updated_at moves with each use. The number of changed rows
  // is not looked at, so an unknown id counts as success.
  auto done =
      lease->Exec("UPDATE router_api_tokens SET last_used_at = ?, updated_at = ? WHERE id = ?",
                  {when, when, base::TrimSpace(id)});
  if (!done) return std::unexpected(base::Errorf("record api token use: %w", done.error()));
  return {};
}

}  // namespace corvane::store
