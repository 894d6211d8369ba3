#include "router/liveexport/sanitize.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "router/liveexport/detail/rewrite.h"
#include "router/liveexport/detail/short_hash.h"
#include "world/normalize.h"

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

// Whether `text` holds `word` (lower-case ASCII) at `at`, in any ASCII case.
bool HoldsFoldAt(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t j = 0; j < word.size(); ++j) {
    if (base::AsciiToLower(text[at + j]) != word[j]) return false;
  }
  return true;
}

// Whether `text` holds one of `words` (lower-case ASCII, each starting with a letter) in
// any ASCII case. One pass: only a letter that starts one of the words is looked at.
bool ContainsAnyFold(std::string_view text, std::initializer_list<std::string_view> words) {
  uint32_t first_letters = 0;
  for (std::string_view w : words) first_letters |= uint32_t{1} << (w[0] - 'a');
  for (size_t i = 0; i < text.size(); ++i) {
    // Or-ing 0x20 lower-cases an ASCII letter and takes every other byte out of a..z.
    const auto c = static_cast<unsigned char>(text[i] | 0x20);
    if (c < 'a' || c > 'z' || (first_letters >> (c - 'a') & 1) == 0) continue;
    for (std::string_view w : words) {
      if (w[0] == c && HoldsFoldAt(text, i, w)) return true;
    }
  }
  return false;
}

struct MayHave {
  bool payload = false;
  bool secret_marker = false;
};

// Most texts hold nothing the first two patterns could match, and one look decides that:
// whether the text holds "payload", and "secret", "token" or "key", in any ASCII case.
// Case folding maps no other character onto the letters of "payload", ':' or '.'; it
// maps the Kelvin sign onto 'k' and the long s onto 's', so a text beyond ASCII always
// runs the secret-marker pattern. The look is taken before the payload pattern runs;
// what that writes ("payload=[redacted]") holds no marker and joins no two parts of the
// text into one, so what it leaves holds a marker only where the text did.
MayHave LookAt(std::string_view text) {
  MayHave m;
  for (size_t i = 0; i < text.size() && !(m.payload && m.secret_marker); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      m.secret_marker = true;
      continue;
    }
    // Or-ing 0x20 lower-cases an ASCII letter and maps no other byte onto one.
    switch (c | 0x20) {
      case 'p':
        m.payload = m.payload || HoldsFoldAt(text, i, "payload");
        break;
      case 's':
        m.secret_marker = m.secret_marker || HoldsFoldAt(text, i, "secret");
        break;
      case 't':
        m.secret_marker = m.secret_marker || HoldsFoldAt(text, i, "token");
        break;
      case 'k':
        m.secret_marker = m.secret_marker || HoldsFoldAt(text, i, "key");
        break;
      default:
        break;
    }
  }
  return m;
}

// The earliest place at or after `pos` where an IPv4 match can start: its first dot stands
// between two digits and at most 3 bytes after the start.
size_t NextIPv4Start(std::string_view text, size_t pos) {
  for (size_t i = text.find('.', pos + 1); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('.', i + 1)) {
    if (base::IsAsciiDigit(text[i - 1]) && base::IsAsciiDigit(text[i + 1])) {
      return i - std::min<size_t>(3, i - pos);
    }
  }
  return std::string_view::npos;
}

// The same for a MAC address: its first colon stands between hex digits, 2 bytes after
// the start.
size_t NextMACStart(std::string_view text, size_t pos) {
  for (size_t i = text.find(':', pos + 2); i != std::string_view::npos && i + 1 < text.size();
       i = text.find(':', i + 1)) {
    if (base::IsAsciiHex(text[i - 1]) && base::IsAsciiHex(text[i + 1])) return i - 2;
  }
  return std::string_view::npos;
}

// Every non-overlapping match of `re` replaced by `replace(match)`, left to right; true
// when a replacement differs from its match. `next(text, pos)` tells where, at or after
// pos, a match can start at the earliest (npos: nowhere), so that most texts never run
// the pattern. The pattern sees the text before its start, for \b. None of the patterns
// matches the empty text.
template <typename Next, typename Replace>
bool ReplaceEach(const RE2& re, std::string& text, Next next, Replace replace) {
  std::string out;
  size_t flushed = 0;  // text[0, flushed) is in `out` once anything changed
  bool changed = false;
  re2::StringPiece match;
  const re2::StringPiece whole(text);
  for (size_t pos = next(text, 0); pos != std::string::npos && pos < text.size();
       pos = next(text, pos)) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1) || match.empty()) break;
    const auto start = static_cast<size_t>(match.data() - text.data());
    const std::string_view found(match.data(), match.size());
    pos = start + found.size();
    std::string replacement = replace(found);
    if (replacement != found) {
      out.append(text, flushed, start - flushed);
      out.append(replacement);
      flushed = pos;
      changed = true;
    }
  }
  if (!changed) return false;
  out.append(text, flushed, std::string::npos);
  text = std::move(out);
  return true;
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
  return addr.IsPrivate() || addr.IsLoopback() || addr.IsLinkLocalUnicast() || addr.IsUnspecified();
}

bool KeyHolds(std::string_view key, std::initializer_list<std::string_view> words) {
  // Keys are ASCII nearly always, and folding ASCII needs no code point tables.
  if (!HasNonAscii(key)) return ContainsAnyFold(key, words);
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

// Rewrites one feature value in place, `secret` telling whether its key is a secret one;
// true when it changed.
bool RewriteFeature(bool secret, world::FeatureValue& value) {
  if (secret) {
    const auto* text = value.Get<std::string>();
    if (text != nullptr && *text == kRedacted) return false;
    value = world::FeatureValue(kRedacted);
    return true;
  }
  if (auto* text = std::get_if<std::string>(&value.value)) return detail::RedactInPlace(*text);
  bool changed = false;
  if (auto* list = std::get_if<world::FeatureValue::List>(&value.value)) {
    for (std::string& item : *list) changed |= detail::RedactInPlace(item);
  }
  return changed;
}

bool RewriteLabel(const std::string& key, std::string& value) {
  if (!IdentityLabelKey(key)) return detail::RedactInPlace(value);
  if (value == kRedacted) return false;
  value = kRedacted;
  return true;
}

// Both maps rewritten in place; true when anything changed. Facts made from events carry
// most fields twice, as a feature and as a label of the same key and text: walking both
// maps in their common key order, such a text is rewritten once. Its key is no secret
// feature key, and so no identity label key either (those words are among the secret
// ones): both values are plain RedactInPlace of the same text.
bool RewriteFeaturesAndLabels(world::FeatureMap& features, world::LabelMap& labels) {
  bool changed = false;
  auto label = labels.begin();
  for (auto& [key, value] : features) {
    for (; label != labels.end() && label->first < key; ++label) {
      changed |= RewriteLabel(label->first, label->second);
    }
    const bool secret = SecretFeatureKey(key);
    auto* text = std::get_if<std::string>(&value.value);
    if (!secret && text != nullptr && label != labels.end() && label->first == key &&
        label->second == *text) {
      if (detail::RedactInPlace(*text)) {
        label->second = *text;
        changed = true;
      }
      ++label;
      continue;
    }
    changed |= RewriteFeature(secret, value);
  }
  for (; label != labels.end(); ++label) changed |= RewriteLabel(label->first, label->second);
  return changed;
}

}  // namespace

bool detail::RedactInPlace(std::string& text) {
  const Patterns& p = Compiled();
  bool changed = false;
  const MayHave may = LookAt(text);
  if (may.payload) {
    changed |= RE2::GlobalReplace(&text, p.payload, "payload=[redacted]") > 0;
  }
  if (may.secret_marker) {
    changed |= RE2::GlobalReplace(&text, p.secret_marker, kRedacted) > 0;
  }
  changed |= ReplaceEach(p.mac, text, NextMACStart, [](std::string_view mac) {
    return "mac-redacted-" + detail::ShortHash(base::AsciiLower(mac));
  });
  changed |= ReplaceEach(p.ipv4, text, NextIPv4Start, [](std::string_view match) {
    const auto addr = DottedQuad(match);
    if (!addr || KeptAddress(*addr)) return std::string(match);
    return "ip-redacted-" + detail::ShortHash(match);
  });
  return changed;
}

bool detail::RewriteForExport(world::Fact& f) {
  bool changed = false;
  changed |= RedactInPlace(f.id);
  changed |= RedactInPlace(f.summary);
  changed |= RedactInPlace(f.source.id);
  changed |= RedactInPlace(f.subject.id);
  changed |= RedactInPlace(f.subject.display);
  changed |= RewriteFeaturesAndLabels(f.features, f.labels);
  if (f.replay) changed |= RedactInPlace(f.replay->notes);
  if (f.redaction != detail::kTrainingSafe) {
    f.redaction = detail::kTrainingSafe;
    changed = true;
  }
  return changed;
}

std::string RedactLiveString(std::string_view text) {
  std::string out(text);
  detail::RedactInPlace(out);
  return out;
}

world::FeatureMap SanitizeFeatures(const world::FeatureMap& features) {
  world::FeatureMap out = features;
  for (auto& [key, value] : out) RewriteFeature(SecretFeatureKey(key), value);
  return out;
}

world::Fact SanitizeFact(world::Fact fact) {
  detail::RewriteForExport(fact);
  // Normalising seals the fact with its integrity hash, taken over the final fact with
  // the hash blank.
  return world::NormalizeFact(fact);
}

}  // namespace corvane::liveexport
