// NTP, NAT, routing and IPv6.
#include <cstdint>
#include <string>
#include <utility>

#include "config/detail/rules.h"
#include "config/detail/sections.h"
#include "config/normalize.h"

namespace corvane::config {
namespace {

// Tests for empty and nothing else, so callers trim or lower the text first. A text holding one
// blank would otherwise be kept instead of giving way to the fallback.
void FillEmpty(std::string& text, const char* fallback) {
  if (text.empty()) text = fallback;
}

// Zero doubles as the unset value, so a 0 written on purpose is replaced just like a missing
// number, while 3 or -1 passes through.
void FillZero(int64_t& number, int64_t fallback) {
  if (number == 0) number = fallback;
}

// Strips surrounding blanks but keeps capitals, so " TCP " becomes "TCP" and not "tcp". Nothing is
// defaulted: an empty family or mode stays empty.
void NormalizeOutbound(OutboundNATRule& rule) {
  detail::Trim(rule.id);
  detail::Trim(rule.description);
  detail::Trim(rule.family);
  detail::Trim(rule.source);
  detail::Trim(rule.identity);
  detail::Trim(rule.destination);
  detail::Trim(rule.interface);
  detail::Trim(rule.protocol);
  detail::TrimList(rule.source_ports);
  detail::TrimList(rule.ports);
  detail::Trim(rule.schedule);
  detail::Trim(rule.mode);
  detail::Trim(rule.to_address);
}

void NormalizeForward(PortForwardRule& rule) {
  detail::Trim(rule.id);
  detail::Trim(rule.description);
  detail::Trim(rule.family);
  detail::Trim(rule.wan_interface);
  detail::Trim(rule.protocol);
  detail::Trim(rule.external_port);
  detail::Trim(rule.internal_target);
  detail::Trim(rule.internal_port);
  detail::Trim(rule.external_address);
}

void NormalizeOneToOne(OneToOneNATRule& rule) {
  detail::Trim(rule.id);
  detail::Trim(rule.description);
  detail::Trim(rule.family);
  detail::Trim(rule.interface);
  detail::Trim(rule.external_address);
  detail::Trim(rule.internal_address);
}

void NormalizeNPTv6(NPTv6Rule& rule) {
  detail::Trim(rule.id);
  detail::Trim(rule.description);
  detail::Trim(rule.interface);
  detail::Trim(rule.internal_prefix);
  detail::Trim(rule.external_prefix);
}

void NormalizeProbeProfile(RoutingProbeProfile& profile) {
  detail::Trim(profile.id);
  detail::Trim(profile.description);
  // Has to come before the fill, so that a mode made only of blanks also ends up as "icmp".
  detail::Lower(profile.mode);
  FillEmpty(profile.mode, "icmp");
  detail::TrimList(profile.targets);
  // Only zero means unset; negative numbers stay for the check to refuse.
  FillZero(profile.failure_threshold, 2);
  FillZero(profile.recovery_threshold, 2);
  FillZero(profile.timeout_ms, 4000);
}

// Member metrics are left as written, zero included; only the load-balance groups get numbers
// filled in.
void NormalizeFailover(WANFailover& group) {
  detail::Trim(group.id);
  detail::Trim(group.probe_profile);
  detail::TrimList(group.probe_targets);
  for (auto& member : group.members) {
    detail::Trim(member.network_id);
    detail::Trim(member.gateway);
  }
}

void NormalizeLoadBalance(WANLoadBalance& group) {
  detail::Trim(group.id);
  detail::Trim(group.probe_profile);
  FillZero(group.metric, 100);
  detail::TrimList(group.probe_targets);
  for (auto& member : group.members) {
    detail::Trim(member.network_id);
    detail::Trim(member.gateway);
    // A member without a weight counts as 1, so next to a member of weight 5 it stays the smaller
    // share.
    FillZero(member.weight, 1);
  }
}

}  // namespace

// Works on its own copy and hands it back. Texts are trimmed before the enabled check, so a
// disabled record is still cleaned, and before the fills, so an interface of " " becomes "wan". A
// second pass finds every field set and changes nothing.
NAT64Config NormalizeNAT64(NAT64Config nat64) {
  detail::Trim(nat64.description);
  detail::Trim(nat64.interface);
  detail::Trim(nat64.prefix);
  detail::Trim(nat64.ipv4_address);
  detail::Trim(nat64.ipv4_pool);
  detail::Trim(nat64.tun_interface);
  // A disabled record gets no defaults, so dns64 stays absent and empty texts stay empty until the
  // feature is switched on.
  if (!nat64.enabled) return nat64;
  FillEmpty(nat64.interface, "wan");
  FillEmpty(nat64.prefix, "64:ff9b::/96");
  FillEmpty(nat64.ipv4_address, "192.0.2.1");
  FillEmpty(nat64.ipv4_pool, "192.0.2.0/24");
  FillEmpty(nat64.tun_interface, "nat64");
  // Only an absent flag is filled; a stored false is a choice and survives.
  if (!nat64.dns64.has_value()) nat64.dns64 = true;
  return nat64;
}

// Reads an absent flag as true, the same default NormalizeNAT64 writes, so the answer does not
// depend on whether the record was normalized first.
bool NAT64DNS64Enabled(const NAT64Config& nat64) {
  return nat64.enabled && nat64.dns64.value_or(true);
}

namespace detail {

void NormalizeNTPSection(Config& config) {
  TrimList(config.services.ntp.upstream_servers);
  TrimList(config.services.ntp.interfaces);
}

void NormalizeNATSection(Config& config) {
  NATConfig& nat = config.nat;
  for (auto& rule : nat.outbound) NormalizeOutbound(rule);
  for (auto& rule : nat.forwards) NormalizeForward(rule);
  for (auto& rule : nat.one_to_one) NormalizeOneToOne(rule);
  for (auto& rule : nat.nptv6) NormalizeNPTv6(rule);
  nat.nat64 = NormalizeNAT64(std::move(nat.nat64));
}

void NormalizeRoutingSection(Config& config) {
  RoutingConfig& routing = config.routing;
  for (auto& route : routing.static_routes) {
    Trim(route.id);
    Trim(route.destination);
    Trim(route.gateway);
    Trim(route.interface);
  }
  for (auto& route : routing.policy_routes) {
    Trim(route.id);
    Trim(route.source);
    Trim(route.destination);
    Trim(route.interface);
    Trim(route.gateway);
  }
  for (auto& profile : routing.probe_profiles) NormalizeProbeProfile(profile);
  for (auto& group : routing.failover) NormalizeFailover(group);
  for (auto& group : routing.load_balance) NormalizeLoadBalance(group);
}

void NormalizeIPv6Section(Config& config) {
  IPv6Config& ipv6 = config.ipv6;
  Lower(ipv6.mode);
  // Must run before the prefix length is filled: an enabled section with no mode becomes
  // "dhcpv6-pd" here and thereby qualifies for length 56 below.
  if (ipv6.enabled) FillEmpty(ipv6.mode, "dhcpv6-pd");
  Trim(ipv6.wan_interface);
  Trim(ipv6.prefix_delegation.prefix_hint);
  TrimList(ipv6.prefix_delegation.dns_servers);
  // Keyed on the section's `enabled`, not on the delegation record's own flag.
  if (ipv6.enabled && ipv6.mode == "dhcpv6-pd") FillZero(ipv6.prefix_delegation.prefix_length, 56);
  for (auto& prefix : ipv6.lan_prefixes) Trim(prefix.network_id);
}

}  // namespace detail
}  // namespace corvane::config
