// One intrusion protection pass over the 200 alerts it reads, with the large document
// (5 MB, 200,000 shield domains, 256 networks) stored and live, against one Normalize of
// that document: the pass normalises it once without its domain lists and prepares the
// gate once, so it should cost well under two Normalize calls. "new" passes block 200 new
// hosts (gates, the set update and 200 stored blocks); "seen" passes find them all known.
// The stored record is read and decoded again only after it was written, as in
// BM_ProtectionPassNewAfterAConfigWrite.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "config/normalize.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/seams.h"
#include "router/service/intrusion/intrusion_fixture_test.h"
#include "router/service/intrusion/protection_state.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_executor.h"
#include "testing/fake_interface_reader.h"
#include "testing/fake_protection_enforcer.h"
#include "testing/fake_service_readers.h"
#include "testing/large_document.h"
#include "testing/temp_dir.h"

namespace corvane {
namespace {

const base::Context kCtx = base::Context::Background();
const base::Time kNow = base::Time::FromUnix(1'767'225'600);

config::Config Document() {
  config::Config cfg = config::Normalize(testing::LargeDocument());
  cfg.security.intrusion.enabled = true;
  cfg.security.intrusion.response_policy.mode = "block";
  for (config::IntrusionRuleSource& source : cfg.security.intrusion.rule_sources) {
    if (source.id == "et-open") source.enabled = true;
  }
  return cfg;
}

std::vector<intrusion::Alert> Alerts() {
  std::vector<intrusion::Alert> alerts;
  for (int i = 0; i < 200; ++i) {
    char src[32];
    std::snprintf(src, sizeof src, "203.0.%d.%d", i / 100, i % 100 + 1);
    alerts.push_back(service::ScanAlert("suricata-" + std::to_string(i), src, kNow));
  }
  return alerts;
}

class Bench {
 public:
  Bench() : executor_(apply::kModeLinux) {
    auto opened = store::OpenSQLite(kCtx, dir_.File("router.db"));
    if (!opened) {
      std::fprintf(stderr, "open store: %s\n", opened.error().Text().c_str());
      std::abort();
    }
    store_ = std::move(*opened);
    if (auto stored = store_->ReplaceConfig(kCtx, Document(), "", {"bench", "config.apply", ""});
        !stored) {
      std::fprintf(stderr, "store config: %s\n", stored.error().Text().c_str());
      std::abort();
    }
    interfaces_.Add("eth0", {"198.51.100.2/24"});
    routes_.AddGateway("198.51.100.1");
    alerts_.alerts.value = Alerts();
    service::ServiceRuntime runtime;
    runtime.executor = &executor_;
    runtime.interfaces = &interfaces_;
    runtime.routes = &routes_;
    runtime.intrusion_alerts = &alerts_;
    runtime.protection_enforcer = &enforcer_;
    service_ = service::NewWithRuntimeAndSeams(
        *store_, std::move(runtime),
        service::ServiceSeams{.now = [] { return kNow; }, .planner = {}, .verify_password = {}});
  }

  size_t Pass(service::IntrusionProtectionState& state) {
    auto pass = service::IntrusionProtectionTestPeer(*service_).Pass(kCtx, state);
    if (!pass) {
      std::fprintf(stderr, "pass: %s\n", pass.error().Text().c_str());
      std::abort();
    }
    return pass->added;
  }

  testing::FakeProtectionEnforcer& enforcer() { return enforcer_; }
  // Reads the stored configuration, which the service then keeps until it is written.
  void WarmConfig() { (void)service_->reads().GetConfig(kCtx); }
  // The audit entry the loop writes after a pass that changed blocks.
  void Audit() {
    if (auto done = store_->AppendAudit(kCtx, "system", service::kIntrusionProtectionAuditAction,
                                        "intrusion protection gate added 200 dynamic firewall "
                                        "block(s)");
        !done) {
      std::fprintf(stderr, "audit: %s\n", done.error().Text().c_str());
      std::abort();
    }
  }
  // A write of the stored record (its reconcile mark), after which the next read decodes
  // the document again.
  void TouchConfig() {
    if (auto done = store_->MarkConfigReconciled(kCtx, {"bench", "config.reconcile", ""}); !done) {
      std::fprintf(stderr, "mark reconciled: %s\n", done.error().Text().c_str());
      std::abort();
    }
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<store::SQLiteStore> store_;
  testing::FakeExecutor executor_;
  testing::FakeInterfaceReader interfaces_;
  service::FakeRouteReader routes_;
  testing::FakeIntrusionReaders alerts_;
  testing::FakeProtectionEnforcer enforcer_;
  std::unique_ptr<service::Service> service_;
};

void BM_NormalizeLargeDocument(benchmark::State& state) {
  const config::Config doc = testing::LargeDocument();
  for (auto _ : state) {
    config::Config normal = config::Normalize(doc);
    benchmark::DoNotOptimize(normal);
  }
}
BENCHMARK(BM_NormalizeLargeDocument)->Unit(benchmark::kMillisecond);

// Each pass follows the previous one's writes (200 stored blocks and the loop's audit
// entry, which is timed with it), as in the running loop. The read after the store's own
// configuration write is BM_ProtectionPassNewAfterAConfigWrite's.
void BM_ProtectionPassNew(benchmark::State& state) {
  Bench bench;
  bench.WarmConfig();
  size_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    service::IntrusionProtectionState fresh;
    bench.enforcer().sets.clear();
    bench.enforcer().calls.clear();
    state.ResumeTiming();
    added = bench.Pass(fresh);
    bench.Audit();
  }
  state.counters["added"] = static_cast<double>(added);
}
BENCHMARK(BM_ProtectionPassNew)->Unit(benchmark::kMillisecond);

// The first pass after the stored configuration was written: it reads and decodes it.
void BM_ProtectionPassNewAfterAConfigWrite(benchmark::State& state) {
  Bench bench;
  size_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    service::IntrusionProtectionState fresh;
    bench.enforcer().sets.clear();
    bench.enforcer().calls.clear();
    bench.TouchConfig();
    state.ResumeTiming();
    added = bench.Pass(fresh);
  }
  state.counters["added"] = static_cast<double>(added);
}
BENCHMARK(BM_ProtectionPassNewAfterAConfigWrite)->Unit(benchmark::kMillisecond);

// The same with the stored record already read since the last write.
void BM_ProtectionPassNewWarm(benchmark::State& state) {
  Bench bench;
  size_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    service::IntrusionProtectionState fresh;
    bench.enforcer().sets.clear();
    bench.enforcer().calls.clear();
    bench.WarmConfig();
    state.ResumeTiming();
    added = bench.Pass(fresh);
  }
  state.counters["added"] = static_cast<double>(added);
}
BENCHMARK(BM_ProtectionPassNewWarm)->Unit(benchmark::kMillisecond);

void BM_ProtectionPassSeen(benchmark::State& state) {
  Bench bench;
  service::IntrusionProtectionState kept;
  (void)bench.Pass(kept);
  size_t added = 0;
  for (auto _ : state) added += bench.Pass(kept);
  state.counters["added"] = static_cast<double>(added);
}
BENCHMARK(BM_ProtectionPassSeen)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
