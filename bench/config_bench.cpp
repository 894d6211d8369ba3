// Decoding and encoding a large configuration document: 200,000 managed
// blocked domains and 256 networks, about 5 MB of JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "config/normalize.h"

namespace corvane {
namespace {

config::Config LargeConfig() {
  config::Config c;
  c.version = "router-config/v0.1";
  c.system.hostname = "bench-router";
  for (int i = 0; i < 256; ++i) {
    config::NetworkConfig n;
    n.id = base::Sprintf("net%d", i);
    n.cidr = base::Sprintf("10.%d.%d.0/24", i / 256, i % 256);
    n.interface.name = base::Sprintf("eth%d", i);
    n.interface.role = i == 0 ? "wan" : "lan";
    n.interface.mode = "static";
    n.interface.address = base::Sprintf("10.%d.%d.1/24", i / 256, i % 256);
    n.dhcp.enabled = true;
    n.dhcp.range_start = base::Sprintf("10.%d.%d.100", i / 256, i % 256);
    n.dhcp.range_end = base::Sprintf("10.%d.%d.200", i / 256, i % 256);
    c.networks.push_back(std::move(n));
  }
  c.dns.shield.enabled = true;
  std::vector<std::string> domains;
  domains.reserve(200'000);
  for (int i = 0; i < 200'000; ++i) {
    // The index makes each name distinct, ads0 to ads199999, so the list holds no duplicates.
    domains.push_back(base::Sprintf("ads%d.tracker-example.net", i));
  }
  c.dns.shield.managed_blocked_domains = domains;
  return c;
}

// Encoded once on first use and kept until exit; BM_ConfigDecode fetches it before its loop, so
// the encoding stays out of the decode time.
const std::string& LargeText() {
  static const std::string text = config::EncodeCompact(LargeConfig());
  return text;
}

void BM_ConfigDecode(benchmark::State& state) {
  const std::string& text = LargeText();
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so freeing the decoded document counts
    // as well.
    auto c = config::DecodeLenient(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigDecode)->Unit(benchmark::kMillisecond);

void BM_ConfigEncode(benchmark::State& state) {
  const config::Config c = LargeConfig();
  // Every iteration encodes the same document, so the last length holds for all of them and can be
  // multiplied by the iteration count.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = config::EncodeCompact(c);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConfigEncode)->Unit(benchmark::kMillisecond);

// Normalisation copies the whole document, so it is weighed against decoding the same text.
void BM_ConfigNormalize(benchmark::State& state) {
  // Const and passed by name, so each iteration starts from the same raw document and not from an
  // already normalised one.
  const config::Config c = LargeConfig();
  for (auto _ : state) {
    config::Config normalized = config::Normalize(c);
    benchmark::DoNotOptimize(normalized);
  }
}
BENCHMARK(BM_ConfigNormalize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
