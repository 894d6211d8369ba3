/*
 * Cleans the DNS section of a configuration in place, and offers a way to normalise a whole
 * document without copying its domain lists. NormalizeDNSSection is the step that Normalize calls;
 * it trims or canonicalises each record, handing the privacy and shield parts to their own rules.
 * NormalizeWithoutDomainLists goes the other way round: it builds a copy with placeholders for the
 * three domain lists and passes that to Normalize, which runs the DNS step on the placeholders.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "config/detail/rules.h"
#include "config/detail/sections.h"
#include "config/dns_rules.h"
#include "config/normalize.h"

namespace corvane::config::detail {
namespace {

// White space and dots stripped from both ends until none is left, so that "a ." gives
// "a" at once rather than "a " first; letter case kept.
void RecordName(std::string& name) {
  // A view into name, so narrowing it costs no copy; name must not be modified until the loop is
  // done.
  std::string_view part = name;
  // Starting before at size + 1 makes the first pass run even for an empty name. The loop ends
  // after a pass that removed nothing: ". a ." becomes " a " in the first pass, "a" in the second,
  // and the third confirms it.
  for (size_t before = part.size() + 1; part.size() != before;) {
    before = part.size();
    part = base::TrimSpace(part);
    while (!part.empty() && part.front() == '.') part.remove_prefix(1);
    while (!part.empty() && part.back() == '.') part.remove_suffix(1);
  }
  // Characters are only ever removed, so equal length means unchanged text and no assignment. The
  // temporary string copies the view before name's buffer is replaced.
  if (part.size() != name.size()) name = std::string(part);
}

void NormalizePrivacy(DNSPrivacyConfig& privacy) {
  // Judged on the stored text: a blank provider was set by someone and keeps its leak setting.
  bool unset = privacy.provider.empty() && privacy.transport.empty() && !privacy.leak_protection;
  privacy =
      NormalizeDNSPrivacy(privacy.provider, privacy.transport, privacy.leak_protection, unset);
}

void NormalizeDynamic(DynamicDNSConfig& dynamic) {
  for (auto& provider : dynamic.providers) {
    Trim(provider.id);
    Trim(provider.name);
    Lower(provider.provider);
    Trim(provider.hostname);
    Trim(provider.interface);
    Trim(provider.username);
    Trim(provider.password);
    Trim(provider.token);
    Trim(provider.zone_id);
    Trim(provider.interval);
  }
  // Statuses only have their texts trimmed; none is matched against the providers or dropped in
  // this function.
  for (auto& status : dynamic.statuses) {
    Trim(status.provider_id);
    Trim(status.status);
    Trim(status.address);
    Trim(status.checked_at);
    Trim(status.updated_at);
    Trim(status.error);
  }
}

void NormalizeDevicePolicy(DNSDevicePolicy& policy) {
  Trim(policy.id);
  Trim(policy.device_id);
  Trim(policy.network_id);
  policy.mode = NormalizeDNSNetworkPolicyMode(policy.mode);
  TrimList(policy.servers);
  Trim(policy.description);
  TrimList(policy.resolved_ips);
  TrimList(policy.resolved_macs);
  Trim(policy.resolve_status);
  Trim(policy.resolve_error);
  Trim(policy.last_resolved_at);
  Trim(policy.last_resolve_attempt_at);
}

}  // namespace

void NormalizeDNSSection(Config& config) {
  DNSConfig& dns = config.dns;
  Trim(dns.domain);
  TrimList(dns.upstream_servers);
  NormalizePrivacy(dns.privacy);
  Trim(dns.security.sinkhole_address);
  DomainList(dns.security.blocked_domains);
  DomainList(dns.security.allowed_domains);
  // Moved out and assigned back, so the shield's managed domain list need not be copied on the way
  // in.
  dns.shield = NormalizeDNSShield(std::move(dns.shield));
  NormalizeDynamic(dns.dynamic);
  TrimList(dns.mdns.interfaces);
  for (auto& host : dns.hosts) {
    Trim(host.id);
    Trim(host.hostname);
    Trim(host.address);
  }
  for (auto& policy : dns.device_policies) NormalizeDevicePolicy(policy);
  for (auto& record : dns.records) {
    Trim(record.id);
    record.type = NormalizeDNSRecordType(record.type);
    // A record name loses outer dots as well as white space but keeps its letter case.
    RecordName(record.name);
    TrimList(record.values);
  }
  for (auto& zone : dns.zones) {
    Trim(zone.id);
    zone.domain = DomainName(zone.domain);
    zone.mode = NormalizeDNSZoneMode(zone.mode);
    TrimList(zone.upstream_servers);
  }
}

}  // namespace corvane::config::detail

namespace corvane::config {
namespace {

// Empty for an empty list, else one empty entry: what stands in for a DNS domain list.
std::vector<std::string> Placeholder(const std::vector<std::string>& list) {
  // The parentheses matter: they ask for one default-constructed, empty string.
  return list.empty() ? std::vector<std::string>{} : std::vector<std::string>(1);
}
base::TextList Placeholder(const base::TextList& list) {
  return list.empty() ? base::TextList{} : base::TextList{""};
}

// Structured bindings name every member, so a new member fails to compile here until it is
// copied.
DNSConfig CopyWithoutDomainTexts(const DNSConfig& dns) {
  // Bound by const reference, so naming the large lists copies none of them.
  const auto& [domain, upstream_servers, hosts, records, zones, device_policies, security, privacy,
               shield, dynamic, mdns] = dns;
  const auto& [security_enabled, sinkhole_address, blocked_domains, allowed_domains] = security;
  const auto& [shield_enabled, block_ads, block_telemetry, auto_refresh, refresh_interval, feeds,
               managed_blocked_domains, feed_statuses] = shield;
  // Filled by position, so the order must follow the declarations. Swapping neighbours of the same
  // type, such as block_ads and block_telemetry, would still compile.
  return DNSConfig{
      domain,
      upstream_servers,
      hosts,
      records,
      zones,
      device_policies,
      DNSSecurityConfig{security_enabled, sinkhole_address, Placeholder(blocked_domains),
                        Placeholder(allowed_domains)},
      privacy,
      DNSShieldConfig{shield_enabled, block_ads, block_telemetry, auto_refresh, refresh_interval,
                      feeds, Placeholder(managed_blocked_domains), feed_statuses},
      dynamic,
      mdns};
}

Config CopyWithoutDomainTexts(const Config& c) {
  const auto& [version, system, networks, interface_groups, devices, dns, security, firewall, nat,
               routing, services, access, qos, ha, telemetry, vpn, mesh, ipv6, labels] = c;
  // Filled by name, so each member bound above needs its own assignment; one left out would keep
  // its default value in the copy.
  Config out;
  out.version = version;
  out.system = system;
  out.networks = networks;
  out.interface_groups = interface_groups;
  out.devices = devices;
  out.dns = CopyWithoutDomainTexts(dns);
  out.security = security;
  out.firewall = firewall;
  out.nat = nat;
  out.routing = routing;
  out.services = services;
  out.access = access;
  out.qos = qos;
  out.ha = ha;
  out.telemetry = telemetry;
  out.vpn = vpn;
  out.mesh = mesh;
  out.ipv6 = ipv6;
  out.labels = labels;
  return out;
}

}  // namespace

Config NormalizeWithoutDomainLists(const Config& config) {
  // The copy is a temporary that becomes Normalize's by-value parameter, so the document is copied
  // once and the caller's lists stay untouched.
  return Normalize(CopyWithoutDomainTexts(config));
}

}  // namespace corvane::config
