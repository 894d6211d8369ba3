/*
 * Computes SHA-256 digests, either in one call or over pieces, and turns their bytes into hex
 * through one shared helper. A stream from Start takes its pieces through Update, which reports
 * nothing itself: a failure stays in ok_ and comes out at HexFinal.
 */
#include "router/store/detail/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace corvane::store::detail {

std::string LowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half goes first: 0xA5 gives index 10, then 5, so "a5".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  return hex;
}

std::string HexSHA256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return LowerHex(digest);
}

void SHA256Stream::Free::operator()(void* ctx) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

std::optional<SHA256Stream> SHA256Stream::Start() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  SHA256Stream stream(ctx);
  // The stream owns ctx already, so a failed init frees it on return.
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return stream;
}

void SHA256Stream::Update(std::string_view piece) {
  // After one failure, later pieces are skipped, so a later success cannot hide it.
  if (ok_ && !piece.empty()) {
    ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), piece.data(), piece.size()) == 1;
  }
}

std::optional<std::string> SHA256Stream::HexFinal() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int size = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), digest.data(), &size) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return LowerHex(digest);
}

}  // namespace corvane::store::detail
