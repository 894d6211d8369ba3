/*
 * Recognises secrets in two ways: by assignments inside free text, and by the name of a field. The
 * text functions share one pattern behind a cheap pre-check, and the key functions normalise the
 * key before comparing it.
 */
#include "router/world/secrets.h"

#include <re2/re2.h>

#include <array>

#include "base/text.h"
#include "router/world/detail/keys.h"
#include "router/world/text.h"

namespace corvane::world {
namespace {

const RE2& AssignmentPattern() {
  // The value ends at a comma, semicolon or whitespace, so "token: abc, up" is rewritten as
  // "token=[redacted], up".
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
  // Each alternative of the pattern must contain one of these stems: "pass" covers password and
  // passwd, "key" the three key forms. A word added to the pattern needs its stem here, or its
  // matches will be skipped.
  static constexpr std::array<std::string_view, 6> kStems = {"pass", "secret", "token",
                                                             "key",  "cookie", "credential"};
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    for (std::string_view stem : kStems) {
      if (base::AsciiToLower(text[i]) == stem[0] && text.size() - i >= stem.size() &&
          base::AsciiEqualFold(text.substr(i, stem.size()), stem)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace detail {

// Matches anywhere in the component, so "old_password_hash" counts as secret too.
bool IsSecretComponent(std::string_view component) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "password", "passwd",      "secret",        "token",  "api_key",
      "apikey",   "private_key", "preshared_key", "cookie", "credential"};
  for (std::string_view w : kWords) {
    if (component.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The first five names must match whole: "payload" is unsafe, but "payload_size" is not.
bool IsUnsafeComponent(std::string_view c) {
  return c == "raw_line" || c == "raw_payload" || c == "payload" || c == "terminal" ||
         c == "command_output" || IsSecretComponent(c);
}

}  // namespace detail

std::string SanitizeSensitiveAssignments(std::string_view text) {
  std::string out(text);
  if (CannotMatch(text)) return out;
  // The group \1 keeps the key word as written, while the separator always becomes "=".
  RE2::GlobalReplace(&out, AssignmentPattern(), R"(\1=[redacted])");
  return out;
}

bool ContainsSensitiveAssignment(std::string_view text) {
  if (CannotMatch(text)) return false;
  return RE2::PartialMatch(text, AssignmentPattern());
}

bool IsSecretKey(std::string_view key) {
  return detail::IsSecretComponent(NormalizeComponent(key));
}

bool IsUnsafeLabelKey(std::string_view key) {
  return detail::IsUnsafeComponent(NormalizeComponent(key));
}

std::string SanitizeRedactedText(std::string_view text) {
  return BoundText(SanitizeSensitiveAssignments(CollapseText(text)));
}

}  // namespace corvane::world
