// The SHA-256 digest in the lower-case hex form that every stored hash and checksum uses.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::store::detail {

// Two lower-case hex digits a byte.
[[nodiscard]] std::string LowerHex(std::span<const unsigned char> bytes);
// 64 lower-case hex digits.
[[nodiscard]] std::string HexSHA256(std::string_view data);

// SHA-256 of data given in pieces, for texts too large to assemble first.
class SHA256Stream {
 public:
  // nullopt when the digest cannot be set up (OpenSSL out of memory).
  [[nodiscard]] static std::optional<SHA256Stream> Start();
  void Update(std::string_view piece);
  // 64 lower-case hex digits of everything given; nullopt if OpenSSL failed on the way.
  [[nodiscard]] std::optional<std::string> HexFinal();

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  explicit SHA256Stream(void* ctx) : ctx_(ctx) {}
  std::unique_ptr<void, Free> ctx_;  // EVP_MD_CTX, kept out of this header
  bool ok_ = true;
};

}  // namespace corvane::store::detail
