/*
 * Compiles the whole plan that takes a router from its current configuration to the desired one.
 * Control runs from the two public entries through validation, where it applies, to
 * CompileValidated, which builds the interface and route steps, renders the service artifacts and
 * then appends one step after another from them. Inputs carries the documents through all of this,
 * and Artifacts carries the rendered results, which the append functions move into the steps. A
 * failure comes back as a TransitionFailure that holds an error and a plan: an empty one after
 * failed validation, the interface and route steps after a failed render.
 */
#include "router/compile/router_transition.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/render.h"
#include "dhcpdns/ipv6pd/render.h"
#include "dhcpdns/mdns/render.h"
#include "dhcpdns/ntp/render.h"
#include "dhcpdns/unbound/render.h"
#include "firewall/nft/render.h"
#include "ids/suricata/render.h"
#include "network/nat64/render.h"
#include "network/sqm/render.h"
#include "network/vrrp/render.h"
#include "observability/flowexport/render.h"
#include "router/compile/detail/normalized_passes.h"
#include "router/compile/detail/router_transition.h"
#include "router/compile/network_transition.h"
#include "router/compile/route_steps.h"
#include "router/validate/transition.h"
#include "router/validate/validate.h"
#include "vpn/wireguard/render.h"

namespace corvane::compile {
namespace detail {
namespace {

// Fixed text for a plan that compiled fully; it does not vary with the features that are switched
// on.
constexpr std::string_view kPlanSummary =
    "configure WAN/LAN, routing, DHCP/DNS, encrypted DNS, NAT64/DNS64, SQM, VRRP, flow "
    "export, time service, service discovery, WireGuard, core firewall/NAT state, and "
    "optional intrusion detection";

// The two documents as given and normalized, and which entries the passes go through.
// Both normalized copies hold placeholders for the DNS domain lists (see
// config::NormalizeWithoutDomainLists): the validation and dnsmasq, their only readers,
// read the desired document's own lists, and nothing reads the live ones.
struct Inputs {
  // These are references, so the documents and their normalized copies must outlive this struct.
  // Both functions that create one keep the copies as locals of the same call.
  const config::Config& current;
  const config::Config& desired;
  const config::Config& live;  // normalized current; empty without has_current
  const config::Config& want;  // normalized desired
  bool has_current;
  // True when the passes read the shared `live` and `want`; false when they get the documents as
  // given and go through the public functions instead.
  bool once;

  template <typename R>
  [[nodiscard]] R Render(R (*render)(const config::Config&),
                         R (*render_normalized)(const config::Config&)) const {
    // Suits renderers that need nothing but the configuration. The one for dnsmasq also takes the
    // desired DNS section, so RenderAll chooses between its two forms by hand.
    return once ? render_normalized(want) : render(desired);
  }
};

// Filled by RenderAll and then used up: several members are moved into their steps, so each must
// be read for its text before that and not afterwards.
struct Artifacts {
  unbound::UnboundArtifact unbound;
  dnsmasq::Artifact dnsmasq;
  ipv6pd::Artifact ipv6pd;
  ntp::NTPArtifact ntp;
  mdns::MDNSArtifact mdns;
  nat64::Artifact nat64;
  sqm::Artifact sqm;
  vrrp::Artifact vrrp;
  flowexport::Artifact flow_export;
  wireguard::ConfigSet wireguard;
  intrusion::Artifact intrusion;
  nft::Ruleset ruleset;
};

// Runs one renderer into `out`; false (with `error` set) on its failure.
template <typename T>
bool RenderInto(std::expected<T, base::Error> rendered, std::string_view tmpl, T& out,
                std::optional<base::Error>& error) {
  if (!rendered) {
    // The template's %w takes the renderer's error, and the words before it tell which service
    // failed.
    error = base::Errorf(tmpl, rendered.error());
    return false;
  }
  out = std::move(*rendered);
  return true;
}

// The && chain stops at the first failure, and since each renderer is called inside its own
// operand, those after it do not run. With several bad sections, the order here therefore decides
// which error is reported. Artifacts rendered before the failure stay in `a`, but the caller drops
// them.
std::optional<base::Error> RenderAll(const Inputs& in, Artifacts& a) {
  std::optional<base::Error> e;
  const bool ok = RenderInto(in.Render(&unbound::Render, &unbound::RenderNormalized),
                             "render unbound config: %w", a.unbound, e) &&
                  RenderInto(in.once ? dnsmasq::RenderNormalized(in.want, in.desired.dns)
                                     : dnsmasq::Render(in.desired),
                             "render dnsmasq config: %w", a.dnsmasq, e) &&
                  RenderInto(in.Render(&ipv6pd::Render, &ipv6pd::RenderNormalized),
                             "render IPv6 DHCPv6-PD config: %w", a.ipv6pd, e) &&
                  RenderInto(in.Render(&ntp::Render, &ntp::RenderNormalized),
                             "render NTP time service config: %w", a.ntp, e) &&
                  RenderInto(in.Render(&mdns::Render, &mdns::RenderNormalized),
                             "render mDNS reflector config: %w", a.mdns, e) &&
                  RenderInto(in.Render(&nat64::Render, &nat64::RenderNormalized),
                             "render NAT64 translator config: %w", a.nat64, e) &&
                  RenderInto(in.Render(&sqm::Render, &sqm::RenderNormalized),
                             "render SQM policy config: %w", a.sqm, e) &&
                  RenderInto(in.Render(&vrrp::Render, &vrrp::RenderNormalized),
                             "render VRRP high availability config: %w", a.vrrp, e) &&
                  RenderInto(in.Render(&flowexport::Render, &flowexport::RenderNormalized),
                             "render flow export config: %w", a.flow_export, e) &&
                  RenderInto(in.Render(&wireguard::Render, &wireguard::RenderNormalized),
                             "render WireGuard config: %w", a.wireguard, e) &&
                  RenderInto(in.Render(&suricata::Render, &suricata::RenderNormalized),
                             "render intrusion detection config: %w", a.intrusion, e) &&
                  RenderInto(in.Render(&nft::Render, &nft::RenderNormalized),
                             "render nftables ruleset: %w", a.ruleset, e);
  // The renderer sees the desired document alone, so interfaces left over from the live one are
  // added here. This must come before the SQM step moves the artifact away.
  if (ok) a.sqm.cleanup_interfaces = StaleSQMInterfaces(in.live, in.want, in.has_current);
  return e;
}

// The dns64 flag matters just for an enabled resolver; a disabled one gets the stop text whatever
// the flag says.
std::string UnboundDescription(const unbound::UnboundArtifact& a) {
  if (!a.enabled) return "stop managed unbound resolver";
  return a.dns64 ? "apply managed unbound DNS-over-TLS/DNS64 resolver"
                 : "apply managed unbound DNS-over-TLS resolver";
}

// Copies the fields and leaves the artifact intact, so text and payload can be made within one
// call in either order.
UnboundPayload UnboundPayloadOf(const unbound::UnboundArtifact& a) {
  return UnboundPayload{a.enabled,  a.config,         a.config_path,
                        a.pid_path, a.listen_address, a.listen_port};
}

NTPPayload NTPPayloadOf(const ntp::NTPArtifact& a) {
  return NTPPayload{a.enabled, a.config, a.config_path, a.pid_path, a.interfaces, a.networks};
}

MDNSPayload MDNSPayloadOf(const mdns::MDNSArtifact& a) {
  return MDNSPayload{a.enabled, a.config, a.config_path, a.interfaces};
}

// Writes the value "1", so these steps can switch a key on but not off.
void AppendSysctl(ApplyPlan& plan, std::string description, std::string key) {
  plan.AddStep(
      MakeStep<Action::kSysctlEnsure>(std::move(description), SysctlPayload{std::move(key), "1"}));
}

// DNS, time and discovery services, then forwarding.
void AppendHostServiceSteps(ApplyPlan& plan, Artifacts& a, const WasManaged& was,
                            const config::Config& want) {
  // A service gets a step if it is wanted now or was managed before. In the second case the step
  // carries a disabled artifact, which is how a running service gets stopped; one that is off on
  // both sides adds nothing.
  if (a.unbound.enabled || was.unbound) {
    plan.AddStep(MakeStep<Action::kUnboundApply>(UnboundDescription(a.unbound),
                                                 UnboundPayloadOf(a.unbound)));
  }
  if (a.ipv6pd.enabled || was.ipv6pd) {
    // The summary is taken in a statement of its own because the order in which arguments are
    // evaluated is unspecified, and the artifact is moved in the same call.
    std::string text = ipv6pd::Summary(a.ipv6pd);
    plan.AddStep(MakeStep<Action::kIPv6PDApply>(std::move(text), std::move(a.ipv6pd)));
  }
  if (a.ntp.enabled || was.ntp) {
    plan.AddStep(MakeStep<Action::kNTPApply>(ntp::Summary(a.ntp), NTPPayloadOf(a.ntp)));
  }
  // There is no condition on this step: a plan that gets this far carries it, with the stop text
  // when dnsmasq is disabled.
  std::string dnsmasq_text = a.dnsmasq.enabled ? "apply managed dnsmasq DHCP/DNS config"
                                               : "stop managed dnsmasq DHCP/DNS service";
  plan.AddStep(MakeStep<Action::kDNSMasqApply>(std::move(dnsmasq_text), std::move(a.dnsmasq)));
  if (a.mdns.enabled || was.mdns) {
    plan.AddStep(MakeStep<Action::kMDNSApply>(mdns::Summary(a.mdns), MDNSPayloadOf(a.mdns)));
  }
  // Decided by the desired configuration alone. If it needs no forwarding, no sysctl step is
  // added, whatever the live one had.
  if (NeedsIPv4Forwarding(want)) {
    AppendSysctl(plan, "enable IPv4 forwarding for routed and NAT traffic", "net.ipv4.ip_forward");
  }
  // Two keys are needed, as the "default" one supplies the setting for interfaces created later,
  // such as tunnels that come up after this step.
  if (NeedsIPv6Forwarding(want)) {
    AppendSysctl(plan, "enable IPv6 forwarding for delegated-prefix routing",
                 "net.ipv6.conf.all.forwarding");
    AppendSysctl(plan, "enable IPv6 forwarding default for newly created interfaces",
                 "net.ipv6.conf.default.forwarding");
  }
}

// Translation, traffic, VPN, mesh, firewall and intrusion detection, in that order.
void AppendNetworkServiceSteps(ApplyPlan& plan, Artifacts& a, const WasManaged& was,
                               const Inputs& in) {
  if (a.nat64.enabled || was.nat64) {
    std::string text = nat64::Summary(a.nat64);
    plan.AddStep(MakeStep<Action::kNAT64Apply>(std::move(text), std::move(a.nat64)));
  }
  // An SQM artifact that is disabled still goes out if SQM was managed, and brings along the stale
  // interfaces to clean up.
  if (a.sqm.enabled || was.sqm) {
    std::string text = sqm::Summary(a.sqm);
    plan.AddStep(MakeStep<Action::kSQMApply>(std::move(text), std::move(a.sqm)));
  }
  if (a.vrrp.enabled || was.vrrp) {
    std::string text = vrrp::Summary(a.vrrp);
    plan.AddStep(MakeStep<Action::kVRRPApply>(std::move(text), std::move(a.vrrp)));
  }
  if (a.flow_export.enabled || was.flow_export) {
    std::string text = flowexport::Summary(a.flow_export);
    plan.AddStep(MakeStep<Action::kFlowExportApply>(std::move(text), std::move(a.flow_export)));
  }
  // The condition is wider than for the other services: a current configuration is enough for a
  // step, even if neither side has a tunnel.
  if (a.wireguard.enabled || in.has_current) {
    std::string text = a.wireguard.enabled ? "apply managed WireGuard VPN interfaces"
                                           : "stop removed or disabled WireGuard interfaces";
    // The text above had to read `enabled` before this move. The payload pairs the new set with
    // the interfaces that are in the live configuration but no longer wanted.
    WireGuardPayload payload{std::move(a.wireguard),
                             StaleWireGuardInterfaces(in.live, in.want, in.has_current)};
    plan.AddStep(MakeStep<Action::kWireGuardApply>(std::move(text), std::move(payload)));
  }
  // The same test is applied to the desired document, despite the past tense in its name, so a
  // policy on either side gives a step.
  if (was.mesh_policy || MeshGatewayPolicyWasManaged(in.want)) {
    // Built from the desired side even when only the live side had a policy, so the step states
    // the wanted end state.
    MeshGatewayPolicyPayload payload = MeshGatewayPolicyPayloadOf(in.want);
    std::string text = MeshGatewayPolicyDescription(payload);
    plan.AddStep(MakeStep<Action::kMeshPolicyStage>(std::move(text), std::move(payload)));
  }
  // Unconditional like the dnsmasq step, and placed after the mesh policy is staged and before
  // intrusion detection.
  plan.AddStep(MakeStep<Action::kNFTablesApply>(
      "apply Vantel nftables firewall and NAT ruleset",
      NFTablesPayload{std::move(a.ruleset.family), std::move(a.ruleset.table),
                      std::move(a.ruleset.text)}));
  if (a.intrusion.enabled || was.intrusion) {
    std::string text = a.intrusion.enabled ? "apply optional Suricata intrusion detection addon"
                                           : "stop optional Suricata intrusion detection addon";
    plan.AddStep(MakeStep<Action::kIntrusionApply>(std::move(text), std::move(a.intrusion)));
  }
}

// Checks the desired document by itself first and the transition second. If the first check fails
// the second is not run, so its errors do not appear until the document is valid.
std::optional<base::Error> ValidationError(const Inputs& in) {
  // The DNS section comes from the desired document as given, because `want` may hold only
  // placeholders for the domain lists.
  const validate::Result config =
      in.once ? validate::ConfigNormalized(in.want, in.desired.dns) : validate::Config(in.desired);
  if (auto joined = validate::JoinErrors(config); !joined) {
    return base::Errorf("invalid router config: %s", joined.error().Text());
  }
  // Takes both documents and `has_current`, so it can judge the change itself and not just the end
  // state.
  const validate::Result transition =
      in.once ? validate::ConfigTransitionNormalized(in.live, in.want, in.has_current)
              : validate::ConfigTransition(in.current, in.desired, in.has_current);
  if (auto joined = validate::JoinErrors(transition); !joined) {
    return base::Errorf("invalid router config transition: %s", joined.error().Text());
  }
  return std::nullopt;
}

// Starts the plan with the interface steps and appends the route steps to it. Both branches follow
// the same order, and they differ in who normalizes: the first passes on the shared copies, the
// second hands over the documents as given.
ApplyPlan InterfaceAndRouteSteps(const Inputs& in, const PlanStamp& stamp) {
  if (in.once) {
    ApplyPlan plan = NetworkTransitionPlanOfNormalized(in.live, in.want, in.has_current, stamp);
    AppendRouteStepsOfNormalized(plan, in.has_current, in.live, in.want);
    return plan;
  }
  // The public entries stamp with the system's sources.
  ApplyPlan plan = NetworkTransitionPlan(in.current, in.desired, in.has_current);
  // Replaces the id and time set by the call above, so that this branch also bears the caller's
  // stamp.
  plan.id = NewPlanID(stamp.random, stamp.clock);
  plan.created_at = stamp.clock.Now();
  AppendStaticRouteSteps(plan, in.has_current, in.current, in.desired);
  AppendPolicyRouteSteps(plan, in.has_current, in.current, in.desired);
  AppendWANFailoverSteps(plan, in.has_current, in.current, in.desired);
  AppendWANLoadBalanceSteps(plan, in.has_current, in.current, in.desired);
  return plan;
}

// The plan of inputs that passed the validation.
std::expected<ApplyPlan, TransitionFailure> CompileValidated(const Inputs& in,
                                                             const PlanStamp& stamp) {
  // Built before rendering so that a render failure can hand back these steps along with its
  // error.
  ApplyPlan plan = InterfaceAndRouteSteps(in, stamp);
  Artifacts artifacts;
  if (auto error = RenderAll(in, artifacts)) {
    return std::unexpected(TransitionFailure{std::move(*error), std::move(plan)});
  }
  // Set only after rendering has succeeded, so the plan inside a failure does not bear this
  // summary.
  plan.summary = std::string(kPlanSummary);
  // Tells which services the live configuration had managed. The append functions need it to emit
  // a stop step for those no longer enabled.
  const WasManaged was = WasManagedOf(in.live, in.has_current);
  AppendHostServiceSteps(plan, artifacts, was, in.want);
  AppendNetworkServiceSteps(plan, artifacts, was, in);
  return plan;
}

}  // namespace

// Normalizes both documents, validates them and compiles. The shared copies are made whichever
// normalization is asked for, since the stale interface lists, the managed flags and the
// forwarding checks read them in both modes.
std::expected<ApplyPlan, TransitionFailure> CompileTransition(const config::Config& current,
                                                              const config::Config& desired,
                                                              bool has_current,
                                                              Normalization normalization,
                                                              const PlanStamp& stamp) {
  // Without a current document an empty configuration stands in, and `current` is not normalized.
  const config::Config live =
      has_current ? config::NormalizeWithoutDomainLists(current) : config::Config();
  const config::Config want = config::NormalizeWithoutDomainLists(desired);
  const Inputs in{current, desired, live, want, has_current, normalization == Normalization::kOnce};
  // No steps exist yet at this point, so the failure carries an empty plan.
  if (auto error = ValidationError(in)) {
    return std::unexpected(TransitionFailure{std::move(*error), ApplyPlan{}});
  }
  return CompileValidated(in, stamp);
}

// Skips both normalization and validation, so the caller must pass documents that are already
// normalized and have passed the checks. Errors can then come only from the renderers.
std::expected<ApplyPlan, TransitionFailure> CompileValidatedNormal(const config::Config& current,
                                                                   const config::Config& desired,
                                                                   bool has_current,
                                                                   const PlanStamp& stamp) {
  // The documents stand in for their normalized copies. Their full domain lists in place of
  // the copies' placeholders change nothing: the only readers of the entries take them from
  // `desired.dns`, and the others read no more than the lists' emptiness, which both share.
  const config::Config none;
  // Both arms of the conditional are const lvalues of one type, so it yields a reference and
  // copies no document. `none` is a named local for that reason and because Inputs keeps the
  // reference. The final true selects the forms that take normalized input.
  const Inputs in{current, desired, has_current ? current : none, desired, has_current, true};
  return CompileValidated(in, stamp);
}

}  // namespace detail

// Entry for documents in any form. They are normalized once and the copies shared by the passes,
// and the stamp is left to the default argument.
std::expected<ApplyPlan, TransitionFailure> RouterTransitionPlan(const config::Config& current,
                                                                 const config::Config& desired,
                                                                 bool has_current) {
  return detail::CompileTransition(current, desired, has_current, detail::Normalization::kOnce);
}

// Entry for a caller that has normalized and validated both documents itself; a document that is
// not valid would not be turned down here as such.
std::expected<ApplyPlan, TransitionFailure> RouterTransitionPlanOfValidNormal(
    const config::Config& current, const config::Config& desired, bool has_current) {
  return detail::CompileValidatedNormal(current, desired, has_current);
}

}  // namespace corvane::compile
