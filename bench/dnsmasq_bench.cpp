// Rendering the dnsmasq configuration of a large document, beside normalising the same
// document: 256 LAN networks, 2,000 static leases, 200,000 managed blocked domains and
// 1,000 allowed domains. Render normalises first, so the difference is the renderer's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/format.h"
#include "config/config.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/render.h"

namespace corvane {
namespace {

// Times two calls on one synthetic router document: config::Normalize alone, and dnsmasq::Render,
// which takes the same raw document. LargeConfig builds that document by plain arithmetic on loop
// indices, so both benchmarks and every run get identical input. Each benchmark builds its own
// copy before its timed loop, which keeps the building out of the figures.
config::Config LargeConfig() {
  config::Config c;
  c.version = "router-config/v0.1";
  for (int i = 0; i < 256; ++i) {
    config::NetworkConfig n;
    n.id = base::Sprintf("net%d", i);
    n.cidr = base::Sprintf("10.%d.%d.0/24", i / 256, i % 256);
    n.interface.name = base::Sprintf("eth%d", i);
    n.interface.role = "lan";
    n.interface.mode = "static";
    n.interface.address = base::Sprintf("10.%d.%d.1/24", i / 256, i % 256);
    n.dhcp.enabled = true;
    n.dhcp.range_start = base::Sprintf("10.%d.%d.100", i / 256, i % 256);
    n.dhcp.range_end = base::Sprintf("10.%d.%d.200", i / 256, i % 256);
    c.networks.push_back(std::move(n));
  }
  for (int i = 0; i < 2000; ++i) {
    config::StaticLease lease;
    lease.id = base::Sprintf("lease%d", i);
    char mac[24];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    lease.mac = mac;
    lease.ip = base::Sprintf("10.0.%d.%d", (i % 256), 10 + i / 256);
    lease.hostname = base::Sprintf("host%d", i);
    c.networks[static_cast<size_t>(i % 256)].dhcp.static_leases.push_back(std::move(lease));
  }
  c.dns.shield.enabled = true;
  std::vector<std::string> domains;
  domains.reserve(200'000);
  for (int i = 0; i < 200'000; ++i) {
    domains.push_back(base::Sprintf("ads%d.tracker-example.net", i));
  }
  c.dns.shield.managed_blocked_domains = domains;
  for (int i = 0; i < 1000; ++i) {
    // Multiples of 7 up to 6993 all fall within the 200,000 blocked names, so each allowed domain
    // also stands in the blocked list.
    c.dns.security.allowed_domains.push_back(base::Sprintf("ads%d.tracker-example.net", i * 7));
  }
  return c;
}

void BM_NormalizeLarge(benchmark::State& state) {
  const config::Config c = LargeConfig();
  for (auto _ : state) {
    config::Config normalized = config::Normalize(c);
    benchmark::DoNotOptimize(normalized);
  }
}
BENCHMARK(BM_NormalizeLarge)->Unit(benchmark::kMillisecond);

void BM_DnsmasqRenderLarge(benchmark::State& state) {
  const config::Config c = LargeConfig();
  size_t bytes = 0;
  for (auto _ : state) {
    auto artifact = dnsmasq::Render(c);
    if (!artifact) {
      state.SkipWithError(artifact.error().Text().c_str());
      // Leaving here matters because the lines below read the artifact, which a failed render does
      // not hold.
      break;
    }
    bytes = artifact->config.size();
    benchmark::DoNotOptimize(artifact);
  }
  // Shows the size from the last successful render, or 0 if the first one failed.
  state.counters["config_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DnsmasqRenderLarge)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
