// Time-based one-time passwords as authenticator applications compute them (RFC 6238 over
// the HOTP of RFC 4226): HMAC-SHA-1, 6 digits, 30-second steps from the Unix epoch, a
// 20-byte secret in unpadded base32. Pure functions apart from the random source; safe
// from any thread. Keeping secrets and the last accepted step is the service's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvane::authn {

inline constexpr int64_t kTOTPStepSeconds = 30;

// 32 characters of A-Z and 2-7. Error: "generate totp secret: %w".
[[nodiscard]] std::expected<std::string, base::Error> NewTOTPSecret();

// The secret trimmed, upper-cased, without blanks and without trailing "=".
[[nodiscard]] std::string NormalizeTOTPSecret(std::string_view secret);
// The code trimmed and without blanks ("123 456" is "123456").
[[nodiscard]] std::string NormalizeTOTPCode(std::string_view code);

// The key URI that an authenticator imports:
//   otpauth://totp/Vantel%20Router:alice?algorithm=SHA1&digits=6&issuer=Vantel+Router&period=30&secret=...
[[nodiscard]] std::string TOTPURI(std::string_view account, std::string_view secret);

// The time step of `at`: Unix seconds divided by 30, rounded down.
[[nodiscard]] int64_t TOTPCounter(base::Time at);

// The 6-digit code of `counter`. Errors: "totp counter must be non-negative", "decode totp
// secret: %w", "hash totp counter: %w".
[[nodiscard]] std::expected<std::string, base::Error> TOTPCode(std::string_view secret,
                                                               int64_t counter);

// The step, one before, at or one after that of `at` and above `last_counter`, whose code
// equals `code` (compared in constant time); the earliest wins. Nothing for a code that is
// not 6 characters, a secret that does not decode, or no match.
[[nodiscard]] std::optional<int64_t> VerifyTOTP(std::string_view secret, std::string_view code,
                                                base::Time at, int64_t last_counter);

}  // namespace corvane::authn
