// The management API: the one handler that every API listener serves. Its gate sets the
// security headers on every answer and hands the request to the route table; the routes
// reach the router through the Service. The dashboard's built files are served from the
// dashboard directory on every path outside "/v1".
//
// Health, version, the configuration in force and pending, the gateway status and the
// listings of the configuration (the routing lists and the DNS hosts: HandleStoreView)
// answer from memory, kept while the store stays as it was (store_changes.h), on the I/O
// thread that read the request when they can; every other route runs on the HTTP server's
// handler threads (http_server.h; Boost.Beast is seen only by http_server.cpp and
// detail/http_*.cpp). A session's last-seen time is written at most once a minute, or when
// its write-intent token is renewed, so that most requests write nothing; TOTP codes are
// refused for 300 s after five wrong ones (detail/login_code_lock.h).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/time.h"
#include "router/api/auth.h"
#include "router/api/http.h"
#include "router/api/mux.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::service {
class Service;
struct ConfigReview;
}  // namespace corvane::service
namespace corvane::store {
struct UserRecord;
struct WriteMark;
}  // namespace corvane::store

namespace corvane::memory {
struct Refusal;
}  // namespace corvane::memory

namespace corvane::api {
class StoreChanges;
struct ChangeMark;
namespace detail {
class SessionCache;
class LoginCodeLock;
struct ServerMemory;
template <typename T>
class Kept;
}  // namespace detail

class Server {
 public:
  // `service` (shared, not owned; null only in tests of routes that never reach it) and
  // `logger` must outlive the server. The dashboard directory and the user
  // are trimmed, the password kept as given; every route is registered here. Never fails.
  Server(service::Service* service, const base::Logger& logger, std::string_view ui_dir,
         std::string_view username, std::string_view password);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The gate: the entry of every request, safe to call concurrently. Runs on a worker.
  void ServeHTTP(Request& req, Response& res) const;
  // The HTTP server's inline handler, on the thread that read the request: a route that
  // answers from memory is answered here when what it and the gate need is held in memory
  // (kept from an earlier request while the store's files stayed unchanged); otherwise
  // kQuick for such a route and kBlocking for every other one, which ServeHTTP then serves.
  // Answers exactly as ServeHTTP would. Never blocks.
  [[nodiscard]] Dispatch ServeFromMemory(Request& req, Response& res) const;
  // ---- The admission of large work (admission.cpp): a whole configuration posted, a
  // change, snapshot, refresh or rollback of the stored document, an answer derived from
  // all of it, each waiting for the daemon's memory budget before its body is read. Each
  // route names its kind where it is registered (mux.h).
  // The HTTP server's large-work predicate, from the request line and headers alone (the
  // route table's match); on the I/O thread, never blocking.
  [[nodiscard]] bool IsLargeWork(const Request& req) const;
  // The kind of large work of the request's route; nothing for any other request.
  [[nodiscard]] std::optional<service::LargeWork> LargeWorkOf(const Request& req) const {
    return mux_.LargeWorkOf(req);
  }
  // The HTTP server's admission, on a request whose body is not read yet: the gate's checks
  // (a refusal is in `res`; ServeHTTP runs them again once the body is read) and, for large
  // work they let through, the service's estimate of the memory it takes.
  [[nodiscard]] Admission Admit(Request& req, Response& res) const;
  // The route table's patterns (mux.h), for the tests that walk every route.
  [[nodiscard]] std::vector<std::string> RoutePatterns() const { return mux_.Patterns(); }

  // Drops the answers kept from the store (the configuration's and the views'), which are
  // kept only to answer faster and are built again when next asked for. Safe from any
  // thread.
  void DropKeptAnswers() const;

  [[nodiscard]] const std::string& UIDir() const { return ui_dir_; }
  [[nodiscard]] const BasicAuthConfig& Auth() const { return auth_; }

 private:
  void RegisterRoutes();
  // admission.cpp. The route table's dispatch of a request the gate let through; one that
  // reads the configuration's views first makes sure that the memory its admission counted
  // on holds (a 503 with the figures when building them again does not fit now).
  void ServeRoute(Request& req, Response& res) const;
  enum class GateOutcome {
    kPass,        // on to the route
    kAnswered,    // a step refused the request; `res` holds the refusal
    kNeedsStore,  // from memory only: a step needs the store
  };
  // The gate's steps before the dispatch. With `memory`, only what is kept in memory at
  // that mark is used, and nothing is logged or written.
  [[nodiscard]] GateOutcome Gate(Request& req, Response& res, const ChangeMark* memory) const;
  // The mark for what is read now and kept; nothing when the server keeps nothing.
  [[nodiscard]] std::optional<ChangeMark> MemoryMark() const;
  // A GET route whose answer depends on the stored configuration alone: its 200 answers are
  // kept and served from memory.
  void HandleStoreView(std::string_view pattern, Handler handler);
  // Answers with the Response kept in `kept` while it holds.
  [[nodiscard]] MemoryHandler FromKept(const detail::Kept<Response>& kept) const;
  void HandleHealth(Request& req, Response& res) const;
  [[nodiscard]] bool HealthFromMemory(Request& req, Response& res) const;
  void HandleVersion(Request& req, Response& res) const;
  void HandleFallback(Request& req, Response& res) const;
  void ServeDashboard(Request& req, Response& res) const;
  void ServeDashboardIndex(Request& req, Response& res) const;

  service::Service* service_;
  const base::Logger* logger_;
  StoreChanges* changes_;  // null: nothing is kept in memory
  std::unique_ptr<detail::ServerMemory> memory_;
  Mux mux_;
  std::string ui_dir_;
  BasicAuthConfig auth_;

  // ---- Who is calling: caller resolution (actor.cpp), cookie sessions (sessions.cpp) and
  // the gate (gate.cpp). Every lock of the session cache
  // is taken inside detail::SessionCache, never across a store call or a terminal stop.
 public:
  // The same server on the clock `now` (UTC); only tests pass another than the system's.
  Server(service::Service* service, const base::Logger& logger, std::string_view ui_dir,
         std::string_view username, std::string_view password, std::function<base::Time()> now);
  // The same server keeping what it read from the store while `changes` says the store
  // stayed the same, and noting there every request it served that may have written.
  // `changes` (null: nothing is kept) must outlive the server.
  Server(service::Service* service, const base::Logger& logger, std::string_view ui_dir,
         std::string_view username, std::string_view password, std::function<base::Time()> now,
         StoreChanges* changes);
  ~Server();

  // The name under which handlers audit what the request does: the caller's name
  // ("unauthenticated" without one) while authentication is on; else X-Vantel-Actor or
  // "local-api".
  [[nodiscard]] std::string ActorFromRequest(const Request& req) const;

 private:
  [[nodiscard]] base::Time Now() const;
  // Bootstrap credentials, a peer that is not loopback, a stored local user or a failing
  // user lookup all make authentication required.
  [[nodiscard]] bool AuthRequired(const Request& req) const;
  // The same from memory; nothing when the user lookup is not kept at `mark`.
  [[nodiscard]] std::optional<bool> AuthRequiredFromMemory(const Request& req,
                                                           const ChangeMark& mark) const;
  // The caller, or nothing; the local administrator while authentication is off.
  [[nodiscard]] std::optional<AuthActor> AuthenticatedActor(const Request& req) const;
  [[nodiscard]] std::optional<AuthActor> ResolveCaller(const Request& req, bool required) const;
  // ResolveCaller with authentication required, from memory: the caller or its absence
  // when known at `mark` (Basic credentials, no credentials, a cookie session verified at
  // the mark); nothing for a bearer token, whose every use is stamped in the store, or a
  // session not verified at the mark.
  [[nodiscard]] std::optional<std::optional<AuthActor>> CallerFromMemory(
      const Request& req, const ChangeMark& mark) const;
  // The caller of an own-account operation: a local user's cookie session; otherwise the
  // failure is answered (401 or 403) and nothing returned.
  [[nodiscard]] std::optional<AuthActor> LocalSessionActor(const Request& req, Response& res) const;

  // Issues a session for the account in `tmpl` (username, role, source, must-change flag
  // and, for local users, the password digest) and answers it with its cookie; 500 when
  // a token cannot be made or the session cannot be stored.
  void WriteAuthSession(const Request& req, Response& res, AuthSession tmpl) const;
  struct CookieSession {
    std::string token;
    AuthSession session;
    base::Time last_seen_at;  // the stored record's, after this resolution
  };
  // The stored session of the request's cookie, with the cached write-intent token or a
  // new one; nothing for a missing, revoked or expired record or a store failure.
  [[nodiscard]] std::optional<CookieSession> AuthSessionFromRequest(const Request& req) const;
  // The request's cookie session resolved and revalidated; answered from the session
  // verified last while the store has seen no write since. Nothing when it is not valid.
  [[nodiscard]] std::optional<AuthSession> CookieSessionFromRequest(const Request& req) const;
  // The mark under which a verified session is kept: the change generation when the server
  // keeps answers in memory (so that memory finds it), else the store's write mark.
  [[nodiscard]] std::optional<store::WriteMark> SessionMark(const Request& req) const;
  [[nodiscard]] std::optional<AuthSession> RevalidateLocalAuthSession(const base::Context& ctx,
                                                                      const std::string& token,
                                                                      AuthSession session) const;
  [[nodiscard]] std::optional<AuthSession> RevalidateBootstrapAuthSession(
      const base::Context& ctx, const std::string& token, AuthSession session) const;
  // A failed revalidation: the session ends and the user's terminal sessions stop.
  std::nullopt_t EndRevalidatedSession(const base::Context& ctx, const std::string& token,
                                       std::string_view username) const;
  // A passed revalidation: the refreshed session, when it differs from the `resolved` one
  // that was just stored, replaces a cached copy and is stored; nothing (and `failure`
  // logged) when storing fails.
  [[nodiscard]] std::optional<AuthSession> KeepRevalidatedSession(const base::Context& ctx,
                                                                  const std::string& token,
                                                                  const AuthSession& resolved,
                                                                  AuthSession session,
                                                                  std::string_view failure) const;
  [[nodiscard]] base::Status PersistAuthSession(const base::Context& ctx,
                                                const AuthSession& session) const;
  void PrunePersistentAuthSessions(const base::Context& ctx, std::string_view keep_id) const;
  void InvalidateSessionsForUserExcept(const base::Context& ctx, std::string_view username,
                                       std::string_view keep_token) const;
  void MarkSessionPasswordChangeComplete(const base::Context& ctx, const std::string& token,
                                         std::string_view username, std::string_view digest) const;
  void DeleteAuthSession(const base::Context& ctx, const std::string& token) const;
  void StopTerminalSessionsAfterSessionInvalidation(const base::Context& ctx,
                                                    std::string_view username) const;
  // The bootstrap password's digest for one session id, derived once per id.
  [[nodiscard]] std::expected<std::string, base::Error> BootstrapDigest(
      std::string_view session_id) const;

  std::function<base::Time()> now_;
  std::unique_ptr<detail::SessionCache> sessions_;
  struct BootstrapDigests;
  std::unique_ptr<BootstrapDigests> bootstrap_digests_;
  friend class ServerTestPeer;
  // ---- end of caller resolution and sessions.

  // ---- The configuration road (config_routes.cpp, config_restore.cpp), snapshots
  // (snapshot_routes.cpp) and the audit log (audit_routes.cpp).
 private:
  void RegisterConfigRoutes();
  void HandleGetConfig(Request& req, Response& res) const;
  void HandlePendingConfig(Request& req, Response& res) const;
  void HandleConfirmConfig(Request& req, Response& res) const;
  void HandleRollbackPendingConfig(Request& req, Response& res) const;
  void HandleValidateConfig(Request& req, Response& res) const;
  void HandlePlanConfig(Request& req, Response& res) const;
  void HandleApplyConfig(Request& req, Response& res) const;
  void HandleExportConfig(Request& req, Response& res) const;
  void HandleRestoreConfig(Request& req, Response& res) const;
  void HandleListSnapshots(Request& req, Response& res) const;
  void HandleCreateSnapshot(Request& req, Response& res) const;
  void HandleDeleteSnapshot(Request& req, Response& res) const;
  void HandleRollback(Request& req, Response& res) const;
  // The snapshot id of a rollback's path, as written ("" for the pending apply's route).
  [[nodiscard]] static std::string_view RollbackSnapshotID(std::string_view path);
  void HandleListAudit(Request& req, Response& res) const;
  void HandleExportAudit(Request& req, Response& res) const;
  // The posted configuration normalised with its redacted secrets put back from the stored
  // one (secret_restore.h).
  [[nodiscard]] std::expected<config::Config, base::Error> ResolveConfigSecrets(
      const Request& req, config::Config posted) const;
  // The answer of a review whose token binds `review.config` (also what it shows, redacted):
  // {"config", "plan", "review_token", "validation"}, 200 with a token when the validation
  // is valid, else 400 with an empty one; 500 when no token can be made.
  void WriteReviewWithToken(Response& res, std::string_view actor,
                            service::ConfigReview review) const;
  // The body as a bare configuration, resolved; nothing when the failure was answered. The
  // body's text is let go once decoded.
  [[nodiscard]] std::optional<config::Config> DecodeResolvedConfig(Request& req,
                                                                   Response& res) const;

  // The pending config reviews (review_tokens.h), on this server's clock.
  struct ConfigReviewStore;
  struct ConfigReviewStoreDeleter {
    void operator()(ConfigReviewStore* store) const;
  };
  [[nodiscard]] static std::unique_ptr<ConfigReviewStore, ConfigReviewStoreDeleter>
  NewConfigReviewStore(std::function<base::Time()> now);
  std::unique_ptr<ConfigReviewStore, ConfigReviewStoreDeleter> reviews_ =
      NewConfigReviewStore([this] { return Now(); });
  // ---- end of the configuration road.

  // ---- Accounts: login, logout and the own account (auth_routes.cpp, own_account_routes.cpp),
  // user, session and token administration (user_routes.cpp, token_routes.cpp) and the
  // host terminal (terminal_routes.cpp). None of them ever logs a request body.
 private:
  void RegisterAccountRoutes();
  void HandleAuthSession(Request& req, Response& res) const;
  void HandleAuthLogin(Request& req, Response& res) const;
  void HandleAuthLogout(Request& req, Response& res) const;
  void HandleAuthProfile(Request& req, Response& res) const;
  void HandleChangeOwnPassword(Request& req, Response& res) const;
  void HandleBeginOwnTOTPEnrollment(Request& req, Response& res) const;
  void HandleConfirmOwnTOTPEnrollment(Request& req, Response& res) const;
  void HandleDisableOwnTOTP(Request& req, Response& res) const;
  void HandleAuthUsers(Request& req, Response& res) const;
  void HandleCreateAuthUser(Request& req, Response& res) const;
  void HandleUpdateAuthUser(Request& req, Response& res) const;
  void HandleSetAuthUserPassword(Request& req, Response& res) const;
  void HandleAdminResetUserTOTP(Request& req, Response& res) const;
  void HandleDeleteAuthUser(Request& req, Response& res) const;
  void HandleAuthSessions(Request& req, Response& res) const;
  void HandleDeleteAuthSession(Request& req, Response& res) const;
  void HandleAuthTokens(Request& req, Response& res) const;
  void HandleCreateAuthToken(Request& req, Response& res) const;
  void HandleUpdateAuthToken(Request& req, Response& res) const;
  void HandleRotateAuthToken(Request& req, Response& res) const;
  void HandleDeleteAuthToken(Request& req, Response& res) const;
  void HandleTerminalStatus(Request& req, Response& res) const;
  void HandleStartTerminal(Request& req, Response& res) const;
  void HandleTerminalOutput(Request& req, Response& res) const;
  void HandleTerminalInput(Request& req, Response& res) const;
  void HandleTerminalResize(Request& req, Response& res) const;
  void HandleStopTerminal(Request& req, Response& res) const;
  // The login's second factor for a local user whose password was accepted; true when the
  // login may go on, else the refusal was answered.
  [[nodiscard]] bool CheckLoginCode(const Request& req, Response& res,
                                    const store::UserRecord& user, const std::string& code) const;
  // The name of the request's caller; "" without one (the gate lets none through).
  [[nodiscard]] std::string CallerName(const Request& req) const;
  // After a change of `username`'s access: every session of the user ends and its host
  // terminals stop; `warning` is logged when stopping them fails.
  void EndUserAccess(const Request& req, std::string_view username, std::string_view caller,
                     std::string_view reason, std::string_view warning) const;
  // The session with the id `id` revoked in the store and dropped from the cache; nothing
  // when there is no such active session.
  [[nodiscard]] std::expected<std::optional<AuthSession>, base::Error> RevokeAuthSessionByID(
      const base::Context& ctx, std::string_view id) const;

  std::unique_ptr<detail::LoginCodeLock> login_codes_;
  // ---- end of accounts.

  // ---- The read views: interfaces, routes, connection tracking and WireGuard
  // (network_routes.cpp), leases, DNS hosts, devices, identities and neighbours
  // (device_routes.cpp), intrusion alerts, monitoring events and protection blocks
  // (intrusion_routes.cpp).
  // Each route adapts one service operation; a failure answers 500 {"error"}. Beside them
  // the single-object changes (interface assignment and routing in network_routes.cpp,
  // leases, DNS hosts and identities in device_routes.cpp), each answering as an apply.
 private:
  void RegisterNetworkRoutes();
  void RegisterRoutingRoutes();
  void RegisterDeviceRoutes();
  void RegisterIntrusionRoutes();
  // ---- end of the read views.

  // ---- The manual refreshes of the security feeds and the intrusion rule sources
  // (refresh_routes.cpp): the service's refresh as the caller, its result redacted.
 private:
  void RegisterRefreshRoutes();
  // ---- end of the refreshes.

  // ---- The dynamic DNS refresh (dynamic_dns_routes.cpp): the refresh pattern, no plan.
 private:
  void RegisterDynamicDNSRoutes();
  // ---- end of the dynamic DNS refresh.

  // ---- The native management gateway: its status and CA download (management_routes.cpp).
 private:
  void RegisterManagementRoutes();
  // ---- end of the management gateway.

  // ---- The mesh site gateway (mesh_routes.cpp): status, inventory, and the policy's
  // review, whose token binds the candidate configuration, and apply.
 private:
  void RegisterMeshRoutes();
  void HandleReviewMeshGatewayPolicy(Request& req, Response& res) const;
  void HandleApplyMeshGatewayPolicy(Request& req, Response& res) const;
  // ---- end of the mesh site gateway.

  // ---- The observability views and probes (views_routes.cpp): alerts, notifications,
  // envelopes, world facts, the live export, the diagnostics bundle download, and the
  // diagnostic and integrity runs with the integrity history.
 private:
  void RegisterObservabilityViewRoutes();
  // ---- end of the observability views.

  // ---- The firewall alias refresh (firewall_routes.cpp), in the refresh routes' pattern
  // (detail/refresh_answers.h).
 private:
  void RegisterFirewallRoutes();
  // ---- end of the firewall alias refresh.

  // ---- The observability report, the firewall analysis and the DNS query log
  // (report_routes.cpp), in the read pattern.
 private:
  void RegisterReportRoutes();
  // ---- end of the report views.

  // ---- The event stream (event_routes.cpp): GET /v1/observability/events with its limit.
 private:
  void RegisterObservabilityEventRoutes();
  // ---- end of the event stream.
};

// `changes` as for the Server's constructor.
[[nodiscard]] std::unique_ptr<Server> NewServerWithStaticDirAndBasicAuth(
    service::Service* service, const base::Logger& logger, std::string_view ui_dir,
    std::string_view username, std::string_view password, StoreChanges* changes = nullptr);

// Where a request path lies in the dashboard directory (absolute, lexically contained).
// Nothing for a path that is refused: empty, with a backslash or a NUL byte, or outside the
// directory. Touches no file. `cleaned` is a rooted, cleaned request path.
[[nodiscard]] std::expected<std::optional<std::string>, base::Error> DashboardStaticPath(
    std::string_view ui_dir, std::string_view cleaned);

// "/v1" itself or any path below it.
[[nodiscard]] bool IsAPIPath(std::string_view path);

// The answer to large work that the memory budget turned away: 503 with the API's JSON
// error and the security headers of every answer. With `refusal` (the budget refused it)
// the error gives what the work needs and what the daemon may use; Retry-After is set
// unless the work could never fit.
void WriteMemoryBusy(const memory::Refusal* refusal, Response& res);

}  // namespace corvane::api
