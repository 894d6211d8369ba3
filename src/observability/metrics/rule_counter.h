// Packet and byte counters of the router's firewall rules, the words that say what each
// rule is for, and the split of the counters into firewall and NAT lists of a report.
// Reading the counters from the host is left to the firewall's applier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::metrics {

// Kinds of RuleCounter; the firewall derives them from the comments it writes on its rules.
inline constexpr std::string_view kKindFirewallRule = "firewall_rule";
inline constexpr std::string_view kKindWANPrivacy = "wan_privacy";
inline constexpr std::string_view kKindPortForward = "port_forward";
inline constexpr std::string_view kKindPortForwardAllow = "port_forward_allow";
inline constexpr std::string_view kKindPortForwardReflection = "port_forward_reflection";
inline constexpr std::string_view kKindPortForwardReflectionSNAT = "port_forward_reflection_snat";
inline constexpr std::string_view kKindPortForwardReflectionAllow = "port_forward_reflection_allow";
inline constexpr std::string_view kKindOneToOneNAT = "one_to_one_nat";
inline constexpr std::string_view kKindOneToOneNATSNAT = "one_to_one_nat_snat";
inline constexpr std::string_view kKindOneToOneNATAllow = "one_to_one_nat_allow";
inline constexpr std::string_view kKindOneToOneNATReflection = "one_to_one_nat_reflection";
inline constexpr std::string_view kKindOneToOneNATReflectionSNAT = "one_to_one_nat_reflection_snat";
inline constexpr std::string_view kKindOneToOneNATReflectionAllow =
    "one_to_one_nat_reflection_allow";
inline constexpr std::string_view kKindNPTv6 = "nptv6";
inline constexpr std::string_view kKindNPTv6SNAT = "nptv6_snat";
inline constexpr std::string_view kKindNPTv6Allow = "nptv6_allow";
inline constexpr std::string_view kKindNAT64 = "nat64";
inline constexpr std::string_view kKindNAT64Allow = "nat64_allow";
inline constexpr std::string_view kKindOutboundNAT = "outbound_nat";
inline constexpr std::string_view kKindOutboundNATBypass = "outbound_nat_bypass";
inline constexpr std::string_view kKindProtectionGate = "protection_gate";
inline constexpr std::string_view kKindIPReputation = "ip_reputation";
inline constexpr std::string_view kKindDNSCustody = "dns_custody";
inline constexpr std::string_view kKindDefaultWANPolicy = "default_wan_policy";
inline constexpr std::string_view kKindDefaultLANWANPolicy = "default_lan_wan_policy";
inline constexpr std::string_view kKindProfilePolicy = "profile_policy";
inline constexpr std::string_view kKindSystemRule = "system_rule";
inline constexpr std::string_view kKindUnknown = "unknown";  // a counted rule without a comment

// Ids of the built-in rules of kind "wan_privacy", one per probe.
inline constexpr std::string_view kProbeCWMP = "cwmp probe";
inline constexpr std::string_view kProbeUPnPNATPMP = "upnp-natpmp probe";
inline constexpr std::string_view kProbeUnsolicitedDNS = "unsolicited DNS probe";
inline constexpr std::string_view kProbeRemoteManagement = "remote-management probe";

// The counters of one rule of the router's firewall table. `id` names the configured
// object the rule serves (or a built-in rule within its kind); `comment` is the rule's
// comment in the table, from which kind and id were derived.
struct RuleCounter {
  std::string kind;
  std::string id;
  std::string chain;
  std::string comment;
  uint64_t packets = 0;
  uint64_t bytes = 0;

  bool operator==(const RuleCounter&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("kind", &RuleCounter::kind),
                      F("id", &RuleCounter::id, json::kOmitEmpty),
                      F("chain", &RuleCounter::chain, json::kOmitEmpty),
                      F("comment", &RuleCounter::comment, json::kOmitEmpty),
                      F("packets", &RuleCounter::packets),
                      F("bytes", &RuleCounter::bytes)};
  }
};

// True for the eighteen NAT kinds (port forward, one-to-one NAT, NPTv6, NAT64 and outbound
// NAT families), whose counters a report lists under "nat". Exact match: kinds are
// lower-case words and anything else, including an unknown word, is a firewall kind.
[[nodiscard]] bool IsNATKind(std::string_view kind);

// Counters split by IsNATKind, each list keeping the order it was given in.
struct SplitCounters {
  std::vector<RuleCounter> firewall;
  std::vector<RuleCounter> nat;
};
[[nodiscard]] SplitCounters SplitRuleCounters(std::vector<RuleCounter> counters);

}  // namespace corvane::metrics
