/*
 * Derives a WireGuard public key from the text of a private one through OpenSSL. The text is
 * decoded strictly to 32 bytes, handed to an X25519 key object, and the public half read back and
 * encoded the same way. Encode serves both ends: it writes the result and proves that the input
 * was canonical.
 */
#include "vpn/wireguard/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace corvane::wireguard {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kEncodedSize = 44;  // 4 * ceil(32 / 3)

using Key = std::array<unsigned char, kKeySize>;

std::string Encode(const Key& key) {
  std::array<unsigned char, kEncodedSize + 1> out{};  // EVP_EncodeBlock adds a NUL
  // The returned length, 44 for 32 bytes, leaves out the NUL.
  const int n = EVP_EncodeBlock(out.data(), key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

std::expected<Key, base::Error> Decode(std::string_view text) {
  const base::Error invalid("must be a base64-encoded 32-byte WireGuard key");
  if (text.size() != kEncodedSize) return std::unexpected(invalid);
  // EVP_DecodeBlock decodes the padding as zero bits and skips surrounding white space,
  // so the input counts only when it is the canonical encoding of what came out.
  std::array<unsigned char, kEncodedSize> raw{};
  const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // The count includes the byte the padding stands for: 44 characters are 11 groups of 3 bytes, so
  // 33 and not 32.
  if (n != static_cast<int>(kKeySize) + 1) return std::unexpected(invalid);
  Key key{};
  std::copy_n(raw.begin(), kKeySize, key.begin());
  // Wipes this copy of the key before the canonical check, so both returns below leave it cleared.
  OPENSSL_cleanse(raw.data(), raw.size());
  // 43 symbols carry 258 bits for 256 of key, so the last symbol has two spare bits; texts that
  // differ only there decode alike, and just one matches its re-encoding.
  if (Encode(key) != text) return std::unexpected(invalid);
  return key;
}

std::string OpenSSLErrorText() {
  // Takes the oldest error off this thread's OpenSSL queue; 0 means the queue is empty.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

}  // namespace

std::expected<std::string, base::Error> PublicKeyFromPrivate(std::string_view private_key) {
  auto decoded = Decode(private_key);
  if (!decoded) return std::unexpected(decoded.error());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, decoded->data(), decoded->size()),
      &EVP_PKEY_free);
  // The key object has its own copy by now. Wiping before the null check covers the failure path
  // too.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (pkey == nullptr) {
    return std::unexpected(base::Error("derive X25519 public key: " + OpenSSLErrorText()));
  }
  Key public_key{};
  // Passed in as the room in the buffer, and set by the call to the bytes written.
  size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &size) != 1 || size != kKeySize) {
    return std::unexpected(base::Error("derive X25519 public key: " + OpenSSLErrorText()));
  }
  return Encode(public_key);
}

}  // namespace corvane::wireguard
