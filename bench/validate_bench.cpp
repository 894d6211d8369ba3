// The NAT rule checks over a large section: 500 enabled tcp_udp port forwards on one static
// WAN address with distinct ports (every forward is compared with all earlier bindings of its
// key) and 100 enabled NPTv6 rules on one interface with disjoint prefixes.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "router/config/config.h"
#include "router/config/default.h"
#include "router/config/normalize.h"
#include "router/validate/firewall_aliases.h"
#include "router/validate/lookup.h"
#include "router/validate/nat_rules.h"
#include "router/validate/result.h"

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
  const validate::IdSet selectors = validate::AddressSelectorSet(lookup, aliases.address_alias_ids);
  const validate::IdSet schedules;
  for (auto _ : state) {
    validate::Result result;
    validate::ValidateNATRules(lookup, selectors, aliases, schedules, c, result);
    if (!result.errors.empty()) state.SkipWithError(result.errors.front().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateNATRules)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
