/*
 * Derives short ids and integrity hashes from SHA-256. StableID hashes a list of text parts, while
 * the integrity hashes cover the JSON encoding of a whole fact or event.
 */
#include "router/world/hash.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/world/text.h"

namespace corvane::world {
namespace {

using Digest = std::array<unsigned char, 32>;

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digest is fetched once and each thread keeps one context, since ids and hashes
// are taken for every fact.
Digest Sha256(std::string_view data) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Each thread has its own context because a digest in progress is kept inside it; the init call
  // resets it for each use.
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  Digest out{};
  unsigned int size = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
    // Only a broken crypto library gets here; fall back to the one-shot form.
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  }
  return out;
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// Four digits are all that an RFC 3339 year has room for.
bool JsonCanHold(base::Time t) {
  const int64_t year = t.ToCivil().year;
  return year >= 0 && year <= 9999;
}

// The prefix keeps hashes of records with a time outside that range apart from those of ordinary
// ones.
std::string HashOf(std::string encoded, bool dump) {
  if (dump) encoded.insert(0, "world-dump/v1 ");
  const Digest d = Sha256(encoded);
  return "sha256:" + Hex(d.data(), d.size());
}

}  // namespace

std::string StableID(std::string_view prefix, const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps part boundaries in the hash: {"ab", "c"} and {"a", "bc"} would otherwise
    // give the same id.
    if (i > 0) joined.push_back('\0');
    joined.append(SanitizeText(parts[i]));
  }
  const Digest d = Sha256(joined);
  std::string id = NormalizeID(prefix);
  if (base::TrimSpace(prefix).empty()) id = "id";
  id.push_back('-');
  // Eight bytes give 16 hex digits, enough to tell ids apart while keeping them short.
  id.append(Hex(d.data(), 8));
  return id;
}

std::string HexSHA256(std::string_view data) {
  const Digest d = Sha256(data);
  return Hex(d.data(), d.size());
}

std::string EncodeFact(const Fact& fact) { return json::Encode(fact); }

std::string IntegrityHash(const Fact& fact) {
  return HashOf(EncodeFact(fact), !JsonCanHold(fact.at) || !JsonCanHold(fact.observed_at));
}

std::string IntegrityHash(const logs::Event& event) {
  return HashOf(json::Encode(event), !JsonCanHold(event.at));
}

// A stored hash cannot cover itself, so it is blanked in a copy first. The result can then be
// compared with the stored value.
std::string FactIntegrityHash(const Fact& fact) {
  if (fact.integrity_hash.empty()) return IntegrityHash(fact);
  Fact blank = fact;
  blank.integrity_hash.clear();
  return IntegrityHash(blank);
}

}  // namespace corvane::world
