#include "router/liveexport/sanitize.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "router/liveexport/detail/short_hash.h"
#include "router/world/normalize.h"

namespace corvane::liveexport {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The patterns exactly as a consumer of the bundle is told they are applied.
constexpr std::string_view kPayloadPattern =
    R"((?i)\b(?:packet[_ -]?payload|raw[_ -]?payload|payload)\s*[:=]\s*[^,\s;]+)";
constexpr std::string_view kSecretMarkerPattern =
    R"((?i)\b[a-z0-9._-]*(?:secret|token|private[_-]?key|preshared[_-]?key)[a-z0-9._-]*\b)";
constexpr std::string_view kMACPattern = R"((?i)\b[0-9a-f]{2}(?::[0-9a-f]{2}){5}\b)";
constexpr std::string_view kIPv4Pattern = R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)";

struct Patterns {
  RE2 payload{kPayloadPattern};
  RE2 secret_marker{kSecretMarkerPattern};
  RE2 mac{kMACPattern};
  RE2 ipv4{kIPv4Pattern};
};

bool CheckCompiled(const Patterns& p) {
  for (const RE2* re : {&p.payload, &p.secret_marker, &p.mac, &p.ipv4}) {
    if (!re->ok()) {
      std::fprintf(stderr, "live export pattern %s: %s\n", re->pattern().c_str(),
                   re->error().c_str());
      std::abort();
    }
  }
  return true;
}

// Compiled on first use and only read afterwards; a pattern that does not compile is a
// fault of this program, which stops it rather than let texts out unredacted.
const Patterns& Compiled() {
  static const Patterns patterns;
  [[maybe_unused]] static const bool checked = CheckCompiled(patterns);
  return patterns;
}

bool HasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether `text` holds `word` (lower-case ASCII) in any ASCII case.
bool ContainsFold(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && base::AsciiToLower(text[i + j]) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

// Most texts hold nothing a pattern could match, and a cheap look decides that. Case
// folding maps no other character onto the letters of "payload", ':' or '.'; it maps the
// Kelvin sign onto 'k' and the long s onto 's', so a text beyond ASCII always runs the
// secret-marker pattern.
bool MayHavePayload(std::string_view text) { return ContainsFold(text, "payload"); }
bool MayHaveSecretMarker(std::string_view text) {
  return HasNonAscii(text) || ContainsFold(text, "secret") || ContainsFold(text, "token") ||
         ContainsFold(text, "key");
}

// Every non-overlapping match of `re` replaced by `replace(match)`, left to right. None of
// the patterns matches the empty text.
template <typename Replace>
void ReplaceEach(const RE2& re, std::string& text, Replace replace) {
  std::string out;
  size_t copied = 0;
  bool matched = false;
  re2::StringPiece match;
  const re2::StringPiece whole(text);
  while (copied < text.size() &&
         re.Match(whole, copied, text.size(), RE2::UNANCHORED, &match, 1) && !match.empty()) {
    matched = true;
    const auto start = static_cast<size_t>(match.data() - text.data());
    out.append(text, copied, start - copied);
    out.append(replace(std::string_view(match.data(), match.size())));
    copied = start + match.size();
  }
  if (!matched) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// The four parts of a text the IPv4 pattern matched (1 to 3 digits each), when they form
// an address: no part above 255, none with a leading zero.
std::optional<netaddr::Addr> DottedQuad(std::string_view text) {
  std::array<uint8_t, 4> bytes{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    const size_t start = i;
    int value = 0;
    while (i < text.size() && base::IsAsciiDigit(text[i])) value = value * 10 + (text[i++] - '0');
    if (i - start > 1 && text[start] == '0') return std::nullopt;
    if (value > 255) return std::nullopt;
    bytes[part++] = static_cast<uint8_t>(value);
    ++i;  // the dot
  }
  return netaddr::AddrFrom4(bytes);
}

bool KeptAddress(const netaddr::Addr& addr) {
  return addr.IsPrivate() || addr.IsLoopback() || addr.IsLinkLocalUnicast() ||
         addr.IsUnspecified();
}

bool KeyHolds(std::string_view key, std::initializer_list<std::string_view> words) {
  const std::string lower = base::ToLower(key);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool SecretFeatureKey(std::string_view key) {
  return KeyHolds(key, {"private_key", "preshared_key", "password", "secret", "token", "payload",
                        "hostname", "operator", "username"});
}

bool IdentityLabelKey(std::string_view key) {
  return KeyHolds(key, {"hostname", "operator", "username"});
}

world::FeatureValue SanitizeFeatureValue(const world::FeatureValue& value) {
  if (const auto* text = value.Get<std::string>()) return RedactLiveString(*text);
  if (const auto* list = value.Get<world::FeatureValue::List>()) {
    world::FeatureValue::List out;
    out.reserve(list->size());
    for (const std::string& item : *list) out.push_back(RedactLiveString(item));
    return out;
  }
  return value;
}

}  // namespace

std::string RedactLiveString(std::string_view text) {
  const Patterns& p = Compiled();
  std::string out(text);
  if (MayHavePayload(out)) RE2::GlobalReplace(&out, p.payload, "payload=[redacted]");
  if (MayHaveSecretMarker(out)) RE2::GlobalReplace(&out, p.secret_marker, "[redacted]");
  if (out.find(':') != std::string::npos) {
    ReplaceEach(p.mac, out, [](std::string_view mac) {
      return "mac-redacted-" + detail::ShortHash(base::AsciiLower(mac));
    });
  }
  if (out.find('.') != std::string::npos) {
    ReplaceEach(p.ipv4, out, [](std::string_view match) {
      const auto addr = DottedQuad(match);
      if (!addr || KeptAddress(*addr)) return std::string(match);
      return "ip-redacted-" + detail::ShortHash(match);
    });
  }
  return out;
}

world::FeatureMap SanitizeFeatures(const world::FeatureMap& features) {
  world::FeatureMap out;
  for (const auto& [key, value] : features) {
    out.emplace_hint(out.end(), key,
                     SecretFeatureKey(key) ? world::FeatureValue(kRedacted)
                                           : SanitizeFeatureValue(value));
  }
  return out;
}

world::Fact SanitizeFact(const world::Fact& fact) {
  world::Fact f = world::CloneFact(fact);
  f.id = RedactLiveString(f.id);
  f.summary = RedactLiveString(f.summary);
  f.source.id = RedactLiveString(f.source.id);
  f.subject.id = RedactLiveString(f.subject.id);
  f.subject.display = RedactLiveString(f.subject.display);
  if (!f.features.empty()) f.features = SanitizeFeatures(f.features);
  for (auto& [key, value] : f.labels) {
    value = IdentityLabelKey(key) ? std::string(kRedacted) : RedactLiveString(value);
  }
  if (f.replay) f.replay->notes = RedactLiveString(f.replay->notes);
  f.redaction = "training_safe";
  // Normalising seals the fact with its integrity hash, taken over the final fact with
  // the hash blank.
  return world::NormalizeFact(f);
}

}  // namespace corvane::liveexport
