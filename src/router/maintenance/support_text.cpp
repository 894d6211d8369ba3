#include "router/maintenance/support_text.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>

#include "router/maintenance/detail/path_parts.h"

namespace corvane::maintenance {

namespace {

constexpr std::string_view kSecretWords =
    "password|passwd|secret|token|apikey|api_key|api-key|privatekey|private_key|private-key|"
    "presharedkey|preshared_key|preshared-key|authorization|cookie|credentials|credential";
// The words that make a command-line option secret.
constexpr std::string_view kOptionWords =
    "password|passwd|secret|token|api-key|private-key|preshared-key|credentials|credential";

struct Rule {
  std::string pattern;
  std::string_view rewrite;
};

// In order; each rule sees the output of the one before. Rule 1 masks a Bearer token as
// well as Basic credentials: rules 2 and 3 mask only the word after the header name.
std::array<Rule, 5> MakeRules() {
  const std::string words(kSecretWords);
  return {{
      {R"re((authorization:\s*basic\s+)[A-Za-z0-9+/=]+|(authorization:\s*bearer\s+)\S+)re",
       R"re(\1\2[redacted])re"},
      {R"re(("?(?:)re" + words + R"re()"?\s*:\s*)(?:"[^"\r\n]*"|[^\s,}]+))re",
       R"re(\1"[redacted]")re"},
      {R"re(\b()re" + words + R"re()\b\s*([:=])\s*(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;]+))re",
       R"re(\1\2 [redacted])re"},
      {R"re((-{1,2}[A-Za-z0-9_-]*(?:)re" + std::string(kOptionWords) +
           R"re()[A-Za-z0-9_-]*)(=|\s+)\S+)re",
       R"re(\1\2[redacted])re"},
      {R"re((https?://)[^/\s:@]+:[^/\s@]+@)re", R"re(\1[redacted]@)re"},
  }};
}

// Latin-1 reads every byte as one character, so a secret with bytes that are not UTF-8 in
// it is masked whole and such bytes pass through unchanged.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

struct CompiledRules {
  CompiledRules() {
    const RE2::Options options = PatternOptions();
    const std::array<Rule, 5> rules = MakeRules();
    for (size_t i = 0; i < rules.size(); ++i) {
      patterns[i].emplace(rules[i].pattern, options);
      rewrites[i] = rules[i].rewrite;
    }
  }
  std::array<std::optional<RE2>, 5> patterns;
  std::array<std::string_view, 5> rewrites;
};

// Compiled on first use and only read afterwards; RE2 matching is thread-safe.
const CompiledRules& Rules() {
  static const CompiledRules rules;
  return rules;
}

}  // namespace

std::string RedactSupportText(std::string text) {
  const CompiledRules& rules = Rules();
  for (size_t i = 0; i < rules.patterns.size(); ++i) {
    RE2::GlobalReplace(&text, *rules.patterns[i], rules.rewrites[i]);
  }
  return text;
}

bool TruncateSupportBytes(std::string& text) {
  if (text.size() <= kSupportTextLimit) return false;
  text.resize(kSupportTextLimit);
  text += kSupportTruncatedMarker;
  return true;
}

std::string CleanSupportArchivePath(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string cleaned = detail::CleanAbsolute(slashed);
  return cleaned == "/" ? "entry" : cleaned.substr(1);
}

}  // namespace corvane::maintenance
