// The security section: IP reputation, intrusion detection and the authentication policy.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// NormalizeAuthSecurity turns an empty mode into "disabled" but supplies no default for the other
// members, so an empty lifetime, scope model or role list stays empty.
struct AuthAPITokenPolicyConfig {
  std::string mode;
  // A duration kept as text and only trimmed during normalisation, so its spelling survives.
  // Unlike the session ttl it gets no fallback value.
  std::string max_ttl;
  std::string scope_model;
  std::vector<std::string> allowed_roles;

  bool operator==(const AuthAPITokenPolicyConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("mode", &AuthAPITokenPolicyConfig::mode, json::kOmitEmpty),
                      F("max_ttl", &AuthAPITokenPolicyConfig::max_ttl, json::kOmitEmpty),
                      F("scope_model", &AuthAPITokenPolicyConfig::scope_model, json::kOmitEmpty),
                      F("allowed_roles", &AuthAPITokenPolicyConfig::allowed_roles, json::kOmitEmpty)};
  }
};

// Comparison works on the texts as stored, so normalise both sides first: a default object and its
// normalised form differ in all but meaning.
struct AuthCertificatePolicyConfig {
  // The false here lasts only until NormalizeAuthSecurity, which sets it to true whatever was
  // stored; a configuration that says false cannot turn the requirement off.
  bool require_https = false;
  std::string lifecycle;
  std::string rotation_reminder;

  bool operator==(const AuthCertificatePolicyConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("require_https", &AuthCertificatePolicyConfig::require_https, json::kOmitEmpty),
                      F("lifecycle", &AuthCertificatePolicyConfig::lifecycle, json::kOmitEmpty),
                      F("rotation_reminder", &AuthCertificatePolicyConfig::rotation_reminder, json::kOmitEmpty)};
  }
};

struct AuthLoginPolicyConfig {
  // Zero means unset, not unlimited: normalisation replaces it with 5, so 0 cannot be used to
  // switch the lock-out off.
  int64_t lockout_threshold = 0;
  // Held as text, so equality is by spelling: "5m" and "300s" are the same length of time but make
  // two policies unequal.
  std::string lockout_duration;

  bool operator==(const AuthLoginPolicyConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("lockout_threshold", &AuthLoginPolicyConfig::lockout_threshold, json::kOmitEmpty),
                      F("lockout_duration", &AuthLoginPolicyConfig::lockout_duration, json::kOmitEmpty)};
  }
};

// An empty mode becomes "disabled" on normalisation. The providers are passed through the
// lower-casing step there, but no default provider is added.
struct AuthMFAPolicyConfig {
  std::string mode;
  std::vector<std::string> providers;

  bool operator==(const AuthMFAPolicyConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("mode", &AuthMFAPolicyConfig::mode, json::kOmitEmpty),
                      F("providers", &AuthMFAPolicyConfig::providers, json::kOmitEmpty)};
  }
};

struct AuthPasswordPolicyConfig {
  // Zero is replaced by 15, and a zero max_runes by 256. Each is handled on its own: with
  // min_runes 20 and max_runes 0 the result is 20 to 256.
  int64_t min_runes = 0;
  int64_t max_runes = 0;
  // Normalisation forces this to true, so a stored false has no lasting effect.
  bool reject_common_passwords = false;

  bool operator==(const AuthPasswordPolicyConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("min_runes", &AuthPasswordPolicyConfig::min_runes, json::kOmitEmpty),
                      F("max_runes", &AuthPasswordPolicyConfig::max_runes, json::kOmitEmpty),
                      F("reject_common_passwords", &AuthPasswordPolicyConfig::reject_common_passwords, json::kOmitEmpty)};
  }
};

// The three members take their defaults separately, so a partly filled policy keeps what it has: a
// ttl of "1h" with the rest unset becomes "1h", "strict" and 128.
struct AuthSessionPolicyConfig {
  std::string ttl;
  std::string cookie_same_site;
  int64_t max_sessions = 0;

  bool operator==(const AuthSessionPolicyConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("ttl", &AuthSessionPolicyConfig::ttl, json::kOmitEmpty),
                      F("cookie_same_site", &AuthSessionPolicyConfig::cookie_same_site, json::kOmitEmpty),
                      F("max_sessions", &AuthSessionPolicyConfig::max_sessions, json::kOmitEmpty)};
  }
};

// Groups the six authentication policies by value, so they exist even in a default object and
// NormalizeAuthSecurity can fill them without testing for absence.
struct AuthSecurityConfig {
  AuthPasswordPolicyConfig password;
  AuthSessionPolicyConfig session;
  AuthLoginPolicyConfig login;
  AuthMFAPolicyConfig mfa;
  AuthAPITokenPolicyConfig api_tokens;
  AuthCertificatePolicyConfig certificates;

  bool operator==(const AuthSecurityConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // None of the six has kOmitEmpty, although every field inside them does. A default object
    // therefore still shows all six keys, each with an object that has no keys of its own.
    return std::tuple{F("password", &AuthSecurityConfig::password),
                      F("session", &AuthSecurityConfig::session),
                      F("login", &AuthSecurityConfig::login),
                      F("mfa", &AuthSecurityConfig::mfa),
                      F("api_tokens", &AuthSecurityConfig::api_tokens),
                      F("certificates", &AuthSecurityConfig::certificates)};
  }
};

// Carries both a url and a path, each omitted when empty. The struct does not enforce that one of
// them is set, so a feed with neither can be built.
struct IPReputationFeed {
  std::string id;
  bool enabled = false;
  std::string url;
  std::string path;

  bool operator==(const IPReputationFeed&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &IPReputationFeed::id),
                      F("enabled", &IPReputationFeed::enabled),
                      F("url", &IPReputationFeed::url, json::kOmitEmpty),
                      F("path", &IPReputationFeed::path, json::kOmitEmpty)};
  }
};

// Describes the outcome for one feed and points back to it by feed_id, the text id of an
// IPReputationFeed, so it can be matched after the feeds are reordered.
struct IPReputationFeedStatus {
  std::string feed_id;
  std::string source;
  std::string status;
  std::string error;
  int64_t entries = 0;
  // A timestamp kept as text. It takes part in ==, so two statuses that differ only in when they
  // were updated are unequal.
  std::string updated_at;

  bool operator==(const IPReputationFeedStatus&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // entries is written even at 0, so a feed that yielded nothing is stated as such; error is
    // left out when empty, so its key appears only with a message.
    return std::tuple{F("feed_id", &IPReputationFeedStatus::feed_id),
                      F("source", &IPReputationFeedStatus::source, json::kOmitEmpty),
                      F("status", &IPReputationFeedStatus::status),
                      F("error", &IPReputationFeedStatus::error, json::kOmitEmpty),
                      F("entries", &IPReputationFeedStatus::entries),
                      F("updated_at", &IPReputationFeedStatus::updated_at, json::kOmitEmpty)};
  }
};

// Holds settings and feed results side by side. Since == covers both, a comparison meant to detect
// edited settings also reacts to a new status or a changed managed list.
struct IPReputationConfig {
  bool enabled = false;
  std::vector<std::string> blocked_sources;
  std::vector<std::string> allowed_sources;
  bool auto_refresh = false;
  // Duration text for IPReputationFeedRefreshInterval: empty gives 12 hours, and "10m" is rejected
  // because the least allowed is 15 minutes.
  std::string refresh_interval;
  std::vector<IPReputationFeed> feeds;
  // Kept apart from blocked_sources, so one list can be replaced without losing entries of the
  // other.
  std::vector<std::string> managed_blocked_sources;
  std::vector<IPReputationFeedStatus> feed_statuses;

  bool operator==(const IPReputationConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &IPReputationConfig::enabled),
                      F("blocked_sources", &IPReputationConfig::blocked_sources, json::kOmitEmpty),
                      F("allowed_sources", &IPReputationConfig::allowed_sources, json::kOmitEmpty),
                      F("auto_refresh", &IPReputationConfig::auto_refresh, json::kOmitEmpty),
                      F("refresh_interval", &IPReputationConfig::refresh_interval, json::kOmitEmpty),
                      F("feeds", &IPReputationConfig::feeds, json::kOmitEmpty),
                      F("managed_blocked_sources", &IPReputationConfig::managed_blocked_sources, json::kOmitEmpty),
                      F("feed_statuses", &IPReputationConfig::feed_statuses, json::kOmitEmpty)};
  }
};

// The rule text is written even when empty, so a stored entry with no rule shows that plainly
// instead of lacking the key.
struct IntrusionCustomRule {
  std::string id;
  bool enabled = false;
  std::string description;
  std::string rule;

  bool operator==(const IntrusionCustomRule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &IntrusionCustomRule::id),
                      F("enabled", &IntrusionCustomRule::enabled),
                      F("description", &IntrusionCustomRule::description, json::kOmitEmpty),
                      F("rule", &IntrusionCustomRule::rule)};
  }
};

// Both fields may be omitted, yet IntrusionConfig writes the enclosing object regardless, so an
// unset policy appears as an object without keys.
struct IntrusionResponsePolicy {
  std::string mode;
  int64_t minimum_severity = 0;

  bool operator==(const IntrusionResponsePolicy&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("mode", &IntrusionResponsePolicy::mode, json::kOmitEmpty),
                      F("minimum_severity", &IntrusionResponsePolicy::minimum_severity, json::kOmitEmpty)};
  }
};

// PruneObsoleteBuiltInIntrusionRuleCategories judges a category by its id and filename together,
// so changing either can decide whether an entry is kept for the ET Open source.
struct IntrusionRuleCategory {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  // Written only when true, while enabled is written in both states; an ordinary category thus has
  // no deleted key.
  bool deleted = false;
  std::string filename;

  bool operator==(const IntrusionRuleCategory&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &IntrusionRuleCategory::id),
                      F("name", &IntrusionRuleCategory::name, json::kOmitEmpty),
                      F("description", &IntrusionRuleCategory::description, json::kOmitEmpty),
                      F("enabled", &IntrusionRuleCategory::enabled),
                      F("deleted", &IntrusionRuleCategory::deleted, json::kOmitEmpty),
                      F("filename", &IntrusionRuleCategory::filename, json::kOmitEmpty)};
  }
};

struct IntrusionRuleSource {
  // Matched against the built-in ids after trimming but with letter case intact: " et-open "
  // counts as the built-in source, "ET-Open" does not.
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  // Marks a source as removed while its entry stays in the list.
  // AppendMissingDefaultIntrusionRuleSources looks only at ids, so the marked entry keeps the
  // built-in from being added again; erasing the entry instead would bring it back, disabled.
  bool deleted = false;
  std::string kind;
  std::string url;
  // Blank text defers to the interval of the whole section. Otherwise 5 minutes to 168 hours is
  // accepted, so a source may refresh more often than the section's own minimum of one hour.
  std::string refresh_interval;
  // Owned copies, so editing or pruning the categories of one source never affects another.
  std::vector<IntrusionRuleCategory> categories;

  bool operator==(const IntrusionRuleSource&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &IntrusionRuleSource::id),
                      F("name", &IntrusionRuleSource::name, json::kOmitEmpty),
                      F("description", &IntrusionRuleSource::description, json::kOmitEmpty),
                      F("enabled", &IntrusionRuleSource::enabled),
                      F("deleted", &IntrusionRuleSource::deleted, json::kOmitEmpty),
                      F("kind", &IntrusionRuleSource::kind, json::kOmitEmpty),
                      F("url", &IntrusionRuleSource::url, json::kOmitEmpty),
                      F("refresh_interval", &IntrusionRuleSource::refresh_interval, json::kOmitEmpty),
                      F("categories", &IntrusionRuleSource::categories, json::kOmitEmpty)};
  }
};

// The rule-source counterpart of IPReputationFeedStatus, with separate counts for files and rules
// instead of a single number of entries.
struct IntrusionRuleStatus {
  std::string source_id;
  std::string source;
  std::string status;
  std::string error;
  int64_t files = 0;
  int64_t rules = 0;
  std::string updated_at;

  bool operator==(const IntrusionRuleStatus&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Both counts are written at 0 as well, which keeps "nothing loaded" distinct from a missing
    // value; source, error and updated_at vanish when empty.
    return std::tuple{F("source_id", &IntrusionRuleStatus::source_id),
                      F("source", &IntrusionRuleStatus::source, json::kOmitEmpty),
                      F("status", &IntrusionRuleStatus::status),
                      F("error", &IntrusionRuleStatus::error, json::kOmitEmpty),
                      F("files", &IntrusionRuleStatus::files),
                      F("rules", &IntrusionRuleStatus::rules),
                      F("updated_at", &IntrusionRuleStatus::updated_at, json::kOmitEmpty)};
  }
};

// sid is written even at 0 whereas gid is dropped at 0, so an entry that leaves gid unset is
// stored without that key. track and ip are likewise optional in the output.
struct IntrusionSuppression {
  std::string id;
  bool enabled = false;
  int64_t gid = 0;
  int64_t sid = 0;
  std::string track;
  std::string ip;
  std::string comment;

  bool operator==(const IntrusionSuppression&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &IntrusionSuppression::id),
                      F("enabled", &IntrusionSuppression::enabled),
                      F("gid", &IntrusionSuppression::gid, json::kOmitEmpty),
                      F("sid", &IntrusionSuppression::sid),
                      F("track", &IntrusionSuppression::track, json::kOmitEmpty),
                      F("ip", &IntrusionSuppression::ip, json::kOmitEmpty),
                      F("comment", &IntrusionSuppression::comment, json::kOmitEmpty)};
  }
};

// As with IPReputationConfig, rule_statuses sits among the settings and takes part in ==, so a
// refreshed status alone makes two configurations unequal.
struct IntrusionConfig {
  bool enabled = false;
  std::string engine;
  std::string mode;
  bool auto_refresh = false;
  // The section-wide interval, also used by each source whose own text is blank. Empty gives 24
  // hours, and "30m" is refused because the minimum is one hour.
  std::string refresh_interval;
  // NormalizeIntrusionInterfaces turns an empty or all-blank list into "lan" alone, so an empty
  // list does not come out as "no interfaces".
  std::vector<std::string> interfaces;
  IntrusionResponsePolicy response_policy;
  std::vector<IntrusionRuleSource> rule_sources;
  std::vector<IntrusionRuleStatus> rule_statuses;
  std::vector<IntrusionCustomRule> custom_rules;
  std::vector<IntrusionSuppression> suppressions;

  bool operator==(const IntrusionConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // response_policy is the only entry besides enabled without kOmitEmpty, so both keys are
    // present even for a default configuration.
    return std::tuple{F("enabled", &IntrusionConfig::enabled),
                      F("engine", &IntrusionConfig::engine, json::kOmitEmpty),
                      F("mode", &IntrusionConfig::mode, json::kOmitEmpty),
                      F("auto_refresh", &IntrusionConfig::auto_refresh, json::kOmitEmpty),
                      F("refresh_interval", &IntrusionConfig::refresh_interval, json::kOmitEmpty),
                      F("interfaces", &IntrusionConfig::interfaces, json::kOmitEmpty),
                      F("response_policy", &IntrusionConfig::response_policy),
                      F("rule_sources", &IntrusionConfig::rule_sources, json::kOmitEmpty),
                      F("rule_statuses", &IntrusionConfig::rule_statuses, json::kOmitEmpty),
                      F("custom_rules", &IntrusionConfig::custom_rules, json::kOmitEmpty),
                      F("suppressions", &IntrusionConfig::suppressions, json::kOmitEmpty)};
  }
};

// Holds its three parts by value: copying it copies every nested list, and a part that was never
// configured is present with its default members.
struct SecurityConfig {
  IPReputationConfig ip_reputation;
  IntrusionConfig intrusion;
  AuthSecurityConfig auth;

  bool operator==(const SecurityConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // With no omit policy on any entry, the three keys are written even when the parts hold only
    // defaults.
    return std::tuple{F("ip_reputation", &SecurityConfig::ip_reputation),
                      F("intrusion", &SecurityConfig::intrusion),
                      F("auth", &SecurityConfig::auth)};
  }
};

}  // namespace corvane::config
