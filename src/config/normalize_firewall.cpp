// The firewall step of Normalize: texts trimmed, MACs lower-cased, countries upper-cased and
// schedule days spelled canonically. No default is filled here: the verdicts and enumeration
// words are judged exactly by the checks and the renderer.
#include "config/config.h"
#include "config/detail/rules.h"
#include "config/detail/sections.h"
#include "config/firewall_rules.h"

namespace corvane::config::detail {
namespace {

void NormalizeAddressAlias(AddressAlias& alias) {
  Trim(alias.id);
  Trim(alias.description);
  TrimList(alias.values);
  TrimList(alias.fqdns);
  LowerList(alias.device_macs);
  TrimList(alias.device_ids);
  for (auto& table : alias.url_tables) {
    Trim(table.url);
    Trim(table.path);
  }
  for (auto& table : alias.geo_tables) {
    Upper(table.country);
    Trim(table.url);
    Trim(table.path);
  }
  Trim(alias.refresh_interval);
  TrimList(alias.resolved_values);
  if (alias.resolved_ttl_seconds < 0) alias.resolved_ttl_seconds = 0;
  Trim(alias.resolve_status);
  Trim(alias.resolve_error);
  Trim(alias.last_resolved_at);
  Trim(alias.last_resolve_attempt_at);
}

void NormalizeSchedule(FirewallSchedule& schedule) {
  Trim(schedule.id);
  Trim(schedule.description);
  for (auto& window : schedule.windows) {
    for (auto& day : window.days) {
      if (auto canonical = NormalizeFirewallScheduleDay(day)) {
        day = *canonical;
      } else {
        Trim(day);  // left for the schedule check to report
      }
    }
    Trim(window.start);
    Trim(window.end);
  }
}

void NormalizeRule(FirewallRule& rule) {
  Trim(rule.id);
  Trim(rule.description);
  Trim(rule.direction);
  Trim(rule.interface);
  TrimList(rule.interfaces);
  Trim(rule.protocol);
  Trim(rule.source);
  Trim(rule.destination);
  TrimList(rule.ports);
  Trim(rule.schedule);
  Trim(rule.group);
  Trim(rule.action);
}

}  // namespace

void NormalizeFirewallSection(Config& config) {
  FirewallConfig& firewall = config.firewall;
  Trim(firewall.default_wan_in);
  Trim(firewall.default_lan_out);
  for (auto& alias : firewall.aliases.addresses) NormalizeAddressAlias(alias);
  for (auto& alias : firewall.aliases.ports) {
    Trim(alias.id);
    Trim(alias.description);
    TrimList(alias.ports);
  }
  // Inheritance is resolved on demand, never stored: only the texts are trimmed.
  for (auto& policy : firewall.profile_policies) {
    Trim(policy.id);
    Trim(policy.description);
    Trim(policy.inherits);
    Trim(policy.router_access);
    Trim(policy.inter_network);
    Trim(policy.wan_access);
  }
  for (auto& group : firewall.groups) {
    Trim(group.id);
    Trim(group.description);
  }
  for (auto& schedule : firewall.schedules) NormalizeSchedule(schedule);
  for (auto& rule : firewall.rules) NormalizeRule(rule);
}

}  // namespace corvane::config::detail
