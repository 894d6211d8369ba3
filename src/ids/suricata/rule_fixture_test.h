// What the rule tests of this package build their sources and rule folders from.
// Header-only.
#pragma once

#include <string>
#include <utility>

#include "config/security.h"
#include "testing/temp_dir.h"

namespace corvane::suricata {

// A category whose id is its file name.
inline config::IntrusionRuleCategory Category(std::string filename, bool enabled = true,
                                              bool deleted = false) {
  config::IntrusionRuleCategory c;
  c.id = filename;
  c.enabled = enabled;
  c.deleted = deleted;
  c.filename = std::move(filename);
  return c;
}

// A rule folder in a temporary directory of its own; not created.
struct RuleDir {
  corvane::testing::TempDir tmp;
  std::string dir = tmp.File("rules");

  [[nodiscard]] std::string Path(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace corvane::suricata
