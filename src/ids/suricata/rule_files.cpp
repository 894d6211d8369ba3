#include "ids/suricata/rule_files.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/security.h"

namespace corvane::suricata {

bool SafeRuleFilename(std::string_view name) {
  if (!name.ends_with(".rules") || name.find("..") != std::string_view::npos) return false;
  // A line break or ':' would add YAML under rule-files, a '/' leave the rule directory.
  return std::ranges::all_of(
      name, [](char c) { return base::IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::expected<std::set<std::string>, base::Error> EnabledCategoryFileSet(
    const std::vector<config::IntrusionRuleCategory>& categories) {
  std::set<std::string> names;
  for (const config::IntrusionRuleCategory& category : categories) {
    if (!category.enabled || category.deleted) continue;
    if (!SafeRuleFilename(category.filename)) {
      return std::unexpected(base::Errorf("unsafe rule filename %q", category.filename));
    }
    names.insert(category.filename);
  }
  return names;
}

std::expected<std::vector<std::string>, base::Error> EnabledCategoryFileList(
    const std::vector<config::IntrusionRuleCategory>& categories) {
  auto names = EnabledCategoryFileSet(categories);
  if (!names) return std::unexpected(names.error());
  return std::vector<std::string>(names->begin(), names->end());
}

std::expected<std::string, base::Error> SingleRuleSourceFilename(
    const config::IntrusionRuleSource& source) {
  auto names = EnabledCategoryFileList(source.categories);
  if (!names) return std::unexpected(names.error());
  if (names->size() > 1) {
    return std::unexpected(base::Errorf(
        "suricata-rules source %q must enable at most one output rule file", source.id));
  }
  if (names->size() == 1) return std::move(names->front());
  std::string_view id = base::TrimSpace(source.id);
  if (id.empty()) {
    return std::unexpected(
        base::Error("suricata-rules source id is required to derive an output rule file"));
  }
  std::string name = std::string(id) + ".rules";
  if (!SafeRuleFilename(name)) {
    return std::unexpected(
        base::Errorf("suricata-rules source %q cannot derive a safe output rule file", source.id));
  }
  return name;
}

std::expected<std::vector<std::string>, base::Error> RuleFilesForSource(
    const config::IntrusionRuleSource& source) {
  if (source.kind.empty() || source.kind == "local" || source.kind == "suricata-tar-gz") {
    return EnabledCategoryFileList(source.categories);
  }
  if (source.kind == "suricata-rules") {
    auto name = SingleRuleSourceFilename(source);
    if (!name) return std::unexpected(name.error());
    return std::vector<std::string>{std::move(*name)};
  }
  return std::unexpected(base::Errorf("unsupported rule source kind %q", source.kind));
}

}  // namespace corvane::suricata
