// The nftables renderer on a large document: 5,000 rules, 200 address aliases with 50,000
// values in all, 256 networks and 100,000 managed blocked sources. BM_NftCheck times
// `nft -c -f -` of the same text inside a namespace of its own (root only), so the two
// figures of one run can be compared; BM_RenderReputation renders only the reputation
// lists, at 100,000 and 200,000 sources, to show that canonicalising them stays near-linear.
// BM_RenderProfiles and BM_NftCheckProfiles do the same for the document in profile mode,
// with 100 WireGuard peers of 10 allowed IPs and 10 allowed networks each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "firewall/nft/render.h"
#include "router/config/config.h"
#include "router/config/default.h"
#include "router/config/normalize.h"
#include "testing/netns.h"

namespace corvane {
namespace {

// A scrambled order of distinct IPv4 sources, every tenth one a /24 that covers others.
std::vector<std::string> BlockedSources(int count) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  uint32_t x = 0x9e3779b9U;
  for (int i = 0; i < count; ++i) {
    x = x * 1664525U + 1013904223U;
    uint32_t host = (static_cast<uint32_t>(i) * 2654435761U) % (1U << 22);
    uint32_t addr = (11U << 24) | host;
    if (x % 10 == 0) {
      out.push_back(base::Sprintf("11.%d.%d.0/24", (addr >> 16) & 0xff, (addr >> 8) & 0xff));
    } else {
      out.push_back(base::Sprintf("11.%d.%d.%d", (addr >> 16) & 0xff, (addr >> 8) & 0xff,
                                  addr & 0xff));
    }
  }
  return out;
}

config::Config LargeDocument() {
  config::Config c = config::Default();
  for (int n = 0; n < 256; ++n) {
    config::NetworkConfig net;
    net.id = base::Sprintf("net%d", n);
    net.interface.name = base::Sprintf("vl%d", n);
    net.interface.role = n % 2 == 0 ? "lan" : "opt";
    net.cidr = base::Sprintf("10.%d.%d.0/24", 100 + n / 200, n % 200);
    c.networks.push_back(std::move(net));
  }
  for (int a = 0; a < 200; ++a) {
    config::AddressAlias alias;
    alias.id = base::Sprintf("alias%d", a);
    for (int v = 0; v < 250; ++v) {
      alias.values.push_back(a % 4 == 3 ? base::Sprintf("2001:db8:%x::%x", a, v + 1)
                                        : base::Sprintf("172.%d.%d.%d", 16 + a / 20, a % 20 * 10 + v / 250, v + 1));
    }
    c.firewall.aliases.addresses.push_back(std::move(alias));
  }
  static const char* const kDirections[] = {"in", "forward", "out"};
  static const char* const kProtocols[] = {"tcp", "udp", "tcp_udp", "icmp", ""};
  for (int r = 0; r < 5000; ++r) {
    config::FirewallRule rule;
    rule.id = base::Sprintf("rule%d", r);
    rule.enabled = true;
    rule.direction = kDirections[r % 3];
    rule.protocol = kProtocols[r % 5];
    rule.action = r % 7 == 0 ? "deny" : "allow";
    rule.log = r % 11 == 0;
    if (r % 4 == 0) rule.source = base::Sprintf("alias%d", r % 200);
    if (r % 4 == 1) rule.source = base::Sprintf("net%d", r % 256);
    if (r % 3 == 1) rule.destination = base::Sprintf("net%d", (r + 7) % 256);
    if (rule.protocol != "icmp" && rule.protocol != "") {
      rule.ports = {base::Sprintf("%d", 1000 + r % 5000), "8000-8100"};
    }
    c.firewall.rules.push_back(std::move(rule));
  }
  c.security.ip_reputation.enabled = true;
  c.security.ip_reputation.managed_blocked_sources = BlockedSources(100000);
  return c;
}

// The large document with a profile on every other network and 100 peers on two WireGuard
// interfaces, each peer with 10 allowed IPs and 10 allowed networks (networks, aliases,
// prefixes and "any").
config::Config ProfileDocument() {
  config::Config c = LargeDocument();
  static const char* const kProfiles[] = {"guest", "iot", "servers", "lab", "quarantine"};
  for (size_t n = 2; n < c.networks.size(); n += 2) c.networks[n].profile = kProfiles[n % 5];
  for (int w = 0; w < 2; ++w) {
    config::WireGuardInterface wg;
    wg.id = base::Sprintf("wg%d", w);
    wg.enabled = true;
    wg.name = base::Sprintf("wg%d", w);
    wg.listen_port = 51820 + w;
    wg.addresses = {base::Sprintf("10.%d.0.1/16", 200 + w)};
    for (int p = 0; p < 50; ++p) {
      config::WireGuardPeer peer;
      peer.id = base::Sprintf("peer%d", p);
      peer.enabled = true;
      for (int a = 0; a < 10; ++a) {
        peer.allowed_ips.push_back(base::Sprintf("10.%d.%d.%d/32", 200 + w, p, a + 2));
      }
      for (int d = 0; d < 10; ++d) {
        switch (d % 4) {
          case 0: peer.allowed_networks.push_back(base::Sprintf("net%d", (p * 10 + d) % 256)); break;
          case 1: peer.allowed_networks.push_back(base::Sprintf("alias%d", (p + d) % 200)); break;
          case 2: peer.allowed_networks.push_back(base::Sprintf("198.51.%d.0/24", d)); break;
          default: peer.allowed_networks.push_back(d == 3 ? "any" : "wan"); break;
        }
      }
      wg.peers.push_back(std::move(peer));
    }
    c.vpn.wireguard.interfaces.push_back(std::move(wg));
  }
  return c;
}

void RenderDocument(benchmark::State& state, const config::Config& c) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = nft::Render(c);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    bytes = r->text.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_Render(benchmark::State& state) { RenderDocument(state, LargeDocument()); }
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

void BM_RenderProfiles(benchmark::State& state) { RenderDocument(state, ProfileDocument()); }
BENCHMARK(BM_RenderProfiles)->Unit(benchmark::kMillisecond);

void CheckDocument(benchmark::State& state, const config::Config& c) {
  if (auto reason = testing::NetnsSkipReason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  auto r = nft::Render(c);
  if (!r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  testing::NetnsLab lab;
  auto ns = lab.Add("bench");
  if (!ns) {
    state.SkipWithError(ns.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = (*ns)->Run({"nft", "-c", "-f", "-"}, r->text, std::chrono::seconds(300));
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
  }
}

void BM_NftCheck(benchmark::State& state) { CheckDocument(state, LargeDocument()); }
BENCHMARK(BM_NftCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NftCheckProfiles(benchmark::State& state) { CheckDocument(state, ProfileDocument()); }
BENCHMARK(BM_NftCheckProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RenderReputation(benchmark::State& state) {
  config::Config c = config::Default();
  c.security.ip_reputation.enabled = true;
  c.security.ip_reputation.managed_blocked_sources =
      BlockedSources(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = nft::Render(c);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderReputation)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Normalisation alone, which Render runs first, for the same lists.
void BM_NormalizeReputation(benchmark::State& state) {
  config::Config c = config::Default();
  c.security.ip_reputation.enabled = true;
  c.security.ip_reputation.managed_blocked_sources =
      BlockedSources(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto n = config::Normalize(c);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_NormalizeReputation)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
