#include <re2/re2.h>

#include <string>
#include <string_view>

#include "base/space.h"
#include "base/text.h"
#include "router/apply/detail/checks.h"
#include "router/apply/result.h"

namespace corvane::apply {
namespace {

constexpr size_t kMaxMessageRunes = 512;

const RE2& StepRedactionPattern() {
  // Built once and only read afterwards; RE2 matching is thread-safe.
  static const RE2 pattern(
      R"re((?i)\b(password|passwd|secret|token|api[_-]?key|private[_-]?key|preshared[_-]?key|credential|credentials)\s*[:=]\s*("[^"]*"|'[^']*'|[^\s,;]+))re");
  return pattern;
}

}  // namespace

std::string SanitizeStepMessage(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  std::string line = base::CollapseSpace(trimmed);
  // RE2 lets no invalid byte into "[^\s,;]+", so a secret holding one would be redacted
  // only up to it; repair first so that the whole value goes.
  if (!base::IsValidUtf8(line)) line = base::ToValidUtf8(line);
  RE2::GlobalReplace(&line, StepRedactionPattern(), R"(\1=[redacted])");
  return base::TruncateRunes(line, kMaxMessageRunes);
}

std::string SafeStepID(std::string_view id) {
  std::string safe = SanitizeStepMessage(id);
  if (safe.empty()) return "unnamed-step";
  return base::TruncateRunes(safe, detail::kMaxStepIDRunes);
}

}  // namespace corvane::apply
