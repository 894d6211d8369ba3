// Validation at scale. The NAT rule checks over a large section: 500 enabled tcp_udp port
// forwards on one static WAN address with distinct ports (all under one binding key) and 100
// enabled NPTv6 rules on one interface with disjoint prefixes. The whole pass over a large
// document against decoding it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/firewall/firewall_aliases.h"
#include "router/validate/lookup.h"
#include "router/validate/nat/nat_rules.h"
#include "router/validate/result.h"
#include "router/validate/validate.h"
#include "testing/large_document.h"

namespace corvane {
namespace {

config::Config LargeNAT(int forwards, int nptv6) {
  config::Config c = config::Normalize(config::Default());
  c.networks[1].interface.mode = "static";
  c.networks[1].interface.address = "203.0.113.2/24";
  for (int i = 0; i < forwards; ++i) {
    config::PortForwardRule f;
    f.id = base::Sprintf("fwd-%d", i);
    f.enabled = true;
    f.wan_interface = "wan";
    f.protocol = "tcp_udp";
    f.external_port = base::Sprintf("%d", 10000 + i);
    f.internal_target = base::Sprintf("192.168.10.%d", 2 + i % 200);
    f.internal_port = "443";
    c.nat.forwards.push_back(std::move(f));
  }
  for (int i = 0; i < nptv6; ++i) {
    config::NPTv6Rule r;
    r.id = base::Sprintf("npt-%d", i);
    r.enabled = true;
    r.interface = "wan";
    r.internal_prefix = base::Sprintf("fd00:%d::/48", i + 1);
    r.external_prefix = base::Sprintf("2001:db8:%d::/48", i + 1);
    c.nat.nptv6.push_back(std::move(r));
  }
  return config::Normalize(c);
}

void BM_ValidateNATRules(benchmark::State& state) {
  const config::Config c = LargeNAT(static_cast<int>(state.range(0)), 100);
  const validate::Lookup lookup = validate::BuildLookup(c);
  const validate::FirewallAliasSets aliases;
  const validate::IdSet schedules;
  for (auto _ : state) {
    validate::Result result;
    validate::ValidateNATRules(lookup, aliases, schedules, c, result);
    if (!result.errors.empty()) state.SkipWithError(result.errors.front().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateNATRules)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The whole pass over a large document (testing/large_document.h), weighed against decoding
// the same document from JSON.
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeLargeDocument)->Unit(benchmark::kMillisecond);

void BM_ValidateLargeDocument(benchmark::State& state) {
  const config::Config c = config::DecodeLenient(LargeText()).value();
  size_t errors = 0;
  for (auto _ : state) {
    validate::Result result = validate::Config(c);
    errors = result.errors.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["errors"] = static_cast<double>(errors);
  if (std::getenv("CORVANE_BENCH_DUMP") != nullptr) {
    validate::Result r = validate::Config(c);
    for (size_t i = 0; i < r.errors.size() && i < 20; ++i) std::fprintf(stderr, "%s\n", r.errors[i].c_str());
  }
}
BENCHMARK(BM_ValidateLargeDocument)->Unit(benchmark::kMillisecond);

// What a document costs on its way in: decoding, normalising and validating it, to be read
// against BM_DecodeLargeDocument.
void BM_DecodeNormalizeValidateLargeDocument(benchmark::State& state) {
  const std::string& text = LargeText();
  for (auto _ : state) {
    auto c = config::DecodeLenient(text);
    const config::Config normalized = config::Normalize(*c);
    validate::Result result = validate::Config(normalized);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeNormalizeValidateLargeDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
