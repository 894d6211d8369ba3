// The live-apply safety gate: before a configuration is put in force on the host, refuse it
// when the firewall analysis reports an error, or when WAN inbound traffic will be closed
// and nothing leaves the operator a way back in.
#include "router/service/safety/gate.h"

#include "base/format.h"
#include "config/config.h"
#include "config/normalize.h"
#include "firewall/analyze/analyze.h"
#include "router/apply/executor.h"
#include "router/service/core/core.h"
#include "router/service/errors.h"
#include "router/service/safety/safety.h"

namespace corvane::service {

std::optional<analyze::Finding> BlockingFirewallAnalysisFinding(const config::Config& cfg) {
  analyze::Report report = analyze::Config(cfg);
  for (auto& finding : report.findings) {
    if (finding.severity == "error") return std::move(finding);
  }
  return std::nullopt;
}

base::Status CheckLiveApplySafety(const config::Config& cfg) {
  // The gate reads no DNS domain list: the copy leaves them out.
  const config::Config normalized = config::NormalizeWithoutDomainLists(cfg);
  if (auto finding = BlockingFirewallAnalysisFinding(normalized)) {
    return std::unexpected(base::Errorf(
        "%w: firewall analysis found %s for rule %s: %s; fix rule order/policy or start corvane "
        "with -allow-lockout-risk from console or other out-of-band access",
        kErrUnsafeLiveApply, finding->kind, finding->rule_id, finding->summary));
  }
  if (normalized.firewall.default_wan_in == "allow") return {};
  if (RemoteManagementAccessPreserved(normalized)) return {};
  if (HasExplicitWANManagementAllow(normalized)) return {};
  return std::unexpected(base::Errorf(
      "%w: WAN inbound will be %q, the management API is loopback-only, and no explicit WAN "
      "input allow rule preserves a recovery path; add an explicit WAN management rule or "
      "start corvane with -allow-lockout-risk from console",
      kErrUnsafeLiveApply, normalized.firewall.default_wan_in));
}

Safety::Safety(Core& core, bool allow_unsafe_firewall_apply)
    : deps_(core.Dependencies()), allow_unsafe_firewall_apply_(allow_unsafe_firewall_apply) {}

base::Status Safety::EnsureLiveApplySafe(const config::Config& cfg) const {
  // Nothing touches the host in any other mode; the operator may accept the risk at start-up.
  if (deps_.executor == nullptr || deps_.executor->Mode() != apply::kModeLinux ||
      allow_unsafe_firewall_apply_) {
    return {};
  }
  return CheckLiveApplySafety(cfg);
}

}  // namespace corvane::service
