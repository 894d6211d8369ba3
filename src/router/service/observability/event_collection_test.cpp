/*
 * Runs the event collection and the listing against a real store and fake host readers, and checks
 * order, failure handling, limits, history and caching. FillSources loads the fakes and the store,
 * BuildWithReaders makes a service over them, and StepOf maps an event back to the step that
 * appended it. Tests provoke failures by setting a fake's error or by damaging tables through Sql.
 * Several tests change the fakes between two calls on one service, so the order of their
 * statements matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/neighbors/neighbors.h"
#include "integrity/integrity.h"
#include "router/service/observability/event_fixture_test.h"
#include "router/service/observability/event_stream.h"
#include "router/service/observability/observability.h"

namespace corvane::service {
namespace {

// The step of the collection that appends an event of this kind.
int StepOf(const logs::Event& e) {
  // The order of these checks matters: the exact and longer prefixes come before the general ones.
  // "dns.shield." has to be tested before "dns.", and the "firewall-analysis-" id before the
  // "firewall." kind, or step 7 would be counted as 8 and step 10 as 11. The numbers follow the
  // order in Run.
  if (e.id.starts_with("audit-")) return 1;
  if (e.kind.starts_with("dhcp.")) return 2;
  if (e.kind == "neighbor.observed") return 3;
  if (e.kind.starts_with("device.identity.")) return 4;
  if (e.kind.starts_with("integrity.run")) return 5;
  if (e.kind == "dns.security.filtering.enabled" || e.kind.starts_with("dns.shield.")) return 7;
  if (e.kind.starts_with("dns.")) return 8;
  if (e.kind.starts_with("security.ip_reputation.")) return 9;
  if (e.id.starts_with("firewall-analysis-")) return 10;
  if (e.kind.starts_with("firewall.")) return 11;
  if (e.kind == "gateway.degraded") return 12;
  if (e.kind.starts_with("wan.failover.")) return 13;
  if (e.kind.starts_with("wan.load_balance.")) return 14;
  if (e.kind == "intrusion.gate.visibility_degraded") return 15;
  if (e.kind.starts_with("intrusion.alert")) return 16;
  if (e.kind.starts_with("intrusion.nsm")) return 17;
  // Not recognised. In the order test a 0 behind any real step breaks the sorting, so an
  // unexpected kind shows up as a failure there.
  return 0;
}

class EventCollectionTest : public EventStreamTest {
 protected:
  // One record in every source that has a reader here.
  void FillSources() {
    // The configuration goes in first; without it the filtering and reputation flags these sources
    // are tested with would not be set by the stored record.
    StoreConfig();
    const base::Time t = clock_.Now().Add(-std::chrono::minutes(5));
    leases_.answer.value.warnings = {{.line = 7, .message = "bad line"}};
    leases::Lease lease;
    lease.mac = "aa:bb:cc:00:00:01";
    lease.ip = "192.168.10.20";
    // Inactive leases are skipped by the collector, so without this the lease would give no event.
    lease.active = true;
    leases_.answer.value.leases = {lease};
    AddNeighbor("192.168.10.21", "aa:bb:cc:00:00:02");
    integrity::Result run;
    run.id = "run-1";
    run.target = "example.org";
    run.finished_at = t;
    run.verdict = "no_interference_detected";
    // ASSERT_TRUE compiles only in a function returning void, so this helper cannot return a
    // value.
    ASSERT_TRUE(store_->AppendNetworkIntegrityResult(ctx_, run));
    // The name is one the stored configuration blocks, which gives step 8 both a query event and a
    // blocked-query event.
    queries_.answer.value = {Query("ads.blocked.example", t)};
    firewall_logs_.answer.value = {FirewallLog(t)};
    intrusion_.alerts.value = {ScanAlert("suricata-00000001", "203.0.113.9", t)};
    intrusion_.nsm.value.events = {NSM("nsm-1", "alert", t)};
    interfaces_.Add("eth0", {"198.51.100.2/24"});
    routes_.AddGateway("198.51.100.1");
  }
};

TEST_F(EventCollectionTest, ReadsTheSourcesInTheirOrder) {
  FillSources();
  // Uses the candidates, as CollectObservabilityEvents sorts by time and would hide the order in
  // which the sources were read.
  auto events = BuildWithReaders().observability().CollectObservabilityEventCandidates(ctx_, 100);
  ASSERT_TRUE(events) << events.error().Text();
  std::vector<int> steps;
  for (const logs::Event& e : *events) {
    steps.push_back(StepOf(e));
    EXPECT_FALSE(e.fields.empty()) << e.id;
  }
  // is_sorted allows equal neighbours, so a step may append several events but may not be mixed
  // with another.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()))
      << ::testing::PrintToString(Kinds(*events));
  // Only these steps must appear. The others, such as 4, 10 and 12 to 15, may be absent, but any
  // event they give still has to be in its place in the sorted check above.
  for (int step : {1, 2, 3, 5, 7, 8, 9, 11, 16, 17}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), step), steps.end()) << "step " << step;
  }
  // Step 8: the query, then its blocked-query event right after it.
  auto query = std::find_if(events->begin(), events->end(),
                            [](const logs::Event& e) { return e.kind == "dns.query.observed"; });
  ASSERT_NE(query, events->end());
  // Checked before the next event is read, since query + 1 may be the end of the list.
  ASSERT_NE(query + 1, events->end());
  EXPECT_EQ((query + 1)->kind, "dns.security.query.blocked");
  EXPECT_EQ(query->fields.at("action"), "blocked");
  // The alert is judged by the gate: an ET Open scan of the WAN address is blocked.
  auto alert = std::find_if(events->begin(), events->end(),
                            [](const logs::Event& e) { return e.kind == "intrusion.alert"; });
  ASSERT_NE(alert, events->end());
  EXPECT_EQ(alert->fields.at("gate_action"), "block");
  EXPECT_EQ(alert->severity, "error");
}

TEST_F(EventCollectionTest, AFailingSourceDegradesOnlyItsPart) {
  FillSources();
  // The text carries a token so that the expected error below can show that its value is redacted
  // before it reaches the event.
  queries_.answer.error = base::Error("open /var/log/dnsmasq.log: token=abc");
  firewall_logs_.answer.error = base::Error("journalctl failed");
  intrusion_.alerts.error = base::Error("eve.json unreadable");
  intrusion_.nsm.error = base::Error("nsm unreadable");
  // This failure touches two steps: the gateway monitors fall silent, while the intrusion gate
  // reports the event expected last in the table below.
  routes_.error = base::Error("netlink busy");
  neighbors_.answer.error = base::Error("no neighbours");
  auto events = BuildWithReaders().observability().CollectObservabilityEventCandidates(ctx_, 100);
  ASSERT_TRUE(events) << events.error().Text();
  // The map points into the events vector, which must not change while by_id is in use.
  std::map<std::string, const logs::Event*> by_id;
  for (const logs::Event& e : *events) by_id[e.id] = &e;
  struct Want {
    std::string id, source, error;
  } wants[] = {
      {"runtime-evidence-dns.query_log.visibility_degraded", "dns",
       "open /var/log/dnsmasq.log: token=[redacted]"},
      {"runtime-evidence-firewall.kernel_log.visibility_degraded", "firewall", "journalctl failed"},
      {"runtime-evidence-intrusion.alert_log.visibility_degraded", "intrusion",
       "eve.json unreadable"},
      {"runtime-evidence-intrusion.nsm.visibility_degraded", "intrusion", "nsm unreadable"},
      {"intrusion-gate-runtime-degraded", "intrusion",
       "load runtime routes for intrusion protection: netlink busy"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    // Without this check, operator[] below would insert a null pointer for a missing id and the
    // next line would dereference it.
    ASSERT_TRUE(by_id.contains(w.id));
    const logs::Event& e = *by_id[w.id];
    EXPECT_EQ(e.source, w.source);
    EXPECT_EQ(e.severity, "warning");
    EXPECT_EQ(e.at, StableCurrentFactTime(clock_.Now()));
    EXPECT_EQ(e.fields.at("error"), w.error);
  }
  EXPECT_EQ(
      by_id.at("runtime-evidence-dns.query_log.visibility_degraded")->fields.at("time_source"),
      "runtime_evidence_harvest");
  const auto kinds = Kinds(*events);
  // A failed neighbour read leaves no trace at all, while the lease counted next shows that the
  // working sources still deliver.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "neighbor.observed"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "dhcp.lease.active"), 1);
}

TEST_F(EventCollectionTest, FatalAndSilentFailures) {
  FillSources();
  Service& service = BuildWithReaders();
  // A failing lease report drops the DHCP events only.
  leases_.answer.error = base::Error("lease file unreadable");
  auto without_leases = service.observability().CollectObservabilityEventCandidates(ctx_, 100);
  ASSERT_TRUE(without_leases) << without_leases.error().Text();
  for (const logs::Event& e : *without_leases) EXPECT_NE(StepOf(e), 2) << e.id;
  // Device observations that cannot be read after a good lease report fail the collection.
  leases_.answer.error.reset();
  // The lease error had to be cleared first: with a failed report AddDHCP returns before it reads
  // this table, and the collection would succeed.
  Sql("DROP TABLE device_observations;");
  auto observations = service.observability().CollectObservabilityEventCandidates(ctx_, 100);
  ASSERT_FALSE(observations);
  // The table's name in the text shows that the error comes from this read and not from another
  // source.
  EXPECT_NE(observations.error().Text().find("device_observations"), std::string::npos)
      << observations.error().Text();
  // So does the audit log.
  Sql("DROP TABLE audit_log;");
  // Both entry points must pass the error on. In the listing the harvest's outcome is ignored, so
  // the failure returned there is that of its own collection.
  EXPECT_FALSE(service.observability().CollectObservabilityEvents(ctx_, 100));
  EXPECT_FALSE(service.observability().ListObservabilityEvents(ctx_, 100));
}

TEST_F(EventCollectionTest, WithoutAConfigurationTheConfiguredStepsAreLeftOut) {
  FillSources();
  // Damages the stored record instead of removing it. An empty store is served with the default
  // configuration, but a record that cannot be decoded makes Run skip the configured steps.
  Sql("UPDATE router_config SET config_json = '{';");
  auto events = BuildWithReaders().observability().CollectObservabilityEventCandidates(ctx_, 100);
  ASSERT_TRUE(events) << events.error().Text();
  std::set<int> steps;
  for (const logs::Event& e : *events) steps.insert(StepOf(e));
  for (int step : {1, 2, 3, 5}) EXPECT_TRUE(steps.contains(step)) << step;
  // Step 15 belongs to this range too: without a readable configuration the gate's runtime
  // addresses are not read, so their failure cannot be reported. Steps 16 and 17 still run and are
  // not checked here.
  for (int step = 7; step <= 15; ++step) EXPECT_FALSE(steps.contains(step)) << step;
}

TEST_F(EventCollectionTest, LimitsAndEmptyList) {
  Service& service = BuildWithReaders();
  auto empty = service.observability().ListObservabilityEvents(ctx_, 10);
  ASSERT_TRUE(empty) << empty.error().Text();
  // An upper bound and not zero, because a service without filled sources may still give events,
  // for instance from the default configuration.
  EXPECT_LE(empty->size(), 10U);

  for (int i = 0; i < 1100; ++i) {
    AddNeighbor("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                "02:00:00:00:" + std::to_string(10 + i / 100) + ":" + std::to_string(10 + i % 90));
  }
  // Limits of zero and below fall back to 100 instead of giving an empty or unbounded list.
  for (int64_t limit : {0, -5}) {
    auto got = service.observability().CollectObservabilityEvents(ctx_, limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 100U);
  }
  // Forgets the reads made by the collections above, so that only the next listing's are counted.
  firewall_logs_.limits.clear();
  auto most = service.observability().ListObservabilityEvents(ctx_, 5000);
  ASSERT_TRUE(most) << most.error().Text();
  EXPECT_EQ(most->size(), 1000U);
  // The harvest asks its sources with 1000, the listing with its own limit; the log reader
  // takes both 1000s as its 500, so the listing reads the log once.
  EXPECT_EQ(firewall_logs_.limits, (std::vector<int>{1000}));
  firewall_logs_.limits.clear();
  ASSERT_TRUE(service.observability().ListObservabilityEvents(ctx_, 7));
  // A limit of 7 cannot share the harvest's reading, so the reader is asked a second time. Reusing
  // the larger reading would also change what this expects.
  EXPECT_EQ(firewall_logs_.limits, (std::vector<int>{1000, 7}));
}

TEST_F(EventCollectionTest, ListingShowsHistoryAndNotStaleState) {
  FillSources();
  Service& service = BuildWithReaders();
  // This listing's harvest is what puts the alert into the ledger; the second listing depends on
  // it.
  auto first = service.observability().ListObservabilityEvents(ctx_, 1000);
  ASSERT_TRUE(first) << first.error().Text();
  // The alert leaves the reader and the neighbour goes away: the ledger still shows the
  // alert, never the neighbour's old state.
  intrusion_.alerts.value.clear();
  neighbors_.answer.value.clear();
  clock_.Advance(std::chrono::minutes(1));
  auto second = service.observability().ListObservabilityEvents(ctx_, 1000);
  ASSERT_TRUE(second) << second.error().Text();
  int alerts = 0;
  for (const logs::Event& e : *second) {
    // Comes before the kind filter below so that it covers every event, including those from the
    // ledger.
    EXPECT_NE(e.kind, "neighbor.observed") << e.id;
    if (e.kind != "intrusion.alert") continue;
    ++alerts;
    // The prefix marks the ledger's copy, which has an id of its own and keeps the alert's
    // original id in the event_id field.
    EXPECT_TRUE(e.id.starts_with("evidence-")) << e.id;
    EXPECT_EQ(e.fields.at("event_id"), "suricata-00000001");
  }
  EXPECT_EQ(alerts, 1);
  // The current event wins over its ledger copy.
  intrusion_.alerts.value = {ScanAlert("suricata-00000001", "203.0.113.9", clock_.Now())};
  // The ledger still holds the earlier copy of this alert, so the merge has two candidates and
  // must show just the one with the plain id.
  auto third = service.observability().ListObservabilityEvents(ctx_, 1000);
  ASSERT_TRUE(third);
  int current = 0;
  for (const logs::Event& e : *third) {
    if (e.kind == "intrusion.alert") {
      EXPECT_EQ(e.id, "suricata-00000001");
      ++current;
    }
  }
  EXPECT_EQ(current, 1);
}

TEST_F(EventCollectionTest, AnUnreadableLedgerServesTheCurrentEvents) {
  FillSources();
  Service& service = BuildWithReaders();
  // With the table gone the history cannot be read, and the listing falls back to its current
  // events.
  Sql("DROP TABLE evidence_events;");
  auto listed = service.observability().ListObservabilityEvents(ctx_, 50);
  ASSERT_TRUE(listed) << listed.error().Text();
  auto current = service.observability().CollectObservabilityEvents(ctx_, 50);
  ASSERT_TRUE(current);
  // Equality holds because both calls use the limit 50 and the fixture's clock is not advanced
  // between them, so the stamped times agree.
  EXPECT_EQ(*listed, *current);
}

}  // namespace
}  // namespace corvane::service

namespace corvane::service {
namespace {

TEST_F(EventCollectionTest, OneListingDecodesEachStoredRevisionOnce) {
  FillSources();
  Service& service = BuildWithReaders();
  // Taken after setup, so that only decodes caused by the listings are counted.
  const int64_t before = store_->ConfigDecodes();
  auto first = service.observability().ListObservabilityEvents(ctx_, 100);
  ASSERT_TRUE(first) << first.error().Text();
  // The harvest wrote the ledger between the two collections; the revision stayed.
  EXPECT_EQ(store_->ConfigDecodes() - before, 1);
  ASSERT_TRUE(service.observability().ListObservabilityEvents(ctx_, 100));
  // Still 1 after a second listing: the decoded revision is kept by the service side across calls
  // and not just within one observation.
  EXPECT_EQ(store_->ConfigDecodes() - before, 1);
  // A new revision is decoded once more, and the listing sees it.
  config::Config changed = EventTestConfig();
  changed.security.ip_reputation.enabled = false;
  // Writing through the store makes a new revision, which is what causes the next decode.
  ASSERT_TRUE(store_->UpdateConfigRuntimeState(ctx_, changed, {"system", "test", "change"}));
  auto after = service.observability().ListObservabilityEvents(ctx_, 100);
  ASSERT_TRUE(after);
  EXPECT_EQ(store_->ConfigDecodes() - before, 2);
  // The reputation flag is off in the new revision, so step 9 must give nothing; a stale
  // configuration would still show this event.
  for (const logs::Event& e : *after) EXPECT_NE(e.id, "ip-reputation-filtering");
}

// A listing's harvest and current events share what the configuration alone gives; a
// revision written between the two is what the second one shows.
TEST_F(EventCollectionTest, ARevisionWrittenDuringAListingReachesItsCurrentEvents) {
  StoreConfig();
  config::Config changed = EventTestConfig();
  // The count of two is what the last check looks for in the filtering event.
  changed.dns.security.blocked_domains = {"a.example", "b.example"};
  // Read once for each limit: the harvest's read, after its collection took the
  // configuration, writes the new revision before the listing's own collection starts.
  class WritingQueryLog final : public dnsmasq::QueryLogReader {
   public:
    explicit WritingQueryLog(std::function<void()> write) : write_(std::move(write)) {}
    [[nodiscard]] std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> ListQueries(
        const base::Context& /*ctx*/, int /*limit*/) override {
      // Writes on the first call only. By then the harvest's collection has already taken its
      // configuration and built its filtering event, as AddDNSQueries runs after both; later calls
      // leave the revision alone.
      if (++calls_ == 1) write_();
      return std::vector<dnsmasq::QueryLogEntry>{};
    }

   private:
    std::function<void()> write_;
    int calls_ = 0;
  } queries([&] {
    // An ASSERT inside a lambda ends the lambda only, and needs it to return void.
    ASSERT_TRUE(store_->UpdateConfigRuntimeState(ctx_, changed, {"system", "test", "change"}));
  });
  ServiceRuntime runtime;
  // The reader has to be set, because without one the collector never asks for queries and the new
  // revision would never be written.
  runtime.dns_query_logs = &queries;
  runtime.routes = &routes_;
  runtime.interfaces = &interfaces_;
  auto listed =
      Build(apply::kModeDryRun, {}, runtime).observability().ListObservabilityEvents(ctx_, 100);
  ASSERT_TRUE(listed) << listed.error().Text();
  auto filtering = std::ranges::find(*listed, "dns-security-filtering", &logs::Event::id);
  ASSERT_NE(filtering, listed->end());
  // Shows that the listing's own collection looked up the configuration again, even though it
  // shares the observation with the harvest.
  EXPECT_EQ(filtering->fields.at("blocked_domains"), "2");
}

}  // namespace
}  // namespace corvane::service
