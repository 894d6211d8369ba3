// API tokens: create, update, rotate, delete and list, and the authentication of a bearer
// secret.

#include "router/service/accounts/api_tokens.h"

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/security_rules.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/accounts/users.h"
#include "router/service/core/config_reads.h"
#include "router/service/errors.h"
#include "router/store/config_store.h"

namespace corvane::service {
namespace {

// Bounds the search for a free prefix, so repeated collisions end in an error and not in an
// endless loop.
constexpr int kSecretDraws = 5;

// Turns a missing record into kErrNotFound, so callers get either a token or an error; store
// failures pass through unchanged.
std::expected<store::APITokenRecord, base::Error> LoadExistingToken(store::ConfigStore& store,
                                                                    const base::Context& ctx,
                                                                    std::string_view id) {
  auto loaded = store.LoadAPIToken(ctx, base::TrimSpace(id));
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(kErrNotFound);
  return std::move(**loaded);
}

}  // namespace

// Doubles as the gate for scoped tokens: callers stop on its error before they touch a token. The
// configuration is asked for on every call and normalised before the mode is compared.
std::expected<config::AuthAPITokenPolicyConfig, base::Error> Accounts::ScopedAPITokenPolicy(
    const base::Context& ctx) const {
  auto cfg = reads_.GetConfig(ctx);
  if (!cfg) return std::unexpected(cfg.error());
  config::AuthAPITokenPolicyConfig policy =
      config::NormalizeAuthSecurity(cfg->first->security.auth).api_tokens;
  if (policy.mode != "scoped") return std::unexpected(kErrScopedAPITokensDisabled);
  return policy;
}

// Draws secrets until one has a lookup prefix that no stored token uses. AuthenticateAPIToken
// finds its one candidate by prefix, so two tokens sharing a prefix could not both be told apart
// there.
std::expected<std::string, base::Error> Accounts::GenerateUniqueAPITokenSecret(
    const base::Context& ctx) {
  for (int i = 0; i < kSecretDraws; ++i) {
    auto secret = NewAPITokenSecret();
    if (!secret) return std::unexpected(secret.error());
    auto prefix = APITokenLookupPrefix(*secret);
    // This guarantee lets the callers dereference APITokenLookupPrefix of the returned secret
    // without testing it again.
    if (!prefix || prefix->empty()) {
      return std::unexpected(base::Error("generated api token prefix was empty"));
    }
    auto taken = store_.FindAPITokenByPrefix(ctx, *prefix);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return secret;
  }
  return std::unexpected(base::Error("could not generate a unique api token prefix"));
}

std::expected<std::vector<store::APITokenRecord>, base::Error> Accounts::ListAPITokens(
    const base::Context& ctx) {
  return store_.ListAPITokens(ctx);
}

// All input is checked before a secret is drawn, and the record is stored before the secret is
// handed out, so a failure at any step returns no secret.
std::expected<IssuedAPIToken, base::Error> Accounts::CreateAPIToken(
    const base::Context& ctx, std::string_view actor, const APITokenCreateInput& input) {
  auto policy = ScopedAPITokenPolicy(ctx);
  if (!policy) return std::unexpected(policy.error());
  auto name = CheckAPITokenName(input.name);
  if (!name) return std::unexpected(name.error());
  std::string role = NormalizeRole(input.role);
  // A new token without a role gets "viewer"; UpdateAPIToken refuses an empty role instead.
  if (role.empty()) role = "viewer";
  if (auto ok = ValidateAPITokenRole(*policy, role); !ok) return std::unexpected(ok.error());
  auto scopes = NormalizeAPITokenScopesForRole(input.scopes, role, true);
  if (!scopes) return std::unexpected(scopes.error());
  // One clock reading serves the creation time, the update time and the expiry, so the three
  // agree.
  const base::Time now = now_();
  auto expires = APITokenExpiry(now, input.ttl, *policy);
  if (!expires) return std::unexpected(expires.error());
  auto secret = GenerateUniqueAPITokenSecret(ctx);
  if (!secret) return std::unexpected(secret.error());
  auto id = NewAPITokenID();
  if (!id) return std::unexpected(id.error());
  store::APITokenRecord token;
  token.id = std::move(*id);
  token.name = std::move(*name);
  token.role = role;
  token.enabled = input.enabled.value_or(true);
  // The record keeps just the hash and the lookup prefix; the plain secret leaves through the
  // returned IssuedAPIToken.
  token.token_hash = HashAPITokenSecret(*secret);
  token.prefix = *APITokenLookupPrefix(*secret);
  token.scopes = std::move(*scopes);
  token.created_at = now;
  token.updated_at = now;
  token.expires_at = *expires;
  const store::AuditInput audit{std::string(actor), "auth.api_token.create",
                                base::Sprintf("created %s API token %s", role, token.name)};
  if (auto ok = store_.CreateAPIToken(ctx, token, audit); !ok) return std::unexpected(ok.error());
  return IssuedAPIToken{std::move(token), std::move(*secret)};
}

// Edits a loaded copy and stores it once at the end, so a refused field leaves the stored token as
// it was. Fields absent from the input keep their values.
std::expected<store::APITokenRecord, base::Error> Accounts::UpdateAPIToken(
    const base::Context& ctx, std::string_view id, std::string_view actor,
    const APITokenUpdateInput& input) {
  auto policy = ScopedAPITokenPolicy(ctx);
  if (!policy) return std::unexpected(policy.error());
  auto loaded = LoadExistingToken(store_, ctx, id);
  if (!loaded) return std::unexpected(loaded.error());
  store::APITokenRecord token = std::move(*loaded);
  if (input.name) {
    auto name = CheckAPITokenName(*input.name);
    if (!name) return std::unexpected(name.error());
    token.name = std::move(*name);
  }
  // The role must be settled before the scopes, which are judged against token.role below.
  if (input.role) {
    std::string role = NormalizeRole(*input.role);
    if (role.empty()) return std::unexpected(base::Error("api token role is required"));
    if (auto ok = ValidateAPITokenRole(*policy, role); !ok) return std::unexpected(ok.error());
    token.role = std::move(role);
  }
  // Without new scopes the stored ones are still checked against the role, so a change to a role
  // that may not hold them is refused unless fitting scopes come with it. The check also runs when
  // just the name changes.
  if (input.scopes) {
    auto scopes = NormalizeAPITokenScopesForRole(*input.scopes, token.role, false);
    if (!scopes) return std::unexpected(scopes.error());
    token.scopes = std::move(*scopes);
  } else if (auto ok = ValidateAPITokenScopesAllowedForRole(token.scopes, token.role); !ok) {
    return std::unexpected(ok.error());
  }
  if (input.enabled) token.enabled = *input.enabled;
  // The new lifetime is counted from the present, not from created_at; without a ttl the old
  // expiry stays.
  if (input.ttl) {
    auto expires = APITokenExpiry(now_(), *input.ttl, *policy);
    if (!expires) return std::unexpected(expires.error());
    token.expires_at = *expires;
  }
  const store::AuditInput audit{std::string(actor), "auth.api_token.update",
                                base::Sprintf("updated API token %s", token.name)};
  if (auto ok = store_.UpdateAPIToken(ctx, token, audit); !ok) return std::unexpected(ok.error());
  return token;
}

// Swaps the secret while id, name, role, scopes, enabled flag and expiry stay. Once the update is
// stored, the old secret stops working because its hash is gone.
std::expected<IssuedAPIToken, base::Error> Accounts::RotateAPIToken(const base::Context& ctx,
                                                                    std::string_view id,
                                                                    std::string_view actor) {
  auto policy = ScopedAPITokenPolicy(ctx);
  if (!policy) return std::unexpected(policy.error());
  auto loaded = LoadExistingToken(store_, ctx, id);
  if (!loaded) return std::unexpected(loaded.error());
  store::APITokenRecord token = std::move(*loaded);
  // The policy may have changed since the token was issued, so a role or scopes no longer allowed
  // get no fresh secret.
  if (auto ok = ValidateAPITokenRole(*policy, token.role); !ok) return std::unexpected(ok.error());
  if (auto ok = ValidateAPITokenScopesAllowedForRole(token.scopes, token.role); !ok) {
    return std::unexpected(ok.error());
  }
  auto secret = GenerateUniqueAPITokenSecret(ctx);
  if (!secret) return std::unexpected(secret.error());
  // Hash and prefix must change together: authentication looks up by prefix and then verifies the
  // hash, so a new value in just one of them would make the new secret fail.
  token.token_hash = HashAPITokenSecret(*secret);
  token.prefix = *APITokenLookupPrefix(*secret);
  // The recorded last use belonged to the old secret.
  token.last_used_at.reset();
  const store::AuditInput audit{std::string(actor), "auth.api_token.rotate",
                                base::Sprintf("rotated API token %s", token.name)};
  if (auto ok = store_.UpdateAPIToken(ctx, token, audit); !ok) return std::unexpected(ok.error());
  return IssuedAPIToken{std::move(token), std::move(*secret)};
}

// Does not ask for the scoped policy, so tokens can still be removed while that mode is off.
// Loading first gives kErrNotFound for an unknown id and supplies the name for the audit entry.
base::Status Accounts::DeleteAPIToken(const base::Context& ctx, std::string_view id,
                                      std::string_view actor) {
  auto loaded = LoadExistingToken(store_, ctx, id);
  if (!loaded) return std::unexpected(loaded.error());
  return store_.DeleteAPIToken(ctx, loaded->id,
                               {std::string(actor), "auth.api_token.delete",
                                base::Sprintf("deleted API token %s", loaded->name)});
}

// The prefix selects one candidate, then state, expiry and hash decide. Refusals give an empty
// optional, so callers can tell them from a failing configuration or store.
std::expected<std::optional<store::APITokenRecord>, base::Error> Accounts::AuthenticateAPIToken(
    const base::Context& ctx, std::string_view presented) {
  auto policy = ScopedAPITokenPolicy(ctx);
  if (!policy) {
    // A switched-off mode counts as a refusal, not as a failure.
    if (base::Is(policy.error(), kErrScopedAPITokensDisabled)) return std::nullopt;
    return std::unexpected(policy.error());
  }
  const std::string_view secret = base::TrimSpace(presented);
  auto prefix = APITokenLookupPrefix(secret);
  if (!prefix) return std::nullopt;
  auto found = store_.FindAPITokenByPrefix(ctx, *prefix);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  store::APITokenRecord token = std::move(**found);
  const base::Time now = now_();
  // The expiry instant itself is already too late: a token expiring at 12:00:00 is refused at
  // 12:00:00. A token without an expiry passes this test.
  if (!token.enabled || (token.expires_at && !token.expires_at->After(now))) return std::nullopt;
  // A matching prefix proves nothing by itself; the whole secret must match the stored hash.
  if (!VerifyAPITokenSecret(token.token_hash, secret)) return std::nullopt;
  // Fills gaps in the returned copy only. The role comes first because the default scopes are
  // derived from it.
  if (token.role.empty()) token.role = "viewer";
  if (token.scopes.empty()) token.scopes = APITokenDefaultScopes(token.role);
  (void)store_.RecordAPITokenUsed(ctx, token.id, now);
  // Keeps the returned copy in step with the use just recorded. The result of that recording is
  // discarded, so a failed write does not turn a valid token away.
  token.last_used_at = now;
  return token;
}

}  // namespace corvane::service
