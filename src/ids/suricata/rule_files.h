// The rule-file names each intrusion rule source contributes inside the rule directory,
// and the rule that makes a file name safe to write there and to list in the engine's
// configuration. Pure and thread-safe; downloading and installing rules are left to the
// refresher.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {
struct IntrusionRuleCategory;
struct IntrusionRuleSource;
}  // namespace corvane::config

namespace corvane::suricata {

// True for a bare file name of ASCII letters, digits, '.', '_' and '-' that ends with
// ".rules" and holds no "..": "emerging-dns.rules" and ".rules" are safe; "a/b.rules",
// "x..rules", "a b.rules" and "a:b.rules" are not.
[[nodiscard]] bool SafeRuleFilename(std::string_view name);

// The file names of the enabled, not deleted categories, each once, sorted. Error: "unsafe
// rule filename %q" for the first such category whose name is not safe (an empty one too).
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> EnabledCategoryFileList(
    const std::vector<config::IntrusionRuleCategory>& categories);
// The same names as a set.
[[nodiscard]] std::expected<std::set<std::string>, base::Error> EnabledCategoryFileSet(
    const std::vector<config::IntrusionRuleCategory>& categories);

// The one file a "suricata-rules" source installs: its single enabled category's name, or
// else its id followed by ".rules". Errors: "suricata-rules source %q must enable at most
// one output rule file", "suricata-rules source %q cannot derive a safe output rule file",
// "suricata-rules source id is required to derive an output rule file", and those of
// EnabledCategoryFileList.
[[nodiscard]] std::expected<std::string, base::Error> SingleRuleSourceFilename(
    const config::IntrusionRuleSource& source);

// The files a normalised source contributes: its enabled categories for "local",
// "suricata-tar-gz" and an empty kind, the single file for "suricata-rules". Error:
// "unsupported rule source kind %q" (kinds compare exactly), and those above.
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> RuleFilesForSource(
    const config::IntrusionRuleSource& source);

}  // namespace corvane::suricata
