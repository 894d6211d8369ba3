// WireGuard key texts: standard base64 with padding of 32 bytes, and the X25519 public key
// of a private key. Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::wireguard {

// The public key of the private key `private_key`, both in standard base64 with padding
// (44 characters). The text is taken exactly (callers trim): anything but the canonical
// encoding of 32 bytes, such as the URL-safe alphabet, missing padding, white space or
// another length, fails with "must be a base64-encoded 32-byte WireGuard key". The error
// never quotes the key.
[[nodiscard]] std::expected<std::string, base::Error> PublicKeyFromPrivate(
    std::string_view private_key);

}  // namespace corvane::wireguard
