// The nftables renderer on a large document: 5,000 rules, 200 address aliases with 50,000
// values in all, 256 networks and 100,000 managed blocked sources. BM_NftCheck times
// `nft -c -f -` of the same text inside a namespace of its own (root only), so the two
// figures of one run can be compared; BM_RenderReputation renders only the reputation
// lists, at 100,000 and 200,000 sources, and BM_CanonicalReputation their canonicalisation
// alone, to show that canonicalising them stays near-linear.
// BM_RenderProfiles and BM_NftCheckProfiles do the same for the document in profile mode,
// with 100 WireGuard peers of 10 allowed IPs and 10 allowed networks each, and
// BM_RenderTranslations and BM_NftCheckTranslations for that document with 500 port
// forwards, 100 one-to-one entries, 100 NPTv6 rules and 200 QoS rules added.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "firewall/nft/detail/builder.h"
#include "firewall/nft/render.h"
#include "security/reputation/reputation.h"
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

// The profile document with a static WAN address, reflected port forwards to LAN hosts and
// WireGuard peers, one-to-one entries, NPTv6 rules, NAT64, and QoS rules on networks,
// addresses and devices with MAC, address and static-lease bindings.
config::Config TranslationDocument() {
  config::Config c = ProfileDocument();
  auto& wan = c.networks[1];
  wan.interface.mode = "static";
  wan.interface.address = "203.0.113.1/24";
  static const char* const kProtocols[] = {"tcp", "udp", "tcp_udp"};
  for (int i = 0; i < 500; ++i) {
    config::PortForwardRule f;
    f.id = base::Sprintf("forward%d", i);
    f.enabled = true;
    f.wan_interface = "wan";
    f.protocol = kProtocols[i % 3];
    f.external_port = base::Sprintf("%d", 10000 + i);
    f.internal_target = i % 5 == 4 ? base::Sprintf("10.200.%d.%d", i % 50, 2 + i % 10)
                                   : base::Sprintf("10.100.%d.%d", i % 200, 2 + i % 250);
    f.internal_port = i % 2 == 0 ? "80" : "8000-8100";
    f.reflection = i % 2 == 0;
    c.nat.forwards.push_back(std::move(f));
  }
  for (int i = 0; i < 100; ++i) {
    config::OneToOneNATRule r;
    r.id = base::Sprintf("one%d", i);
    r.enabled = true;
    r.interface = "wan";
    r.external_address = base::Sprintf("198.18.0.%d", i + 1);
    r.internal_address = base::Sprintf("10.100.%d.200", i);
    r.reflection = i % 3 == 0;
    c.nat.one_to_one.push_back(std::move(r));
  }
  for (int i = 0; i < 100; ++i) {
    c.nat.nptv6.push_back({.id = base::Sprintf("npt%d", i),
                           .enabled = true,
                           .description = "",
                           .interface = "wan",
                           .internal_prefix = base::Sprintf("fd00:%d::/48", i + 1),
                           .external_prefix = base::Sprintf("2001:db8:%d::/48", i + 1),
                           .allow_inbound = i % 2 == 0});
  }
  c.nat.nat64.enabled = true;
  c.qos.classes = {{.id = "realtime", .description = "", .priority = 1, .bandwidth_min_kbps = 0,
                    .bandwidth_max_kbps = 0, .dscp = "ef"},
                   {.id = "video", .description = "", .priority = 2, .bandwidth_min_kbps = 0,
                    .bandwidth_max_kbps = 0, .dscp = "af41"},
                   {.id = "bulk", .description = "", .priority = 7, .bandwidth_min_kbps = 0,
                    .bandwidth_max_kbps = 0, .dscp = "le"}};
  for (int d = 0; d < 20; ++d) {
    auto& net = c.networks[static_cast<size_t>(2 + d)];
    net.dhcp.static_leases.push_back({base::Sprintf("lease%d", d),
                                      base::Sprintf("02:00:00:00:01:%02x", d),
                                      base::Sprintf("10.100.%d.50", d), ""});
    config::DeviceIdentity device;
    device.id = base::Sprintf("device%d", d);
    device.bindings = {{"mac", base::Sprintf("02:00:00:00:00:%02x", d), "", ""},
                       {"ipv4", base::Sprintf("10.100.%d.60", d), "", ""},
                       {"static_lease", base::Sprintf("lease%d", d), "", ""}};
    c.devices.push_back(std::move(device));
  }
  static const char* const kClasses[] = {"realtime", "video", "bulk"};
  static const char* const kQoSProtocols[] = {"udp", "tcp_udp", "tcp", "", "icmp"};
  for (int i = 0; i < 200; ++i) {
    config::QoSRule r;
    r.id = base::Sprintf("qos%d", i);
    r.enabled = true;
    r.class_id = kClasses[i % 3];
    r.protocol = kQoSProtocols[i % 5];
    if (r.protocol == "udp" || r.protocol == "tcp" || r.protocol == "tcp_udp") {
      r.ports = {base::Sprintf("%d", 5000 + i), "10000-20000"};
    }
    if (i % 4 == 0) r.network_id = base::Sprintf("net%d", i % 256);
    if (i % 4 == 1) r.device_id = base::Sprintf("device%d", i % 20);
    if (i % 4 == 2) r.source = base::Sprintf("alias%d", i % 200);
    if (i % 4 == 3) r.destination = base::Sprintf("198.51.%d.0/24", i % 256);
    c.qos.rules.push_back(std::move(r));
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

void BM_RenderTranslations(benchmark::State& state) {
  RenderDocument(state, TranslationDocument());
}
BENCHMARK(BM_RenderTranslations)->Unit(benchmark::kMillisecond);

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

void BM_NftCheckTranslations(benchmark::State& state) {
  CheckDocument(state, TranslationDocument());
}
BENCHMARK(BM_NftCheckTranslations)->Unit(benchmark::kMillisecond)->Iterations(3);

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

// The canonicalisation alone (sort, drop duplicates and covered prefixes) of the same
// lists, parsed beforehand: the part whose growth the scaling bound is about, without the
// rest of the ruleset that Render writes at any size.
void BM_CanonicalReputation(benchmark::State& state) {
  std::vector<netaddr::Prefix> prefixes;
  for (const std::string& text : BlockedSources(static_cast<int>(state.range(0)))) {
    auto entry = reputation::ParseEntry(text);
    if (!entry) {
      state.SkipWithError("a source did not parse");
      return;
    }
    prefixes.push_back(entry->prefix);
  }
  for (auto _ : state) {
    auto elements = nft::detail::CanonicalReputationElements(prefixes);
    benchmark::DoNotOptimize(elements);
  }
}
BENCHMARK(BM_CanonicalReputation)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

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
