/*
 * Decides whether a request may reach its route handler and, if not, writes the refusal. ServeHTTP
 * sets the security headers, runs Gate and dispatches only on kPass. Gate applies its checks in a
 * fixed order: browser origin, public paths, whether authentication is required, the caller, a
 * pending password change, write intent, then role and scope. The predicates sort method and path
 * into classes, which AuthorizedForRequest weighs against the caller's role and, for API tokens,
 * their scopes. Given a ChangeMark, Gate asks the lookups in memory and returns kNeedsStore where
 * they have no answer.
 */
#include "router/api/gate.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "base/text.h"
#include "host/crypto/crypto.h"
#include "router/api/origin.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/service.h"

namespace corvane::api {
namespace {

template <size_t N>
bool OneOf(std::string_view path, const std::array<std::string_view, N>& set) {
  // Whole strings are compared, so a trailing slash makes a different path: "/v1/router/audit/"
  // does not match "/v1/router/audit".
  return std::find(set.begin(), set.end(), path) != set.end();
}

constexpr std::array<std::string_view, 11> kPrivilegedReads = {
    "/v1/world/facts",
    "/v1/router/audit",
    "/v1/world/live-export",
    "/v1/security/envelopes",
    "/v1/mesh/gateway/status",
    "/v1/router/audit/export",
    "/v1/router/config/export",
    "/v1/mesh/gateway/inventory",
    "/v1/management/gateway/ca.pem",
    "/v1/network-integrity/results",
    "/v1/observability/diagnostics",
};

// Consulted for POST only, by IsAdministratorMutationPath. A path missing here is open to
// operators unless another class covers it.
constexpr std::array<std::string_view, 23> kAdministratorMutations = {
    "/v1/dns/hosts",
    "/v1/diagnostics/run",
    "/v1/router/snapshots",
    "/v1/routing/failover",
    "/v1/interfaces/assign",
    "/v1/dhcp/static-leases",
    "/v1/dns/shield/refresh",
    "/v1/dns/dynamic/refresh",
    "/v1/notifications/clear",
    "/v1/router/config/apply",
    "/v1/routing/load-balance",
    "/v1/network-integrity/run",
    "/v1/routing/policy-routes",
    "/v1/routing/static-routes",
    "/v1/router/config/confirm",
    "/v1/router/config/restore",
    "/v1/routing/probe-profiles",
    "/v1/firewall/aliases/refresh",
    "/v1/mesh/gateway/policy/apply",
    "/v1/mesh/gateway/policy/review",
    "/v1/intrusion/rule-sources/refresh",
    "/v1/router/config/pending/rollback",
    "/v1/security/ip-reputation/refresh",
};

// The final slash keeps the bare collection path out of the prefix tests; a POST to that one is
// listed above instead.
constexpr std::string_view kSnapshotsPrefix = "/v1/router/snapshots/";

}  // namespace

bool IsSnapshotRollbackPost(const Request& req) {
  return req.method == "POST" && req.path.starts_with(kSnapshotsPrefix) &&
         req.path.ends_with("/rollback");
}

bool IsPublicAuthPath(std::string_view path) {
  return OneOf(path, std::array<std::string_view, 3>{"/v1/auth/session", "/v1/auth/login",
                                                     "/v1/auth/logout"});
}

bool IsPasswordManagementPath(std::string_view path) {
  return OneOf(path, std::array<std::string_view, 4>{"/v1/auth/session", "/v1/auth/logout",
                                                     "/v1/auth/profile", "/v1/auth/password"});
}

bool IsAdministratorAreaPath(std::string_view path) {
  // These are prefixes of text, not of segments, so "/v1/auth/usersx" belongs to the area too.
  // "/v1/auth/session" stays outside because it is one letter shorter than "/v1/auth/sessions".
  return path.starts_with("/v1/auth/users") || path.starts_with("/v1/auth/tokens") ||
         path.starts_with("/v1/auth/sessions") || IsTerminalPath(path);
}

bool IsPrivilegedReadArtifactPath(std::string_view path) { return OneOf(path, kPrivilegedReads); }

bool IsAdministratorMutationPath(const Request& req) {
  if (req.method == "POST") {
    return OneOf(req.path, kAdministratorMutations) || IsSnapshotRollbackPost(req);
  }
  if (req.method == "DELETE") {
    // For operators the results path is already refused as a privileged read, before
    // AuthorizedForRequest asks this function.
    return req.path.starts_with(kSnapshotsPrefix) || req.path == "/v1/network-integrity/results";
  }
  return false;
}

bool IsMFAManagementPath(std::string_view path) {
  if (path == "/v1/auth/mfa" || path.starts_with("/v1/auth/mfa/")) return true;
  constexpr std::string_view kUsers = "/v1/auth/users/";
  // The search starts after the user prefix and needs both slashes: "alice/mfa/totp" matches,
  // while the remainder "mfa/" of a user called mfa does not.
  return path.starts_with(kUsers) &&
         path.substr(kUsers.size()).find("/mfa/") != std::string_view::npos;
}

bool IsViewerWritePath(std::string_view path) {
  // The method is not looked at: AuthorizedForRequest lets a viewer use these paths with whatever
  // method arrives.
  return path == "/v1/auth/logout" || path == "/v1/auth/password" ||
         path.starts_with("/v1/auth/mfa/") || path == "/v1/notifications/read";
}

bool IsTerminalPath(std::string_view path) {
  // The slash in the prefix keeps "/v1/terminalx" out of the class.
  return path == "/v1/terminal" || path.starts_with("/v1/terminal/");
}

bool IsUnsafeHTTPMethod(std::string_view method) {
  // The comparison is case-sensitive, so "get" or an unknown method counts as unsafe and has to
  // pass the origin and write-intent checks.
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool APITokenScopesAuthorize(const Request& req, const AuthActor& actor) {
  // Tested before the scopes are read, so that even "admin" cannot reach MFA management.
  if (IsMFAManagementPath(req.path)) return false;
  std::set<std::string, std::less<>> scopes;
  for (const std::string& scope : actor.scopes) {
    scopes.insert(base::AsciiLower(base::TrimSpace(scope)));
  }
  if (scopes.contains("admin")) return true;
  // Only "admin", handled just above, opens these paths; a token with "read" and "write" is
  // stopped here even if its role is administrator.
  if (IsAdministratorAreaPath(req.path) || IsPrivilegedReadArtifactPath(req.path)) return false;
  if (req.method == "GET" || req.method == "HEAD") return scopes.contains("read");
  // OPTIONS lands here as well. "write" does not imply "read": a token holding only "write" is
  // refused a plain GET.
  return scopes.contains("write");
}

bool AuthorizedForRequest(const Request& req, const AuthActor& actor) {
  // Scopes can only narrow what the role allows. A token that passes here still meets the role
  // rules below, so an operator's token with scope "admin" is refused POST
  // /v1/router/config/apply.
  if (actor.method == kMethodAPIToken &&
      (IsMFAManagementPath(req.path) || !APITokenScopesAuthorize(req, actor))) {
    return false;
  }
  if (actor.role == kRoleAdministrator) return true;
  if (IsAdministratorAreaPath(req.path) || IsPrivilegedReadArtifactPath(req.path)) return false;
  if (actor.role == kRoleOperator) return !IsAdministratorMutationPath(req);
  if (actor.role == kRoleViewer) return req.method == "GET" || IsViewerWritePath(req.path);
  // Roles are compared exactly; an unknown one, such as "Administrator" with a capital, gets
  // nothing.
  return false;
}

bool WriteIntentAllowed(const Request& req, const AuthActor& actor) {
  if (actor.method != kMethodSession) return true;
  const std::string_view expected = base::TrimSpace(actor.write_intent_token);
  // Must come before the comparison, or a session without a token could be satisfied by an empty
  // header.
  if (expected.empty()) return false;
  return crypto::ConstantTimeEqual(base::TrimSpace(req.headers.Get("X-Vantel-Write-Intent")),
                                   expected);
}

void Server::ServeHTTP(Request& req, Response& res) const {
  // Set before the gate runs, so refusals carry these headers too.
  SetSecurityHeaders(res);
  logger_->Debug("router api request", {{"method", req.method}, {"path", req.path}});
  if (Gate(req, res, nullptr) == GateOutcome::kPass) ServeRoute(req, res);
  // What the request may have written is seen at once by the answers kept in memory; the
  // watch of the store's files sees it too, a moment later.
  if (changes_ != nullptr && IsUnsafeHTTPMethod(req.method)) changes_->Note();
}

Server::GateOutcome Server::Gate(Request& req, Response& res, const ChangeMark* memory) const {
  const bool api_path = IsAPIPath(req.path);
  const bool unsafe = IsUnsafeHTTPMethod(req.method);
  auto refuse = [&res](int status, std::string_view text) {
    WriteErrorText(res, status, text);
    return GateOutcome::kAnswered;
  };
  // Stands before the public-path shortcut; otherwise a foreign page could post to /v1/auth/login,
  // which needs no caller.
  if (api_path && unsafe && !RequestHasTrustedBrowserOrigin(req)) {
    return refuse(403, "cross-origin API request denied");
  }
  // Passing here skips all checks below, the loopback host and write intent included, because a
  // caller who is just logging in is not known yet.
  if (IsPublicAuthPath(req.path)) return GateOutcome::kPass;
  const std::optional<bool> required =
      memory != nullptr ? AuthRequiredFromMemory(req, *memory) : AuthRequired(req);
  // An empty value means undecided and must not be read as "not required", which would make the
  // caller the local administrator.
  if (!required) return GateOutcome::kNeedsStore;
  // Without authentication every caller is the administrator: a page that a re-pointed
  // name brought to 127.0.0.1 must not be one of them.
  if (!*required && api_path && !IsLoopbackHostHeader(req.host)) {
    return refuse(403, "unauthenticated local API requires a loopback host");
  }
  // Stands as the caller only while authentication is not required; otherwise the block below
  // replaces it or returns.
  std::optional<AuthActor> actor = LocalAdministratorActor();
  if (*required) {
    if (memory == nullptr) {
      actor = ResolveCaller(req, true);
    } else if (auto known = CallerFromMemory(req, *memory)) {
      actor = std::move(*known);
    } else {
      return GateOutcome::kNeedsStore;
    }
  }
  // Only API paths need a caller. A dashboard file goes on with an empty actor, which is why the
  // next three checks each test for one.
  if (*required && api_path && !actor) {
    WriteUnauthorized(res);
    return GateOutcome::kAnswered;
  }
  // Not limited to API paths: a known caller with a pending change is refused dashboard assets
  // too.
  if (actor && actor->must_change_password && !IsPasswordManagementPath(req.path)) {
    return refuse(403, "password change required before continuing");
  }
  if (actor && api_path && unsafe && !WriteIntentAllowed(req, *actor)) {
    return refuse(403, "write intent token required");
  }
  if (actor && api_path && !AuthorizedForRequest(req, *actor)) {
    return refuse(403, "insufficient access for this operation");
  }
  // With authentication off the caller is the local administrator, whom the role rules let
  // through, so the terminal needs this rule of its own. The status is asked last, only for
  // terminal paths.
  if (IsTerminalPath(req.path) && !*required && service_->accounts().HostTerminalStatus().enabled) {
    return refuse(403, "host terminal requires HTTP authentication");
  }
  return GateOutcome::kPass;
}

}  // namespace corvane::api
