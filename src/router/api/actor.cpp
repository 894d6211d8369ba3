// Who is calling: bootstrap Basic credentials, else a bearer API token, else the session
// cookie; while authentication is off, the local administrator.
#include <optional>
#include <string>

#include "base/text.h"
#include "router/api/auth.h"
#include "router/api/detail/server_memory.h"
#include "router/api/detail/session_cache.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/service/accounts/accounts.h"
#include "router/service/service.h"
#include "router/store/records.h"

namespace corvane::api {
namespace {

// The builder that fills write_intent_token; bearer, Basic and local callers leave it empty. The
// source is carried over from the session unchanged, because LocalSessionActor later reads it to
// tell a local login from a bootstrap one.
AuthActor SessionActor(const AuthSession& session) {
  AuthActor actor;
  actor.name = session.username;
  actor.role = session.role;
  actor.method = kMethodSession;
  actor.source = session.source;
  actor.must_change_password = session.must_change_password;
  actor.expires_at = session.expires_at;
  actor.write_intent_token = session.write_intent_token;
  return actor;
}

// The name comes from the record's id, so a token with id "ab12" acts as "api-token:ab12". Scopes
// are filled here alone; an actor of another kind has an empty list.
AuthActor APITokenActor(const store::APITokenRecord& token) {
  AuthActor actor;
  actor.name = "api-token:" + token.id;
  actor.role = token.role;
  actor.method = kMethodAPIToken;
  actor.source = "api_token";
  actor.expires_at = token.expires_at;
  actor.scopes = token.scopes;
  return actor;
}

// The caller of matching bootstrap Basic credentials.
std::optional<AuthActor> BootstrapActor(const Request& req, const BasicAuthConfig& auth) {
  auto basic = BasicCredentialsFromRequest(req);
  // A missing header, an undecodable one and wrong credentials all end the same way, so
  // ResolveCaller goes on to the bearer token and the cookie.
  if (!basic || !auth.CredentialsMatch(basic->first, basic->second)) return std::nullopt;
  AuthActor actor;
  actor.name = basic->first;
  actor.role = kRoleAdministrator;
  actor.method = kMethodBasic;
  actor.source = kSourceBootstrap;
  return actor;
}

}  // namespace

bool Server::AuthRequired(const Request& req) const {
  if (auth_.Enabled()) return true;
  // The management gateway serves this API on LAN addresses: the authentication-off
  // administrator is only ever a caller on this host.
  if (!RequestPeerIsLoopback(req)) return true;
  // Taken before the store is read: a mark taken afterwards could file an old answer under a
  // change that landed in between. Without a mark the answer is still returned, just not kept.
  const auto mark = MemoryMark();
  auto has_users = service_->accounts().HasLocalUsers(req.context);
  // A failed lookup demands authentication rather than opening the API, and is not kept, so the
  // next request asks the store again.
  if (!has_users) {
    logger_->Warn("local auth user lookup failed", {{"error", has_users.error()}});
    return true;
  }
  if (mark) memory_->has_local_users.Keep(*mark, *has_users);
  return *has_users;
}

// The same decision as AuthRequired without a store read. An empty result means that memory holds
// no answer for this mark, which is not the same as false.
std::optional<bool> Server::AuthRequiredFromMemory(const Request& req,
                                                   const ChangeMark& mark) const {
  if (auth_.Enabled() || !RequestPeerIsLoopback(req)) return true;
  auto has_users = memory_->has_local_users.Find(mark);
  if (has_users == nullptr) return std::nullopt;
  return *has_users;
}

std::optional<AuthActor> Server::AuthenticatedActor(const Request& req) const {
  return ResolveCaller(req, AuthRequired(req));
}

std::optional<AuthActor> Server::ResolveCaller(const Request& req, bool required) const {
  if (!required) return LocalAdministratorActor();
  if (auto basic = BootstrapActor(req, auth_)) return basic;
  // Once a bearer token is present it decides alone: a failed or unknown one ends the search, and
  // the session cookie is not tried.
  if (const std::string bearer = BearerTokenFromRequest(req); !bearer.empty()) {
    auto token = service_->accounts().AuthenticateAPIToken(req.context, bearer);
    if (!token) {
      logger_->Warn("api token authentication failed", {{"error", token.error()}});
      return std::nullopt;
    }
    // The outer layer is a lookup error, which is logged; an empty inner one is a token that
    // matched nothing, refused without a log line.
    if (!*token) return std::nullopt;
    return APITokenActor(**token);
  }
  auto session = CookieSessionFromRequest(req);
  if (!session) return std::nullopt;
  return SessionActor(*session);
}

// Two layers of answer: an empty outer one means that memory cannot tell, while a filled outer one
// around an empty inner one means that there is surely no caller. It doesn't test whether
// authentication is required.
std::optional<std::optional<AuthActor>> Server::CallerFromMemory(const Request& req,
                                                                 const ChangeMark& mark) const {
  if (auto basic = BootstrapActor(req, auth_)) return basic;
  if (!BearerTokenFromRequest(req).empty()) return std::nullopt;
  const std::string token = AuthSessionTokenFromRequest(req);
  // The explicit inner type matters: a plain std::nullopt here would say "cannot tell" instead of
  // "no caller".
  if (token.empty()) return std::optional<AuthActor>();
  auto session = sessions_->Verified(token, detail::GenerationMark(mark.generation), Now());
  if (!session) return std::nullopt;
  return SessionActor(*session);
}

std::optional<AuthActor> Server::LocalSessionActor(const Request& req, Response& res) const {
  auto actor = AuthenticatedActor(req);
  if (!actor) {
    WriteUnauthorized(res);
    return std::nullopt;
  }
  // Both fields are needed. The administrator of LocalAdministratorActor also has the source
  // "local", but its method is not a session, so it gets the 403.
  if (actor->method == kMethodSession && actor->source == kSourceLocal) return actor;
  WriteErrorText(res, 403, "local management session required");
  return std::nullopt;
}

std::string Server::ActorFromRequest(const Request& req) const {
  const bool required = AuthRequired(req);
  if (required) {
    // Passes on the answer already obtained; going through AuthenticatedActor would run
    // AuthRequired, and perhaps its store lookup, a second time.
    auto actor = ResolveCaller(req, true);
    if (!actor || actor->name.empty()) return "unauthenticated";
    return actor->name;
  }
  // The header is the caller's own statement, so it names the actor only while authentication is
  // off; otherwise the name comes from the credentials.
  if (std::string_view header = req.headers.Get("X-Vantel-Actor"); !header.empty()) {
    return std::string(header);
  }
  return std::string(kLocalAPIActor);
}

}  // namespace corvane::api
