// The rules of API tokens that the token operations share: the secret with its fixed
// prefix and lookup prefix, the stored hash, token ids, names, roles and scopes against the
// policy, and the expiry from a ttl. Pure apart from the random source.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/security.h"

namespace corvane::service {

// Every secret begins with it.
inline constexpr std::string_view kAPITokenSecretPrefix = "vrt_";
inline constexpr size_t kAPITokenLookupPrefixSize = 18;
inline constexpr size_t kAPITokenNameMaxRunes = 96;

// The fixed prefix and 32 random bytes in unpadded URL-safe base64: 47 characters.
// Error: "generate api token secret: %w".
[[nodiscard]] std::expected<std::string, base::Error> NewAPITokenSecret();
// The first 18 characters of the trimmed text, when it begins with the fixed prefix and is
// that long; nothing otherwise.
[[nodiscard]] std::optional<std::string> APITokenLookupPrefix(std::string_view presented);
// "sha256:" and the hex SHA-256 of a fixed domain text, a NUL byte and the secret.
[[nodiscard]] std::string HashAPITokenSecret(std::string_view secret);
// The stored hash (trimmed, "sha256:" first) equals the presented secret's, compared in
// constant time.
[[nodiscard]] bool VerifyAPITokenSecret(std::string_view stored_hash, std::string_view presented);
// "tok_" and 32 lower-case hex digits. Error: "generate api token id: %w".
[[nodiscard]] std::expected<std::string, base::Error> NewAPITokenID();

// The trimmed name: "api token name is required", "api token name must be %d characters or
// fewer".
[[nodiscard]] std::expected<std::string, base::Error> CheckAPITokenName(std::string_view name);
// One of the three roles and, when the policy lists allowed roles, one of them: "invalid
// api token role %q", "api token role %q is not allowed by
// security.auth.api_tokens.allowed_roles".
[[nodiscard]] base::Status ValidateAPITokenRole(const config::AuthAPITokenPolicyConfig& policy,
                                                std::string_view role);
// "read"; "read", "write"; or all three, by role.
[[nodiscard]] std::vector<std::string> APITokenDefaultScopes(std::string_view role);
// Requested scopes trimmed, lower-cased, blanks skipped, repeats dropped, then checked for
// the role; none requested gives the role's defaults when `fill_defaults`, else "api token
// scopes must include at least one scope".
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> NormalizeAPITokenScopesForRole(
    const std::vector<std::string>& requested, std::string_view role, bool fill_defaults);
// "viewer API tokens cannot have write scope", "admin API token scope requires administrator
// role", "invalid api token scope %q"; an empty list passes.
[[nodiscard]] base::Status ValidateAPITokenScopesAllowedForRole(
    const std::vector<std::string>& scopes, std::string_view role);
// The expiry of a token given `ttl` at `now` under the policy's max_ttl; nothing means no
// expiry.
[[nodiscard]] std::expected<std::optional<base::Time>, base::Error> APITokenExpiry(
    base::Time now, std::string_view ttl, const config::AuthAPITokenPolicyConfig& policy);

}  // namespace corvane::service
