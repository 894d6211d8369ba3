#include "security/envelope/text.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/space.h"
#include "base/text.h"
#include "security/envelope/detail/redactor.h"
#include "world/secrets.h"
#include "world/text.h"

namespace corvane::envelope {
namespace {

// Trimmed and lower-cased; ASCII text (the usual case) without the Unicode tables.
std::string TrimLowerFast(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (std::all_of(t.begin(), t.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return base::AsciiLower(t);
  }
  return base::ToLower(t);
}

// Lower-case letters, digits and the bytes of `extra` kept; every run of other bytes
// becomes one `sep`; the bytes of `cut` removed from both ends.
std::string Form(std::string_view text, std::string_view extra, char sep, std::string_view cut) {
  const std::string lower = TrimLowerFast(text);
  std::string out;
  out.reserve(lower.size());
  bool run = false;
  for (char c : lower) {
    if (base::IsAsciiLower(c) || base::IsAsciiDigit(c) || extra.find(c) != std::string_view::npos) {
      if (run) out.push_back(sep);
      run = false;
      out.push_back(c);
    } else {
      run = true;
    }
  }
  if (run) out.push_back(sep);
  const size_t first = out.find_first_not_of(cut);
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(cut) - first + 1);
}

bool ContainsAny(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The words of payloads, terminal output and secrets. "passwd", "api_key" and "apikey"
// are secret words of the assignment pattern too, so a field named so is kept out of the
// labels like "password".
constexpr std::array<std::string_view, 14> kBlockedWords = {
    "raw_payload",   "payload", "terminal", "command_output", "private_key",
    "preshared_key", "secret",  "password", "passwd",         "api_key",
    "apikey",        "token",   "cookie",   "credential"};

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  size_t at = text.find(what);
  if (at == std::string::npos) return;
  std::string out;
  size_t from = 0;
  for (; at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string NormalizeSummary(std::string_view text) { return base::CollapseSpace(text); }

std::string NormalizeFamily(std::string_view text) { return Form(text, ".", '_', "_."); }

std::string NormalizeID(std::string_view text) { return Form(text, {}, '-', "-"); }

std::string NormalizeEnvelopeID(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  std::string out;
  out.reserve(t.size());
  bool first = true;
  for (std::string_view piece : base::Split(t, '-')) {
    if (!first) out.push_back('-');
    first = false;
    out.append(NormalizeID(piece));
  }
  const size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return {};
  return out.substr(start, out.find_last_not_of('-') - start + 1);
}

bool TrainingBlockedKey(std::string_view key) {
  return ContainsAny(NormalizeFamily(key), kBlockedWords);
}

bool SafeLabelKey(std::string_view key) {
  const std::string k = TrimLowerFast(key);
  return !k.empty() && k.find("raw_line") == std::string::npos && !ContainsAny(k, kBlockedWords);
}

bool ContainsSecretAssignment(std::string_view text) {
  return world::ContainsSensitiveAssignment(text);
}

std::string SanitizeEnvelopeText(std::string_view text,
                                 const std::map<std::string, std::string>& labels) {
  return detail::Redactor(labels).Sanitize(text);
}

namespace detail {

Redactor::Redactor(const std::map<std::string, std::string>& labels) {
  for (const auto& [key, value] : labels) {
    if (!TrainingBlockedKey(key)) continue;
    std::string v = NormalizeSummary(value);
    if (!v.empty()) values_.push_back(std::move(v));
  }
  std::sort(values_.begin(), values_.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
}

std::string Redactor::Sanitize(std::string_view text) const {
  std::string out = NormalizeSummary(text);
  if (out.empty()) return out;
  for (const std::string& v : values_) ReplaceAll(out, v, "[redacted]");
  if (world::ContainsSensitiveAssignment(out)) out = world::SanitizeSensitiveAssignments(out);
  // Cut whole characters only, so that the served JSON is valid UTF-8 and reads back
  // as the text that was hashed.
  if (!base::IsValidUtf8(out)) out = base::ToValidUtf8(out);
  if (out.size() > kTextLimit) out = world::TruncateText(out, kTextLimit);
  return out;
}

}  // namespace detail
}  // namespace corvane::envelope
