/*
 * Applies the password policy and writes and checks stored hash texts. HashPassword and
 * UnmatchableHash both format through HashText, so their results have the same shape, and
 * VerifyPassword splits that text again and derives a key with the parameters found in it. Hashing
 * does not apply the policy: a caller that wants it must call ValidatePassword first.
 */
#include "router/authn/password.h"

#include "base/format.h"
#include "base/text.h"
#include "host/crypto/crypto.h"
#include "router/authn/errors.h"

namespace corvane::authn {
namespace {

constexpr std::string_view kAlgorithm = "pbkdf2-sha256";
// Limits for stored hashes, checked before any derivation, so that a text cannot demand unbounded
// work. kPasswordHashIterations must stay between them, or VerifyPassword would refuse what
// HashPassword writes.
constexpr int64_t kMinIterations = 100000;
constexpr int64_t kMaxIterations = 1000000;

base::Error PolicyRefusal(std::string_view reason) {
  return base::Errorf("%w: %s", kPasswordPolicy, reason);
}

// Writes the current iteration count whatever the key was made with, so a derived key must have
// used that count. Base64 has no '$', which keeps the fields separable.
std::string HashText(std::string_view salt, std::string_view key) {
  return base::Sprintf("%s$%d$%s$%s", kAlgorithm, kPasswordHashIterations,
                       crypto::Base64Encode(salt, crypto::Base64Form::kStandardRaw),
                       crypto::Base64Encode(key, crypto::Base64Form::kStandardRaw));
}

}  // namespace

base::Status ValidatePassword(std::string_view username, std::string_view password) {
  // Comes before the length, so " short" is refused for its space and not for being too short.
  if (base::TrimSpace(password) != password) {
    return std::unexpected(PolicyRefusal("leading and trailing spaces are not allowed"));
  }
  const size_t runes = base::CountRunes(password);
  if (runes < static_cast<size_t>(kPasswordMinRunes)) {
    return std::unexpected(
        PolicyRefusal(base::Sprintf("use at least %d characters", kPasswordMinRunes)));
  }
  if (runes > static_cast<size_t>(kPasswordMaxRunes)) {
    return std::unexpected(
        PolicyRefusal(base::Sprintf("use %d characters or fewer", kPasswordMaxRunes)));
  }
  const std::string name = base::ToLower(base::TrimSpace(username));
  // An empty name has to be skipped: find would locate it at position 0 of any password and refuse
  // them all.
  if (!name.empty()) {
    const std::string lowered = base::ToLower(password);
    // An equal password also contains the name, so this test must come first to give the more
    // exact reason.
    if (lowered == name) {
      return std::unexpected(PolicyRefusal("password must not match the username"));
    }
    if (lowered.find(name) != std::string::npos) {
      return std::unexpected(PolicyRefusal("password must not contain the username"));
    }
  }
  return {};
}

std::expected<std::string, base::Error> HashPassword(std::string_view password) {
  auto salt = crypto::RandomBytes(kPasswordSaltBytes);
  if (!salt) return std::unexpected(base::Errorf("generate password salt: %w", salt.error()));
  auto key = crypto::PBKDF2SHA256(password, *salt, kPasswordHashIterations, kPasswordKeyBytes);
  if (!key) return std::unexpected(key.error());
  return HashText(*salt, *key);
}

std::expected<std::string, base::Error> UnmatchableHash() {
  // One draw of 48 bytes: the first 16 become the salt, the other 32 stand where the key would be.
  auto random = crypto::RandomBytes(kPasswordSaltBytes + kPasswordKeyBytes);
  if (!random) return std::unexpected(base::Errorf("generate password salt: %w", random.error()));
  const std::string_view bytes = *random;
  return HashText(bytes.substr(0, kPasswordSaltBytes), bytes.substr(kPasswordSaltBytes));
}

std::expected<PasswordCheck, base::Error> VerifyPassword(std::string_view password,
                                                         std::string_view hash) {
  const std::vector<std::string_view> fields = base::Split(hash, '$');
  // An extra '$' at the end adds an empty fifth field and is refused too.
  if (fields.size() != 4) return std::unexpected(base::Error("invalid password hash format"));
  if (fields[0] != kAlgorithm) {
    return std::unexpected(base::Errorf("unsupported password hash algorithm %q", fields[0]));
  }
  auto iterations = base::ParseInt(fields[1]);
  if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations) {
    return std::unexpected(base::Error("invalid password hash iterations"));
  }
  auto salt = crypto::Base64Decode(fields[2], crypto::Base64Form::kStandardRaw);
  if (!salt) return std::unexpected(base::Errorf("decode password salt: %w", salt.error()));
  if (salt->size() < 8 || salt->size() > 64) {
    return std::unexpected(base::Error("invalid password hash salt length"));
  }
  auto stored = crypto::Base64Decode(fields[3], crypto::Base64Form::kStandardRaw);
  if (!stored) return std::unexpected(base::Errorf("decode password hash: %w", stored.error()));
  if (stored->size() < 16 || stored->size() > 64) {
    return std::unexpected(base::Error("invalid password hash key length"));
  }
  // Deriving as many bytes as are stored lets older hashes with other key lengths still compare
  // equal.
  auto derived = crypto::PBKDF2SHA256(password, *salt, *iterations, stored->size());
  if (!derived) return std::unexpected(derived.error());
  // needs_rehash depends on the parameters alone and is set for a wrong password too. A hash with
  // 100000 iterations, for example, gives true.
  return PasswordCheck{.matches = crypto::ConstantTimeEqual(*derived, *stored),
                       .needs_rehash = *iterations != kPasswordHashIterations ||
                                       salt->size() != kPasswordSaltBytes ||
                                       stored->size() != kPasswordKeyBytes};
}

}  // namespace corvane::authn
