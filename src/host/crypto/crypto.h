// The primitives that account code shares: random bytes from the operating system, the
// base64 forms of stored hashes and secrets, SHA-256 in lower-case hex and a comparison
// whose time does not depend on where two texts differ. All are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::crypto {

// `n` bytes of the operating system's cryptographic random source.
[[nodiscard]] std::expected<std::string, base::Error> RandomBytes(size_t n);

enum class Base64Form {
  kStandardPadded,  // A-Z a-z 0-9 + /, with "="
  kStandardRaw,     // the same alphabet, no padding
  kURLRaw,          // A-Z a-z 0-9 - _, no padding
};

[[nodiscard]] std::string Base64Encode(std::string_view bytes, Base64Form form);
// Strict for the unpadded forms: any byte outside the alphabet ("=" and white space
// included) or a length that no encoding has fails with "illegal base64 data at input
// byte N".
[[nodiscard]] std::expected<std::string, base::Error> Base64Decode(std::string_view text,
                                                                   Base64Form form);

// 64 lower-case hex digits.
[[nodiscard]] std::string HexSHA256(std::string_view data);
// The 32 raw bytes of the SHA-256 digest.
[[nodiscard]] std::string SHA256(std::string_view data);

// PBKDF2-HMAC-SHA-256 of `password` and `salt`: `key_bytes` raw bytes. Error: "derive
// password hash: %w" with OpenSSL's reason.
[[nodiscard]] std::expected<std::string, base::Error> PBKDF2SHA256(std::string_view password,
                                                                   std::string_view salt,
                                                                   int64_t iterations,
                                                                   size_t key_bytes);

// Equal lengths and equal bytes; the time depends on the lengths only.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvane::crypto
