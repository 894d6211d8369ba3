/*
 * Wraps OpenSSL's random, base64, digest and key-derivation calls behind std::string values, with
 * failures returned as base::Error where a function can report them. Binary results are held in
 * strings as raw bytes, so they may contain NULs and must be used with their size. The base64
 * functions use OpenSSL's padded standard alphabet inside and convert to or from the other forms
 * around that call. Nothing is kept between calls here; only OpenSSL's own error queue carries
 * state.
 */
#include "host/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "base/format.h"

namespace corvane::crypto {
namespace {

// "=" belongs to neither alphabet, so padding inside the data is refused like any other foreign
// byte.
bool InAlphabet(char c, Base64Form form) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (form == Base64Form::kURLRaw) return c == '-' || c == '_';
  return c == '+' || c == '/';
}

base::Error Illegal(size_t at) { return base::Errorf("illegal base64 data at input byte %d", at); }

base::Error OpenSSLError() {
  // Takes the oldest entry off the calling thread's error queue, so it has to run on the thread
  // where the call failed. Zero means the queue was empty.
  const unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int): OpenSSL's type
  if (code == 0) return base::Error("openssl failure");
  std::string text(256, '\0');
  ERR_error_string_n(code, text.data(), text.size());
  // ERR_error_string_n ends its text with a NUL within the buffer; the unused rest is cut here.
  text.resize(text.find('\0'));
  return base::Error(text);
}

}  // namespace

std::expected<std::string, base::Error> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(base::Error("the random source failed"));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  // Four characters for each started group of three bytes: 2 bytes need 4 * ((2 + 2) / 3) + 1 = 5.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this drops it.
  out.resize(static_cast<size_t>(n));
  if (form == Base64Form::kStandardPadded) return out;
  while (!out.empty() && out.back() == '=') out.pop_back();
  if (form == Base64Form::kURLRaw) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

std::expected<std::string, base::Error> Base64Decode(std::string_view text, Base64Form form) {
  std::string padded(text);
  size_t pad = 0;
  if (form == Base64Form::kStandardPadded) {
    // The reported position is the start of the incomplete last group: length 6 gives byte 4.
    if (padded.size() % 4 != 0) return std::unexpected(Illegal(padded.size() / 4 * 4));
    while (pad < 2 && padded.size() > pad && padded[padded.size() - 1 - pad] == '=') ++pad;
  } else {
    // A single leftover character holds 6 bits, too few for a byte, so no encoding has this
    // length.
    if (padded.size() % 4 == 1) return std::unexpected(Illegal(padded.size()));
    // Length 3 needs one "=", length 2 needs two, and a multiple of 4 needs none.
    pad = (4 - padded.size() % 4) % 4;
    padded.append(pad, '=');
  }
  // EVP_DecodeBlock skips white space at the ends: check every byte first.
  for (size_t i = 0; i + pad < padded.size(); ++i) {
    // The last `pad` characters are skipped because they are known to be "=". Positions match the
    // caller's text, since padding is only added at the end.
    if (!InAlphabet(padded[i], form == Base64Form::kURLRaw ? form : Base64Form::kStandardRaw)) {
      return std::unexpected(Illegal(i));
    }
  }
  // Must follow the alphabet check: once translated, a "+" in URL text could not be told from a
  // "-".
  if (form == Base64Form::kURLRaw) {
    for (char& c : padded) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
  }
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::unexpected(Illegal(0));
  // EVP_DecodeBlock counts padding as zero bytes. "YWI=" returns 3, and taking off pad 1 leaves
  // "ab".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string SHA256(std::string_view data) {
  // Sized for OpenSSL's largest digest; `size` then says how many bytes were written, 32 for
  // SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

std::string HexSHA256(std::string_view data) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const char c : SHA256(data)) {
    // char may be signed; without the cast a byte of 0x80 or more could shift to a negative index
    // into kHex.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

std::expected<std::string, base::Error> PBKDF2SHA256(std::string_view password,
                                                     std::string_view salt, int64_t iterations,
                                                     size_t key_bytes) {
  std::string key(key_bytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key_bytes),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    // Read at once, before another OpenSSL call can change the queue.
    const base::Error cause = OpenSSLError();
    return std::unexpected(base::Errorf("derive password hash: %w", cause));
  }
  return key;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp looks at all bytes even after a difference. Empty texts are settled first, so it
  // is not handed their pointers, which may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane::crypto
