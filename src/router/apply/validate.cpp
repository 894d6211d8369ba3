// The whole-plan check of a Linux run: structure first, then every step's payload, then
// the live host through the interfaces applier.
#include <re2/re2.h>

#include <string>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "router/apply/detail/checks.h"
#include "router/apply/detail/payload.h"
#include "router/apply/detail/payload_checks.h"
#include "router/apply/executor.h"
#include "router/apply/plan_links.h"
#include "router/compile/actions.h"
#include "router/compile/plan.h"

namespace corvane::apply {
namespace {

constexpr std::string_view kNFTablesAction = compile::Info(compile::Action::kNFTablesApply).name;

// The pattern is compiled on the first call and reused after that; a function-local static is
// initialized once even when several threads arrive together. It admits ASCII letters and digits
// plus underscore, dot, colon and hyphen, so "wan:eth0.100" matches while "wan eth0" and
// "wan/eth0" do not.
const RE2& StepIDPattern() {
  static const RE2 pattern(R"(^[A-Za-z0-9_.:-]+$)");
  return pattern;
}

// Checks the fields that a step of any action must have. Blanks around the id are ignored, so "
// wan-1 " is judged as "wan-1". Domain and action need only be non-blank here; whether the action
// exists is settled later by ValidateLinuxStep.
base::Status ValidateStepMetadata(const compile::ApplyStep& step) {
  const std::string_view id = base::TrimSpace(step.id);
  return detail::Checks{}
      .Unless(!id.empty(), "step id is required")
      .ThenLazy([&]() -> base::Status {
        // The limit is inclusive and counts code points, not bytes, so an id in a multi-byte
        // script is not charged extra for its encoding.
        if (base::CountRunes(id) <= detail::kMaxStepIDRunes) return {};
        return std::unexpected(base::Errorf("step id must be at most %d runes",
                                            static_cast<int64_t>(detail::kMaxStepIDRunes)));
      })
      .ThenLazy([&]() -> base::Status {
        if (RE2::FullMatch(id, StepIDPattern())) return {};
        return std::unexpected(base::Error("step id contains unsupported characters"));
      })
      .Unless(!base::TrimSpace(step.domain).empty(), "step domain is required")
      .Unless(!base::TrimSpace(step.action).empty(), "step action is required")
      .Done();
}

// Only intrusion detection may follow the firewall: it is an addon whose rules read the
// table just loaded.
bool IsPostFirewallAddonStep(const compile::ApplyStep& step) {
  return step.action == compile::Info(compile::Action::kIntrusionApply).name;
}

// Checks what can't be seen from one step alone: ids are unique, there is at most one firewall
// step, and what follows it is allowed to. The first loop records where the firewall step is, and
// the second looks at the steps behind it. An empty plan passes, as does one without a firewall
// step.
base::Status ValidateLinuxPlanStructure(const compile::ApplyPlan& plan) {
  // The set holds views into the plan's own strings, not copies, so the plan must stay unchanged
  // while the set is in use.
  std::unordered_set<std::string_view> ids;
  ids.reserve(plan.steps.size());
  std::optional<size_t> nftables;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const compile::ApplyStep& step = plan.steps[i];
    if (base::Status meta = ValidateStepMetadata(step); !meta) {
      // The step is named by its position, counted from 1, because the id itself may be what is
      // missing or malformed.
      return std::unexpected(
          base::Errorf("preflight step %d: %w", static_cast<int64_t>(i + 1), meta.error()));
    }
    const std::string_view id = base::TrimSpace(step.id);
    // insert reports false when the id is already present. Ids are compared trimmed, so "lan" and
    // " lan " count as duplicates.
    if (!ids.insert(id).second) {
      return std::unexpected(base::Errorf("preflight %s: duplicate step id", SafeStepID(id)));
    }
    if (step.action == kNFTablesAction) {
      if (nftables) {
        return std::unexpected(
            base::Errorf("preflight %s: duplicate nftables apply step", SafeStepID(step.id)));
      }
      nftables = i;
    }
  }
  if (!nftables) return {};
  // With steps sysctl, nftables, intrusion the index is 1 and the scan sees just intrusion, which
  // passes. With nftables, sysctl, intrusion it is 0 and the scan fails at sysctl.
  for (size_t i = *nftables + 1; i < plan.steps.size(); ++i) {
    if (IsPostFirewallAddonStep(plan.steps[i])) continue;
    // The id in the message is that of the firewall step, not of the step found after it.
    return std::unexpected(
        base::Errorf("preflight %s: only optional addon steps may run after nftables apply",
                     SafeStepID(plan.steps[*nftables].id)));
  }
  return {};
}

// The payload as record T, then the applier the row requires (when `slot_message` is not
// empty and the slot is), then the row's checks.
template <typename T, typename Check>
base::Status ValidatePayload(const compile::ApplyStep& step, const void* slot,
                             std::string_view slot_message, Check check) {
  // A payload that can't be read as T is reported before a missing applier, since the slot is
  // looked at only once this has succeeded.
  auto payload = detail::StepPayload<T>(step);
  if (!payload) return std::unexpected(payload.error());
  if (!slot_message.empty() && slot == nullptr) {
    return std::unexpected(base::Error(std::string(slot_message)));
  }
  return check(**payload);
}

// For actions that have no optional applier to test. The empty message switches the slot test off,
// so the null passed along with it is not reported.
template <typename T, typename Check>
base::Status ValidatePayload(const compile::ApplyStep& step, Check check) {
  return ValidatePayload<T>(step, nullptr, "", check);
}

}  // namespace

// Stops at the first problem. The checks that read just the plan come before the one that asks the
// host, so a malformed plan is refused without that query.
base::Status Executor::ValidateLinuxPlan(const base::Context& ctx,
                                         const compile::ApplyPlan& plan) const {
  const Appliers& a = appliers_;
  // These five appliers are demanded for any plan, even one with no steps. Optional ones such as
  // unbound or NTP are tested in ValidateLinuxStep, when a step calls for them.
  if (a.interfaces == nullptr || a.routes == nullptr || a.sysctls == nullptr ||
      a.dnsmasq == nullptr || a.firewall == nullptr) {
    return std::unexpected(base::Error(
        "linux apply mode requires interface, route, sysctl, dnsmasq and firewall appliers"));
  }
  // Running this first means that the step ids put into the messages below are known to be
  // present, within the length limit and unique.
  if (base::Status structure = ValidateLinuxPlanStructure(plan); !structure) return structure;
  for (const compile::ApplyStep& step : plan.steps) {
    if (base::Status valid = ValidateLinuxStep(step); !valid) {
      return std::unexpected(base::Errorf("preflight %s: %w", SafeStepID(step.id), valid.error()));
    }
  }
  // The live check is an optional capability of the interfaces applier. If the applier does not
  // implement PlanPreflighter the cast gives null, and the plan passes on its contents alone.
  if (auto* preflighter = dynamic_cast<PlanPreflighter*>(a.interfaces)) {
    auto links = PlanLinksOf(plan);
    if (!links)
      return std::unexpected(base::Errorf("preflight live environment: %w", links.error()));
    if (base::Status live = preflighter->PreflightPlan(ctx, *links); !live) {
      return std::unexpected(base::Errorf("preflight live environment: %w", live.error()));
    }
  }
  return {};
}

// Looks the action up in the table, then lets the switch pick the payload record, the applier that
// must be present and the field checks. An ensure and its remove share a case where both need the
// same fields, and split where the removal needs fewer.
base::Status Executor::ValidateLinuxStep(const compile::ApplyStep& step) const {
  using compile::Action;
  namespace d = detail;
  const compile::ActionInfo* info = compile::FindAction(step.action);
  if (info == nullptr) {
    return std::unexpected(base::Errorf("unsupported action %q", step.action));
  }
  const Appliers& a = appliers_;
  // There is no default label, so a compiler with switch warnings on can point out an action added
  // to the enum without a case here.
  switch (info->action) {
    case Action::kInterfaceDelete:
    case Action::kLinkUp:
      return ValidatePayload<compile::InterfacePayload>(
          step, [](const auto& p) { return d::RequireInterfaceName("interface", p.interface); });
    case Action::kVRFSet:
      return ValidatePayload<compile::InterfaceVRFPayload>(step, [](const auto& p) {
        return d::Checks{}
            .Then(d::RequireInterfaceName("interface", p.interface))
            .Then(d::RequireInterfaceName("vrf interface", p.vrf))
            .Then(d::RequireIntRange("vrf table", p.table, 1, 2147483647))
            .Done();
      });
    case Action::kVRFClear:
      return ValidatePayload<compile::InterfaceVRFPayload>(
          step, [](const auto& p) { return d::RequireInterfaceName("interface", p.interface); });
    case Action::kVRFEnsure:
      return ValidatePayload<compile::VRFPayload>(step, [](const auto& p) {
        return d::Checks{}
            .Then(d::RequireInterfaceName("vrf interface", p.interface))
            .Then(d::RequireIntRange("vrf table", p.table, 1, 2147483647))
            .Done();
      });
    case Action::kMTUEnsure:
      return ValidatePayload<compile::InterfaceMTUPayload>(step, [](const auto& p) {
        return d::Checks{}
            .Then(d::RequireInterfaceName("interface", p.interface))
            .Then(d::RequireIntRange("mtu", p.mtu, 576, 9000))
            .Done();
      });
    // Ids 0 and 4095 are reserved by IEEE 802.1Q, which leaves 1 to 4094.
    case Action::kVLANEnsure:
      return ValidatePayload<compile::VLANPayload>(step, [](const auto& p) {
        return d::Checks{}
            .Then(d::RequireInterfaceName("interface", p.interface))
            .Then(d::RequireInterfaceName("parent interface", p.parent))
            .Then(d::RequireIntRange("vlan id", p.id, 1, 4094))
            .Done();
      });
    case Action::kBondEnsure:
      return ValidatePayload<compile::BondPayload>(step, d::ValidateBondPayload);
    case Action::kBridgeEnsure:
      return ValidatePayload<compile::BridgePayload>(step, d::ValidateBridgePayload);
    case Action::kAddressEnsure:
    case Action::kAddressRemove:
      return ValidatePayload<compile::InterfaceAddressPayload>(step, [](const auto& p) {
        return d::Checks{}
            .Then(d::RequireInterfaceName("interface", p.interface))
            .Then(d::RequireIPPrefix("address", p.address))
            .Done();
      });
    case Action::kDHCPClientEnsure:
    case Action::kDHCPClientStop:
      return ValidatePayload<compile::DHCPClientPayload>(
          step, [](const auto& p) { return d::RequireInterfaceName("interface", p.interface); });
    // The password is not checked, so an empty one passes.
    case Action::kPPPoEClientEnsure:
      return ValidatePayload<compile::PPPoEClientPayload>(step, [](const auto& p) {
        d::Checks checks;
        checks.Then(d::RequireInterfaceName("interface", p.interface))
            .Then(d::RequireInterfaceName("parent interface", p.parent));
        // An empty vrf is accepted. The name check refuses empty text, so it has to be skipped in
        // that case rather than run.
        if (!p.vrf.empty()) checks.Then(d::RequireInterfaceName("vrf interface", p.vrf));
        return checks.Then(d::RequireNonEmpty("username", p.username)).Done();
      });
    // Stopping needs just the interface, so parent and username may be empty here.
    case Action::kPPPoEClientStop:
      return ValidatePayload<compile::PPPoEClientPayload>(
          step, [](const auto& p) { return d::RequireInterfaceName("interface", p.interface); });
    case Action::kNetworkManagerReconcile:
      return ValidatePayload<compile::NetworkManagerPayload>(
          step, [](const auto& p) { return d::RequireInterfaceName("interface", p.interface); });
    case Action::kDefaultRouteEnsure:
    case Action::kDefaultRouteRemove:
      // An IPv6 gateway passes here; the route applier decides what it supports.
      return ValidatePayload<compile::DefaultRoutePayload>(step, [](const auto& p) {
        return d::Checks{}
            .Then(d::RequireInterfaceName("interface", p.interface))
            .Then(d::RequireIPAddress("gateway", p.gateway))
            .Done();
      });
    case Action::kStaticRouteEnsure:
    case Action::kStaticRouteRemove:
      return ValidatePayload<compile::StaticRoutePayload>(step, d::ValidateStaticRoutePayload);
    // The flag asks for the interface and gateway to be checked as well; the removal below passes
    // false and is still held to its table and priority ranges.
    case Action::kPolicyRouteEnsure:
      return ValidatePayload<compile::PolicyRoutePayload>(
          step, [](const auto& p) { return d::ValidatePolicyRoutePayload(p, true); });
    case Action::kPolicyRouteRemove:
      return ValidatePayload<compile::PolicyRoutePayload>(
          step, [](const auto& p) { return d::ValidatePolicyRoutePayload(p, false); });
    case Action::kFailoverEnsure:
    case Action::kFailoverRemove:
      return ValidatePayload<compile::WANFailoverPayload>(step, d::ValidateWANFailoverPayload);
    case Action::kLoadBalanceEnsure:
    case Action::kLoadBalanceRemove:
      return ValidatePayload<compile::WANLoadBalancePayload>(step,
                                                             d::ValidateWANLoadBalancePayload);
    case Action::kSysctlEnsure:
      return ValidatePayload<compile::SysctlPayload>(step, [](const auto& p) {
        return d::Checks{}
            .Then(d::RequireNonEmpty("sysctl key", p.key))
            .Then(d::RequireNonEmpty("sysctl value", p.value))
            .Done();
      });
    case Action::kNFTablesApply:
      return ValidatePayload<compile::NFTablesPayload>(
          step, [](const auto& p) { return d::RequireNonEmpty("nftables ruleset", p.ruleset); });
    // No slot is passed because ValidateLinuxPlan has already refused a null dnsmasq applier.
    case Action::kDNSMasqApply:
      return ValidatePayload<dnsmasq::Artifact>(step, d::ValidateDNSMasqPayload);
    // The applier is required even when the payload is disabled, because the slot test runs before
    // the lambda looks at enabled.
    case Action::kUnboundApply:
      return ValidatePayload<compile::UnboundPayload>(
          step, a.unbound, "linux apply mode requires unbound applier", [](const auto& p) {
            // Written as base::Status{} rather than {}, because a lambda's return type can't be
            // deduced from an empty brace list.
            if (!p.enabled) return base::Status{};
            return d::RequireNonEmpty("unbound config", p.config);
          });
    case Action::kIPv6PDApply:
      return ValidatePayload<ipv6pd::Artifact>(
          step, a.ipv6pd, "linux apply mode requires IPv6 DHCPv6-PD applier", [](const auto& p) {
            if (!p.enabled) return base::Status{};
            return d::Checks{}
                .Then(d::RequireInterfaceName("ipv6pd wan interface", p.wan_interface))
                .Then(d::RequireNonEmpty("ipv6pd config", p.config))
                .Done();
          });
    case Action::kNTPApply:
      return ValidatePayload<compile::NTPPayload>(
          step, a.ntp, "linux apply mode requires NTP applier", d::ValidateNTPPayload);
    case Action::kMDNSApply:
      return ValidatePayload<compile::MDNSPayload>(
          step, a.mdns, "linux apply mode requires mDNS applier", [](const auto& p) {
            if (!p.enabled) return base::Status{};
            return d::RequireNonEmpty("mdns config", p.config);
          });
    case Action::kNAT64Apply:
      return ValidatePayload<nat64::Artifact>(
          step, a.nat64, "linux apply mode requires NAT64 applier", d::ValidateNAT64Payload);
    case Action::kWireGuardApply:
      return ValidatePayload<compile::WireGuardPayload>(
          step, a.wireguard, "linux apply mode requires WireGuard applier",
          d::ValidateWireGuardPayload);
    case Action::kSQMApply:
      return ValidatePayload<sqm::Artifact>(step, a.sqm, "linux apply mode requires SQM applier",
                                            d::ValidateSQMPayload);
    case Action::kVRRPApply:
      return ValidatePayload<vrrp::Artifact>(step, a.vrrp, "linux apply mode requires VRRP applier",
                                             d::ValidateVRRPPayload);
    case Action::kFlowExportApply:
      return ValidatePayload<flowexport::Artifact>(step, a.flow_export,
                                                   "linux apply mode requires flow export applier",
                                                   d::ValidateFlowExportPayload);
    case Action::kIntrusionApply:
      // No applier test: a missing intrusion applier degrades the step, it does not
      // refuse the plan.
      return ValidatePayload<intrusion::Artifact>(step, d::ValidateIntrusionPayload);
    case Action::kMeshPolicyStage:
      return ValidatePayload<compile::MeshGatewayPolicyPayload>(step, d::ValidateMeshPayload);
  }
  // Each case returns, so this is reached only when the table yields an action that no case
  // handles.
  return std::unexpected(base::Errorf("unsupported action %q", step.action));
}

}  // namespace corvane::apply
