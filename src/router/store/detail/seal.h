// Sealing of the secrets the store keeps at rest (TOTP secrets): AES-256-GCM under a key
// that lives outside the database file, with the owner's name bound in as associated data,
// so that a sealed value copied to another row does not open.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::store::detail {

// What marks a sealed value: "sealed:v1:" and the base64 of nonce, ciphertext and tag.
inline constexpr std::string_view kSealedPrefix = "sealed:v1:";
// The key file's name in the database's data directory: 32 random bytes, mode 0600.
inline constexpr std::string_view kSealKeyFileName = "totp-seal.key";

// The store's sealing key. A file-backed keeper creates its key file on the first seal,
// with an exclusive create, and reads it on the first unseal; an in-memory store keeps a
// key of its own in memory. Safe to use from any thread.
class SealKeeper {
 public:
  // `data_dir` empty: an in-memory key.
  explicit SealKeeper(std::string data_dir);
  ~SealKeeper();
  SealKeeper(const SealKeeper&) = delete;
  SealKeeper& operator=(const SealKeeper&) = delete;

  // "" stays "". Otherwise the sealed form of `secret` bound to `owner`.
  [[nodiscard]] std::expected<std::string, base::Error> Seal(std::string_view secret,
                                                             std::string_view owner);
  // A value without the marker is a clear value written before sealing existed and is
  // returned as it is. A sealed value that does not open (damaged, another owner, another
  // or missing key) is an error.
  [[nodiscard]] std::expected<std::string, base::Error> Unseal(std::string_view stored,
                                                               std::string_view owner);

  // The key file's path; "" for an in-memory key.
  [[nodiscard]] std::string KeyPath() const;

 private:
  using Key = std::array<uint8_t, 32>;
  // The key, created when `create` and missing.
  [[nodiscard]] std::expected<Key, base::Error> LoadKey(bool create);

  std::string data_dir_;
  std::mutex mu_;
  std::optional<Key> key_;
};

}  // namespace corvane::store::detail
