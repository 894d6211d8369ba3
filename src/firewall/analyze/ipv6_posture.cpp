// IPv6 exposure: default policies and broad WAN inbound allow rules, judged while IPv6 is on.
#include "firewall/analyze/detail/findings.h"

#include <string>

#include "base/format.h"
#include "base/text.h"

namespace corvane::analyze::detail {
namespace {

// Each constant serves twice: as the finding's kind and, with its dots turned into dashes, as part
// of its id. The first one gives
// "firewall-analysis-firewall-ipv6-wan_default_allow-default_wan_in", so changing the text changes
// the ids of findings already reported.
constexpr std::string_view kWANDefaultAllow = "firewall.ipv6.wan_default_allow";
constexpr std::string_view kLANOutRestricted = "firewall.ipv6.lan_out_restricted";
constexpr std::string_view kWANBroadAllow = "firewall.ipv6.wan_broad_allow";

// A default policy has no rule id, so the name of its setting, `key`, stands in for one both in
// the id and in `rule_id`.
Finding PolicyFinding(std::string_view kind, std::string_view severity, std::string_view key,
                      std::string_view summary, const std::string& policy) {
  Finding finding;
  finding.id = StableFindingID(kind, key);
  finding.kind = kind;
  finding.severity = severity;
  finding.rule_id = key;
  finding.summary = summary;
  finding.fields = {{"family", "ipv6"}, {"policy", policy}};
  return finding;
}

// The first network whose id or interface name is `entry` decides; interface groups and
// WireGuard interfaces never target the WAN.
bool NetworkSelectorTargetsWAN(std::string_view entry, const config::Config& config) {
  entry = base::TrimSpace(entry);
  for (const auto& network : config.networks) {
    if (network.id == entry || network.interface.name == entry) {
      return network.interface.role == "wan";
    }
  }
  return false;
}

// The list takes precedence over the single field, and one WAN entry in it is enough. A rule that
// names no interface at all applies everywhere and so counts as targeting the WAN.
bool RuleTargetsWAN(const config::FirewallRule& rule, const config::Config& config) {
  if (!rule.interfaces.empty()) {
    for (const auto& entry : rule.interfaces) {
      if (NetworkSelectorTargetsWAN(entry, config)) return true;
    }
    return false;
  }
  if (!rule.interface.empty()) return NetworkSelectorTargetsWAN(rule.interface, config);
  return true;
}

// Compares the configured text as it stands. Ids of networks and aliases are not resolved here, so
// a rule that names one counts as restricted.
bool IsAnyAddress(const std::string& text) {
  return text.empty() || text == "any" || text == "0.0.0.0/0" || text == "::/0";
}

// With no protocol limit the ports are not consulted. Otherwise the port list decides: "tcp"
// without ports is broad, "tcp" with port 22 is not.
bool BroadWANAllow(const config::FirewallRule& rule) {
  if (!IsAnyAddress(rule.source) || !IsAnyAddress(rule.destination)) return false;
  std::string_view protocol = base::TrimSpace(rule.protocol);
  if (protocol.empty() || protocol == "all") return true;
  return rule.ports.empty();
}

Finding BroadAllowFinding(const config::FirewallRule& rule) {
  Finding finding;
  finding.id = StableFindingID(kWANBroadAllow, rule.id);
  finding.kind = kWANBroadAllow;
  finding.severity = "error";
  finding.rule_id = rule.id;
  finding.summary =
      base::Sprintf("rule %s broadly allows WAN inbound traffic while IPv6 is enabled", rule.id);
  finding.fields = {{"family", "ipv6"},
                    {"direction", rule.direction},
                    {"interface", rule.interface},
                    {"protocol", rule.protocol}};
  return finding;
}

}  // namespace

std::vector<Finding> IPv6PostureFindings(const config::Config& normalized) {
  std::vector<Finding> findings;
  if (!normalized.ipv6.enabled) return findings;
  const config::FirewallConfig& firewall = normalized.firewall;
  if (firewall.default_wan_in == "allow") {
    findings.push_back(PolicyFinding(
        kWANDefaultAllow, "error", "default_wan_in",
        "IPv6 is enabled while the default WAN inbound policy allows unsolicited traffic",
        firewall.default_wan_in));
  }
  // Every value other than "allow" counts as blocking, an empty one included. The severity is a
  // warning, so this finding alone does not hold up an apply.
  if (firewall.default_lan_out != "allow") {
    findings.push_back(PolicyFinding(kLANOutRestricted, "warning", "default_lan_out",
                                     "IPv6 clients may receive delegated prefixes while the "
                                     "default LAN/OPT to WAN policy blocks outbound traffic",
                                     firewall.default_lan_out));
  }
  // Every enabled rule counts here, also in a disabled group: enabling the group exposes it.
  for (const auto& rule : firewall.rules) {
    // The words are compared exactly, and rules with direction "forward" are not judged here.
    if (!rule.enabled || rule.direction != "in" || rule.action != "allow") continue;
    if (RuleTargetsWAN(rule, normalized) && BroadWANAllow(rule)) {
      findings.push_back(BroadAllowFinding(rule));
    }
  }
  return findings;
}

}  // namespace corvane::analyze::detail
