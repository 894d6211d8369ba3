// Checks of intrusion detection (security.intrusion): engine, mode and response policy
// always, and for an enabled section its interfaces, rule sources with their categories,
// custom rules and suppressions. Rule file names and custom rules end up in files the
// engine reads line by line, so both are held to one plain line. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Reads `roles` (network id -> interface.role) and `interface_owners` (interface.name ->
// network id) of the Lookup for the interface selectors. Deleted rule sources and
// categories are skipped whole. A disabled section gets only the engine, mode and response
// policy checks and no warning.
void ValidateIntrusion(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                       const config::Config& normalized, Result& result);

// A category's rules file: only ASCII letters, digits, '.', '_' and '-' and no ".." (else
// "must be a plain rules filename"), ending in ".rules" (else "must end with .rules").
[[nodiscard]] base::Status ValidateRuleFilename(std::string_view filename);

// A custom rule: one line with no control character ("must be a single-line Suricata
// rule"), options in parentheses ("must look like a Suricata rule with options in
// parentheses") and, ignoring letter case, the action alert, drop or reject followed by a
// blank ("must start with alert, drop, or reject"), tested in that order.
[[nodiscard]] base::Status ValidateSuricataRuleShape(std::string_view rule);

}  // namespace corvane::validate
