// The request gate's decisions: the classes of API paths, the role and scope rules and
// the write-intent check of cookie sessions. Pure functions of the request (its method and
// its decoded path exactly as received) and the caller; the gate itself is
// Server::ServeHTTP.
#pragma once

#include <string_view>

#include "router/api/auth.h"
#include "router/api/http.h"

namespace corvane::api {

// "/v1/auth/session", "/v1/auth/login", "/v1/auth/logout": no caller is resolved for them.
[[nodiscard]] bool IsPublicAuthPath(std::string_view path);
// The session, logout, profile and password paths: allowed while the caller must change
// its password.
[[nodiscard]] bool IsPasswordManagementPath(std::string_view path);
// Users, tokens, sessions and the terminal: administrators only, whatever the method.
[[nodiscard]] bool IsAdministratorAreaPath(std::string_view path);
// Reads of audit, exports, facts and the like: administrators only, whatever the method.
[[nodiscard]] bool IsPrivilegedReadArtifactPath(std::string_view path);
// The POSTs and DELETEs that change the running router as a whole: not for operators.
[[nodiscard]] bool IsAdministratorMutationPath(const Request& req);
// The own and other users' MFA management: never for API tokens.
[[nodiscard]] bool IsMFAManagementPath(std::string_view path);
[[nodiscard]] bool IsViewerWritePath(std::string_view path);
[[nodiscard]] bool IsTerminalPath(std::string_view path);
// Every method but exactly GET, HEAD and OPTIONS.
[[nodiscard]] bool IsUnsafeHTTPMethod(std::string_view method);
// A POST to /v1/router/snapshots/{id}/rollback, whatever the id holds (the route table's
// span for the rollback, Mux::HandleSpan).
[[nodiscard]] bool IsSnapshotRollbackPost(const Request& req);

// The role decision, preceded for API tokens by the MFA and scope rules.
[[nodiscard]] bool AuthorizedForRequest(const Request& req, const AuthActor& actor);
// The scopes of an API token (trimmed, lower-cased): "admin" everything but MFA; else no
// administrator areas or privileged reads, "read" for GET and HEAD, "write" for the rest.
[[nodiscard]] bool APITokenScopesAuthorize(const Request& req, const AuthActor& actor);
// Only cookie sessions need it: the X-Vantel-Write-Intent header, trimmed, equals the
// session's token (compared in constant time).
[[nodiscard]] bool WriteIntentAllowed(const Request& req, const AuthActor& actor);

}  // namespace corvane::api
