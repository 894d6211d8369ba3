// The engine-neutral plan artifact of intrusion detection: what the engine's renderer
// produces and its applier consumes. Plain values; the engine driver is another package.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::intrusion {

// One apply of the engine; disabled stops it and removes its configuration, custom rules
// and suppression files. Travels whole as the payload of "security.intrusion.apply". The
// applier acts on engine, enabled, config, custom_rules and suppression_config alone; the
// paths, interfaces and rule files describe the apply for whoever reads the plan. Every key
// but engine and enabled is left out when empty.
struct Artifact {
  std::string engine;  // "suricata"; the applier also takes an empty name
  bool enabled = false;
  std::string config;
  std::string config_path;
  std::string pid_path;
  std::string event_log_path;  // a pattern of hourly files
  std::string rule_dir;
  std::string custom_rules;
  std::string custom_rules_path;
  std::string suppression_config;
  std::string suppression_path;
  std::vector<std::string> interfaces;  // monitored interface names, sorted
  std::vector<std::string> rule_files;  // file names inside rule_dir, sorted

  bool operator==(const Artifact&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("engine", &Artifact::engine),
                      F("enabled", &Artifact::enabled),
                      F("config", &Artifact::config, kOmitEmpty),
                      F("config_path", &Artifact::config_path, kOmitEmpty),
                      F("pid_path", &Artifact::pid_path, kOmitEmpty),
                      F("event_log_path", &Artifact::event_log_path, kOmitEmpty),
                      F("rule_dir", &Artifact::rule_dir, kOmitEmpty),
                      F("custom_rules", &Artifact::custom_rules, kOmitEmpty),
                      F("custom_rules_path", &Artifact::custom_rules_path, kOmitEmpty),
                      F("suppression_config", &Artifact::suppression_config, kOmitEmpty),
                      F("suppression_path", &Artifact::suppression_path, kOmitEmpty),
                      F("interfaces", &Artifact::interfaces, kOmitEmpty),
                      F("rule_files", &Artifact::rule_files, kOmitEmpty)};
  }
};

}  // namespace corvane::intrusion
