#include "world/hash.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/json/codec.h"
#include "base/text.h"
#include "world/detail/collapse.h"
#include "world/detail/stable_id.h"
#include "world/text.h"

namespace corvane::world {
namespace {

using Digest = std::array<unsigned char, 32>;

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// The digest is fetched once, and each thread keeps a context set up for it that every
// hash starts from (a copy costs less than setting one up), since ids and hashes are
// taken for every fact.
Digest Sha256(std::string_view data) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const Ctx start = [] {
    Ctx ctx(EVP_MD_CTX_new());
    if (ctx != nullptr && (md == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1)) {
      ctx.reset();
    }
    return ctx;
  }();
  thread_local const Ctx ctx(EVP_MD_CTX_new());
  Digest out{};
  unsigned int size = 0;
  if (start == nullptr || ctx == nullptr || EVP_MD_CTX_copy_ex(ctx.get(), start.get()) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
    // Only a broken crypto library gets here; fall back to the one-shot form.
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  }
  return out;
}

void AppendHex(std::string& out, const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + n * 2);
  for (size_t i = 0; i < n; ++i) {
    out[at + 2 * i] = kDigits[bytes[i] >> 4];
    out[at + 2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}

bool JsonCanHold(base::Time t) {
  const int64_t year = t.ToCivil().year;
  return year >= 0 && year <= 9999;
}

std::string HashOf(std::string encoded, bool dump) {
  if (dump) encoded.insert(0, "world-dump/v1 ");
  const Digest d = Sha256(encoded);
  std::string out;
  out.reserve(7 + 2 * d.size());
  out.append("sha256:");
  AppendHex(out, d.data(), d.size());
  return out;
}

}  // namespace

void detail::AppendStableID(std::string& out, std::string_view prefix,
                            std::initializer_list<std::string_view> parts) {
  // One buffer per thread for the joined parts: ids are taken for every fact.
  thread_local std::string joined;
  joined.clear();
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined.push_back('\0');
    first = false;
    detail::AppendCollapsed(joined, part, kTextLimit);
  }
  const Digest d = Sha256(joined);
  if (!prefix.empty() && detail::IsIDForm(prefix)) {
    out.append(prefix);  // as most prefixes are, being constants
  } else if (base::TrimSpace(prefix).empty()) {
    out.append("id");
  } else {
    out.append(NormalizeID(prefix));
  }
  out.push_back('-');
  AppendHex(out, d.data(), 8);
}

std::string StableID(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string id;
  id.reserve(prefix.size() + 17);
  detail::AppendStableID(id, prefix, parts);
  return id;
}

std::string HexSHA256(std::string_view data) {
  const Digest d = Sha256(data);
  std::string out;
  AppendHex(out, d.data(), d.size());
  return out;
}

std::string EncodeFact(const Fact& fact) { return json::Encode(fact); }

std::string IntegrityHash(const Fact& fact) {
  return HashOf(EncodeFact(fact), !JsonCanHold(fact.at) || !JsonCanHold(fact.observed_at));
}

std::string IntegrityHash(const logs::Event& event) {
  return HashOf(json::Encode(event), !JsonCanHold(event.at));
}

std::string FactIntegrityHash(const Fact& fact) {
  if (fact.integrity_hash.empty()) return IntegrityHash(fact);
  Fact blank = fact;
  blank.integrity_hash.clear();
  return IntegrityHash(blank);
}

}  // namespace corvane::world
