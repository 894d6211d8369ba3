// The observability report and the DNS query view against what they must stay below:
// annotating 1,000 logged queries against 200,000 blocked domains, with the domain sets
// built once, beside one computation of the effective block list; and one whole report
// over the large fixture document beside decoding that document.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/codec.h"
#include "config/default.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "observability/metrics/report.h"
#include "router/service/observability/dns_policy.h"
#include "router/service/observability/observability.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_device_readers.h"
#include "testing/fake_interface_reader.h"
#include "testing/fake_observability_readers.h"
#include "testing/fake_service_readers.h"
#include "testing/large_document.h"

namespace corvane {
namespace {

constexpr int kBlockedDomains = 200'000;
constexpr int kQueries = 1'000;
const base::Context kCtx = base::Context::Background();

// 200,000 distinct blocked domains in normal form, as Normalize leaves them.
const config::DNSConfig& BlockingDNS() {
  static const config::DNSConfig dns = [] {
    config::Config cfg = config::Default();
    cfg.dns.security.enabled = true;
    cfg.dns.security.sinkhole_address = "192.0.2.1";
    for (int i = 0; i < kBlockedDomains; ++i) {
      cfg.dns.security.blocked_domains.push_back("host" + std::to_string(i) + ".tracker" +
                                                 std::to_string(i % 97) + ".example");
    }
    cfg.dns.security.allowed_domains = {"host7.tracker7.example"};
    return config::Normalize(cfg).dns;
  }();
  return dns;
}

// Logged names of three to five labels: a third blocked, the rest unknown.
std::vector<dnsmasq::QueryLogEntry> Queries() {
  std::vector<dnsmasq::QueryLogEntry> out;
  for (int i = 0; i < kQueries; ++i) {
    dnsmasq::QueryLogEntry e;
    const int n = i * 197;
    e.name = i % 3 == 0
                 ? "cdn.host" + std::to_string(n) + ".tracker" + std::to_string(n % 97) + ".example"
                 : "www.site" + std::to_string(i) + ".shop.example.org";
    e.action = "reply";
    out.push_back(e);
  }
  return out;
}

void BM_EffectiveDNSBlockedDomains(benchmark::State& state) {
  const config::DNSConfig& dns = BlockingDNS();
  for (auto _ : state) {
    auto blocked = config::EffectiveDNSBlockedDomains(dns);
    benchmark::DoNotOptimize(blocked);
  }
}
BENCHMARK(BM_EffectiveDNSBlockedDomains)->Unit(benchmark::kMillisecond);

// The per-query work alone: the sets built once, as the event stream uses them.
void BM_AnnotateQueriesWithBuiltSets(benchmark::State& state) {
  const service::DNSQueryPolicy policy(BlockingDNS());
  const auto queries = Queries();
  for (auto _ : state) {
    auto marked = service::AnnotateDNSQueries(queries, policy);
    benchmark::DoNotOptimize(marked);
  }
}
BENCHMARK(BM_AnnotateQueriesWithBuiltSets)->Unit(benchmark::kMillisecond);

// One listing's whole annotation: the block list computed and indexed once, then every
// query looked up.
void BM_AnnotateQueriesBuildingSets(benchmark::State& state) {
  const auto queries = Queries();
  for (auto _ : state) {
    const service::DNSQueryPolicy policy(BlockingDNS());
    auto marked = service::AnnotateDNSQueries(queries, policy);
    benchmark::DoNotOptimize(marked);
  }
}
BENCHMARK(BM_AnnotateQueriesBuildingSets)->Unit(benchmark::kMillisecond);

const std::string& LargeText() {
  static const std::string text = config::EncodeCompact(testing::LargeDocument());
  return text;
}

void BM_DecodeLargeDocument(benchmark::State& state) {
  const std::string& text = LargeText();
  for (auto _ : state) {
    auto c = config::DecodeLenient(text);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecodeLargeDocument)->Unit(benchmark::kMillisecond);

// A service over a store holding the large document, its readers answering a small host.
struct ReportRig {
  ReportRig() {
    dir = std::filesystem::temp_directory_path() /
          ("corvane-report-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    auto opened = store::OpenSQLite(kCtx, (dir / "router.db").string());
    store = std::move(opened.value());
    init = store->InitializeConfig(kCtx, testing::LargeDocument(), {"system", "config.init", ""});
    interfaces.Add("eth0", {"203.0.113.2/24"});
    interfaces.Add("eth1", {"192.168.1.1/24"});
    dnsmasq::QueryLogEntry q;
    q.name = "www.example.org";
    q.action = "reply";
    queries.answer.value.assign(500, q);
    service::ServiceRuntime runtime;
    runtime.interfaces = &interfaces;
    runtime.access_inventory = &inventory;
    runtime.interface_counters = &counters;
    runtime.dhcp_leases = &leases;
    runtime.routes = &routes;
    runtime.policy_rules = &routes;
    runtime.conntrack = &conntrack;
    runtime.firewall_counters = &rule_counters;
    runtime.dns_query_logs = &queries;
    runtime.wire_guard_status = &wireguard;
    runtime.intrusion_alerts = &intrusion;
    runtime_ = runtime;
    service = service::NewWithRuntime(*store, runtime);
  }
  // A service as a daemon started over the same store would be: no record read yet.
  std::unique_ptr<service::Service> FreshService() const {
    return service::NewWithRuntime(*store, runtime_);
  }
  ~ReportRig() {
    service.reset();
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<store::SQLiteStore> store;
  base::Status init;
  service::ServiceRuntime runtime_;
  testing::FakeInterfaceReader interfaces;
  testing::FakeInventoryReader inventory;
  testing::FakeCounterReader counters;
  testing::FakeDiagnosticLeaseReader leases;
  testing::FakeRouteRuleReader routes;
  testing::FakeConntrackReportReader conntrack;
  testing::FakeRuleCounterReader rule_counters;
  testing::FakeQueryLogReader queries;
  testing::FakeWireGuardStatus wireguard;
  testing::FakeIntrusionReaders intrusion;
  std::unique_ptr<service::Service> service;
};

// The stored document really is the large one: its block list reaches the DNS section.
bool CheckRig(benchmark::State& state, const ReportRig& rig, const metrics::Report& report) {
  if (!rig.init) {
    state.SkipWithError(rig.init.error().Text().c_str());
    return false;
  }
  if (report.dns.security_blocked_domains + report.dns.shield_managed_domains == 0) {
    state.SkipWithError("the report does not show the stored document");
    return false;
  }
  return true;
}

// The report as the daemon serves it again and again: the stored record in force.
void BM_ReportLargeDocument(benchmark::State& state) {
  ReportRig rig;
  for (auto _ : state) {
    auto report = rig.service->observability().ObservabilityReport(kCtx);
    if (!report) state.SkipWithError(report.error().Text().c_str());
    if (!report || !CheckRig(state, rig, *report)) break;
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_ReportLargeDocument)->Unit(benchmark::kMillisecond);

// The first report of a revision: a service that has not read the record yet, so the
// record is loaded and everything the report derives from it alone is built.
void BM_ReportLargeDocumentFirstOfRevision(benchmark::State& state) {
  ReportRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    auto service = rig.FreshService();
    state.ResumeTiming();
    auto report = service->observability().ObservabilityReport(kCtx);
    if (!report) state.SkipWithError(report.error().Text().c_str());
    if (!report || !CheckRig(state, rig, *report)) break;
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    service.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReportLargeDocumentFirstOfRevision)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
