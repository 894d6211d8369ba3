// The confirmation decision of a live apply on two large documents (the default document
// with 200,000 managed blocked domains, about 5 MB of compact JSON each), against the
// compact encoding of one of them: the decision is meant to cost at most four encodings.
#include <benchmark/benchmark.h>

#include <string>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/service/config/decision.h"

namespace corvane {
namespace {

config::Config LargeConfig() {
  config::Config c = config::Normalize(config::Default());
  c.system.hostname = "bench-router";
  c.dns.shield.enabled = true;
  std::vector<std::string> domains;
  domains.reserve(200'000);
  for (int i = 0; i < 200'000; ++i) domains.push_back(base::Sprintf("ads%d.tracker.test", i));
  c.dns.shield.managed_blocked_domains = domains;
  return config::Normalize(c);
}

const config::Config& Live() {
  static const config::Config cfg = LargeConfig();
  return cfg;
}

// Only the intrusion section differs: the decision compares the whole rest.
const config::Config& IntrusionChanged() {
  static const config::Config cfg = [] {
    config::Config c = Live();
    c.security.intrusion.auto_refresh = !c.security.intrusion.auto_refresh;
    return c;
  }();
  return cfg;
}

// The intrusion section and the last blocked domain differ: the two encodings are compared.
const config::Config& AlsoLastDomainChanged() {
  static const config::Config cfg = [] {
    config::Config c = IntrusionChanged();
    std::vector<std::string> domains = c.dns.shield.managed_blocked_domains.ToStrings();
    domains.back() = "zz-last.tracker.test";
    c.dns.shield.managed_blocked_domains = domains;
    return c;
  }();
  return cfg;
}

void BM_EncodeCompact(benchmark::State& state) {
  const config::Config& cfg = Live();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = config::EncodeCompact(cfg);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeCompact)->Unit(benchmark::kMillisecond);

void BM_IsIntrusionOnlyConfigChange(benchmark::State& state) {
  const config::Config& live = Live();
  const config::Config& desired = IntrusionChanged();
  for (auto _ : state) {
    bool only = service::IsIntrusionOnlyConfigChange(live, desired);
    benchmark::DoNotOptimize(only);
  }
}
BENCHMARK(BM_IsIntrusionOnlyConfigChange)->Unit(benchmark::kMillisecond);

void BM_IsIntrusionOnlyConfigChangeLastDomainDiffers(benchmark::State& state) {
  const config::Config& live = Live();
  const config::Config& desired = AlsoLastDomainChanged();
  for (auto _ : state) {
    bool only = service::IsIntrusionOnlyConfigChange(live, desired);
    benchmark::DoNotOptimize(only);
  }
}
BENCHMARK(BM_IsIntrusionOnlyConfigChangeLastDomainDiffers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
