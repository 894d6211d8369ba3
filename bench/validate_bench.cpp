// Validation at scale. The NAT rule checks over a large section: 500 enabled tcp_udp port
// forwards on one static WAN address with distinct ports (all under one binding key) and 100
// enabled NPTv6 rules on one interface with disjoint prefixes. The whole pass over a large document against decoding it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "router/config/codec.h"
#include "router/config/config.h"
#include "router/config/default.h"
#include "router/config/normalize.h"
#include "router/validate/firewall/firewall_aliases.h"
#include "router/validate/lookup.h"
#include "router/validate/nat/nat_rules.h"
#include "router/validate/result.h"
#include "router/validate/validate.h"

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

// The whole pass over a large document, weighed against decoding the same document from JSON:
// 256 networks with 2,000 static leases, 5,000 firewall rules, 200 address aliases with
// 50,000 values, 200,000 managed blocked domains and 100 WireGuard peers.
std::string Hex(int byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(byte >> 4) & 15], kDigits[byte & 15]};
}

// A well-formed WireGuard key that differs by `n`.
std::string Key(int n) {
  std::string key(43, 'A');
  for (int i = 41; n > 0; --i, n /= 10) key[static_cast<size_t>(i)] = static_cast<char>('0' + n % 10);
  return key + "=";
}

config::Config LargeDocument() {
  config::Config c = config::Default();
  for (int i = 0; i < 254; ++i) {
    config::NetworkConfig n;
    n.id = base::Sprintf("net%d", i);
    n.interface.name = base::Sprintf("eth%d", i + 2);
    n.interface.role = "lan";
    n.interface.mode = "static";
    n.interface.address = base::Sprintf("10.%d.%d.1/24", 1 + i / 200, i % 200);
    n.cidr = base::Sprintf("10.%d.%d.0/24", 1 + i / 200, i % 200);
    n.dhcp.enabled = true;
    n.dhcp.range_start = base::Sprintf("10.%d.%d.100", 1 + i / 200, i % 200);
    n.dhcp.range_end = base::Sprintf("10.%d.%d.200", 1 + i / 200, i % 200);
    for (int l = 0; l < 8 && i * 8 + l < 2000; ++l) {
      config::StaticLease lease;
      lease.id = base::Sprintf("lease-%d-%d", i, l);
      lease.mac = "02:00:00:" + Hex(i / 256) + ":" + Hex(i % 256) + ":" + Hex(l);
      lease.ip = base::Sprintf("10.%d.%d.%d", 1 + i / 200, i % 200, 10 + l);
      lease.hostname = base::Sprintf("host-%d-%d", i, l);
      n.dhcp.static_leases.push_back(std::move(lease));
    }
    c.networks.push_back(std::move(n));
  }
  for (int a = 0; a < 200; ++a) {
    config::AddressAlias alias;
    alias.id = base::Sprintf("alias%d", a);
    for (int v = 0; v < 250; ++v) {
      alias.values.push_back(base::Sprintf("172.%d.%d.%d", 16 + a / 50, a % 50, v));
    }
    c.firewall.aliases.addresses.push_back(std::move(alias));
  }
  for (int r = 0; r < 5000; ++r) {
    config::FirewallRule rule;
    rule.id = base::Sprintf("rule%d", r);
    rule.enabled = true;
    rule.direction = r % 3 == 0 ? "in" : "forward";
    rule.interface = base::Sprintf("net%d", r % 254);
    rule.protocol = "tcp";
    rule.source = r % 4 == 0 ? base::Sprintf("alias%d", r % 200) : "any";
    rule.destination = base::Sprintf("10.1.%d.%d", r % 200, 1 + r % 250);
    rule.ports = {base::Sprintf("%d", 1000 + r)};
    rule.action = r % 2 == 0 ? "allow" : "deny";
    c.firewall.rules.push_back(std::move(rule));
  }
  c.dns.shield.enabled = true;
  for (int d = 0; d < 200'000; ++d) {
    c.dns.shield.managed_blocked_domains.push_back(base::Sprintf("ads%d.tracker-example.net", d));
  }
  config::WireGuardInterface wg;
  wg.id = "wg0";
  wg.enabled = true;
  wg.name = "wg0";
  wg.listen_port = 51820;
  wg.addresses = {"10.200.0.1/24"};
  wg.private_key = Key(100000);
  wg.mode = "remote_access";
  for (int p = 0; p < 100; ++p) {
    config::WireGuardPeer peer;
    peer.id = base::Sprintf("peer%d", p);
    peer.enabled = true;
    peer.public_key = Key(p + 1);
    peer.allowed_ips = {base::Sprintf("10.200.0.%d/32", p + 2)};
    wg.peers.push_back(std::move(peer));
  }
  c.vpn.wireguard.interfaces.push_back(std::move(wg));
  return c;
}

const std::string& LargeText() {
  static const std::string text = config::EncodeCompact(LargeDocument());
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

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
