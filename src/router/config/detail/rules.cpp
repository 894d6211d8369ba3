/*
 * Small text rules for cleaning up configuration values: trimming, case folding, domain names,
 * label maps and bounded durations. The string, list and map helpers mostly rewrite their argument
 * in place, and the list forms apply the single-value rule to each entry without dropping blanks
 * or duplicates. ParseInterval changes nothing and returns either a duration or an error.
 */
#include "router/config/detail/rules.h"

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"

namespace corvane::config::detail {

void Trim(std::string& text) {
  std::string_view trimmed = base::TrimSpace(text);
  // `trimmed` points into `text`, so a separate string is built before the assignment; text that
  // needs no trimming is left alone.
  if (trimmed.size() != text.size()) text = std::string(trimmed);
}

void Lower(std::string& text) { text = base::ToLower(base::TrimSpace(text)); }

void TrimList(std::vector<std::string>& list) {
  for (auto& entry : list) Trim(entry);
}

std::string DomainName(std::string_view text) {
  std::string_view name = base::TrimSpace(text);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // For example " .Example.COM. " becomes "example.com", and a name made only of dots becomes
  // empty.
  return base::ToLower(name);
}

void DomainList(std::vector<std::string>& list) {
  for (auto& entry : list) entry = DomainName(entry);
}

void LowerList(std::vector<std::string>& list) {
  for (auto& entry : list) Lower(entry);
}

void TrimLabels(std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> trimmed;
  // The map iterates in sorted order, so a later (larger) key overwrites an earlier one.
  for (const auto& [key, value] : labels) {
    // With keys " a" and "a", the space sorts first, so the value of "a" is the one that stays.
    trimmed[std::string(base::TrimSpace(key))] = std::string(base::TrimSpace(value));
  }
  labels = std::move(trimmed);
}

void Upper(std::string& text) { text = base::ToUpper(base::TrimSpace(text)); }

void LowerOr(std::string& text, std::string_view fallback) {
  Lower(text);
  if (text.empty()) text = fallback;
}

std::expected<std::chrono::nanoseconds, base::Error> ParseInterval(std::string_view text,
                                                                  const IntervalRule& rule) {
  std::string_view trimmed = base::TrimSpace(text);
  // Blank text yields the fallback as it is, without the range check below.
  if (trimmed.empty()) return rule.fallback;
  auto parsed = base::ParseDuration(trimmed);
  if (!parsed) {
    if (rule.syntax.empty()) return std::unexpected(parsed.error());
    return std::unexpected(base::Errorf(rule.syntax, parsed.error()));
  }
  // Both bounds are inclusive: a value equal to min or max is accepted.
  if (*parsed < rule.min) {
    return std::unexpected(base::Errorf("must be at least %s", base::FormatDuration(rule.min)));
  }
  if (*parsed > rule.max) {
    return std::unexpected(base::Errorf("must be no more than %s", base::FormatDuration(rule.max)));
  }
  return *parsed;
}

}  // namespace corvane::config::detail
