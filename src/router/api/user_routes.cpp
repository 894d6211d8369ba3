// User and session administration: the user list with the bootstrap account, users'
// creation, change, password, TOTP reset and deletion, and the management sessions. Every
// change of a user's access ends that user's sessions and stops its host terminals.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/api/auth.h"
#include "router/api/decode.h"
#include "router/api/detail/session_cache.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/errors.h"
#include "router/service/service.h"
#include "router/store/records.h"

namespace corvane::api {
namespace {

// One row of the user list, used for three kinds of account that source tells apart: a local user
// of the store, the bootstrap account, and the stand-alone row shown when no authentication is
// required. The last two set only a few fields and leave the rest at their defaults.
struct UserView {
  std::string username{};
  std::string display_name{};
  std::string role{};
  bool enabled = false;
  std::string source{};
  bool current = false;
  bool must_change_password = false;
  std::string created_at{};
  std::string updated_at{};
  std::string last_login_at{};
  std::string last_password_change_at{};
  int64_t failed_login_count = 0;
  std::string locked_until{};
  bool mfa_totp_enabled = false;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = UserView;
    // Username, role, enabled and source are written for every row. The others are dropped when
    // empty, zero or false, so a client has to read a missing "current" or "mfa_totp_enabled" as
    // false.
    return std::tuple{F("username", &R::username),
                      F("display_name", &R::display_name, kOmitEmpty),
                      F("role", &R::role),
                      F("enabled", &R::enabled),
                      F("source", &R::source),
                      F("current", &R::current, kOmitEmpty),
                      F("must_change_password", &R::must_change_password, kOmitEmpty),
                      F("created_at", &R::created_at, kOmitEmpty),
                      F("updated_at", &R::updated_at, kOmitEmpty),
                      F("last_login_at", &R::last_login_at, kOmitEmpty),
                      F("last_password_change_at", &R::last_password_change_at, kOmitEmpty),
                      F("failed_login_count", &R::failed_login_count, kOmitEmpty),
                      F("locked_until", &R::locked_until, kOmitEmpty),
                      F("mfa_totp_enabled", &R::mfa_totp_enabled, kOmitEmpty)};
  }
};

// The id is the session's record id, which HandleAuthSessions compares with the id derived from
// the caller's token. The token itself has no field here.
struct SessionView {
  std::string id{};
  std::string username{};
  std::string role{};
  std::string source{};
  std::string created_at{};
  std::string expires_at{};
  bool current = false;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = SessionView;
    return std::tuple{F("id", &R::id),
                      F("username", &R::username),
                      F("role", &R::role),
                      F("source", &R::source),
                      F("created_at", &R::created_at, kOmitEmpty),
                      F("expires_at", &R::expires_at, kOmitEmpty),
                      F("current", &R::current, kOmitEmpty)};
  }
};

// A zero time becomes "", which the omit flag of SessionView then drops from the answer.
std::string OptionalTime(const base::Time& t) {
  return t.IsZero() ? std::string() : FormatOptionalTime(t);
}

// TOTP is a parameter because it is kept in the MFA records and not in the user record, so each
// caller has to find it out first.
UserView LocalUserView(std::string_view caller, bool totp_enabled, const store::UserRecord& u) {
  UserView v;
  v.username = u.username;
  v.display_name = u.display_name;
  v.role = u.role;
  v.enabled = u.enabled;
  v.source = "local";
  // Without the test for an empty caller, an unidentified request would match a record whose name
  // is empty.
  v.current = !caller.empty() && caller == u.username;
  v.must_change_password = u.must_change_password;
  v.created_at = FormatOptionalTime(u.created_at);
  v.updated_at = FormatOptionalTime(u.updated_at);
  v.last_login_at = FormatOptionalTime(u.last_login_at);
  v.last_password_change_at = FormatOptionalTime(u.last_password_change_at);
  v.failed_login_count = u.failed_login_count;
  v.locked_until = FormatOptionalTime(u.locked_until);
  v.mfa_totp_enabled = totp_enabled;
  return v;
}

// Both the filling of the TOTP map and the lookup in it must go through this, so that an MFA
// record for " Alice" is found for the user "alice".
std::string MFAKey(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

std::string PathValue(const Request& req, std::string_view name) {
  return std::string(base::TrimSpace(req.PathValue(name)));
}

}  // namespace

// An empty name means that no actor was authenticated. The handlers pass it on to the service as
// the one who made the change.
std::string Server::CallerName(const Request& req) const {
  const std::optional<AuthActor> actor = AuthenticatedActor(req);
  return actor ? actor->name : std::string();
}

// To be called after the change of the account has succeeded. It returns nothing: trouble with the
// terminals is logged under the caller's warning text, since the change can no longer be refused.
void Server::EndUserAccess(const Request& req, std::string_view username, std::string_view caller,
                           std::string_view reason, std::string_view warning) const {
  // Sessions go first: were the terminals stopped first, a session still valid could start another
  // one in between.
  InvalidateSessionsForUserExcept(req.context, username, "");
  const service::TerminalStopCount stopped =
      service_->accounts().StopTerminalSessionsForActor(req.context, username, caller, reason);
  if (stopped.error) {
    logger_->Warn(warning, {{"username", username}, {"error", *stopped.error}});
  }
}

// Three outcomes: an error when the store failed, nothing when the id is blank or names no
// session, and otherwise the session that was ended.
std::expected<std::optional<AuthSession>, base::Error> Server::RevokeAuthSessionByID(
    const base::Context& ctx, std::string_view id) const {
  id = base::TrimSpace(id);
  if (id.empty()) return std::nullopt;
  // The store comes before the cache. If it fails, the cached session is left as it was and the
  // request can simply be repeated.
  auto record = service_->accounts().RevokeAuthSession(ctx, id, Now());
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  // The cached entry has to go as well, or the session could live on in memory after its record
  // was revoked. The cached copy is returned only if it has a username, which the caller needs for
  // the audit and the terminals; otherwise the session is rebuilt from the record.
  if (std::optional<AuthSession> cached = sessions_->RemoveByID(id);
      cached && !cached->username.empty()) {
    return cached;
  }
  return AuthSessionFromRecord(**record);
}

void Server::HandleAuthUsers(Request& req, Response& res) const {
  const bool required = AuthRequired(req);
  std::vector<UserView> views{};
  // With no authentication required, the answer is this single made-up administrator, and neither
  // users nor MFA records are read.
  if (!required) {
    views.push_back(UserView{.username = std::string(kLocalAPIActor),
                             .role = std::string(kRoleAdministrator),
                             .enabled = true,
                             .source = "local unauthenticated access",
                             .current = true});
    WriteSingleKeyJSON(res, 200, "users", views);
    return;
  }
  const std::optional<AuthActor> caller = ResolveCaller(req, true);
  const std::string caller_name = caller ? caller->name : std::string();
  auto users = service_->accounts().ListLocalUsers(req.context);
  if (!users) {
    WriteError(res, 500, users.error());
    return;
  }
  auto mfa = service_->accounts().ListUserMFA(req.context);
  if (!mfa) {
    WriteError(res, 500, mfa.error());
    return;
  }
  // Built once, so that each user costs a lookup and not a load from the store. If two records
  // fold to the same key, the later one in the list wins.
  std::map<std::string, bool, std::less<>> totp;
  for (const store::UserMFARecord& m : *mfa) totp[MFAKey(m.username)] = m.totp_enabled;
  views.reserve(users->size() + 1);
  for (const store::UserRecord& u : *users) {
    // A user without an MFA record counts as having TOTP off.
    auto it = totp.find(MFAKey(u.username));
    views.push_back(LocalUserView(caller_name, it != totp.end() && it->second, u));
  }
  // The bootstrap account comes from the configuration and not from the store's list, so it is
  // added by hand, after the local users; the extra place reserved above is for it.
  if (auth_.Enabled()) {
    // The source is compared as well as the name, so a caller signed in as a local user of the
    // same name does not mark this row as current.
    views.push_back(UserView{
        .username = auth_.username,
        .role = std::string(kRoleAdministrator),
        .enabled = true,
        .source = "bootstrap auth config",
        .current = caller && caller->source == kSourceBootstrap && caller_name == auth_.username});
  }
  WriteSingleKeyJSON(res, 200, "users", views);
}

void Server::HandleCreateAuthUser(Request& req, Response& res) const {
  const std::string caller = CallerName(req);
  service::AuthUserCreateInput input;
  if (auto decoded = DecodeJSON(req, res, input, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  auto user = service_->accounts().CreateLocalUser(req.context, caller, input);
  if (!user) {
    WriteAuthMutationError(res, user.error());
    return;
  }
  // TOTP is given as off for an account just made, without a lookup. EndUserAccess is not needed
  // either, as a new user has no earlier access to end.
  WriteSingleKeyJSON(res, 201, "user", LocalUserView(caller, false, *user));
}

void Server::HandleUpdateAuthUser(Request& req, Response& res) const {
  const std::string caller = CallerName(req);
  const std::string username = PathValue(req, "username");
  service::AuthUserUpdateInput input;
  if (auto decoded = DecodeJSON(req, res, input, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  // Username and caller are both strings, and creation takes the caller before the input while
  // this call takes it last. Swapped names would compile and change the wrong account.
  auto user = service_->accounts().UpdateLocalUser(req.context, username, input, caller);
  if (!user) {
    WriteAuthMutationError(res, user.error());
    return;
  }
  // Uses the name in the returned record, not the one typed in the path, so sessions and terminals
  // are looked up under the service's spelling.
  EndUserAccess(req, user->username, caller, "local user access changed",
                "failed to stop terminal sessions after user update");
  // Runs after the update and the end of the sessions, so a 500 from here does not mean that the
  // user is unchanged.
  auto mfa = service_->accounts().LoadUserMFA(req.context, user->username);
  if (!mfa) {
    WriteError(res, 500, mfa.error());
    return;
  }
  // The load may succeed without finding a record, which is why the inner value is tested before
  // its flag is read.
  WriteSingleKeyJSON(res, 200, "user", LocalUserView(caller, *mfa && (*mfa)->totp_enabled, *user));
}

void Server::HandleSetAuthUserPassword(Request& req, Response& res) const {
  const std::string caller = CallerName(req);
  const std::string username = PathValue(req, "username");
  service::AuthPasswordSetInput input;
  if (auto decoded = DecodeJSON(req, res, input, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  if (auto set = service_->accounts().SetLocalUserPassword(req.context, username, input, caller);
      !set) {
    WriteAuthMutationError(res, set.error());
    return;
  }
  EndUserAccess(req, username, caller, "local user password was reset",
                "failed to stop terminal sessions after password reset");
  WriteOK(res);
}

void Server::HandleAdminResetUserTOTP(Request& req, Response& res) const {
  // Takes the whole actor and not just CallerName, since the test below also needs to know where
  // the caller comes from.
  const std::optional<AuthActor> caller = AuthenticatedActor(req);
  const std::string name = caller ? caller->name : std::string();
  const std::string username = PathValue(req, "username");
  // Only a local caller can be the user named in the path; a bootstrap administrator of the same
  // name is a different account and may go on. Case is ignored, so "ALICE" in the path is still
  // the caller "alice".
  if (caller && caller->source == kSourceLocal && base::AsciiEqualFold(username, name)) {
    WriteErrorText(res, 400, "use the profile totp disable flow for the current user");
    return;
  }
  if (auto disabled = service_->accounts().DisableTOTP(req.context, username, name); !disabled) {
    WriteAuthMutationError(res, disabled.error());
    return;
  }
  EndUserAccess(req, username, name, "local user mfa was reset",
                "failed to stop terminal sessions after mfa reset");
  WriteOK(res);
}

void Server::HandleDeleteAuthUser(Request& req, Response& res) const {
  const std::string caller = CallerName(req);
  const std::string username = PathValue(req, "username");
  // Refused before the store is touched, so administrators cannot remove the account they are
  // using. Only names are compared here, whatever the caller's source: for the caller "alice",
  // both "alice" and "Alice" are answered 400.
  if (base::AsciiEqualFold(username, caller)) {
    WriteErrorText(res, 400,
                   "delete a different administrator account before removing the current user");
    return;
  }
  if (auto deleted = service_->accounts().DeleteLocalUser(req.context, username, caller);
      !deleted) {
    WriteAuthMutationError(res, deleted.error());
    return;
  }
  // Only after a successful deletion: a refused one must leave the user's sessions and terminals
  // running.
  EndUserAccess(req, username, caller, "local user was deleted",
                "failed to stop terminal sessions after user delete");
  WriteOK(res);
}

void Server::HandleAuthSessions(Request& req, Response& res) const {
  // One reading of the clock serves both calls, so a session cannot expire between the pruning and
  // the listing.
  const base::Time now = Now();
  if (auto pruned = service_->accounts().PruneExpiredAuthSessions(req.context, now); !pruned) {
    WriteError(res, 500, pruned.error());
    return;
  }
  auto records = service_->accounts().ListAuthSessions(req.context, now);
  if (!records) {
    WriteError(res, 500, records.error());
    return;
  }
  const std::string token = AuthSessionTokenFromRequest(req);
  // Without a session token, as when the caller signed in by other means, the id stays empty and
  // no row is marked as current.
  const std::string current_id = token.empty() ? std::string() : AuthSessionID(token);
  std::vector<SessionView> views{};
  views.reserve(records->size());
  for (const store::AuthSessionRecord& r : *records) {
    views.push_back(SessionView{.id = r.id,
                                .username = r.username,
                                .role = r.role,
                                .source = r.source,
                                .created_at = OptionalTime(r.created_at),
                                .expires_at = OptionalTime(r.expires_at),
                                .current = !current_id.empty() && r.id == current_id});
  }
  // false sorts before true, so negating current puts the caller's own session first. The rest go
  // by username and then by id, which keeps the order the same from one request to the next.
  std::sort(views.begin(), views.end(), [](const SessionView& a, const SessionView& b) {
    return std::tuple(!a.current, a.username, a.id) < std::tuple(!b.current, b.username, b.id);
  });
  WriteSingleKeyJSON(res, 200, "sessions", views);
}

void Server::HandleDeleteAuthSession(Request& req, Response& res) const {
  // Taken before the revocation, because the session to be revoked may be the caller's own.
  const std::string caller = CallerName(req);
  auto revoked = RevokeAuthSessionByID(req.context, req.PathValue("id"));
  if (!revoked) {
    WriteError(res, 500, revoked.error());
    return;
  }
  // Covers an unknown id and a blank one alike.
  if (!*revoked) {
    WriteError(res, 404, service::kErrNotFound);
    return;
  }
  const std::string& username = (*revoked)->username;
  // The audit and the terminal stop both need a name. A session without one is still revoked and
  // answered with success.
  if (!username.empty()) {
    // The session is already gone, so a failed audit is logged and the request still succeeds.
    if (auto audited = service_->accounts().RecordAuthSessionRevoked(req.context, username, caller);
        !audited) {
      logger_->Warn("failed to audit management session revoke",
                    {{"username", username}, {"error", audited.error()}});
    }
    // Terminals are stopped by username, so those started from the user's other sessions end too.
    // EndUserAccess is not used because it would also end those other sessions.
    const service::TerminalStopCount stopped = service_->accounts().StopTerminalSessionsForActor(
        req.context, username, caller, "management session revoked");
    if (stopped.error) {
      logger_->Warn("failed to stop terminal sessions after session revoke",
                    {{"username", username}, {"error", *stopped.error}});
    }
  }
  WriteOK(res);
}

}  // namespace corvane::api
