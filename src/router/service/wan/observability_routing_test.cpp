// The events of failover and load-balance members and their identifier part.
#include "router/service/wan/observability_routing.h"

#include <gtest/gtest.h>

#include "observability/logs/event.h"
#include "observability/metrics/routing.h"

namespace corvane::service {
namespace {

// Bytes outside the kept set are dropped, not transliterated: the "É" of "  Édge  " joins no
// letter, and its '-' at the front is stripped, leaving "dge". Kept characters are not collapsed,
// so "a..b__c" comes back unchanged, while the three characters " / " between "1" and "wan" become
// a single '-'.
TEST(FailoverEventIDPart, KeptCharactersAndRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {"Failover One-WAN_2", "failover-one-wan_2"},
      {"  Édge  ", "dge"},
      {"a..b__c", "a..b__c"},
      {"wan 1 / wan 2", "wan-1-wan-2"},
      {"--x--", "x"},
      {"ÄÖÜ !?", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(FailoverEventIDPart(text), want) << text;
}

// The ids carry capitals and a space so that the two treatments show: the event id takes the
// cleaned parts, while the summary and the fields keep "Failover One" and "WAN_2" as given.
TEST(ActiveFailoverEvent, IdSeverityAndFields) {
  metrics::FailoverMemberMetric m;
  m.group_id = "Failover One";
  m.network_id = "WAN_2";
  m.interface = "wan1";
  m.gateway = "198.51.100.2";
  m.base_metric = 200;
  m.effective_metric = 10202;
  m.status = "degraded";
  m.probe_profile = "fast";
  m.probe_targets = {"198.51.100.2", "203.0.113.9"};
  m.failure_threshold = 2;
  m.recovery_threshold = 3;
  m.probe_timeout_ms = 1000;
  m.reasons = {"WAN failover probes failed", "probe 198.51.100.2 failed: exit status 1"};
  const base::Time at = base::Time::FromUnix(1'780'000'000);
  logs::Event e = ActiveFailoverEvent(at, m);
  EXPECT_EQ(e.id, "wan-failover-failover-one-wan_2");
  EXPECT_TRUE(e.at.Equal(at));
  EXPECT_EQ(e.source, "routing");
  EXPECT_EQ(e.kind, "wan.failover.observed");
  EXPECT_EQ(e.severity, "error");
  EXPECT_EQ(e.summary, "WAN failover member Failover One/WAN_2 is degraded");
  // Compares the whole map, so a field that is added, dropped or renamed fails here. Targets are
  // joined with "," and reasons with "; ", and numbers are plain decimal text.
  EXPECT_EQ(e.fields, (std::map<std::string, std::string>{
                          {"time_source", "current_state"},
                          {"group_id", "Failover One"},
                          {"network_id", "WAN_2"},
                          {"interface", "wan1"},
                          {"gateway", "198.51.100.2"},
                          {"base_metric", "200"},
                          {"effective_metric", "10202"},
                          {"probe_profile", "fast"},
                          {"probe_targets", "198.51.100.2,203.0.113.9"},
                          {"failure_threshold", "2"},
                          {"recovery_threshold", "3"},
                          {"probe_timeout_ms", "1000"},
                          {"status", "degraded"},
                          {"reasons",
                           "WAN failover probes failed; probe 198.51.100.2 failed: "
                           "exit status 1"}}));
  // Only the status changes between these calls; the reasons and metrics stay those of the
  // degraded member, so the severity must follow the status alone.
  m.status = "warning";
  EXPECT_EQ(ActiveFailoverEvent(at, m).severity, "warning");
  m.status = "down";
  EXPECT_EQ(ActiveFailoverEvent(at, m).severity, "error");
}

TEST(ActiveLoadBalanceEvent, APrunedMember) {
  metrics::LoadBalanceMemberMetric m;
  m.group_id = "spread";
  m.network_id = "wan2";
  m.metric = 50;
  m.base_weight = 3;
  // A zero weight and a false flag must still be written, as "0" and "false", rather than left out
  // as empty values.
  m.effective_weight = 0;
  m.active = false;
  m.status = "degraded";
  m.reasons = {"member is pruned from the active weighted route"};
  logs::Event e = ActiveLoadBalanceEvent(base::Time(), m);
  EXPECT_EQ(e.id, "wan-load-balance-spread-wan2");
  EXPECT_EQ(e.kind, "wan.load_balance.observed");
  EXPECT_EQ(e.severity, "error");
  EXPECT_EQ(e.summary, "WAN load-balance member spread/wan2 is degraded");
  // The count guards the fields not looked up below. `at` throws for a missing key, so the last
  // check also proves that a member without targets still has the key "probe_targets", with empty
  // text.
  EXPECT_EQ(e.fields.size(), 16U);
  EXPECT_EQ(e.fields.at("active"), "false");
  EXPECT_EQ(e.fields.at("metric"), "50");
  EXPECT_EQ(e.fields.at("base_weight"), "3");
  EXPECT_EQ(e.fields.at("effective_weight"), "0");
  EXPECT_EQ(e.fields.at("probe_targets"), "");
}

}  // namespace
}  // namespace corvane::service
