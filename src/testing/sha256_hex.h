// The SHA-256 digest of some bytes as lowercase hex, for tests that check stored digests.
// Header-only.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

namespace corvane::testing {

[[nodiscard]] inline std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, 32> d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace corvane::testing
