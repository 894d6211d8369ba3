// Suricata's configuration from the router configuration: the engine YAML, the custom
// rules file and the suppression file, with the monitored interfaces and the rule files
// loaded. Pure; installing the files and running the engine are left to the manager.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"
#include "ids/intrusion/artifact.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::suricata {

inline constexpr std::string_view kEngine = "suricata";
inline constexpr std::string_view kConfigPath = "/run/vantel-router/suricata/suricata.yaml";
inline constexpr std::string_view kPIDPath = "/run/vantel-router/suricata/suricata.pid";
inline constexpr std::string_view kEventLogPath =
    "/var/log/vantel-router/suricata/eve-%Y%m%d%H.json";
inline constexpr std::string_view kRuleDir = "/var/lib/vantel-router/suricata/rules";
inline constexpr std::string_view kCustomRulesPath =
    "/var/lib/vantel-router/suricata/rules/vantel-custom.rules";
inline constexpr std::string_view kCustomRulesFile = "vantel-custom.rules";
inline constexpr std::string_view kSuppressionPath = "/run/vantel-router/suricata/threshold.config";
inline constexpr int kFirstClusterID = 90;

// The intrusion artifact of a normalised copy of `config`; intrusion detection switched
// off gives the disabled artifact (engine and paths only) and never fails. Errors, the
// first in this order, with an empty artifact: "unsupported intrusion engine %q",
// "intrusion detection is enabled but no monitor interfaces could be resolved", an error
// of a rule source's file names (RuleFilesForSource) unchanged, "intrusion detection is
// enabled but no enabled rule files or custom rules are configured"; and a written value
// holding a line break or NUL ("custom rule r1 rule %q contains unsafe characters", also
// for interface names, rule descriptions and a suppression's track, ip and comment).
// Thread-safe.
[[nodiscard]] std::expected<intrusion::Artifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<intrusion::Artifact, base::Error> RenderNormalized(
    const config::Config& normalized);

}  // namespace corvane::suricata
