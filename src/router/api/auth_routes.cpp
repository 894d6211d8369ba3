// Signing in and out: the current authentication state, the login with its second factor
// and the bootstrap credentials, the logout, and the caller's profile; and the route rows
// of every account and host-terminal handler.
#include <string>
#include <tuple>
#include <utility>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/api/auth.h"
#include "router/api/decode.h"
#include "router/api/detail/http_date.h"
#include "router/api/detail/login_code_lock.h"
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

// When a second factor is due, the client posts this record twice: first without mfa_code, which
// brings back the challenge, then with all three members. HandleAuthLogin keeps nothing between
// the two requests and checks the password again each time.
struct LoginRequest {
  std::string username{};
  std::string password{};
  std::string mfa_code{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("username", &LoginRequest::username),
                      F("password", &LoginRequest::password),
                      F("mfa_code", &LoginRequest::mfa_code, json::kOmitEmpty)};
  }
};

// The session answer; the MFA challenge uses the same record with most keys left empty.
struct SessionAnswer {
  bool auth_enabled = false;
  bool authenticated = false;
  std::string username{};
  std::string role{};
  std::string method{};
  std::string source{};
  bool must_change_password = false;
  std::string write_intent_token{};
  std::string expires_at{};
  bool mfa_required = false;
  std::string mfa_provider{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = SessionAnswer;
    // The first two members are written even when false, so a caller who is not signed in can
    // still tell whether a login is needed. The others are left out when empty.
    return std::tuple{F("auth_enabled", &R::auth_enabled),
                      F("authenticated", &R::authenticated),
                      F("username", &R::username, kOmitEmpty),
                      F("role", &R::role, kOmitEmpty),
                      F("method", &R::method, kOmitEmpty),
                      F("source", &R::source, kOmitEmpty),
                      F("must_change_password", &R::must_change_password, kOmitEmpty),
                      F("write_intent_token", &R::write_intent_token, kOmitEmpty),
                      F("expires_at", &R::expires_at, kOmitEmpty),
                      F("mfa_required", &R::mfa_required, kOmitEmpty),
                      F("mfa_provider", &R::mfa_provider, kOmitEmpty)};
  }
};

// Nests the session record under one "profile" key; the session route gives the same members at
// the top level.
struct ProfileAnswer {
  SessionAnswer profile{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("profile", &ProfileAnswer::profile)};
  }
};

// Call this only with a resolved actor, since authenticated is set to true without a test. The two
// MFA members keep their defaults: a challenge is answered before there is an actor. The
// write-intent token is copied as it stands, so a caller that must not show it clears it in the
// actor first.
SessionAnswer ActorAnswer(bool auth_enabled, const AuthActor& actor) {
  SessionAnswer a{};
  a.auth_enabled = auth_enabled;
  a.authenticated = true;
  a.username = actor.name;
  a.role = actor.role;
  a.method = actor.method;
  a.source = actor.source;
  a.must_change_password = actor.must_change_password;
  a.write_intent_token = actor.write_intent_token;
  a.expires_at = FormatOptionalTime(actor.expires_at);
  return a;
}

// A server cannot remove a cookie directly; it overwrites it with an empty one that has already
// expired. Name and path must equal those of the cookie in the browser, or the browser keeps the
// old one beside it. Max-Age=0 wins over Expires where both are understood, and the 1970 date
// serves clients that read only Expires.
std::string DeletedSessionCookie(const Request& req) {
  std::string cookie = std::string(kSessionCookieName) +
                       "=; Path=/; Expires=" + detail::FormatHTTPDate(base::Time::FromUnix(0)) +
                       "; Max-Age=0; HttpOnly";
  // Browsers ignore a Secure cookie that arrives over plain HTTP, which would leave the old cookie
  // in place, so the attribute depends on the request.
  if (SecureCookie(req)) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  return cookie;
}

}  // namespace

void Server::RegisterAccountRoutes() {
  // Each closure keeps the raw this pointer, so the Server must stay alive and at the same address
  // for as long as mux_ can dispatch to it. The pointer type admits const handlers only; what they
  // change is reached through members such as service_ and login_codes_.
  auto bind = [this](void (Server::*handler)(Request&, Response&) const) {
    return [this, handler](Request& req, Response& res) { (this->*handler)(req, res); };
  };
  mux_.Handle("GET /v1/auth/session", bind(&Server::HandleAuthSession));
  mux_.Handle("POST /v1/auth/login", bind(&Server::HandleAuthLogin));
  mux_.Handle("POST /v1/auth/logout", bind(&Server::HandleAuthLogout));
  mux_.Handle("GET /v1/auth/profile", bind(&Server::HandleAuthProfile));
  mux_.Handle("POST /v1/auth/password", bind(&Server::HandleChangeOwnPassword));
  mux_.Handle("POST /v1/auth/mfa/totp/enroll", bind(&Server::HandleBeginOwnTOTPEnrollment));
  mux_.Handle("POST /v1/auth/mfa/totp/confirm", bind(&Server::HandleConfirmOwnTOTPEnrollment));
  mux_.Handle("DELETE /v1/auth/mfa/totp", bind(&Server::HandleDisableOwnTOTP));
  mux_.Handle("GET /v1/auth/users", bind(&Server::HandleAuthUsers));
  mux_.Handle("POST /v1/auth/users", bind(&Server::HandleCreateAuthUser));
  mux_.Handle("PATCH /v1/auth/users/{username}", bind(&Server::HandleUpdateAuthUser));
  mux_.Handle("POST /v1/auth/users/{username}/password", bind(&Server::HandleSetAuthUserPassword));
  mux_.Handle("DELETE /v1/auth/users/{username}/mfa/totp", bind(&Server::HandleAdminResetUserTOTP));
  mux_.Handle("DELETE /v1/auth/users/{username}", bind(&Server::HandleDeleteAuthUser));
  mux_.Handle("GET /v1/auth/sessions", bind(&Server::HandleAuthSessions));
  mux_.Handle("DELETE /v1/auth/sessions/{id}", bind(&Server::HandleDeleteAuthSession));
  mux_.Handle("GET /v1/auth/tokens", bind(&Server::HandleAuthTokens));
  mux_.Handle("POST /v1/auth/tokens", bind(&Server::HandleCreateAuthToken));
  mux_.Handle("PATCH /v1/auth/tokens/{id}", bind(&Server::HandleUpdateAuthToken));
  mux_.Handle("POST /v1/auth/tokens/{id}/rotate", bind(&Server::HandleRotateAuthToken));
  mux_.Handle("DELETE /v1/auth/tokens/{id}", bind(&Server::HandleDeleteAuthToken));
  mux_.Handle("GET /v1/terminal/status", bind(&Server::HandleTerminalStatus));
  mux_.Handle("POST /v1/terminal/sessions", bind(&Server::HandleStartTerminal));
  mux_.Handle("GET /v1/terminal/sessions/{id}/output", bind(&Server::HandleTerminalOutput));
  mux_.Handle("POST /v1/terminal/sessions/{id}/input", bind(&Server::HandleTerminalInput));
  mux_.Handle("POST /v1/terminal/sessions/{id}/resize", bind(&Server::HandleTerminalResize));
  mux_.Handle("DELETE /v1/terminal/sessions/{id}", bind(&Server::HandleStopTerminal));
}

// Answers 200 with or without a caller, so asking for the state is not an error for someone who is
// signed out. Login ends here when authentication is not required, and logout ends here as its
// last step.
void Server::HandleAuthSession(Request& req, Response& res) const {
  const bool required = AuthRequired(req);
  const std::optional<AuthActor> actor = ResolveCaller(req, required);
  if (!actor) {
    WriteJSON(res, 200, SessionAnswer{.auth_enabled = required});
    return;
  }
  WriteJSON(res, 200, ActorAnswer(required, *actor));
}

// Returns true only when the code was verified. On false the answer has already been written, so
// the caller must return without writing another. Each admitted attempt is closed by exactly one
// of Accepted, Rejected or Abandoned; a new exit after Admit has to keep that pairing.
bool Server::CheckLoginCode(const Request& req, Response& res, const store::UserRecord& user,
                            const std::string& code) const {
  // Asked before the code is verified, so a locked user gets 429 and the code is not looked at,
  // even if it is right.
  if (!login_codes_->Admit(user.username, Now())) {
    WriteErrorText(res, 429, "user is temporarily locked after repeated failed login attempts");
    return false;
  }
  auto verified = service_->accounts().VerifyUserTOTP(req.context, user.username, code);
  if (verified) {
    login_codes_->Accepted(user.username);
    return true;
  }
  // Only a wrong code is reported as Rejected. Another failure, for instance in the service,
  // closes the attempt as Abandoned, so that it is not reported as a bad guess by the user.
  if (base::Is(verified.error(), service::kErrInvalidMFACode)) {
    login_codes_->Rejected(user.username, Now());
  } else {
    login_codes_->Abandoned(user.username);
  }
  WriteMFAFailure(res, verified.error());
  return false;
}

// The steps run from password to second factor to recorded success to session, and each failure
// writes its own answer and returns. No session is created before the last step. A name that
// belongs to a local user is settled entirely in the local branch; the bootstrap credentials are
// compared only for a name without one.
void Server::HandleAuthLogin(Request& req, Response& res) const {
  if (!AuthRequired(req)) {
    HandleAuthSession(req, res);
    return;
  }
  LoginRequest body;
  if (auto decoded = DecodeJSON(req, res, body, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  service::LocalLogin login =
      service_->accounts().AuthenticateLocalUser(req.context, body.username, body.password);
  // The result holds two facts: whether the name exists, and either the user's record or the
  // reason for refusal. A known user who is refused stops here and does not fall through to the
  // bootstrap comparison, so a local account hides bootstrap credentials of the same name.
  if (login.user_exists && !login.user) {
    WriteAuthFailure(res, login.user.error());
    return;
  }
  if (login.user_exists) {
    const store::UserRecord& user = *login.user;
    auto mfa = service_->accounts().MFARequirementForUser(req.context, user);
    if (!mfa) {
      // This one error is a refusal the client can be told about, hence 403; the others are
      // reported as a server failure with 500.
      if (base::Is(mfa.error(), service::kErrMFAEnrollmentRequired)) {
        WriteErrorText(res, 403, "mfa provider is not available");
      } else {
        WriteError(res, 500, mfa.error());
      }
      return;
    }
    if (mfa->enrollment_required) {
      WriteErrorText(res, 403, "mfa enrollment required before login");
      return;
    }
    if (mfa->required) {
      // A missing or blank code, such as "  ", brings the challenge: status 200 with authenticated
      // false and mfa_required true. It does not go through CheckLoginCode, so asking for the
      // challenge uses up no attempt.
      if (base::TrimSpace(body.mfa_code).empty()) {
        WriteJSON(res, 200,
                  SessionAnswer{.auth_enabled = true,
                                .username = user.username,
                                .mfa_required = true,
                                .mfa_provider = mfa->provider});
        return;
      }
      if (!CheckLoginCode(req, res, user, body.mfa_code)) return;
    }
    // Runs after the second factor, so a right password with a wrong code is not recorded as a
    // success. The session below is filled from the record returned here, not from the one read
    // before the code was checked.
    auto recorded = service_->accounts().RecordLocalUserLoginSuccess(req.context, user.username);
    if (!recorded) {
      WriteError(res, 500, recorded.error());
      return;
    }
    AuthSession tmpl;
    tmpl.username = recorded->username;
    tmpl.role = recorded->role;
    tmpl.source = kSourceLocal;
    tmpl.must_change_password = recorded->must_change_password;
    // The session carries a digest of the stored password hash, not the hash itself.
    tmpl.password_hash_digest = AuthPasswordHashDigest(recorded->password_hash);
    WriteAuthSession(req, res, std::move(tmpl));
    return;
  }
  // Reached only when no local user has this name. The role is fixed here because there is no user
  // record to take it from, and the source marks the session as a bootstrap one.
  if (auth_.CredentialsMatch(body.username, body.password)) {
    AuthSession tmpl;
    tmpl.username = auth_.username;
    tmpl.role = kRoleAdministrator;
    tmpl.source = kSourceBootstrap;
    WriteAuthSession(req, res, std::move(tmpl));
    return;
  }
  WriteErrorText(res, 401, "invalid username or password");
}

// Needs no valid session: each step is skipped when its input is absent, so a repeated logout
// still clears the cookie and gets an answer. The actor has to be resolved before the session is
// deleted, because its name is needed afterwards to stop the terminals.
void Server::HandleAuthLogout(Request& req, Response& res) const {
  const std::optional<AuthActor> actor = AuthenticatedActor(req);
  // Depends on the token alone, so a token that no longer resolves to an actor is still handed
  // over for deletion.
  if (const std::string token = AuthSessionTokenFromRequest(req); !token.empty()) {
    DeleteAuthSession(req.context, token);
  }
  if (actor && !actor->name.empty()) {
    const service::TerminalStopCount stopped = service_->accounts().StopTerminalSessionsForActor(
        req.context, actor->name, actor->name, "management session logged out");
    // A failure here is logged and does not stop the logout; the session has been deleted by now
    // and the cookie must still be cleared.
    if (stopped.error) {
      logger_->Warn("failed to stop terminal sessions during logout",
                    {{"username", actor->name}, {"error", *stopped.error}});
    }
  }
  // The header goes in before HandleAuthSession writes the answer. That call resolves the caller
  // afresh, so the body shows the state left after the deletion and not the actor found above.
  res.headers.Add("Set-Cookie", DeletedSessionCookie(req));
  HandleAuthSession(req, res);
}

// Unlike the session route, this one answers a request without a caller as unauthorized.
void Server::HandleAuthProfile(Request& req, Response& res) const {
  const bool required = AuthRequired(req);
  std::optional<AuthActor> actor = ResolveCaller(req, required);
  if (!actor) {
    WriteUnauthorized(res);
    return;
  }
  // Emptied before the copy, so kOmitEmpty drops the key: the profile does not hand out the
  // write-intent token that the session answer carries.
  actor->write_intent_token.clear();
  WriteJSON(res, 200, ProfileAnswer{ActorAnswer(required, *actor)});
}

}  // namespace corvane::api
