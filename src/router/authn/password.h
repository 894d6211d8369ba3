// Local users' passwords: the router's fixed password policy, and the stored hash text
// "pbkdf2-sha256$<iterations>$<salt>$<key>" (PBKDF2-HMAC-SHA-256, salt and key in standard
// base64 without padding). Pure functions apart from the random source; safe from any
// thread. Storing users and counting failed logins is the service's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::authn {

inline constexpr int64_t kPasswordMinRunes = 15;
inline constexpr int64_t kPasswordMaxRunes = 256;
inline constexpr int64_t kPasswordHashIterations = 310000;
inline constexpr size_t kPasswordSaltBytes = 16;
inline constexpr size_t kPasswordKeyBytes = 32;

// Nothing when `password` is acceptable for `username`. Each refusal wraps
// kPasswordPolicy (errors.h) as "password does not meet router policy: <reason>": white
// space at either end, fewer than 15 or more than 256 code points (an invalid UTF-8 byte
// counts as one), equal to or containing the trimmed user name in any letter case.
[[nodiscard]] base::Status ValidatePassword(std::string_view username, std::string_view password);

// A new 87-character hash text: 310000 iterations, a fresh 16-byte salt, a 32-byte key.
// Errors: "generate password salt: %w", "derive password hash: %w".
[[nodiscard]] std::expected<std::string, base::Error> HashPassword(std::string_view password);

// A hash text of HashPassword's form and parameters whose key is random instead of derived:
// checking a password against it costs what checking a stored hash costs, making it costs
// no derivation, and nothing matches it. For refusing unknown user names in the same time.
// Errors: "generate password salt: %w".
[[nodiscard]] std::expected<std::string, base::Error> UnmatchableHash();

struct PasswordCheck {
  bool matches = false;
  // The hash was made with other parameters than HashPassword's: renew it after a match.
  bool needs_rehash = false;
};

// Checks `password` (its bytes as given) against a stored hash text of 100000 to 1000000
// iterations, 8-64 salt bytes and 16-64 key bytes, comparing in constant time. A wrong
// password is matches false; an error means the hash text cannot be used ("invalid
// password hash format", "unsupported password hash algorithm %q", "invalid password hash
// iterations", "decode password salt: %w", "invalid password hash salt length", "decode
// password hash: %w", "invalid password hash key length", "derive password hash: %w").
[[nodiscard]] std::expected<PasswordCheck, base::Error> VerifyPassword(std::string_view password,
                                                                       std::string_view hash);

}  // namespace corvane::authn
