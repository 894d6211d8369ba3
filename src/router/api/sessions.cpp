// Cookie sessions: issue, resolution against the stored record, revalidation against the
// account, the limits of 128 cached and stored sessions, and the ending operations. The
// store is authoritative; the cache adds only the raw write-intent token.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/crypto/crypto.h"
#include "router/api/auth.h"
#include "router/api/detail/http_date.h"
#include "router/api/detail/login_code_lock.h"
#include "router/api/detail/server_memory.h"
#include "router/api/detail/session_cache.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/core/config_reads.h"
#include "router/service/service.h"
#include "router/store/records.h"

namespace corvane::api {

// Derived once per session id: a bootstrap digest costs a full PBKDF2 run.
struct Server::BootstrapDigests {
  std::mutex mu;
  // Maps a session id to its digest. Entries leave through DeleteAuthSession and
  // PrunePersistentAuthSessions; without those two the map would grow with each bootstrap login.
  std::map<std::string, std::string, std::less<>> by_id;
};

namespace {

// How old a stored session's last-seen time may grow before a request writes it again.
constexpr std::chrono::seconds kLastSeenRefresh{60};

// Expires comes from the session, Max-Age from the lifetime constant. They agree because
// WriteAuthSession sets expires_at to now plus that lifetime just before: an issue at 08:00:00
// gives Expires 20:00:00 and Max-Age 43200.
std::string SessionCookie(const Request& req, std::string_view token, const AuthSession& session) {
  std::string cookie =
      base::Sprintf("%s=%s; Path=/; Expires=%s; Max-Age=%d; HttpOnly", kSessionCookieName, token,
                    detail::FormatHTTPDate(session.expires_at),
                    std::chrono::seconds(kAuthSessionLifetime).count());
  if (SecureCookie(req)) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  return cookie;
}

void WriteSessionAnswer(Response& res, const AuthSession& session) {
  json::Writer w;
  w.BeginObject();
  w.Key("auth_enabled");
  w.Bool(true);
  w.Key("authenticated");
  w.Bool(true);
  auto text = [&w](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  text("username", session.username);
  text("role", session.role);
  text("method", kMethodSession);
  text("source", session.source);
  if (session.must_change_password) {
    w.Key("must_change_password");
    w.Bool(true);
  }
  text("write_intent_token", session.write_intent_token);
  text("expires_at", FormatOptionalTime(session.expires_at));
  w.EndObject();
  WriteJSONText(res, 200, w.Take());
}

}  // namespace

// The username is trimmed but the password is taken as given, since spaces may belong to it. An
// empty clock function falls back to the system time. The service and the logger are held by
// pointer and must outlive the server.
Server::Server(service::Service* service, const base::Logger& logger, std::string_view ui_dir,
               std::string_view username, std::string_view password,
               std::function<base::Time()> now, StoreChanges* changes)
    : service_(service),
      logger_(&logger),
      changes_(changes),
      memory_(std::make_unique<detail::ServerMemory>()),
      ui_dir_(base::TrimSpace(ui_dir)),
      auth_{std::string(base::TrimSpace(username)), std::string(password)},
      now_(now ? std::move(now) : [] { return base::Time::Now(); }),
      sessions_(std::make_unique<detail::SessionCache>()),
      bootstrap_digests_(std::make_unique<BootstrapDigests>()),
      login_codes_(std::make_unique<detail::LoginCodeLock>()) {
  RegisterRoutes();
}

// Defined here because destroying the unique_ptr to BootstrapDigests needs the complete type,
// which is defined in this source.
Server::~Server() = default;

base::Time Server::Now() const { return now_().UTC(); }

std::expected<std::string, base::Error> Server::BootstrapDigest(std::string_view session_id) const {
  {
    std::lock_guard lock(bootstrap_digests_->mu);
    auto it = bootstrap_digests_->by_id.find(session_id);
    if (it != bootstrap_digests_->by_id.end()) return it->second;
  }
  // Derived outside the lock; two first uses of one id at once only derive it twice.
  auto digest = BootstrapPasswordDigest(auth_.password, session_id);
  if (!digest) return digest;
  std::lock_guard lock(bootstrap_digests_->mu);
  bootstrap_digests_->by_id.emplace(std::string(session_id), *digest);
  return digest;
}

// Each call stamps the record with the current time as its last-seen time, so callers avoid it
// when nothing else has changed.
base::Status Server::PersistAuthSession(const base::Context& ctx,
                                        const AuthSession& session) const {
  return service_->accounts().UpsertAuthSession(ctx, AuthSessionRecordFromSession(session, Now()));
}

// The caller's template brings the identity; token, hashes, id and expiry are filled in here. The
// store is written before the cache and the cookie, so a failure up to that point answers 500
// without handing out a cookie that no record backs.
void Server::WriteAuthSession(const Request& req, Response& res, AuthSession tmpl) const {
  auto token = NewAuthSessionToken();
  if (!token) {
    WriteError(res, 500, base::Errorf("generate auth session token: %w", token.error()));
    return;
  }
  const base::Time now = Now();
  if (tmpl.created_at.IsZero()) tmpl.created_at = now;
  if (tmpl.write_intent_token.empty()) {
    auto intent = NewAuthSessionToken();
    if (!intent) {
      WriteError(res, 500, base::Errorf("generate auth session token: %w", intent.error()));
      return;
    }
    tmpl.write_intent_token = std::move(*intent);
  }
  // Set before the bootstrap branch, which uses the id as salt. Both values come from the cookie
  // token: resolution finds the record by token_hash, deletion by id.
  tmpl.id = AuthSessionID(*token);
  tmpl.token_hash = AuthSessionTokenHash(*token);
  tmpl.write_intent_hash = AuthWriteIntentTokenHash(tmpl.write_intent_token);
  // Later writes carry this value along unchanged, so activity does not prolong a session.
  tmpl.expires_at = now.Add(kAuthSessionLifetime);
  if (tmpl.role.empty()) tmpl.role = kRoleViewer;
  if (tmpl.source.empty()) tmpl.source = kSourceLocal;
  if (tmpl.source == kSourceBootstrap) {
    // Salted by the session id, so only issue can derive it.
    auto digest = BootstrapDigest(tmpl.id);
    if (!digest) {
      WriteError(res, 500, digest.error());
      return;
    }
    tmpl.password_hash_digest = std::move(*digest);
  }
  if (auto stored = PersistAuthSession(req.context, tmpl); !stored) {
    WriteError(res, 500, stored.error());
    return;
  }
  // Eviction from the cache does not end a session: its next request rebuilds it from the store
  // with a new write-intent token.
  sessions_->PutAndPrune(*token, tmpl, now, kAuthSessionLimit);
  // Passing the new id keeps the session being issued out of the revocations.
  PrunePersistentAuthSessions(req.context, tmpl.id);
  res.headers.Add("Set-Cookie", SessionCookie(req, *token, tmpl));
  WriteSessionAnswer(res, tmpl);
}

// Resolves the cookie to its stored record and completes it with a raw write-intent token, cached
// or new. It does not look at the account; CookieSessionFromRequest does that with the result.
std::optional<Server::CookieSession> Server::AuthSessionFromRequest(const Request& req) const {
  std::string token = AuthSessionTokenFromRequest(req);
  if (token.empty()) return std::nullopt;
  const base::Time now = Now();
  const std::string token_hash = AuthSessionTokenHash(token);
  auto record = service_->accounts().LoadAuthSessionByTokenHash(req.context, token_hash);
  if (!record) {
    logger_->Warn("auth session lookup failed", {{"error", record.error()}});
    // A failed lookup refuses this request but leaves the cache entry, so the write-intent token
    // survives a passing store error.
    return std::nullopt;
  }
  // The null test must come first, as the others dereference the record. A session is over at the
  // very second it expires: expires_at 20:00:00 is not after a now of 20:00:00.
  if (!*record || (*record)->revoked_at || !(*record)->expires_at.After(now)) {
    sessions_->Remove(token);
    return std::nullopt;
  }
  const std::optional<AuthSession> cached = sessions_->SweepAndGet(token, now);
  AuthSession session = AuthSessionFromRecord(**record);
  session.token_hash = token_hash;
  // The cached token is used while its hash matches the stored one. If another process has rotated
  // the hash, the cached token no longer fits and a new one is made.
  if (cached && !cached->write_intent_token.empty() &&
      crypto::ConstantTimeEqual(AuthWriteIntentTokenHash(cached->write_intent_token),
                                session.write_intent_hash)) {
    session.write_intent_token = cached->write_intent_token;
  } else {
    // After a restart or an eviction the raw token is gone: the client reads a new one.
    auto intent = NewAuthSessionToken();
    if (!intent) {
      logger_->Warn("failed to rotate restored write intent token",
                    {{"username", session.username}, {"error", intent.error()}});
      return std::nullopt;
    }
    session.write_intent_token = std::move(*intent);
    session.write_intent_hash = AuthWriteIntentTokenHash(session.write_intent_token);
  }
  // Written back only when the record would change beyond a recent last-seen time, so that
  // a plain request reads and writes nothing.
  const bool rotated = session.write_intent_hash != (*record)->write_intent_hash;
  // With a last-seen time of 08:00:00 the sum is 08:01:00: at 08:00:59 it is still after now and
  // nothing is due; at 08:01:00 it is not, and the record is written.
  const bool seen_long_ago = !(*record)->last_seen_at.Add(kLastSeenRefresh).After(now);
  base::Time last_seen = (*record)->last_seen_at;
  if (rotated || seen_long_ago) {
    // A failed write refuses the request before Put, so the cache does not gain a token whose hash
    // the store never received.
    if (auto stored = PersistAuthSession(req.context, session); !stored) {
      logger_->Warn("failed to refresh auth session",
                    {{"username", session.username}, {"error", stored.error()}});
      return std::nullopt;
    }
    last_seen = now;
  }
  sessions_->Put(token, session);
  return CookieSession{std::move(token), std::move(session), last_seen};
}

// Tries memory first, then the stored record, then the account behind it. A session with a source
// other than local or bootstrap gets no account check and passes as resolved.
std::optional<AuthSession> Server::CookieSessionFromRequest(const Request& req) const {
  const std::string token = AuthSessionTokenFromRequest(req);
  if (token.empty()) return std::nullopt;
  // Taken before the store is read: any write after it, by this daemon or another
  // process, sends the next request back to the stored record and the account.
  auto mark = SessionMark(req);
  // Without a mark there is no way to tell whether the store has changed, so the request takes the
  // full path and its result is not kept.
  if (mark) {
    if (auto verified = sessions_->Verified(token, *mark, Now())) return verified;
  }
  auto cookie = AuthSessionFromRequest(req);
  if (!cookie) return std::nullopt;
  std::optional<AuthSession> session;
  if (cookie->session.source == kSourceLocal) {
    session = RevalidateLocalAuthSession(req.context, cookie->token, std::move(cookie->session));
  } else if (cookie->session.source == kSourceBootstrap) {
    session =
        RevalidateBootstrapAuthSession(req.context, cookie->token, std::move(cookie->session));
  } else {
    session = std::move(cookie->session);
  }
  // The deadline is when the last-seen refresh falls due. Without it a quiet store would let
  // memory answer on and on, and last_seen_at would not be written again.
  if (session && mark) {
    sessions_->KeepVerified(cookie->token, *mark, *session,
                            cookie->last_seen_at.Add(kLastSeenRefresh));
  }
  return session;
}

// An error yields no mark, which turns the shortcut through memory off for that request.
std::optional<store::WriteMark> Server::SessionMark(const Request& req) const {
  if (changes_ != nullptr) {
    const auto mark = MemoryMark();
    if (!mark) return std::nullopt;
    return detail::GenerationMark(mark->generation);
  }
  auto mark = service_->reads().StoreWriteMark(req.context);
  if (!mark) return std::nullopt;
  return *mark;
}

std::nullopt_t Server::EndRevalidatedSession(const base::Context& ctx, const std::string& token,
                                             std::string_view username) const {
  DeleteAuthSession(ctx, token);
  StopTerminalSessionsAfterSessionInvalidation(ctx, username);
  return std::nullopt;
}

// Compares the revalidated session with the one resolved and writes on a difference. When the
// write fails the request is refused but the session is not ended: the record still holds the old
// values, so the next request finds the same difference and tries again.
std::optional<AuthSession> Server::KeepRevalidatedSession(const base::Context& ctx,
                                                          const std::string& token,
                                                          const AuthSession& resolved,
                                                          AuthSession session,
                                                          std::string_view failure) const {
  // The resolution stored `resolved` a moment ago: an unchanged account needs no second
  // write, which would only move the last-seen time by microseconds.
  if (session == resolved) return session;
  sessions_->ReplaceIfPresent(token, session);
  if (auto stored = PersistAuthSession(ctx, session); !stored) {
    logger_->Warn(failure, {{"username", session.username}, {"error", stored.error()}});
    return std::nullopt;
  }
  return session;
}

// The account decides: a missing or disabled user, a failed lookup or a changed password hash ends
// the session. Otherwise role, name and password flag are taken over from the account, so a
// demotion applies at the next request.
std::optional<AuthSession> Server::RevalidateLocalAuthSession(const base::Context& ctx,
                                                              const std::string& token,
                                                              AuthSession session) const {
  const AuthSession resolved = session;
  auto end_session = [&] { return EndRevalidatedSession(ctx, token, session.username); };
  auto user = service_->accounts().LoadLocalUser(ctx, session.username);
  if (!user) {
    logger_->Warn("local auth session revalidation failed",
                  {{"username", session.username}, {"error", user.error()}});
    return end_session();
  }
  if (!*user || !(*user)->enabled) return end_session();
  const std::string digest = AuthPasswordHashDigest((*user)->password_hash);
  // An empty digest has nothing to compare and is filled in below, so the check applies from the
  // next request on.
  if (!session.password_hash_digest.empty() &&
      !crypto::ConstantTimeEqual(session.password_hash_digest, digest)) {
    return end_session();
  }
  session.username = (*user)->username;
  session.role = (*user)->role.empty() ? std::string(kRoleViewer) : (*user)->role;
  session.source = kSourceLocal;
  session.must_change_password = (*user)->must_change_password;
  session.password_hash_digest = digest;
  return KeepRevalidatedSession(ctx, token, resolved, std::move(session),
                                "failed to persist revalidated auth session");
}

std::optional<AuthSession> Server::RevalidateBootstrapAuthSession(const base::Context& ctx,
                                                                  const std::string& token,
                                                                  AuthSession session) const {
  const AuthSession resolved = session;
  auto end_session = [&] { return EndRevalidatedSession(ctx, token, session.username); };
  // Names compare without case, then the configured spelling is taken over: a session of admin
  // goes on as ADMIN when the configuration says so.
  if (!auth_.Enabled() || base::ToLower(session.username) != base::ToLower(auth_.username)) {
    return end_session();
  }
  auto digest = BootstrapDigest(session.id);
  if (!digest) {
    logger_->Warn("failed to persist bootstrap auth session",
                  {{"username", session.username}, {"error", digest.error()}});
    // A failed derivation says nothing about the credentials, so this request is refused and the
    // session stays.
    return std::nullopt;
  }
  if (!session.password_hash_digest.empty() &&
      !crypto::ConstantTimeEqual(session.password_hash_digest, *digest)) {
    return end_session();
  }
  session.username = auth_.username;
  session.role = kRoleAdministrator;
  session.source = kSourceBootstrap;
  session.password_hash_digest = std::move(*digest);
  return KeepRevalidatedSession(ctx, token, resolved, std::move(session),
                                "failed to persist bootstrap auth session");
}

// First expired records go, then digests without an active session, then the surplus over the
// limit. Each failure is logged and ends the run; the next login starts it again.
void Server::PrunePersistentAuthSessions(const base::Context& ctx, std::string_view keep_id) const {
  const base::Time now = Now();
  if (auto pruned = service_->accounts().PruneExpiredAuthSessions(ctx, now); !pruned) {
    logger_->Warn("failed to prune expired auth sessions", {{"error", pruned.error()}});
    return;
  }
  auto active = service_->accounts().ListAuthSessions(ctx, now);
  if (!active) {
    logger_->Warn("failed to list auth sessions for retention", {{"error", active.error()}});
    return;
  }
  {
    // Digests of sessions that are no longer active are never asked for again.
    std::lock_guard lock(bootstrap_digests_->mu);
    std::erase_if(bootstrap_digests_->by_id, [&](const auto& entry) {
      return std::none_of(active->begin(), active->end(),
                          [&](const auto& r) { return r.id == entry.first; });
    });
  }
  if (active->size() <= kAuthSessionLimit) return;
  std::sort(active->begin(), active->end(), [](const auto& a, const auto& b) {
    if (!a.expires_at.Equal(b.expires_at)) return a.expires_at.Before(b.expires_at);
    return a.id < b.id;
  });
  size_t excess = active->size() - kAuthSessionLimit;
  for (const store::AuthSessionRecord& record : *active) {
    if (excess == 0) break;
    // Skipping does not lower excess, so the next record goes instead. With 129 active sessions
    // excess is 1 and the first record other than keep_id is revoked.
    if (record.id == keep_id) continue;
    if (auto revoked = service_->accounts().RevokeAuthSession(ctx, record.id, now); !revoked) {
      logger_->Warn("failed to prune auth session",
                    {{"session_id", record.id}, {"error", revoked.error()}});
      return;
    }
    --excess;
  }
}

// Store and cache name the spared session differently: the store by id, the cache by raw token. A
// failed revocation is logged and the cache entries are still removed.
void Server::InvalidateSessionsForUserExcept(const base::Context& ctx, std::string_view username,
                                             std::string_view keep_token) const {
  const std::string name = base::ToLower(base::TrimSpace(username));
  const std::string keep_id = keep_token.empty() ? std::string() : AuthSessionID(keep_token);
  if (auto revoked = service_->accounts().RevokeAuthSessionsForUser(ctx, name, keep_id, Now());
      !revoked) {
    logger_->Warn("failed to persist auth session invalidation",
                  {{"username", name}, {"error", revoked.error()}});
  }
  sessions_->RemoveForUser(name, keep_token);
}

// Keeps the session that changed the password alive. Without the new digest
// RevalidateLocalAuthSession would see a mismatch with the new hash and end it. The update starts
// from the cached copy, so a token that is not cached or belongs to another user changes nothing.
void Server::MarkSessionPasswordChangeComplete(const base::Context& ctx, const std::string& token,
                                               std::string_view username,
                                               std::string_view digest) const {
  if (token.empty()) return;
  const std::string name = base::ToLower(username);
  auto updated = sessions_->Update(
      token, [&](const AuthSession& s) { return base::ToLower(s.username) == name; },
      [&](AuthSession& s) {
        s.must_change_password = false;
        s.password_hash_digest = digest;
      });
  if (!updated) return;
  if (auto stored = PersistAuthSession(ctx, *updated); !stored) {
    logger_->Warn("failed to persist password-change session update",
                  {{"username", updated->username}, {"error", stored.error()}});
  }
}

// Revokes rather than deletes: the record stays with its revoked_at time, which
// AuthSessionFromRequest checks. The cache entry goes even when the store write fails.
void Server::DeleteAuthSession(const base::Context& ctx, const std::string& token) const {
  if (token.empty()) return;
  const std::string id = AuthSessionID(token);
  if (auto revoked = service_->accounts().RevokeAuthSession(ctx, id, Now()); !revoked) {
    logger_->Warn("failed to persist auth session deletion", {{"error", revoked.error()}});
  }
  sessions_->Remove(token);
  std::lock_guard lock(bootstrap_digests_->mu);
  if (auto it = bootstrap_digests_->by_id.find(id); it != bootstrap_digests_->by_id.end()) {
    bootstrap_digests_->by_id.erase(it);
  }
}

// Goes by user name, not by token, so the end of one session reaches the terminal sessions of that
// user. A failure is just logged.
void Server::StopTerminalSessionsAfterSessionInvalidation(const base::Context& ctx,
                                                          std::string_view username) const {
  const std::string_view name = base::TrimSpace(username);
  if (name.empty()) return;
  const service::TerminalStopCount stopped = service_->accounts().StopTerminalSessionsForActor(
      ctx, name, "system", "management session was invalidated");
  if (stopped.error) {
    logger_->Warn("failed to stop terminal sessions after session invalidation",
                  {{"username", name}, {"error", *stopped.error}});
  }
}

}  // namespace corvane::api
