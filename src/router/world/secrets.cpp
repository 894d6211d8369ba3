#include "router/world/secrets.h"

#include <re2/re2.h>

#include <array>

#include "base/text.h"
#include "router/world/text.h"

namespace corvane::world {
namespace {

const RE2& AssignmentPattern() {
  static const RE2 pattern(
      R"((?i)\b(password|passwd|secret|token|api[_-]?key|private[_-]?key|preshared[_-]?key|)"
      R"(cookie|credential)\s*[:=]\s*[^,\s;]+)");
  return pattern;
}

// Whether `text` cannot hold a match, decided without the pattern: it has neither ":" nor
// "=", or it is ASCII and holds none of the key words' stems. Non-ASCII text always goes to
// the pattern, whose case folding maps some other letters onto ASCII ones.
bool CannotMatch(std::string_view text) {
  if (text.find_first_of(":=") == std::string_view::npos) return true;
  static constexpr std::array<std::string_view, 6> kStems = {"pass",   "secret", "token",
                                                             "key",    "cookie", "credential"};
  std::string lower;
  lower.reserve(text.size());
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    lower.push_back(base::AsciiToLower(c));
  }
  for (std::string_view stem : kStems) {
    if (lower.find(stem) != std::string::npos) return false;
  }
  return true;
}

bool IsSecretComponent(std::string_view component) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "password", "passwd",        "secret", "token",     "api_key",
      "apikey",   "private_key", "preshared_key", "cookie", "credential"};
  for (std::string_view w : kWords) {
    if (component.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string SanitizeSensitiveAssignments(std::string_view text) {
  std::string out(text);
  if (CannotMatch(text)) return out;
  RE2::GlobalReplace(&out, AssignmentPattern(), R"(\1=[redacted])");
  return out;
}

bool ContainsSensitiveAssignment(std::string_view text) {
  if (CannotMatch(text)) return false;
  return RE2::PartialMatch(text, AssignmentPattern());
}

bool IsSecretKey(std::string_view key) { return IsSecretComponent(NormalizeComponent(key)); }

bool IsUnsafeLabelKey(std::string_view key) {
  const std::string c = NormalizeComponent(key);
  return c == "raw_line" || c == "raw_payload" || c == "payload" || c == "terminal" ||
         c == "command_output" || IsSecretComponent(c);
}

std::string SanitizeRedactedText(std::string_view text) {
  return BoundText(SanitizeSensitiveAssignments(CollapseText(text)));
}

}  // namespace corvane::world
