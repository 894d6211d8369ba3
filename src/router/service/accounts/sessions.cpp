// The stored management sessions of the API's session cache, passed through to the store.
// Their writes (logins, logouts, expiry) go through on a full file system, from the storage
// reserve.

#include "base/text.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/users.h"
#include "router/service/storage/room.h"
#include "router/store/config_store.h"

namespace corvane::service {

base::Status Accounts::UpsertAuthSession(const base::Context& ctx,
                                         const store::AuthSessionRecord& session) {
  // The store call is passed as a callable, so ThroughReserve decides when it runs, and its status
  // comes back as the result of this method.
  return ThroughReserve(storage_, kSmallReserveUse,
                        [&] { return store_.UpsertAuthSession(ctx, session); });
}

std::expected<std::optional<store::AuthSessionRecord>, base::Error>
Accounts::LoadAuthSessionByTokenHash(const base::Context& ctx, std::string_view token_hash) {
  // Reads go straight to the store without the reserve, since only writes need room. The hash is
  // trimmed first, so " abc " looks up "abc". Callers test two layers: the outer result for a
  // failed read, then the optional for a record.
  return store_.LoadAuthSessionByTokenHash(ctx, base::TrimSpace(token_hash));
}

std::expected<std::vector<store::AuthSessionRecord>, base::Error> Accounts::ListAuthSessions(
    const base::Context& ctx, base::Time at) {
  return store_.ListAuthSessions(ctx, at);
}

std::expected<std::optional<store::AuthSessionRecord>, base::Error> Accounts::RevokeAuthSession(
    const base::Context& ctx, std::string_view id, base::Time at) {
  // The caller supplies the time of the revocation; now_ is not consulted here.
  return ThroughReserve(storage_, kSmallReserveUse,
                        [&] { return store_.RevokeAuthSession(ctx, base::TrimSpace(id), at); });
}

std::expected<std::vector<store::AuthSessionRecord>, base::Error>
Accounts::RevokeAuthSessionsForUser(const base::Context& ctx, std::string_view username,
                                    std::string_view keep_id, base::Time at) {
  return ThroughReserve(storage_, kSmallReserveUse, [&] {
    // The name gets the same normalising as in CreateLocalUser, so that it matches the stored
    // form. A keep_id of blanks reaches the store as an empty string.
    return store_.RevokeAuthSessionsForUser(ctx, NormalizeUsername(username),
                                            base::TrimSpace(keep_id), at);
  });
}

base::Status Accounts::PruneExpiredAuthSessions(const base::Context& ctx, base::Time at) {
  // Expiry is judged against the caller's time, as in ListAuthSessions.
  return ThroughReserve(storage_, kSmallReserveUse,
                        [&] { return store_.PruneExpiredAuthSessions(ctx, at); });
}

}  // namespace corvane::service
