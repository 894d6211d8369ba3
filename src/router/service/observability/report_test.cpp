/*
 * Runs the whole report over a real store and scripted readers and checks its sections, its
 * warnings and its failures. A test usually stores a configuration, builds the service, then
 * changes a reader in the fixture and asks for a report; since the readers are consulted when the
 * report is made, a change after the build still takes effect. Reader failures must end as cleaned
 * warnings in a fixed order, while a failed audit or configuration record read must fail the
 * report. Further tests cover the audit fall-back, WAN exposure, pending applies and invalid
 * bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "router/service/errors.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/report_fixture_test.h"

namespace corvane::service {
namespace {

// Each reader's error carries a secret and a line break, which no warning may show.
const base::Error kFailure("reader failed\ntoken=abc");
// What kFailure looks like once cleaned: the line break has become a space and the token's value
// is masked.
constexpr std::string_view kShown = "reader failed token=[redacted]";

// The expected form of ReportWarning for kFailure: Warned("routes") is "routes: reader failed
// token=[redacted]".
std::string Warned(std::string_view prefix) {
  return std::string(prefix) + ": " + std::string(kShown);
}

class ObservabilityReportTest : public ReportFixture {};

// The baseline for the tests below: with the rich readers answering normally there is no warning,
// so a warning seen elsewhere comes from what that test changed.
TEST_F(ObservabilityReportTest, RichReportHasNoWarnings) {
  StoreConfig(RichReportConfig());
  BuildReportService();
  const metrics::Report r = MustReport();
  EXPECT_EQ(r.warnings, std::vector<std::string>{});
  EXPECT_EQ(r.router_status, "ok");
  EXPECT_EQ(r.executor_mode, "linux");
  EXPECT_TRUE(r.config.present);
  EXPECT_EQ(r.config.state, "initialized");
  EXPECT_EQ(r.config.snapshot_count, 0);
  // Storing the first configuration leaves one audit record, config.init, and no snapshot. The
  // counts in the audit and pending tests build on this.
  EXPECT_EQ(r.config.audit.total_records, 1);
  EXPECT_EQ(r.config.audit.last_record_action, "config.init");
  EXPECT_EQ(r.generated_at, clock_.Now());
  ASSERT_GE(r.interfaces.size(), 3U);
  EXPECT_EQ(r.interfaces[0].name, "eth0");
  EXPECT_TRUE(r.interfaces[0].counters_available);
  EXPECT_EQ(r.interfaces[0].counters.tx_bytes, 2000U);
  // An error on one interface's counters stays in that interface's row; it is not a failed read
  // and adds no warning.
  EXPECT_EQ(r.interfaces[1].counter_error, "read statistics: no such file");
  EXPECT_EQ(r.access.wifi.state, "available");
  // The names come out sorted, and there is one for each of the two radios.
  EXPECT_EQ(r.access.wifi.interfaces, (std::vector<std::string>{"phy0", "wlan1"}));
  EXPECT_EQ(r.access.wifi.radios, 2);
  EXPECT_EQ(r.access.cellular.state, "unavailable");
  EXPECT_EQ(r.intrusion.enforcement_status, "active");
  EXPECT_EQ(r.intrusion.recent_alerts, 2);
  EXPECT_EQ(r.dns.query_count, 2);
  EXPECT_EQ(r.dns.query_counter, "ok");
  EXPECT_EQ(r.vpn.active_wireguard_peers, 1);
  EXPECT_EQ(r.vpn.status, "ok");
  EXPECT_EQ(r.applies.total_applies, 0);
}

// Every failing reader leaves one warning per failed read, with its fixed prefix and the
// error cleaned; all of them at once come out in the fixed order.
TEST_F(ObservabilityReportTest, WarningsInOrderWithEachReaderFailing) {
  struct Case {
    std::string name;
    // Sets the error on the fixture's reader. It takes the fixture as an argument so that the
    // table can be built once and the failures applied singly or together.
    std::function<void(ReportFixture&)> fail;
    // The complete list of warnings, compared as a whole, so an extra warning fails the case as
    // well as a missing one.
    std::vector<std::string> want;
  };
  // The intrusion gate needs the interfaces and the routes too, so a failure of either gives a
  // second warning with this prefix, next to the one from the report's own read.
  const std::string gate = "intrusion gate runtime: load runtime ";
  const std::vector<Case> cases = {
      {"snapshots",
       [](ReportFixture& f) { f.scripted_->snapshots_error = kFailure; },
       {Warned("snapshots")}},
      {"interfaces",
       [](ReportFixture& f) { f.interfaces_.error = kFailure; },
       {Warned("interfaces"),
        gate + "interfaces for intrusion protection: " + std::string(kShown)}},
      {"access inventory",
       [](ReportFixture& f) { f.inventory_.answer.error = kFailure; },
       {Warned("access inventory")}},
      {"routes",
       [](ReportFixture& f) { f.routes_.routes.error = kFailure; },
       {Warned("routes"), gate + "routes for intrusion protection: " + std::string(kShown)}},
      {"policy rules",
       [](ReportFixture& f) { f.routes_.rules.error = kFailure; },
       {Warned("policy rules")}},
      {"conntrack",
       [](ReportFixture& f) { f.conntrack_.report.error = kFailure; },
       {Warned("conntrack")}},
      {"dhcp leases",
       [](ReportFixture& f) { f.leases_.answer.error = kFailure; },
       {Warned("dhcp leases")}},
      {"dns query log",
       [](ReportFixture& f) { f.queries_.answer.error = kFailure; },
       {Warned("dns query log")}},
      {"intrusion alerts",
       [](ReportFixture& f) { f.intrusion_.alerts.error = kFailure; },
       {Warned("intrusion alerts")}},
      {"wireguard",
       [](ReportFixture& f) { f.wireguard_.answer.error = kFailure; },
       {Warned("wireguard")}},
      {"interface counters",
       [](ReportFixture& f) { f.counters_.answer.error = kFailure; },
       {Warned("interface counters")}},
      {"firewall counters",
       [](ReportFixture& f) { f.rule_counters_.answer.error = kFailure; },
       {Warned("firewall counters")}},
  };
  StoreConfig(RichReportConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Service and readers are set up afresh for each case before its failure is injected. The
    // errors sit in fixture members, so without this the previous case's error would add its
    // warning to this one.
    BuildReportService();
    ScriptRichReaders();
    c.fail(*this);
    const metrics::Report r = MustReport();
    EXPECT_EQ(r.warnings, c.want);
  }
  // All at once, in the fixed order; the gate read reports the first of its two failures.
  BuildReportService();
  // The failures touch different fields, so none overwrites another and they all hold at once.
  for (const Case& c : cases) c.fail(*this);
  std::vector<std::string> want;
  for (const char* prefix :
       {"snapshots", "interfaces", "access inventory", "routes", "policy rules", "conntrack",
        "dhcp leases", "dns query log", "intrusion alerts"}) {
    want.push_back(Warned(prefix));
  }
  // Stands between the alerts and WireGuard because the gate runtime is read there. Its interfaces
  // fail first, so the routes error shows up only under the report's own "routes" warning.
  want.push_back(gate + "interfaces for intrusion protection: " + std::string(kShown));
  for (const char* prefix : {"wireguard", "interface counters", "firewall counters"}) {
    want.push_back(Warned(prefix));
  }
  EXPECT_EQ(MustReport().warnings, want);
}

// Complements the warning test: after a failed read the section must say that it is unavailable or
// be empty, not show figures that look measured.
TEST_F(ObservabilityReportTest, FailingReadersLeaveTheirSectionsEmpty) {
  StoreConfig(RichReportConfig());
  BuildReportService();
  inventory_.answer.error = kFailure;
  counters_.answer.error = kFailure;
  conntrack_.report.error = kFailure;
  queries_.answer.error = kFailure;
  rule_counters_.answer.error = kFailure;
  const metrics::Report r = MustReport();
  for (const auto* cap : {&r.access.wifi, &r.access.cellular}) {
    EXPECT_EQ(cap->state, "unavailable");
    // The failure is given as the reason on both capabilities, although the inventory was read
    // once.
    EXPECT_EQ(cap->reason, "access inventory failed: " + std::string(kShown));
    EXPECT_TRUE(cap->interfaces.empty());
  }
  // The rows themselves remain, since the interface list was read; what is missing is their
  // counters.
  for (const auto& iface : r.interfaces) {
    EXPECT_FALSE(iface.counters_available) << iface.name;
    EXPECT_EQ(iface.counters, linkstate::TrafficCounters{}) << iface.name;
  }
  EXPECT_EQ(r.conntrack.status, "unavailable");
  // The limit is reported even though nothing was read, because the failed branch sets it again
  // after resetting the conntrack part.
  EXPECT_EQ(r.conntrack.sample_limit, 500);
  EXPECT_EQ(r.conntrack.entries, 0);
  EXPECT_EQ(r.dns.query_counter, "unavailable");
  EXPECT_EQ(r.dns.query_count, 0);
  EXPECT_TRUE(r.firewall.empty());
  EXPECT_TRUE(r.nat.empty());
}

TEST_F(ObservabilityReportTest, ThreeReadsFailTheWholeReport) {
  StoreConfig(RichReportConfig());
  // Audit figures come from the store's statistics or, without that capability, from counting
  // records. The error must come through on both paths.
  for (bool stats : {true, false}) {
    SCOPED_TRACE(stats ? "statistics capability" : "audit fall-back");
    BuildReportService(apply::kModeLinux, stats);
    scripted_->audit_error = kFailure;
    auto failed = service_->observability().ObservabilityReport(ctx_);
    ASSERT_FALSE(failed);
    // Checks for the cause inside the error rather than its text, so context added on the way up
    // does not break the test.
    EXPECT_TRUE(base::Is(failed.error(), kFailure));
  }
  // The configuration record: liveness and the configuration part both read it.
  BuildReportService();
  scripted_->record_error = kFailure;
  auto failed = service_->observability().ObservabilityReport(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), kFailure));
}

// The kind is matched exactly, including case: "port_forward" goes to the NAT list, while
// "Port_Forward" stays with the firewall counters. Both lists are compared in order.
TEST_F(ObservabilityReportTest, NATCountersSplitByExactKind) {
  StoreConfig(RichReportConfig());
  BuildReportService();
  const metrics::Report r = MustReport();
  std::vector<std::string> firewall;
  std::vector<std::string> nat;
  for (const auto& c : r.firewall) firewall.push_back(c.kind + "/" + c.id);
  for (const auto& c : r.nat) nat.push_back(c.kind + "/" + c.id);
  EXPECT_EQ(firewall, (std::vector<std::string>{"firewall_rule/allow-ssh", "Port_Forward/odd",
                                                "default_wan_policy/drop"}));
  EXPECT_EQ(nat, (std::vector<std::string>{"port_forward/web", "outbound_nat/nat-lan-to-wan"}));
  // The firewall list, without the NAT counters, feeds the WAN privacy section.
  EXPECT_EQ(r.wan_privacy.generic_drop_packets, 4U);
  EXPECT_EQ(r.wan_privacy.score, 90);
}

TEST_F(ObservabilityReportTest, WithoutCounterReaderBothListsAreEmpty) {
  StoreConfig(RichReportConfig());
  ServiceRuntime runtime;  // nothing wired but the executor: dry-run defaults elsewhere
  Build(apply::kModeDryRun, {}, runtime);
  const metrics::Report r = MustReport();
  EXPECT_TRUE(r.firewall.empty());
  EXPECT_TRUE(r.nat.empty());
  // The encoded text is checked as well, because an empty vector could also be left out of the
  // JSON; both keys must be present with [].
  const std::string text = json::Encode(r);
  EXPECT_NE(text.find(R"("firewall":[],"nat":[])"), std::string::npos) << text;
  // A missing reader is not a failed one, so it must not leave a warning.
  for (const auto& w : r.warnings) EXPECT_FALSE(w.starts_with("firewall counters")) << w;
  EXPECT_EQ(r.intrusion.enforcement_status, "ids_only");  // dry-run, no enforcer
}

// Nothing is stored first. The report then describes the built-in default while saying that no
// configuration is present.
TEST_F(ObservabilityReportTest, EmptyStoreReportsTheDefault) {
  BuildReportService();
  const metrics::Report r = MustReport();
  EXPECT_FALSE(r.config.present);
  EXPECT_EQ(r.config.state, "");
  EXPECT_EQ(r.config.version, "");
  EXPECT_EQ(r.router_status, "ok");
  const std::string text = json::Encode(r.config);
  // The empty state must be left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(text.find("\"state\""), std::string::npos) << text;
  EXPECT_EQ(r.wan.size(), 1U);  // the default's one WAN network
}

// What the report keeps of a configuration record lasts only while that record is in
// force: after a write the same service reports exactly what a new one over the store does.
TEST_F(ObservabilityReportTest, AWrittenConfigurationIsReportedAtOnce) {
  StoreConfig(RichReportConfig());
  BuildReportService();
  const metrics::Report before = MustReport();
  ASSERT_TRUE(before.dns.security_enabled);
  // The services are addressed by position, so the name is asserted first. If the order of the
  // list changes, the test stops here instead of comparing another service's status.
  ASSERT_EQ(before.services[9].name, "intrusion_detection");
  EXPECT_EQ(before.services[9].status, "ok");

  config::Config changed = RichReportConfig();
  changed.dns.security.enabled = false;
  changed.security.intrusion.enabled = false;
  // The last network of the rich configuration is a WAN one, which is why the report must
  // afterwards list one WAN fewer.
  changed.networks.pop_back();
  // Written straight to the store, without going through the service, which has to notice the new
  // record by itself on the next report.
  ASSERT_TRUE(store_->ReplaceConfig(ctx_, changed, "", {"system", "config.apply", ""}));
  metrics::Report after = MustReport();
  EXPECT_FALSE(after.dns.security_enabled);
  EXPECT_EQ(after.services[9].status, "disabled");
  EXPECT_EQ(after.wan.size(), before.wan.size() - 1);

  // A second service over the same store has nothing kept from the old record, so its report is
  // the reference for the first one's.
  BuildReportService();
  metrics::Report want = MustReport();
  after.uptime_seconds = want.uptime_seconds = 0;  // each service's own start
  EXPECT_EQ(json::Encode(after), json::Encode(want));
}

// The interfaces fail too, so the test shows that the snapshot warning goes ahead of those from
// the runtime reads and is not first merely by being alone.
TEST_F(ObservabilityReportTest, SnapshotFailureIsTheFirstWarning) {
  StoreConfig(RichReportConfig());
  BuildReportService();
  scripted_->snapshots_error = kFailure;
  interfaces_.error = kFailure;
  const metrics::Report r = MustReport();
  // -1 marks a count that could not be read, as opposed to 0 for a store without snapshots.
  EXPECT_EQ(r.config.snapshot_count, -1);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings.front(), Warned("snapshots"));
}

TEST_F(ObservabilityReportTest, AuditFallBackCountsTheNewest500) {
  StoreConfig(RichReportConfig());
  // Adds 350 pairs, 700 records, to the one that StoreConfig left, 701 in all. The newest 500 are
  // 250 whole pairs, hence 250 applies and 250 reconciliations below.
  for (int i = 0; i < 350; ++i) {
    ASSERT_TRUE(store_->AppendAudit(ctx_, "alice", "config.apply", "apply"));
    ASSERT_TRUE(store_->AppendAudit(ctx_, "alice", "config.reconcile.skipped", "skip"));
  }
  BuildReportService(apply::kModeLinux, /*audit_stats=*/false);
  const metrics::Report r = MustReport();
  // One entry means that the log was read once for the report, and with this limit.
  EXPECT_EQ(scripted_->audit_limits, std::vector<int64_t>{500});
  // The fall-back's total is the size of the sample, not of the log. Compare the 701 below, where
  // the store does the counting.
  EXPECT_EQ(r.config.audit.total_records, 500);
  EXPECT_EQ(r.config.audit.config_applies, 250);
  EXPECT_EQ(r.config.audit.startup_reconciliations, 250);
  // The skip is appended last in each pair, so this also checks that the newest record, not the
  // oldest of the sample, is taken as the last one.
  EXPECT_EQ(r.config.audit.last_record_action, "config.reconcile.skipped");
  EXPECT_EQ(r.applies.total_applies, 250);
  // The store's own statistics count the whole log.
  BuildReportService(apply::kModeLinux, /*audit_stats=*/true);
  EXPECT_EQ(MustReport().config.audit.total_records, 701);
}

// The conntrack read succeeds here. The warning comes from a status other than "ok" together with
// its reasons, which are joined with "; " and cleaned, turning the line break into a space.
TEST_F(ObservabilityReportTest, ConntrackReasonsBecomeOneWarning) {
  StoreConfig(RichReportConfig());
  BuildReportService();
  conntrack_.report.value.status = "warning";
  conntrack_.report.value.reasons = {"table is 91% full", "parse\nwarnings seen"};
  EXPECT_EQ(MustReport().warnings,
            std::vector<std::string>{"conntrack: table is 91% full; parse warnings seen"});
  // A status other than "ok" without reasons gives no warning, as there would be nothing to say
  // after the prefix. The same service is asked again and must see the changed reader.
  conntrack_.report.value.status = "unavailable";
  conntrack_.report.value.reasons = {};
  EXPECT_EQ(MustReport().warnings, std::vector<std::string>{});
}

// One runtime failure is added so that the order can be seen: the privacy warnings follow those of
// the reads.
TEST_F(ObservabilityReportTest, WANPrivacyWarningsComeLast) {
  config::Config cfg = RichReportConfig();
  cfg.dns.privacy = {.provider = "isp", .transport = "plain", .leak_protection = false};
  cfg.system.management_listen = "0.0.0.0:8088";
  StoreConfig(cfg);
  BuildReportService();
  // Listed in another order than the expected warnings, which follow the fixed order of the checks
  // and not that of the counters.
  rule_counters_.answer.value = {TestCounter("wan_privacy", "cwmp probe", 1, 60),
                                 TestCounter("wan_privacy", "upnp-natpmp probe", 2, 80),
                                 TestCounter("wan_privacy", "remote-management probe", 3, 90)};
  wireguard_.answer.error = kFailure;
  EXPECT_EQ(MustReport().warnings,
            (std::vector<std::string>{Warned("wireguard"),
                                      "WAN privacy: plain upstream DNS is configured",
                                      "WAN privacy: DNS custody protection is disabled",
                                      "WAN privacy: management API appears WAN-reachable",
                                      "WAN privacy: remote-management probe traffic observed",
                                      "WAN privacy: TR-069/CWMP-like probe traffic observed",
                                      "WAN privacy: UPnP/NAT-PMP probe traffic observed"}));
}

// The daemon's own listen address, which it imposes on every configuration, is the one the
// WAN exposure judges, padded as given; the record's is not.
TEST_F(ObservabilityReportTest, WANExposureJudgesTheDaemonsListenAddress) {
  // "record" is the listen address in the stored configuration, "daemon" the one the service is
  // started with, and "want" whether the management API counts as exposed to the WAN.
  struct Case {
    const char* record;
    const char* daemon;
    bool want;
  };
  const Case cases[] = {
      {"0.0.0.0:8088", " 127.0.0.1:9000 ", false},
      {"127.0.0.1:8088", "0.0.0.0:9000", true},
      {"0.0.0.0:8088", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon);
    config::Config cfg = RichReportConfig();
    cfg.system.management_listen = c.record;
    // Opens a store under a new name for each case, so a configuration stored by an earlier one
    // plays no part.
    OpenStore("listen" + std::to_string(n++));
    StoreConfig(cfg);
    // Has to be set before the service is built, as the service gets its listen address then.
    management_listen_ = c.daemon;
    BuildReportService();
    EXPECT_EQ(MustReport().wan_privacy.remote_management_exposed, c.want);
  }
}

TEST_F(ObservabilityReportTest, PendingLiveApplyFields) {
  StoreConfig(RichReportConfig());
  // BeginPendingConfig is given the stored record's updated_at, so the record has to be loaded
  // first.
  auto stored = store_->LoadConfigRecord(ctx_);
  ASSERT_TRUE(stored && *stored);
  auto pending = store_->BeginPendingConfig(ctx_, RichReportConfig(), (*stored)->updated_at,
                                            clock_.Now().Add(std::chrono::seconds(90)), "before",
                                            {"alice", "config.apply.pending", ""});
  ASSERT_TRUE(pending) << pending.error().Text();
  BuildReportService();
  const metrics::Report r = MustReport();
  EXPECT_EQ(r.config.state, "pending_confirmation");
  EXPECT_FALSE(r.config.pending_rollback_snapshot_id.empty());
  // The deadline was set to the test clock's time plus 90 seconds and the clock has not moved
  // since, so the full 90 remain and the apply has not expired.
  EXPECT_EQ(r.config.pending_seconds_remaining, 90);
  EXPECT_FALSE(r.config.pending_expired);
  // Beginning the pending apply took a snapshot to roll back to; StoreConfig alone leaves none.
  EXPECT_EQ(r.config.snapshot_count, 1);
}

// Host readers may hand over any bytes; the report's JSON stays valid UTF-8.
TEST_F(ObservabilityReportTest, InvalidBytesFromReadersLeaveValidJSON) {
  StoreConfig(RichReportConfig());
  BuildReportService();
  // The three bad inputs take different ways into the report: the alias is copied as it is, while
  // the counter error and the policy rules error are cleaned first.
  interfaces_.interfaces[0].alias = "uplink \xff\xfe";
  counters_.answer.value[1].error = "read \xc3 failed";
  routes_.rules.error = base::Error("netlink \xff dump");
  const std::string text = json::Encode(MustReport());
  for (const char bad : {'\xff', '\xfe', '\xc3'}) {
    EXPECT_EQ(text.find(std::string(1, bad) + " "), std::string::npos) << text;
  }
  EXPECT_NE(text.find(R"("alias":"uplink \ufffd\ufffd")"), std::string::npos) << text;
  // Warnings are cleaned before: their bad byte is already the replacement character.
  EXPECT_NE(text.find("policy rules: netlink \xef\xbf\xbd dump"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::service
