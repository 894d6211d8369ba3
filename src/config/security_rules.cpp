/*
 * Fills in and tidies the security section's values and turns its interval texts into durations.
 * The public functions change only their own copies and share just constant data, so they can be
 * called in any order. The three interval functions go through one parser with different limits,
 * and a source's blank text falls back to the section's interval. The list functions compare
 * trimmed text and keep the order of the entries that remain.
 */
#include "config/security_rules.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "config/detail/intrusion_builtins.h"
#include "config/detail/rules.h"

namespace corvane::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Callers name T as int64_t because the literal fallback is an int and deduction from both
// arguments would conflict. Only an exact zero is replaced; a negative number stays as it is.
template <typename T>
void DefaultIfZero(T& value, T fallback) {
  if (value == T{}) value = fallback;
}

// Trims before testing, so "  " takes the fallback too. Letter case is kept, unlike with LowerOr.
void TrimOr(std::string& text, std::string_view fallback) {
  detail::Trim(text);
  if (text.empty()) text = fallback;
}

constexpr detail::IntervalRule kIPReputationInterval{hours(12), minutes(15), hours(168), ""};
constexpr detail::IntervalRule kIntrusionInterval{hours(24), hours(1), hours(168),
                                                  "must be a duration such as 24h: %w"};
// An empty source text never reaches this rule: it falls back to the section's interval.
constexpr detail::IntervalRule kIntrusionSourceInterval{
    hours(0), minutes(5), hours(168), "must be a duration such as 10m or 24h: %w"};

}  // namespace

// Takes the policy by value, so the caller's object is untouched unless moved in.
AuthSecurityConfig NormalizeAuthSecurity(AuthSecurityConfig auth) {
  auto& password = auth.password;
  DefaultIfZero<int64_t>(password.min_runes, 15);
  DefaultIfZero<int64_t>(password.max_runes, 256);
  // Assigned, not defaulted: for a bool, false cannot be told from unset.
  password.reject_common_passwords = true;

  auto& session = auth.session;
  TrimOr(session.ttl, "12h");
  detail::LowerOr(session.cookie_same_site, "strict");
  DefaultIfZero<int64_t>(session.max_sessions, 128);

  DefaultIfZero<int64_t>(auth.login.lockout_threshold, 5);
  TrimOr(auth.login.lockout_duration, "5m");

  detail::LowerOr(auth.mfa.mode, "disabled");
  detail::LowerList(auth.mfa.providers);

  auto& tokens = auth.api_tokens;
  detail::LowerOr(tokens.mode, "disabled");
  detail::Trim(tokens.max_ttl);
  detail::Lower(tokens.scope_model);
  detail::LowerList(tokens.allowed_roles);

  auto& certificates = auth.certificates;
  certificates.require_https = true;
  detail::LowerOr(certificates.lifecycle, "unmanaged");
  TrimOr(certificates.rotation_reminder, "720h");
  return auth;
}

std::expected<std::chrono::nanoseconds, base::Error> IPReputationFeedRefreshInterval(
    std::string_view text) {
  return detail::ParseInterval(text, kIPReputationInterval);
}

std::expected<std::chrono::nanoseconds, base::Error> IntrusionRuleRefreshInterval(
    std::string_view text) {
  return detail::ParseInterval(text, kIntrusionInterval);
}

std::expected<std::chrono::nanoseconds, base::Error> IntrusionRuleSourceRefreshInterval(
    std::string_view section_text, std::string_view source_text) {
  // Must come before the source rule, whose default is 0 hours. With section "2h", a source text
  // of " " gives 2 hours.
  if (base::TrimSpace(source_text).empty()) return IntrusionRuleRefreshInterval(section_text);
  return detail::ParseInterval(source_text, kIntrusionSourceInterval);
}

std::vector<IntrusionRuleSource> AppendMissingDefaultIntrusionRuleSources(
    std::vector<IntrusionRuleSource> sources) {
  const auto& builtins = detail::BuiltInIntrusionSources();
  // Points into the built-in table, not into the list being extended, so the pointers survive its
  // growth.
  std::vector<const IntrusionRuleSource*> missing;
  {
    // Views into `sources`, dropped before the list grows.
    std::unordered_set<std::string_view> present;
    for (const auto& source : sources) {
      std::string_view id = base::TrimSpace(source.id);
      // Blank ids are skipped, so they never count as a built-in.
      if (!id.empty()) present.insert(id);
    }
    for (const auto& entry : builtins) {
      if (!present.contains(entry.source.id)) missing.push_back(&entry.source);
    }
  }
  sources.reserve(sources.size() + missing.size());
  for (const IntrusionRuleSource* builtin : missing) {
    sources.push_back(*builtin);
    // Switches off the copy just appended, leaving the built-in table as it was.
    sources.back().enabled = false;
  }
  return sources;
}

std::vector<IntrusionRuleCategory> PruneObsoleteBuiltInIntrusionRuleCategories(
    std::string_view source_id, std::vector<IntrusionRuleCategory> categories) {
  // Only the source id is trimmed for this test; for another source the list goes back untouched.
  if (base::TrimSpace(source_id) != detail::kETOpenSourceID) return categories;
  // ET Open dropped its policy file; a "policy" category naming some other file is the
  // operator's own and stays.
  std::erase_if(categories, [](const IntrusionRuleCategory& category) {
    std::string_view filename = base::TrimSpace(category.filename);
    return base::TrimSpace(category.id) == "policy" &&
           (filename.empty() || filename == "emerging-policy.rules");
  });
  return categories;
}

std::vector<std::string> NormalizeIntrusionInterfaces(const std::vector<std::string>& interfaces) {
  std::vector<std::string> out;
  out.reserve(interfaces.size());
  // Owns its strings because ToLower's result is a temporary that a view would outlive.
  std::unordered_set<std::string> seen;
  for (const auto& entry : interfaces) {
    std::string_view name = base::TrimSpace(entry);
    if (name.empty()) continue;
    // The lower-cased form is only the key: {" LAN1", "lan1", ""} gives {"LAN1"}.
    if (!seen.insert(base::ToLower(name)).second) continue;
    out.emplace_back(name);
  }
  if (out.empty()) out.emplace_back("lan");
  return out;
}

}  // namespace corvane::config
