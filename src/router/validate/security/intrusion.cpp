/*
 * Checks the intrusion section of a configuration and adds each finding to a Result instead of
 * stopping at the first problem. ValidateIntrusion tests the engine, mode and response policy,
 * then hands an enabled section to CheckEnabled, which walks interfaces, rule sources, custom
 * rules and suppressions. The passes over sources and custom rules fill one RuleCounts, so the two
 * closing warnings have to come after both. Messages name an entry by its position in the
 * configured list. The two public string checks know nothing of paths: they return a Status, and
 * the caller ties it to a field.
 */
#include "router/validate/security/intrusion.h"

#include <expected>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/security_rules.h"
#include "router/validate/detail/checks.h"
#include "router/validate/names.h"
#include "router/validate/security/remote_feeds.h"

namespace corvane::validate {
namespace {

// C0 controls, DEL, and the C1 controls in their UTF-8 form (C2 80 to C2 9F).
bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters because plain char may be signed: byte C3 would then be negative and count
    // as below 0x20. A C1 control takes two bytes, so C2 85 is caught at the C2, while C3 A9
    // passes. A C2 at the very end has no partner to test and is let through.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Records a valid, new id; reports required, invalid and repeated ids after `path`.
void CheckID(std::string_view path, std::string_view id, std::string_view duplicate_fragment,
             IdSet& seen, Result& result) {
  // An id enters `seen` only once ValidateID accepts it, because && stops before the emplace. Two
  // entries with the id "-x" therefore give two invalid id errors and no duplicate error.
  if (id.empty()) {
    result.AddErrorFragment(path, ".id is required");
  } else if (result.Check(std::string(path) + ".id", ValidateID(id)) && !seen.emplace(id).second) {
    result.AddErrorFragment(path, duplicate_fragment);
  }
}

void CheckInterfaces(const std::vector<std::string>& interfaces, const IdMap<std::string>& roles,
                     const IdMap<std::string>& interface_owners, Result& result) {
  if (interfaces.empty()) {
    result.AddErrorMessage(
        "security.intrusion.interfaces requires at least one interface selector when intrusion "
        "detection is enabled");
  }
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const std::string& entry = interfaces[i];
    // At most one message per entry: an empty entry is reported as missing and is not looked up.
    const char* text = nullptr;
    if (entry.empty()) {
      text = "is required";
    } else if (entry != "wan" && entry != "lan" && entry != "opt" && !roles.contains(entry) &&
               !interface_owners.contains(entry)) {
      text = "must reference wan, lan, opt, a configured network id, or an interface name";
    }
    if (text != nullptr) {
      result.AddErrorMessage(base::Sprintf("security.intrusion.interfaces[%d] %s", i, text));
    }
  }
}

// Counts of what the engine would load.
struct RuleCounts {
  // Grows by one for each enabled category of an enabled source, except that an enabled
  // suricata-rules source adds one as a whole.
  int rule_sets = 0;
  int custom_rules = 0;
  // Set by an enabled source of a kind other than "local", even if its URL is missing or rejected,
  // so that such a mistake does not also bring the auto_refresh warning.
  bool remote_source = false;
};

void CheckCategories(const config::IntrusionRuleSource& source, const std::string& path,
                     Result& result, RuleCounts& counts, int& enabled_categories) {
  // A fresh set per call: category ids must differ within one source, but two sources may use the
  // same one.
  IdSet ids;
  for (size_t i = 0; i < source.categories.size(); ++i) {
    const config::IntrusionRuleCategory& category = source.categories[i];
    // The index still moves on, so messages match the configured list: with entry 3 deleted, the
    // next is categories[4]. A deleted entry's id is not recorded and may be used again.
    if (category.deleted) continue;
    const std::string c_path = IndexPath(path + ".categories", i);
    CheckID(c_path, category.id, ".id duplicates another category", ids, result);
    if (!category.enabled) continue;
    if (category.filename.empty()) {
      result.AddErrorFragment(c_path, ".filename is required when category is enabled");
    } else {
      result.Check(c_path + ".filename", ValidateRuleFilename(category.filename));
    }
    ++enabled_categories;
    // A category with a bad filename still counts, as its error is already reported.
    // CheckRuleSources counts suricata-rules sources itself: an archive with three enabled
    // categories adds 3, a suricata-rules source with one adds 1.
    if (source.enabled && source.kind != "suricata-rules") ++counts.rule_sets;
  }
}

void CheckRuleSources(const config::IntrusionConfig& intrusion, Result& result,
                      RuleCounts& counts) {
  IdSet ids;
  for (size_t i = 0; i < intrusion.rule_sources.size(); ++i) {
    const config::IntrusionRuleSource& source = intrusion.rule_sources[i];
    if (source.deleted) continue;
    const std::string path = IndexPath("security.intrusion.rule_sources", i);
    CheckID(path, source.id, ".id duplicates another rule source", ids, result);
    if (!source.kind.empty()) {
      result.Check(path + ".kind",
                   OneOf(source.kind, {"suricata-tar-gz", "suricata-rules", "local"}));
    }
    if (!source.refresh_interval.empty()) {
      auto interval = config::IntrusionRuleSourceRefreshInterval(intrusion.refresh_interval,
                                                                 source.refresh_interval);
      if (!interval.has_value()) result.AddError(path + ".refresh_interval", interval.error());
    }
    // Every kind but "local" is treated as remote, an empty or unknown one included. An enabled
    // source of kind "zip" without a URL thus gets a kind error and a URL error. A disabled source
    // may leave its URL empty.
    if (source.enabled && source.kind != "local") {
      counts.remote_source = true;
      if (source.url.empty()) {
        result.AddErrorFragment(path, ".url is required for enabled remote rule sources");
      } else {
        result.Check(path + ".url", ValidateIntrusionRuleSourceURL(source.url));
      }
    }
    int enabled_categories = 0;
    CheckCategories(source, path, result, counts, enabled_categories);
    // No enabled category is fine here, and the source still counts as one rule set. Two bring the
    // error, but the source adds just 1.
    if (source.enabled && source.kind == "suricata-rules") {
      if (enabled_categories > 1) {
        result.AddErrorFragment(path,
                                " suricata-rules sources may enable at most one category filename");
      }
      ++counts.rule_sets;
    }
  }
}

void CheckCustomRules(const std::vector<config::IntrusionCustomRule>& rules, Result& result,
                      RuleCounts& counts) {
  IdSet ids;
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string path = IndexPath("security.intrusion.custom_rules", i);
    CheckID(path, rules[i].id, ".id duplicates another custom rule", ids, result);
    // A disabled rule must still have a valid, unique id, but its text is not read.
    if (!rules[i].enabled) continue;
    ++counts.custom_rules;
    if (rules[i].rule.empty()) {
      result.AddErrorFragment(path, ".rule is required when enabled");
    } else {
      result.Check(path + ".rule", ValidateSuricataRuleShape(rules[i].rule));
    }
  }
}

void CheckSuppressions(const std::vector<config::IntrusionSuppression>& suppressions,
                       Result& result) {
  IdSet ids;
  for (size_t i = 0; i < suppressions.size(); ++i) {
    const config::IntrusionSuppression& s = suppressions[i];
    const std::string path = IndexPath("security.intrusion.suppressions", i);
    CheckID(path, s.id, ".id duplicates another suppression", ids, result);
    // The enabled flag is not consulted, so a switched-off suppression must be correct too. The
    // lowest sid is 1, while gid may be 0.
    if (s.sid < 1) result.AddErrorFragment(path, ".sid must be positive");
    if (s.gid < 0) result.AddErrorFragment(path, ".gid must not be negative");
    // track and ip go together: both empty or both set. This block reports a missing ip, the next
    // one a missing track.
    if (!s.track.empty()) {
      result.Check(path + ".track", OneOf(s.track, {"by_src", "by_dst"}));
      if (s.ip.empty()) result.AddErrorFragment(path, ".ip is required when track is set");
    }
    if (!s.ip.empty()) {
      if (s.track.empty()) result.AddErrorFragment(path, ".track is required when ip is set");
      if (!netaddr::ParseAddr(s.ip).has_value()) {
        result.AddErrorFragment(path, ".ip must be a valid IP address");
      }
    }
  }
}

void CheckEnabled(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                  const config::IntrusionConfig& intrusion, Result& result) {
  if (auto interval = config::IntrusionRuleRefreshInterval(intrusion.refresh_interval);
      !interval.has_value()) {
    result.AddError("security.intrusion.refresh_interval", interval.error());
  }
  CheckInterfaces(intrusion.interfaces, roles, interface_owners, result);
  // Filled by the next two calls and read after them; testing the counts any earlier would warn
  // about zeros.
  RuleCounts counts;
  CheckRuleSources(intrusion, result, counts);
  CheckCustomRules(intrusion.custom_rules, result, counts);
  CheckSuppressions(intrusion.suppressions, result);
  if (counts.rule_sets == 0 && counts.custom_rules == 0) {
    result.AddWarningMessage(
        "security.intrusion is enabled but no rule categories or custom rules are enabled");
  }
  if (intrusion.auto_refresh && !counts.remote_source) {
    result.AddWarningMessage(
        "security.intrusion.auto_refresh is true but no remote rule sources are enabled");
  }
}

}  // namespace

base::Status ValidateRuleFilename(std::string_view filename) {
  for (char c : filename) {
    if (!base::IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') {
      return detail::Fail("must be a plain rules filename");
    }
  }
  // A single dot is allowed above, so a pair needs its own test: "a..rules" has only allowed
  // characters and the right ending, yet is refused here. An empty name gets past this point and
  // fails on the suffix.
  if (filename.find("..") != std::string_view::npos)
    return detail::Fail("must be a plain rules filename");
  if (!filename.ends_with(".rules")) return detail::Fail("must end with .rules");
  return {};
}

base::Status ValidateSuricataRuleShape(std::string_view rule) {
  // The rule is written into the rules file as one line; a line break would add a rule.
  if (HasControlCharacter(rule)) return detail::Fail("must be a single-line Suricata rule");
  // The control character test above reads the untrimmed text, so a carriage return at the end is
  // refused, not trimmed away. Lowering a copy lets "ALERT tcp" match and leaves the caller's text
  // as it was.
  const std::string lowered = base::AsciiLower(base::TrimSpace(rule));
  if (lowered.find('(') == std::string::npos || lowered.find(')') == std::string::npos) {
    return detail::Fail("must look like a Suricata rule with options in parentheses");
  }
  // The blank belongs to each prefix, so "alerttcp any" does not pass as the action alert.
  if (!lowered.starts_with("alert ") && !lowered.starts_with("drop ") &&
      !lowered.starts_with("reject ")) {
    return detail::Fail("must start with alert, drop, or reject");
  }
  return {};
}

void ValidateIntrusion(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                       const config::Config& normalized, Result& result) {
  const config::IntrusionConfig& intrusion = normalized.security.intrusion;
  result.Check("security.intrusion.engine", OneOf(intrusion.engine, {"suricata"}));
  result.Check("security.intrusion.mode", OneOf(intrusion.mode, {"alert"}));
  result.Check("security.intrusion.response_policy.mode",
               OneOf(intrusion.response_policy.mode, {"block"}));
  const int64_t severity = intrusion.response_policy.minimum_severity;
  if (severity < 1 || severity > 4) {
    result.AddErrorMessage(
        "security.intrusion.response_policy.minimum_severity must be between 1 and 4");
  }
  if (intrusion.enabled) CheckEnabled(roles, interface_owners, intrusion, result);
}

}  // namespace corvane::validate
