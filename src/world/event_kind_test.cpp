/*
 * Runs KindFromLogEvent over a table of source and kind pairs and compares each world kind with
 * the one expected. The rows follow the order of the rules, and many hold a kind that a later or
 * broader rule would also match, so a reordering of the rules shows up as a wrong answer. Each
 * result is also passed through NormalizeKind, which must leave it as it is.
 */
#include "world/event_kind.h"

#include <gtest/gtest.h>

#include <string>

#include "world/vocabulary.h"

namespace corvane::world {
namespace {

// Only source and kind are set, since the world kind depends on nothing else. The strings are
// taken by value and moved into the event.
logs::Event Ev(std::string source, std::string kind) {
  logs::Event e;
  e.source = std::move(source);
  e.kind = std::move(kind);
  return e;
}

TEST(KindFromLogEvent, FirstMatchingRuleInOrder) {
  // A row reads as source, kind, expected world kind, in that order. All three are strings, so
  // swapping two of them still compiles.
  struct Case {
    std::string source;
    std::string kind;
    std::string want;
  };
  // Some rows look odd on purpose. " CONFIG.Apply " needs trimming and lower-casing, and "
  // firewall " still counts as the firewall while "firewall log" becomes the separate source
  // firewall_log. "gateway.lookup" is healthy because "lookup" contains "ok", and "unwanted.down"
  // is a WAN event because "unwanted" contains "wan". The "firewall" row with "config.confirm"
  // shows that configuration rules come before the source is considered. "gateway.probe" and
  // "dhcp.lease.expired" match part of a rule and still reach the fallback. When a rule is added,
  // place its row beside the rows it competes with.
  const Case cases[] = {
      {"system", " CONFIG.Apply ", "world.config.applied"},
      {"system", "config.apply.failed", "world.config.apply_failed"},
      {"system", "config.init", "world.config.initialized"},
      {"system", "config.reconcile", "world.config.reconciled"},
      {"system", "config.reconcile.skipped", "world.config.reconcile_skipped"},
      {"system", "config.snapshot.create", "world.config.snapshot.created"},
      {"system", "config.snapshot.delete", "world.config.snapshot.deleted"},
      {"system", "config.rollback", "world.config.rolled_back"},
      {"system", "config.rollback.failed", "world.config.rollback_failed"},
      {"system", "config.reconcile.failed", "world.config.apply_failed"},
      {"system", "config.apply.pending", "world.config.applied"},
      {"firewall", "config.confirm", "world.config.applied"},
      {"system", "dhcp.lease.active", "world.dhcp.lease.observed"},
      {"system", "dhcp.lease_parse.warning", "world.dhcp.lease.warning"},
      {"system", "dhcp.lease.file.warning", "world.dhcp.lease.warning"},
      {"system", "dhcp.lease.expired", "world.system.event"},
      {"system", "neighbor.observed", "world.device.observed"},
      {"system", "device.identity.trusted", "world.device.identity.trusted"},
      {"system", "device.identity.confirmed", "world.device.identity.confirmed"},
      {"system", "device.identity.conflict", "world.device.identity.conflict"},
      {"system", "device.identity.observed", "world.device.identity.observed"},
      {"system", "mesh.site.peer_up", "world.mesh.peer.observed"},
      {"system", "dns.query.observed", "world.dns.query.observed"},
      {"system", "dns.security.query.blocked", "world.dns.domain.blocked"},
      {"system", "dns.security.filtering.enabled", "world.dns.policy.enabled"},
      {"system", "dns.shield.feed.refreshed", "world.dns.feed.refreshed"},
      {"system", "dns.shield.feed.pending", "world.dns.feed.pending"},
      {"system", "dns.shield.feed.refresh_failed", "world.feed.refresh_failed"},
      {"system", "dns.dynamic.refresh", "world.dns.dynamic.refreshed"},
      {"system", "dns.dynamic.update_failed", "world.dns.dynamic.refreshed"},
      {"system", "security.ip_reputation.filtering.enabled",
       "world.security.ip_reputation.enabled"},
      {"firewall", "rule.shadowed", "world.firewall.rule.shadowed"},
      {"Firewall", "rule.conflict", "world.firewall.rule.conflict"},
      {" firewall ", "rule.contradiction", "world.firewall.rule.conflict"},
      {"firewall", "firewall.flow.blocked", "world.firewall.flow.blocked"},
      {"firewall", "packet.drop", "world.firewall.flow.blocked"},
      {"firewall", "flow.allowed", "world.firewall.flow.allowed_unusual"},
      {"firewall", "flow.seen", "world.firewall.flow.observed"},
      {"firewall log", "firewall.flow.blocked", "world.firewall_log.event"},
      {"nat", "counter", "world.nat.outbound.observed"},
      {"system", "nat.reflection.hairpin", "world.nat.reflection.observed"},
      {"nat", "bypass.seen", "world.nat.bypass.observed"},
      {"nat", "nptv6.prefix", "world.nat.nptv6.observed"},
      {"nat", "one-to-one", "world.nat.one_to_one.observed"},
      {"nat", "map.one_to_one", "world.nat.one_to_one.observed"},
      {"nat", "port.forward", "world.nat.forward.observed"},
      {"wan", "gateway.degraded", "world.gateway.degraded"},
      {"wan", "gateway.healthy", "world.gateway.healthy"},
      {"system", "gateway.lookup", "world.gateway.healthy"},
      {"system", "gateway.probe", "world.system.event"},
      {"system", "wan.load_balance.changed", "world.wan.load_balance.observed"},
      {"system", "wan.load-balance", "world.wan.load_balance.observed"},
      {"system", "wan.failover.switched", "world.wan.failover.observed"},
      {"system", "wan.privacy.leak", "world.wan.privacy.probe"},
      {"system", "wan.link.degraded", "world.wan.health.degraded"},
      {"system", "unwanted.down", "world.wan.health.degraded"},
      {"system", "routing.policy.applied", "world.routing.policy.configured"},
      {"system", "missing.policy_route", "world.routing.policy.configured"},
      {"system", "conntrack.unreplied.high", "world.conntrack.unreplied.observed"},
      {"system", "conntrack.table", "world.conntrack.state.observed"},
      {"intrusion", "anything", "world.ids.alert.observed"},
      {"system", "intrusion.alert.new", "world.ids.alert.observed"},
      {"system", "ids.rules.updated", "world.ids.status.observed"},
      {"system", "engine.suricata.restart", "world.ids.status.observed"},
      {"system", "integrity.run", "world.integrity.no_interference_detected"},
      {"system", "integrity.run.no-interference", "world.integrity.no_interference_detected"},
      {"system", "integrity.run.local-router-policy", "world.integrity.local_policy_detected"},
      {"system", "integrity.run.site-may-be-down", "world.integrity.inconclusive"},
      {"system", "integrity.run.inconclusive", "world.integrity.inconclusive"},
      {"system", "integrity.run.dns-tampering", "world.integrity.interference_suspected"},
      {"system", "integrity.results.cleared", "world.integrity.event"},
      {"integrity", "cleared", "world.integrity.event"},
      {"diagnostics", "ping", "world.diagnostic.completed"},
      {"system", "diagnostics.ping", "world.diagnostic.completed"},
      {"system", "notification.alert", "world.router.alert.observed"},
      {"", "", "world.router.event"},
      {"WAN Monitor", "probe.done", "world.wan_monitor.event"},
  };
  for (const Case& c : cases) {
    // Source and kind together identify the row, as many rows share the source "system" and some
    // kinds appear under two sources.
    SCOPED_TRACE(c.source + " / " + c.kind);
    // The result is kept because it is checked twice, first against the table and then against its
    // own normal form.
    const std::string got = KindFromLogEvent(Ev(c.source, c.kind));
    EXPECT_EQ(got, c.want);
    // A kind that NormalizeKind altered would no longer match the subject table, whose keys are
    // compared exactly. The check matters most for fallback kinds, which carry text from the
    // event: "WAN Monitor" must already have become "wan_monitor" in "world.wan_monitor.event".
    EXPECT_EQ(NormalizeKind(got), got);
  }
}

}  // namespace
}  // namespace corvane::world
