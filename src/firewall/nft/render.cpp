/*
 * Renders a configuration into the text of one nftables table. The public functions obtain a
 * builder, and its Render method appends the sets, helper chains and hook chains to a single
 * string in file order. Within a chain the first accept, drop or reject settles a packet there, so
 * the sequence of the section calls is itself policy and moving one changes what the firewall
 * does. A section that fails ends the run, and the partly written string is thrown away.
 */
#include "firewall/nft/render.h"

#include <initializer_list>
#include <utility>

#include "base/format.h"

#include "config/normalize.h"
#include "firewall/nft/detail/builder.h"
#include "firewall/nft/detail/dns_turnover.h"

namespace corvane::nft {
namespace detail {
namespace {

// Both sets are declared without elements, so a fresh table blocks nothing here. The interval flag
// is what lets a set hold prefixes as well as single addresses. Source and destination are both
// matched, so a blocked address is cut off in either direction; anything else returns to the chain
// that jumped here.
constexpr std::string_view kProtectionBlock =
    "  set protection_block_v4 {\n"
    "    type ipv4_addr\n"
    "    flags interval\n"
    "  }\n"
    "\n"
    "  set protection_block_v6 {\n"
    "    type ipv6_addr\n"
    "    flags interval\n"
    "  }\n"
    "\n"
    "  chain protection_gate {\n"
    "    ip saddr @protection_block_v4 counter drop comment \"protection-gate source block\"\n"
    "    ip daddr @protection_block_v4 counter drop comment \"protection-gate destination block\"\n"
    "    ip6 saddr @protection_block_v6 counter drop comment \"protection-gate source block\"\n"
    "    ip6 daddr @protection_block_v6 counter drop comment \"protection-gate destination "
    "block\"\n"
    "    return\n"
    "  }\n"
    "\n";

using Family = base::Status (Builder::*)(std::string&) const;

// Runs the sections in list order, which becomes their rule order. On a failure `out` keeps what
// earlier sections wrote, so the caller must discard it.
base::Status RenderAll(const Builder& b, std::initializer_list<Family> families, std::string& out) {
  for (Family f : families) {
    if (auto status = (b.*f)(out); !status) return status;
  }
  return {};
}

}  // namespace

// Fails closed: an empty or unknown policy, even "Allow" with a capital, gives "drop".
std::string_view Verdict(std::string_view policy) {
  if (policy == "allow") return "accept";
  if (policy == "reject") return "reject";
  return "drop";
}

// Takes a network once even if several roles match, and skips one without an interface name. The
// path keeps the index in the configuration, not in the result: if networks[0] is skipped, the
// first entry still says networks[1].
std::vector<Ident> InterfacesByRole(const config::Config& cfg,
                                    std::initializer_list<std::string_view> roles) {
  std::vector<Ident> out;
  for (size_t i = 0; i < cfg.networks.size(); ++i) {
    const auto& n = cfg.networks[i];
    bool wanted = false;
    for (auto role : roles) wanted = wanted || n.interface.role == role;
    if (!wanted || n.interface.name.empty()) continue;
    out.push_back({n.interface.name, base::Sprintf("networks[%d].interface.name", i)});
  }
  return out;
}

// With no matching interface no rule is written, and the drop policy of the input chain decides.
base::Status Builder::RenderDefaultLANAccess(std::string& out) const {
  auto names = RouterAccessInterfacesByRole({"lan", "opt"});
  if (names.empty()) return {};
  auto set = QuotedSet(names);
  if (!set) return std::unexpected(set.error());
  AppendRule(out,
             "iifname " + *set + " counter accept comment \"default LAN/OPT access to router\"");
  return {};
}

// Rendered last in the input chain, so it judges only WAN traffic that no earlier rule settled.
base::Status Builder::RenderDefaultWANInbound(std::string& out) const {
  auto names = InterfacesByRole(*cfg, {"wan"});
  if (names.empty()) return {};
  auto set = QuotedSet(names);
  if (!set) return std::unexpected(set.error());
  AppendRule(out, "iifname " + *set + " counter " +
                      std::string(Verdict(cfg->firewall.default_wan_in)) +
                      " comment \"default WAN inbound policy\"");
  return {};
}

// Needs both sides, otherwise it writes nothing. Traffic between two inner networks does not match
// and falls to the drop policy of the forward chain unless an earlier rule accepts it.
base::Status Builder::RenderDefaultLANToWAN(std::string& out) const {
  auto inner = InterfacesByRole(*cfg, {"lan", "opt"});
  auto outer = InterfacesByRole(*cfg, {"wan"});
  if (inner.empty() || outer.empty()) return {};
  auto from = QuotedSet(inner);
  if (!from) return std::unexpected(from.error());
  auto to = QuotedSet(outer);
  if (!to) return std::unexpected(to.error());
  AppendRule(out, "iifname " + *from + " oifname " + *to + " counter " +
                      std::string(Verdict(cfg->firewall.default_lan_out)) +
                      " comment \"default LAN to WAN policy\"");
  return {};
}

base::Status Builder::Render(std::string& out) const {
  const bool reputation = ip_reputation.Active();
  const bool profiles = ProfileMode();
  out.append("table inet vantel {\n");
  auto status = RenderAll(
      *this,
      {&Builder::RenderAddressAliasDefinitions, &Builder::RenderDNSCustodyProtectionDefinitions},
      out);
  if (!status) return status;
  // Written unconditionally, because the input, forward and output chains all jump to
  // protection_gate and nft refuses a jump to a chain that does not exist.
  out.append(kProtectionBlock);
  RenderIPReputationDefinitions(out);
  if (status = RenderQoSClassifiers(out); !status) return status;

  out.append("  chain input {\n");
  AppendRule(out, "type filter hook input priority filter; policy drop;");
  AppendRule(out, R"(iifname "lo" counter accept comment "allow loopback")");
  // Must stay ahead of the established accept, so that blocking an address also stops its open
  // connections. Loopback traffic is accepted before the gate.
  AppendRule(out, R"(counter jump protection_gate comment "protection-gate input")");
  if (reputation) AppendRule(out, R"(counter jump ip_reputation comment "ip-reputation input")");
  AppendRule(
      out,
      R"(ct state { established, related } counter accept comment "allow established inbound")");
  status = RenderAll(*this,
                     {&Builder::RenderWANDHCPClientAllows, &Builder::RenderWANIPv6ControlAllows,
                      &Builder::RenderLANIPv6ControlAllows, &Builder::RenderManagementAPIAllows},
                     out);
  if (!status) return status;
  // User rules come after the established accept and the allows above, so they cannot drop what
  // those have accepted, but they do override the defaults below.
  if (status = RenderFirewallRules("in", out); !status) return status;
  status = RenderAll(
      *this,
      {&Builder::RenderWireGuardHandshakeAllows, &Builder::RenderDNSDevicePolicyRouterAccess,
       &Builder::RenderDNSPolicyRouterBlocks, &Builder::RenderWANPrivacyProbeCounters,
       profiles ? &Builder::RenderProfileRouterAccess : &Builder::RenderDefaultLANAccess,
       &Builder::RenderDefaultWANInbound},
      out);
  if (!status) return status;
  out.append("  }\n\n");

  out.append("  chain forward {\n");
  AppendRule(out, "type filter hook forward priority filter; policy drop;");
  AppendRule(out, R"(counter jump protection_gate comment "protection-gate forward")");
  if (reputation) AppendRule(out, R"(counter jump ip_reputation comment "ip-reputation forward")");
  // These sections precede the established accept because packets it takes see no later rule. A
  // SYN-ACK, for example, already counts as established, so a clamp placed further down would miss
  // it.
  status = RenderAll(*this,
                     {&Builder::RenderMSSClamp, &Builder::RenderDNSDevicePolicyForwardAllows,
                      &Builder::RenderDNSDevicePolicyForwardDrops,
                      &Builder::RenderDNSPolicyForwardAllows, &Builder::RenderDNSCustodyProtection},
                     out);
  if (!status) return status;
  AppendRule(
      out,
      R"(ct state { established, related } counter accept comment "allow established forwarded traffic")");
  if (status = RenderMeshGatewayForwardPolicy(out); !status) return status;
  if (status = RenderFirewallRules("forward", out); !status) return status;
  // The final entry is the catch-all: profile policy replaces the LAN to WAN default, never adds
  // to it.
  status = RenderAll(
      *this,
      {&Builder::RenderWireGuardForwardAllows, &Builder::RenderPortForwardAllows,
       &Builder::RenderOneToOneNATAllows, &Builder::RenderNPTv6Allows, &Builder::RenderNAT64Allows,
       profiles ? &Builder::RenderProfileForwardPolicy : &Builder::RenderDefaultLANToWAN},
      out);
  if (!status) return status;
  out.append("  }\n\n");

  out.append("  chain output {\n");
  AppendRule(out, "type filter hook output priority filter; policy accept;");
  AppendRule(out, R"(counter jump protection_gate comment "protection-gate output")");
  // There is no established accept in this chain, so user "out" rules also meet packets of open
  // connections.
  if (status = RenderFirewallRules("out", out); !status) return status;
  out.append("  }\n\n");

  // Destinations are rewritten before the forward hook, so the forward chain sees the translated
  // address.
  out.append("  chain prerouting {\n");
  AppendRule(out, "type nat hook prerouting priority dstnat; policy accept;");
  status = RenderAll(
      *this, {&Builder::RenderPortForwards, &Builder::RenderOneToOneNAT, &Builder::RenderNPTv6},
      out);
  if (!status) return status;
  out.append("  }\n\n");

  out.append("  chain postrouting {\n");
  AppendRule(out, "type nat hook postrouting priority srcnat; policy accept;");
  // The first translation that matches wins, so the reflection and one-to-one rules must precede
  // the general outbound NAT.
  status = RenderAll(
      *this,
      {&Builder::RenderPortForwardReflectionSNAT, &Builder::RenderOneToOneNATReflectionSNAT,
       &Builder::RenderOneToOneNATOutbound, &Builder::RenderNPTv6Outbound,
       &Builder::RenderNAT64Outbound, &Builder::RenderOutboundNAT},
      out);
  if (!status) return status;
  out.append("  }\n");
  out.append(DNSTurnoverBlock());
  out.append("}\n");
  return {};
}

}  // namespace detail

std::expected<Ruleset, base::Error> Render(const config::Config& config) {
  // The normalised temporary lives until this return statement ends, which covers the builder's
  // use of it; the result owns its strings.
  return RenderNormalized(config::Normalize(config));
}

std::expected<Ruleset, base::Error> RenderNormalized(const config::Config& normalized) {
  auto builder = detail::NewBuilder(normalized);
  if (!builder) return std::unexpected(builder.error());
  std::string text;
  if (auto status = builder->Render(text); !status) return std::unexpected(status.error());
  // Family and table repeat the header that Builder::Render writes, so change them together.
  return Ruleset{.family = "inet", .table = "vantel", .text = std::move(text)};
}

}  // namespace corvane::nft
