/*
 * Makes TOTP secrets, writes them into key URIs, and computes and checks codes. A secret passes
 * through normalisation and then base32 decoding to become the HMAC key, and the time becomes a
 * step counter, which is the HMAC message. Verification recomputes the code of up to three
 * neighbouring steps and compares each with the given one. Nothing is remembered between calls, so
 * the caller keeps the secret and the last accepted step.
 */
#include "router/authn/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "base/format.h"
#include "base/text.h"
#include "host/crypto/crypto.h"

namespace corvane::authn {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kSecretBytes = 20;

// Collects bits in `buffer` and emits a character for every five. At most 4 bits wait when a byte
// comes in, so what the shift pushes out of the 32-bit buffer has been written already.
std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right: the byte 0xFF gives 11111, then 111 becomes
  // 11100, so the text is "74".
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

// Unpadded base32; a length that no encoding has fails like a bad byte at its end.
std::expected<std::string, base::Error> Base32Decode(std::string_view text) {
  const size_t rest = text.size() % 8;
  // One, three or six characters over a multiple of eight carry 5, 15 or 30 bits, where the last
  // character completes no byte.
  if (rest == 1 || rest == 3 || rest == 6) {
    return std::unexpected(base::Errorf("illegal base32 data at input byte %d", text.size()));
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Lower case, blanks and "=" are not in the alphabet and fail here, so callers normalise
    // first.
    const size_t v = kBase32Alphabet.find(text[i]);
    if (v == std::string_view::npos) {
      return std::unexpected(base::Errorf("illegal base32 data at input byte %d", i));
    }
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string StripBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Letters, digits and `keep` stay; every other byte becomes %XX, a blank "+" when
// `plus_for_blank`.
std::string Escape(std::string_view text, std::string_view keep, bool plus_for_blank) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (base::IsAsciiAlnum(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (c == ' ' && plus_for_blank) {
      out.push_back('+');
    } else {
      // Unsigned, because a byte above 0x7F may be a negative char and would give a bad index.
      // UTF-8 is escaped byte by byte, as %C3%B6.
      const auto b = static_cast<uint8_t>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) { return Escape(text, "-_.~", true); }

}  // namespace

std::expected<std::string, base::Error> NewTOTPSecret() {
  auto bytes = crypto::RandomBytes(kSecretBytes);
  if (!bytes) return std::unexpected(base::Errorf("generate totp secret: %w", bytes.error()));
  // 20 bytes are 160 bits, exactly 32 characters with no leftover bits.
  return Base32Encode(*bytes);
}

std::string NormalizeTOTPSecret(std::string_view secret) {
  // Blanks go before the padding is cut, so that "AA= =" also ends as "AA". An "=" in the middle
  // stays and fails decoding.
  std::string out = StripBlanks(base::ToUpper(base::TrimSpace(secret)));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string NormalizeTOTPCode(std::string_view code) { return StripBlanks(base::TrimSpace(code)); }

std::string TOTPURI(std::string_view account, std::string_view secret) {
  // The label is in the path, where a blank must be %20 and not "+". The colon is in the kept set,
  // so the one between issuer and account survives.
  const std::string label =
      Escape(base::Sprintf("Vantel Router:%s", base::TrimSpace(account)), "-_.~$&+:=@", false);
  return base::Sprintf("otpauth://totp/%s?algorithm=%s&digits=%s&issuer=%s&period=%s&secret=%s",
                       label, QueryEscape("SHA1"), QueryEscape("6"), QueryEscape("Vantel Router"),
                       QueryEscape("30"), QueryEscape(NormalizeTOTPSecret(secret)));
}

int64_t TOTPCounter(base::Time at) {
  const int64_t seconds = at.UnixSeconds();
  int64_t counter = seconds / kTOTPStepSeconds;
  // Division rounds toward zero, so times before the epoch need one step less: second -1 gives 0
  // with remainder -1, hence step -1, while -30 divides evenly and stays -1.
  if (seconds % kTOTPStepSeconds < 0) --counter;
  return counter;
}

std::expected<std::string, base::Error> TOTPCode(std::string_view secret, int64_t counter) {
  if (counter < 0) return std::unexpected(base::Error("totp counter must be non-negative"));
  auto key = Base32Decode(NormalizeTOTPSecret(secret));
  if (!key) return std::unexpected(base::Errorf("decode totp secret: %w", key.error()));
  std::array<unsigned char, 8> message{};
  // Writes the counter highest byte first, as HOTP requires: 1000 is 0x3E8, so the last two bytes
  // are 03 and E8.
  for (size_t i = 0; i < message.size(); ++i) {
    message[message.size() - 1 - i] =
        static_cast<unsigned char>(static_cast<uint64_t>(counter) >> (8 * i));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), message.data(), message.size(),
           mac.data(), &size) == nullptr ||
      size != 20) {
    const base::Error cause("hmac-sha1 failed");
    return std::unexpected(base::Errorf("hash totp counter: %w", cause));
  }
  // The low four bits of the last byte choose where to read. The offset is at most 15, so the four
  // bytes end at 18 at the latest, inside the 20 checked above. The top bit is masked off, which
  // leaves a 31-bit number: 0x4C93CF18 is 1284755224 and gives the code 755224.
  const size_t offset = mac[19] & 0x0f;
  const uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                         (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                         (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                         static_cast<uint32_t>(mac[offset + 3]);
  std::string code = std::to_string(value % 1000000);
  // Restores leading zeros: 5924 becomes "005924". The remainder has at most six digits, so the
  // count cannot go below zero.
  code.insert(0, 6 - code.size(), '0');
  return code;
}

// For a code to be accepted only once, the caller stores the returned step and passes it as
// `last_counter` next time.
std::optional<int64_t> VerifyTOTP(std::string_view secret, std::string_view code, base::Time at,
                                  int64_t last_counter) {
  const std::string given = NormalizeTOTPCode(code);
  if (given.size() != 6) return std::nullopt;
  const int64_t now = TOTPCounter(at);
  for (const int64_t counter : {now - 1, now, now + 1}) {
    // With the floor at the current step only the next one is still tried.
    if (counter <= last_counter) continue;
    auto expected = TOTPCode(secret, counter);
    if (!expected) return std::nullopt;
    if (crypto::ConstantTimeEqual(*expected, given)) return counter;
  }
  return std::nullopt;
}

}  // namespace corvane::authn
