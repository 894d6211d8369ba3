/*
 * Checks the security parts of the observability report: the WAN privacy score, whether management
 * can be reached from the WAN, intrusion enforcement and rule status, and IP reputation counts.
 * The tests start from config::Default(), change the fields that matter and hand the result to a
 * builder, after config::Normalize except in the listen address test. Table rows run under
 * SCOPED_TRACE, so a failed expectation tells which row it came from. Order matters in two places:
 * the WAN privacy test picks rows by index after its loop, and the rule status test edits one
 * configuration step by step.
 */
#include "router/service/observability/security_sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/service/observability/report_fixture_test.h"

namespace corvane::service {
namespace {

// The provider follows the transport, "isp" for "plain" and "quad9" otherwise, and normalising
// comes last so that it covers the edits too. The default listen address is loopback, which keeps
// the management finding out of rows about DNS or counters.
config::Config Privacy(std::string transport, bool leak, std::string listen = "127.0.0.1:8088") {
  config::Config cfg = config::Default();
  cfg.dns.privacy = {.provider = transport == "plain" ? "isp" : "quad9",
                     .transport = transport,
                     .leak_protection = leak};
  cfg.system.management_listen = std::move(listen);
  return config::Normalize(cfg);
}

metrics::RuleCounter Counter(std::string kind, std::string id, uint64_t packets, uint64_t bytes) {
  return TestCounter(std::move(kind), std::move(id), packets, bytes);
}

TEST(BuildWANPrivacyMetrics, ScoreFindingsAndStatus) {
  struct Case {
    std::string name;
    config::Config cfg;
    std::vector<metrics::RuleCounter> counters;
    int64_t score;
    std::string status;
    std::vector<std::string> findings;
  };
  // Scores count down from 100: plain DNS costs 25, lack of leak protection 20 more (55 left),
  // exposed management 30. The rows fit one charge of 10 for WAN drops or probes together, with 5
  // on top for CWMP, so drops plus CWMP give 85. Of the scores here, 90 is still "ok", 85 to 70
  // are "warning" and 55 is "degraded". Rows 4 and 7 are used again by index below, so a new row
  // belongs at the end.
  const std::vector<Case> cases = {
      {"plain DNS", Privacy("plain", true), {}, 75, "warning", {"plain_dns"}},
      {"plain DNS without leak protection",
       Privacy("plain", false),
       {},
       55,
       "degraded",
       {"plain_dns", "dns_custody_protection_disabled"}},
      {"private and quiet", Privacy("dot", true), {}, 100, "ok", {}},
      {"generic drops",
       Privacy("dot", true),
       {Counter("default_wan_policy", "", 3, 100)},
       90,
       "ok",
       {}},
      {"drops and CWMP probes",
       Privacy("dot", true),
       {Counter("default_wan_policy", "", 3, 100), Counter("wan_privacy", "cwmp probe", 1, 50),
        Counter("wan_privacy", "cwmp probe", 2, 70)},
       85,
       "warning",
       {"cwmp_probe"}},
      {"another probe id costs without a finding",
       Privacy("dot", true),
       {Counter("wan_privacy", "ssdp probe", 1, 1)},
       90,
       "ok",
       {}},
      {"silent matching counter",
       Privacy("dot", true),
       {Counter("wan_privacy", "cwmp probe", 0, 0)},
       100,
       "ok",
       {}},
      {"DNS probes and bypass take nothing off",
       Privacy("dot", true),
       {Counter("dns_custody", "v4", 2, 20), Counter("dns_custody", "v6", 1, 10)},
       100,
       "ok",
       {"dns_policy_bypass_blocked"}},
      {"exposed management",
       Privacy("dot", true, "0.0.0.0:8088"),
       {},
       70,
       "warning",
       {"remote_management_exposed"}},
      {"kinds compare exactly",
       Privacy("dot", true),
       {Counter("WAN_privacy", "cwmp probe", 9, 9)},
       100,
       "ok",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const metrics::WANPrivacyMetrics m =
        BuildWANPrivacyMetrics(c.counters, c.cfg, c.cfg.system.management_listen);
    EXPECT_EQ(m.score, c.score);
    EXPECT_EQ(m.status, c.status);
    // The ids are compared as an ordered list, so the builder's order counts: plain_dns has to
    // come before dns_custody_protection_disabled.
    std::vector<std::string> ids;
    for (const auto& f : m.findings) ids.push_back(f.id);
    EXPECT_EQ(ids, c.findings);
  }
  // One finding sums its counters, and the counters keep their own totals.
  const auto cwmp = BuildWANPrivacyMetrics(cases[4].counters, cases[4].cfg,
                                           cases[4].cfg.system.management_listen);
  // ASSERT stops the test here, because the next lines index findings[0], which an empty list does
  // not have.
  ASSERT_EQ(cwmp.findings.size(), 1U);
  // The two CWMP counters add up to 1 + 2 = 3 packets and 50 + 70 = 120 bytes.
  EXPECT_EQ(cwmp.findings[0].packets, 3U);
  EXPECT_EQ(cwmp.findings[0].bytes, 120U);
  EXPECT_EQ(cwmp.findings[0].summary, "TR-069/CWMP-like WAN probe traffic was observed");
  // The probe total takes in the generic drops as well: 3 dropped packets plus 3 CWMP packets.
  EXPECT_EQ(cwmp.wan_probe_packets, 6U);
  EXPECT_EQ(cwmp.generic_drop_packets, 3U);
  EXPECT_EQ(cwmp.cwmp_probe_packets, 3U);
  const auto bypass = BuildWANPrivacyMetrics(cases[7].counters, cases[7].cfg,
                                             cases[7].cfg.system.management_listen);
  // Both address families add up, 2 + 1 = 3, and stay out of the WAN probe total, in line with
  // that row's full score.
  EXPECT_EQ(bypass.dns_policy_bypass_packets, 3U);
  EXPECT_EQ(bypass.wan_probe_packets, 0U);
}

TEST(RemoteManagementExposedToWAN, ListenAddresses) {
  struct Case {
    std::string listen;
    // False turns the WAN networks into LAN ones, so that even a wildcard listen address has no
    // WAN side to be exposed on.
    bool wan = true;
    bool want;
  };
  // Wildcard hosts, an empty host, the WAN address itself and a host name count as exposed;
  // loopback and a private address that is not the WAN's do not.
  const std::vector<Case> cases = {
      {"127.0.0.1:8088", true, false},   {":8088", true, true},
      {"0.0.0.0:8088", true, true},      {"[::]:8088", true, true},
      {"203.0.113.2:8088", true, true},  // the WAN interface's own address
      {"192.168.1.1:8088", true, false}, {"router.example:8088", true, true},
      {"[::1]:8088", true, false},       {"0.0.0.0:8088", false, false},
      {"0.0.0.0", true, false},  // no port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    config::Config cfg = config::Default();
    for (auto& n : cfg.networks) {
      // The address is set while the role is still "wan"; after the role change below, this
      // condition would no longer match.
      if (n.interface.role == "wan") n.interface.address = "203.0.113.2/24";
      if (!c.wan && n.interface.role == "wan") n.interface.role = "lan";
    }
    cfg.system.management_listen = c.listen;
    EXPECT_EQ(RemoteManagementExposedToWAN(cfg, cfg.system.management_listen), c.want);
  }
}

intrusion::Alert SeverityScanAlert(base::Time at, int64_t severity, std::string src) {
  return TestAlert(at, severity, std::move(src));
}

TEST(BuildIntrusionMetrics, EnforcementStatusAndGateJudgement) {
  config::Config cfg = config::Default();
  cfg.security.intrusion.enabled = true;
  // A lower number is the graver severity: with a minimum of 2, the alerts of severity 2 further
  // down qualify and the one of severity 3 does not.
  cfg.security.intrusion.response_policy = {.mode = "block", .minimum_severity = 2};
  const config::Config normal = config::Normalize(cfg);
  const base::Time now = base::Time::FromUnix(1'769'860'800);
  const std::vector<netaddr::Addr> router = {*netaddr::ParseAddr("203.0.113.2")};
  struct Case {
    std::string name;
    std::string mode;
    bool enforcer;
    std::string response_mode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"linux with enforcer and block", "linux", true, "block", "active"},
      {"dry run", "dry-run", true, "block", "ids_only"},
      {"no enforcer", "linux", false, "block", "ids_only"},
      {"another response mode", "linux", true, "notify-only", "ids_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The response mode is replaced on a copy made after normalising, so each row's value reaches
    // the builder exactly as written.
    config::Config with_mode = normal;
    with_mode.security.intrusion.response_policy.mode = c.response_mode;
    const auto m = BuildIntrusionMetrics(
        {.executor_mode = c.mode, .has_enforcer = c.enforcer, .router_addresses = router},
        with_mode);
    EXPECT_EQ(m.enforcement_status, c.want);
    EXPECT_EQ(m.enforcement, c.want == "active");
    EXPECT_EQ(m.recent_alerts, 0);
    EXPECT_EQ(m.blocked_alerts + m.allowed_alerts, 0);
  }
  config::Config off = normal;
  // Mode and enforcer are both in order here, which leaves the switch as the sole reason for
  // "disabled".
  off.security.intrusion.enabled = false;
  EXPECT_EQ(BuildIntrusionMetrics({.executor_mode = "linux", .has_enforcer = true}, off)
                .enforcement_status,
            "disabled");

  // The gate judges each alert: a WAN scan of the router blocks; one from the router's own
  // address and one below the minimum severity do not.
  const std::vector<intrusion::Alert> alerts = {SeverityScanAlert(now, 2, "198.51.100.20"),
                                                SeverityScanAlert(now, 2, "203.0.113.2"),
                                                SeverityScanAlert(now, 3, "198.51.100.21")};
  // The alerts carry the same time as `now`, so age keeps none of them out of the recent count.
  const auto judged = BuildIntrusionMetrics({.alerts = alerts,
                                             .executor_mode = "linux",
                                             .has_enforcer = true,
                                             .router_addresses = router,
                                             .now = now},
                                            normal);
  EXPECT_EQ(judged.recent_alerts, 3);
  EXPECT_EQ(judged.high_severity, 2);
  EXPECT_EQ(judged.blocked_alerts, 1);
  // Allowed is the rest of the recent alerts: 3 - 1 = 2.
  EXPECT_EQ(judged.allowed_alerts, 2);
}

TEST(BuildIntrusionMetrics, StatusFromRulesAndSourceErrors) {
  config::Config cfg = config::Default();
  cfg.security.intrusion.enabled = true;
  config::Config normal = config::Normalize(cfg);
  // A reference into `normal`, so each edit below is seen by the next BuildIntrusionMetrics call.
  auto& ids = normal.security.intrusion;
  for (auto& s : ids.rule_sources) {
    // With the categories off and the custom rules cleared, no rule is left to load, which is the
    // "warning" case.
    for (auto& category : s.categories) category.enabled = false;
  }
  ids.custom_rules.clear();
  EXPECT_EQ(BuildIntrusionMetrics({}, normal).status, "warning");
  ids.custom_rules.resize(1);
  ids.custom_rules[0].id = "r";
  ids.custom_rules[0].enabled = true;
  ids.custom_rules[0].rule = "alert ip any any -> any any (sid:1;)";
  EXPECT_EQ(BuildIntrusionMetrics({}, normal).status, "ok");
  // rule_sources comes from the default configuration; indexing [0] below needs at least one
  // entry.
  ASSERT_FALSE(ids.rule_sources.empty());
  ids.rule_sources[0].enabled = true;
  ids.rule_sources[0].deleted = false;
  ids.rule_statuses.resize(1);
  // A status belongs to a source by id, not by position. The custom rule is still enabled, so
  // "degraded" comes from the error and not from a lack of rules.
  ids.rule_statuses[0].source_id = ids.rule_sources[0].id;
  ids.rule_statuses[0].status = "error";
  EXPECT_EQ(BuildIntrusionMetrics({}, normal).status, "degraded");
  ids.rule_sources[0].enabled = false;  // an error of a disabled source changes nothing
  EXPECT_EQ(BuildIntrusionMetrics({}, normal).source_errors, 0);
}

TEST(BuildSecurityMetrics, ReputationCounts) {
  config::Config cfg = config::Default();
  auto& rep = cfg.security.ip_reputation;
  rep.enabled = true;
  rep.blocked_sources = {"198.51.100.7", "2001:db8::/32", "not an address"};
  rep.managed_blocked_sources = {"203.0.113.0/24"};
  rep.allowed_sources = {"192.0.2.10"};
  rep.feeds.resize(2);
  rep.feeds[0].id = "a";
  rep.feeds[0].enabled = true;
  // Feed b is left at its default for `enabled`, and the expected count of one enabled feed relies
  // on that default being off.
  rep.feeds[1].id = "b";
  rep.feed_statuses.resize(2);
  rep.feed_statuses[0].feed_id = "a";
  rep.feed_statuses[0].status = "ok";
  rep.feed_statuses[1].feed_id = "b";
  rep.feed_statuses[1].status = "error";
  const auto m = BuildSecurityMetrics(config::Normalize(cfg)).ip_reputation;
  EXPECT_EQ(m.blocked_sources, 3);
  EXPECT_EQ(m.managed_blocked_sources, 1);
  EXPECT_EQ(m.blocked_ipv4, 2);
  EXPECT_EQ(m.blocked_ipv6, 1);
  EXPECT_EQ(m.allowed_ipv4, 1);
  EXPECT_EQ(m.feeds_enabled, 1);
  EXPECT_EQ(m.feeds_healthy, 1);
  EXPECT_EQ(m.feeds_failed, 0);  // the failed feed is disabled
}

}  // namespace
}  // namespace corvane::service
