// The template every per-source builder starts from.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "security/envelope/envelope.h"

namespace corvane::envelope::detail {

// Domain, source system, package and kind set; stamped with `at`.
[[nodiscard]] inline Envelope Raw(std::string_view package, std::string_view kind, base::Time at) {
  Envelope e;
  e.domain = kDomain;
  e.source_reference = {std::string(kSystem), std::string(package), std::string(kind), {}};
  e.timestamp = at;
  return e;
}

// The subject "firewall_rule:<rule id>" when there is a rule id, else "<type>:<key>".
inline void SetRuleSubject(Envelope& e, std::string_view rule_id, std::string_view type,
                           std::string_view key) {
  const bool rule = !rule_id.empty();
  e.subject_type = rule ? "firewall_rule" : type;
  e.subject_id = e.subject_type + ":" + std::string(rule ? rule_id : key);
}

}  // namespace corvane::envelope::detail
