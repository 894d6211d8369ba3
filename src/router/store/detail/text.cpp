/*
 * Cleans texts before they are stored, blanks out secrets in them, and checks configurations.
 * Cleaning has a short path for texts that are clean ASCII already and a full pass for the rest,
 * which repairs the UTF-8, turns control characters into blanks, joins the words with single
 * blanks and cuts the length. Redaction is a step of its own that cleaning does not perform. A
 * configuration is normalised first and then validated in that form.
 */
#include "router/store/detail/text.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/text.h"
#include "config/normalize.h"
#include "router/validate/validate.h"

namespace corvane::store::detail {
namespace {

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Decodes one code point of valid UTF-8 at `i` and moves `i` past it.
char32_t NextRune(std::string_view s, size_t& i) {
  // Needs valid UTF-8, as the continuation bytes are read unchecked. The lead byte gives the
  // length: 0xC3 0xA9 makes 0x03 << 6 | 0x29, which is 0xE9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 1;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

const RE2& RedactionPattern() {
  static const RE2 pattern(
      R"((?i)\b(password|passwd|secret|token|api[_-]?key|private[_-]?key|preshared[_-]?key|cookie|credential)\s*[:=]\s*[^,\s;]+)");
  return pattern;
}

// Printable ASCII words separated by single blanks: already clean. Most stored texts are,
// and the full pass costs several allocations.
bool IsCleanAscii(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  char prev = 0;
  for (char c : text) {
    if (c < ' ' || c > '~' || (c == ' ' && prev == ' ')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

std::string SanitizeStoreText(std::string_view text, int max) {
  if (max <= 0) return {};
  // Bytes may be compared with a limit in code points here because IsCleanAscii admits only
  // one-byte characters.
  if (text.size() <= static_cast<size_t>(max) && IsCleanAscii(text)) return std::string(text);
  const std::string valid = base::ToValidUtf8(base::TrimSpace(text));
  std::string spaced;
  spaced.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const char32_t cp = NextRune(valid, i);
    // A blank rather than nothing, so that words parted only by a line break do not fuse.
    base::AppendUtf8(spaced, IsControl(cp) ? U' ' : cp);
  }
  std::string joined;
  joined.reserve(spaced.size());
  for (std::string_view word : base::Fields(spaced)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return base::TruncateRunes(joined, static_cast<size_t>(max));
}

CleanAudit NormalizeAuditInput(std::string_view actor, std::string_view action,
                               std::string_view summary) {
  CleanAudit clean{SanitizeStoreText(actor, 128), SanitizeStoreText(action, 128),
                   SanitizeStoreText(summary, 1024)};
  // Tested after cleaning, so an actor of blanks or control characters alone also gets the
  // default.
  if (clean.actor.empty()) clean.actor = "system";
  if (clean.action.empty()) clean.action = "unknown";
  return clean;
}

std::string RedactSecrets(std::string text) {
  // Keeps the name as written and drops the value up to a comma, semicolon or white space: "Token:
  // abc, ok" becomes "Token=[redacted], ok".
  RE2::GlobalReplace(&text, RedactionPattern(), R"(\1=[redacted])");
  return text;
}

std::expected<config::Config, base::Error> NormalizeAndValidateStoredConfig(std::string_view label,
                                                                            config::Config config) {
  config::Config normalized = config::Normalize(std::move(config));
  if (auto valid = ValidateStoredConfig(label, normalized); !valid) {
    return std::unexpected(valid.error());
  }
  return normalized;
}

base::Status ValidateStoredConfig(std::string_view label, const config::Config& normalized) {
  // Checked as it is: normalising a normal document again gives the same document, and a
  // copy of one of megabytes inside every write.
  const validate::Result result = validate::ConfigNormalized(normalized, normalized.dns);
  if (result.valid) return {};
  // Every message of the result is reported at once, joined as "a; b".
  std::string joined;
  for (const std::string& message : result.errors) {
    if (!joined.empty()) joined.append("; ");
    joined.append(message);
  }
  return std::unexpected(base::Errorf("%s is invalid: %s", label, joined));
}

}  // namespace corvane::store::detail
