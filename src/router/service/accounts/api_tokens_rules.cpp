/*
 * Turns random bytes, caller text and the token policy into the values a token record holds, or
 * into an error when the policy or role forbids them. A new secret is cut to its lookup prefix and
 * hashed; a presented secret goes through the same two steps, so both sides must agree on them
 * exactly. Scope normalising ends by handing its cleaned list to the role check. Nothing is kept
 * between calls, and roles are compared as exact text, so a caller normalises the role first.
 */
#include <algorithm>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "host/crypto/crypto.h"
#include "router/service/accounts/api_tokens.h"
#include "router/service/accounts/users.h"

namespace corvane::service {
namespace {

// 26 ASCII characters; every stored hash depends on it.
constexpr std::string_view kHashDomain = "vantel-router api token v1";
// Written by the hasher and demanded by the verifier: with another value here, hashes stored
// earlier would no longer verify.
constexpr std::string_view kHashPrefix = "sha256:";

// A duration text that must be positive.
std::expected<std::chrono::nanoseconds, base::Error> PositiveDuration(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d) return std::unexpected(d.error());
  // A limit of zero would make tokens expire at the moment they are issued.
  if (d->count() <= 0) return std::unexpected(base::Error("duration must be positive"));
  return *d;
}

}  // namespace

std::expected<std::string, base::Error> NewAPITokenSecret() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return std::unexpected(base::Errorf("generate api token secret: %w", bytes.error()));
  // 32 bytes become 43 characters without padding, which with the 4 of the fixed prefix makes 47.
  return std::string(kAPITokenSecretPrefix) +
         crypto::Base64Encode(*bytes, crypto::Base64Form::kURLRaw);
}

std::optional<std::string> APITokenLookupPrefix(std::string_view presented) {
  const std::string_view text = base::TrimSpace(presented);
  // The length is taken after trimming. 18 characters are the 4 fixed ones and 14 random ones, so
  // 29 characters of a full secret stay out of the lookup prefix.
  if (!text.starts_with(kAPITokenSecretPrefix) || text.size() < kAPITokenLookupPrefixSize) {
    return std::nullopt;
  }
  return std::string(text.substr(0, kAPITokenLookupPrefixSize));
}

std::string HashAPITokenSecret(std::string_view secret) {
  std::string input(kHashDomain);
  // Appended by hand because the view of the domain literal stops before its terminating NUL. It
  // marks where the domain ends and the secret begins.
  input.push_back('\0');
  input.append(secret);
  return std::string(kHashPrefix) + crypto::HexSHA256(input);
}

bool VerifyAPITokenSecret(std::string_view stored_hash, std::string_view presented) {
  const std::string_view stored = base::TrimSpace(stored_hash);
  if (!stored.starts_with(kHashPrefix)) return false;
  // Only the stored side is trimmed here. Spaces around the presented secret would change its
  // hash, so a caller that accepts them trims first.
  return crypto::ConstantTimeEqual(HashAPITokenSecret(presented), stored);
}

std::expected<std::string, base::Error> NewAPITokenID() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return std::unexpected(base::Errorf("generate api token id: %w", bytes.error()));
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string id = "tok_";
  for (const char c : *bytes) {
    // The cast comes before the shift because char may be signed, and a negative value would index
    // outside the digits. Byte 0xe9 gives 14 and then 9, so "e9".
    id.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    id.push_back(kHex[static_cast<uint8_t>(c) & 0x0f]);
  }
  return id;
}

std::expected<std::string, base::Error> CheckAPITokenName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return std::unexpected(base::Error("api token name is required"));
  // Characters are counted, not bytes: 96 two-byte letters take 192 bytes and still pass.
  if (base::CountRunes(trimmed) > kAPITokenNameMaxRunes) {
    return std::unexpected(
        base::Errorf("api token name must be %d characters or fewer", kAPITokenNameMaxRunes));
  }
  return std::string(trimmed);
}

base::Status ValidateAPITokenRole(const config::AuthAPITokenPolicyConfig& policy,
                                  std::string_view role) {
  if (!IsKnownRole(role)) return std::unexpected(base::Errorf("invalid api token role %q", role));
  if (policy.allowed_roles.empty()) return {};
  // Policy entries are normalised but the role is not, so an entry "admin" admits "administrator",
  // while a role passed as "Admin" would match nothing.
  const bool allowed = std::ranges::any_of(
      policy.allowed_roles, [&](const std::string& entry) { return NormalizeRole(entry) == role; });
  if (allowed) return {};
  return std::unexpected(base::Errorf(
      "api token role %q is not allowed by security.auth.api_tokens.allowed_roles", role));
}

std::vector<std::string> APITokenDefaultScopes(std::string_view role) {
  if (role == "administrator") return {"read", "write", "admin"};
  if (role == "operator") return {"read", "write"};
  // A role not named above falls to the narrowest set.
  return {"read"};
}

std::expected<std::vector<std::string>, base::Error> NormalizeAPITokenScopesForRole(
    const std::vector<std::string>& requested, std::string_view role, bool fill_defaults) {
  const base::Error none("api token scopes must include at least one scope");
  // Only a list with no entries earns the defaults. A list of blanks counts as a request and is
  // refused below, even with `fill_defaults`.
  if (requested.empty()) {
    if (fill_defaults) return APITokenDefaultScopes(role);
    return std::unexpected(none);
  }
  std::vector<std::string> scopes;
  for (const std::string& entry : requested) {
    std::string scope = base::ToLower(base::TrimSpace(entry));
    if (scope.empty()) continue;
    if (scope != "read" && scope != "write" && scope != "admin") {
      return std::unexpected(base::Errorf("invalid api token scope %q", scope));
    }
    // The order of first appearance is kept: " WRITE", "read", "write" gives "write", "read".
    if (std::ranges::find(scopes, scope) == scopes.end()) scopes.push_back(std::move(scope));
  }
  if (scopes.empty()) return std::unexpected(none);
  auto allowed = ValidateAPITokenScopesAllowedForRole(scopes, role);
  if (!allowed) return std::unexpected(allowed.error());
  return scopes;
}

base::Status ValidateAPITokenScopesAllowedForRole(const std::vector<std::string>& scopes,
                                                  std::string_view role) {
  for (const std::string& scope : scopes) {
    if (scope == "read") continue;
    // Only "viewer" is turned away here, so the role itself must have been validated beforehand.
    if (scope == "write") {
      if (role == "viewer") {
        return std::unexpected(base::Error("viewer API tokens cannot have write scope"));
      }
      continue;
    }
    if (scope == "admin") {
      if (role != "administrator") {
        return std::unexpected(base::Error("admin API token scope requires administrator role"));
      }
      continue;
    }
    return std::unexpected(base::Errorf("invalid api token scope %q", scope));
  }
  return {};
}

std::expected<std::optional<base::Time>, base::Error> APITokenExpiry(
    base::Time now, std::string_view ttl, const config::AuthAPITokenPolicyConfig& policy) {
  std::optional<std::chrono::nanoseconds> limit;
  // The policy is read before the ttl, so an unreadable max_ttl fails the call even when the ttl
  // is valid. An empty one sets no limit.
  if (!policy.max_ttl.empty()) {
    auto max = PositiveDuration(policy.max_ttl);
    if (!max)
      return std::unexpected(base::Errorf("invalid api token policy max_ttl: %w", max.error()));
    limit = *max;
  }
  const std::string_view requested = base::TrimSpace(ttl);
  if (requested.empty()) {
    if (!limit) return std::optional<base::Time>();
    // Without a ttl the token gets the longest life allowed, not an endless one.
    return std::optional<base::Time>(now.Add(*limit));
  }
  auto d = base::ParseDuration(requested);
  if (!d) return std::unexpected(base::Errorf("invalid api token ttl: %w", d.error()));
  if (d->count() <= 0) return std::unexpected(base::Error("api token ttl must be positive"));
  // Equality passes: under "720h" a ttl of 720h is accepted and 721h refused.
  if (limit && *d > *limit) {
    return std::unexpected(base::Errorf(
        "api token ttl must not exceed security.auth.api_tokens.max_ttl %s", policy.max_ttl));
  }
  return std::optional<base::Time>(now.Add(*d));
}

}  // namespace corvane::service
