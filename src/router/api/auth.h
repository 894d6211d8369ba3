// Who is calling: the caller record of one request, the bootstrap Basic credentials, the
// management session and its tokens, hashes and digests, and the error answers that the
// authentication handlers share. Resolving a caller and keeping the session cache are the
// Server's (server.h); storing session records is the service's.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "router/api/http.h"

namespace corvane::store {
struct AuthSessionRecord;
}

namespace corvane::api {

// The bootstrap HTTP Basic credentials; both empty when none are configured.
struct BasicAuthConfig {
  std::string username;  // trimmed
  std::string password;  // as given

  // Bootstrap credentials are configured (either field set): authentication is on.
  [[nodiscard]] bool Enabled() const { return !username.empty() || !password.empty(); }
  // Both fields equal, case-sensitively, in time that depends only on the lengths; false
  // while either configured field is empty.
  [[nodiscard]] bool CredentialsMatch(std::string_view user, std::string_view pass) const;
};

inline constexpr std::string_view kMethodLocal = "local";
inline constexpr std::string_view kMethodBasic = "basic";
inline constexpr std::string_view kMethodAPIToken = "api_token";
inline constexpr std::string_view kMethodSession = "session";
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceBootstrap = "bootstrap";
inline constexpr std::string_view kRoleAdministrator = "administrator";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleViewer = "viewer";
// The name of every caller while authentication is off.
inline constexpr std::string_view kLocalAPIActor = "local-api";
inline constexpr std::string_view kBasicChallenge =
    R"(Basic realm="Vantel Router", charset="UTF-8")";

// The resolved caller of one request.
struct AuthActor {
  std::string name;
  std::string role;
  std::string method;  // kMethod*
  std::string source;  // kSource*, or "api_token"
  bool must_change_password = false;
  std::optional<base::Time> expires_at;
  std::vector<std::string> scopes;  // API tokens only
  std::string write_intent_token;   // cookie sessions only
};

// The caller while authentication is off.
[[nodiscard]] AuthActor LocalAdministratorActor();

// The user name and password of an "Authorization: Basic" header (scheme in any case,
// padded standard base64, split at the first ':'); nothing for any other header.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> BasicCredentialsFromRequest(
    const Request& req);

inline constexpr std::chrono::hours kAuthSessionLifetime{12};
inline constexpr size_t kAuthSessionLimit = 128;

// One management session as the API holds it. Only the cache holds the raw write-intent
// token; the store keeps hashes and the digest.
struct AuthSession {
  std::string id;          // AuthSessionID of the session token
  std::string token_hash;  // AuthSessionTokenHash of the session token
  std::string username;
  std::string role;
  std::string source;  // kSourceLocal or kSourceBootstrap
  bool must_change_password = false;
  std::string password_hash_digest;  // empty: the password state is not compared
  std::string write_intent_token;
  std::string write_intent_hash;
  base::Time created_at;
  base::Time expires_at;

  bool operator==(const AuthSession&) const = default;
};

// 32 random bytes in unpadded base64url (43 characters).
[[nodiscard]] std::expected<std::string, base::Error> NewAuthSessionToken();
// The public session id of a session token: 43 base64url characters.
[[nodiscard]] std::string AuthSessionID(std::string_view token);
// "sha256:" and 64 hex digits of the domain text, a NUL byte and the secret.
[[nodiscard]] std::string AuthSecretHash(std::string_view domain, std::string_view secret);
// The stored lookup hash of a session token.
[[nodiscard]] std::string AuthSessionTokenHash(std::string_view token);
// The stored hash of a write-intent token; "" for a blank token.
[[nodiscard]] std::string AuthWriteIntentTokenHash(std::string_view token);
// A local user's password digest: unpadded base64url SHA-256 of the stored hash text; ""
// for an empty text.
[[nodiscard]] std::string AuthPasswordHashDigest(std::string_view text);
// A bootstrap session's password digest: PBKDF2-HMAC-SHA-256 of the bootstrap password,
// salted with a fixed domain text, a NUL byte and the session id, in the same 43-character
// form. Slow on purpose (310000 iterations); "" for an empty password.
[[nodiscard]] std::expected<std::string, base::Error> BootstrapPasswordDigest(
    std::string_view password, std::string_view session_id);
// The stored form of `session`, fields trimmed, last seen at `now`, not revoked.
[[nodiscard]] store::AuthSessionRecord AuthSessionRecordFromSession(const AuthSession& session,
                                                                    base::Time now);
// The session of a stored record; the raw write-intent token, which the store never keeps,
// stays empty.
[[nodiscard]] AuthSession AuthSessionFromRecord(const store::AuthSessionRecord& record);
// "" when absent, else RFC 3339 in UTC without fraction.
[[nodiscard]] std::string FormatOptionalTime(const std::optional<base::Time>& t);

// 401 "authentication required" with the Basic challenge.
void WriteUnauthorized(Response& res);
// Login failures: 429 for a locked user, else 401 "invalid username or password".
void WriteAuthFailure(Response& res, const base::Error& err);
// TOTP step failures: 401 bad code, 403 enrolment required, 404 not found, else 400.
void WriteMFAFailure(Response& res, const base::Error& err);
// Account mutation failures: 401 credentials, 400 policy, 404 not found, 401 bad code,
// else 400.
void WriteAuthMutationError(Response& res, const base::Error& err);

}  // namespace corvane::api
