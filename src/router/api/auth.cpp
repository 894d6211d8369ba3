/*
 * Parses Basic credentials, derives the ids, hashes and digests that stand in for secrets,
 * converts sessions to and from their stored records, and turns account errors into HTTP answers.
 * One session token yields two separate values, a public id and a stored lookup hash, kept apart
 * by the domain text that DomainInput puts before the secret. The functions share constants but no
 * mutable state. One order matters: a session's id must be known before its bootstrap digest,
 * which is salted with it.
 */
#include "router/api/auth.h"

#include "base/format.h"
#include "base/text.h"
#include "host/crypto/crypto.h"
#include "router/api/response.h"
#include "router/authn/password.h"
#include "router/service/errors.h"
#include "router/store/records.h"

namespace corvane::api {
namespace {

// Fixed for ever: stored sessions are found by these hashes. Each is followed by a NUL.
constexpr std::string_view kSessionIDDomain = "vantel-router/session-id";
constexpr std::string_view kSessionTokenDomain = "vantel-router/session-token-v1";
constexpr std::string_view kWriteIntentDomain = "vantel-router/write-intent-v1";
// Adding or dropping a character stops the build before it can change the hashes made from these
// texts. The counts leave out the NUL, which DomainInput adds.
static_assert(kSessionIDDomain.size() == 24 && kSessionTokenDomain.size() == 30 &&
              kWriteIntentDomain.size() == 29);
// The salt of bootstrap digests: never an unsalted hash of the password in a stored row.
constexpr std::string_view kBootstrapDigestDomain = "vantel-router/bootstrap-password-digest";

// The NUL marks where the domain ends: without it, "ab" with "c" and "a" with "bc" would hash
// alike. It is pushed as a character because appending it as a C string would add nothing.
std::string DomainInput(std::string_view domain, std::string_view secret) {
  std::string input(domain);
  input.push_back('\0');
  input.append(secret);
  return input;
}

}  // namespace

bool BasicAuthConfig::CredentialsMatch(std::string_view user, std::string_view pass) const {
  // Enabled() needs just one field, so with only a user name configured authentication is on, yet
  // no Basic credentials match.
  if (username.empty() || password.empty()) return false;
  // Both comparisons always run, so the answer's timing tells nothing about which failed.
  const bool user_ok = crypto::ConstantTimeEqual(user, username);
  const bool pass_ok = crypto::ConstantTimeEqual(pass, password);
  return user_ok && pass_ok;
}

AuthActor LocalAdministratorActor() {
  AuthActor actor;
  actor.name = kLocalAPIActor;
  actor.role = kRoleAdministrator;
  actor.method = kMethodLocal;
  actor.source = kSourceLocal;
  return actor;
}

std::optional<std::pair<std::string, std::string>> BasicCredentialsFromRequest(const Request& req) {
  const std::string_view header = req.headers.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() ||
      !base::AsciiEqualFold(header.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded =
      crypto::Base64Decode(header.substr(kPrefix.size()), crypto::Base64Form::kStandardPadded);
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  // Text without a colon is refused, but an empty name or password is let through;
  // CredentialsMatch turns those down, since it compares with non-empty fields.
  if (colon == std::string::npos) return std::nullopt;
  // Splitting at the first colon lets a password contain more of them: "admin:a:b" gives "admin"
  // and "a:b". A user name therefore cannot hold one.
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::expected<std::string, base::Error> NewAuthSessionToken() {
  // A failure of the random source goes back to the caller; no token is made from anything else.
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return crypto::Base64Encode(*bytes, crypto::Base64Form::kURLRaw);
}

// Its own domain keeps this public id from revealing the stored lookup hash: deriving one from the
// other takes the token itself. The token is hashed as given, untrimmed.
std::string AuthSessionID(std::string_view token) {
  return crypto::Base64Encode(crypto::SHA256(DomainInput(kSessionIDDomain, token)),
                              crypto::Base64Form::kURLRaw);
}

std::string AuthSecretHash(std::string_view domain, std::string_view secret) {
  return "sha256:" + crypto::HexSHA256(DomainInput(domain, secret));
}

std::string AuthSessionTokenHash(std::string_view token) {
  return AuthSecretHash(kSessionTokenDomain, token);
}

std::string AuthWriteIntentTokenHash(std::string_view token) {
  // Trimming makes " abc " and "abc" hash alike. A blank token stops here, so it doesn't get a
  // hash that looks like a real one.
  token = base::TrimSpace(token);
  if (token.empty()) return {};
  return AuthSecretHash(kWriteIntentDomain, token);
}

// Needs no salt of its own, as the input is the stored hash text and not the password. When that
// text is rewritten the digest changes with it.
std::string AuthPasswordHashDigest(std::string_view text) {
  if (text.empty()) return {};
  return crypto::Base64Encode(crypto::SHA256(text), crypto::Base64Form::kURLRaw);
}

std::expected<std::string, base::Error> BootstrapPasswordDigest(std::string_view password,
                                                                std::string_view session_id) {
  // Returns before the costly derivation, as a success: an empty digest tells the session that its
  // password state is not compared.
  if (password.empty()) return std::string();
  // With the session id in the salt, two sessions under one password get different digests, so
  // checking one means deriving it again with that same id.
  auto key = crypto::PBKDF2SHA256(password, DomainInput(kBootstrapDigestDomain, session_id),
                                  authn::kPasswordHashIterations, authn::kPasswordKeyBytes);
  if (!key) return std::unexpected(key.error());
  return crypto::Base64Encode(*key, crypto::Base64Form::kURLRaw);
}

// The raw write-intent token is left behind and only its hash goes into the record.
store::AuthSessionRecord AuthSessionRecordFromSession(const AuthSession& session, base::Time now) {
  store::AuthSessionRecord record;
  record.id = base::TrimSpace(session.id);
  record.token_hash = base::TrimSpace(session.token_hash);
  record.username = base::TrimSpace(session.username);
  record.role = base::TrimSpace(session.role);
  record.source = base::TrimSpace(session.source);
  record.must_change_password = session.must_change_password;
  record.password_hash_digest = base::TrimSpace(session.password_hash_digest);
  record.write_intent_hash = base::TrimSpace(session.write_intent_hash);
  record.created_at = session.created_at;
  record.expires_at = session.expires_at;
  record.last_seen_at = now.UTC();
  return record;
}

// last_seen_at is dropped, having no field in AuthSession. As operator== covers the raw
// write-intent token, a session read back differs from a cached one that still holds it.
AuthSession AuthSessionFromRecord(const store::AuthSessionRecord& record) {
  AuthSession s;
  s.id = record.id;
  s.token_hash = record.token_hash;
  s.username = record.username;
  s.role = record.role;
  s.source = record.source;
  s.must_change_password = record.must_change_password;
  s.password_hash_digest = record.password_hash_digest;
  s.write_intent_hash = record.write_intent_hash;
  s.created_at = record.created_at;
  s.expires_at = record.expires_at;
  return s;
}

std::string FormatOptionalTime(const std::optional<base::Time>& t) {
  if (!t) return {};
  return base::FormatRFC3339(t->UTC());
}

void WriteUnauthorized(Response& res) {
  res.headers.Set("WWW-Authenticate", kBasicChallenge);
  WriteErrorText(res, 401, "authentication required");
}

// Any error but the lock gets the same text, so the answer doesn't tell an unknown user from a
// wrong password. No Basic challenge is set here, unlike in WriteUnauthorized.
void WriteAuthFailure(Response& res, const base::Error& err) {
  if (base::Is(err, service::kErrUserLocked)) {
    WriteErrorText(res, 429, "user is temporarily locked after repeated failed login attempts");
    return;
  }
  WriteErrorText(res, 401, "invalid username or password");
}

// The 401 and 403 answers use fixed texts; the 404 and the fallback hand the error itself to
// WriteError.
void WriteMFAFailure(Response& res, const base::Error& err) {
  if (base::Is(err, service::kErrInvalidMFACode)) {
    WriteErrorText(res, 401, "invalid mfa code");
  } else if (base::Is(err, service::kErrMFAEnrollmentRequired)) {
    WriteErrorText(res, 403, "mfa enrollment required");
  } else if (base::Is(err, service::kErrNotFound)) {
    WriteError(res, 404, err);
  } else {
    WriteError(res, 400, err);
  }
}

// A missing MFA enrolment has no branch here, so it falls to the final 400, where WriteMFAFailure
// answers 403.
void WriteAuthMutationError(Response& res, const base::Error& err) {
  if (base::Is(err, service::kErrInvalidCredentials)) {
    WriteErrorText(res, 401, "invalid username or password");
  } else if (base::Is(err, service::kErrPasswordPolicy)) {
    WriteError(res, 400, err);
  } else if (base::Is(err, service::kErrNotFound)) {
    WriteError(res, 404, err);
  } else if (base::Is(err, service::kErrInvalidMFACode)) {
    WriteErrorText(res, 401, "invalid mfa code");
  } else {
    WriteError(res, 400, err);
  }
}

}  // namespace corvane::api
