// The cost bound of validation as a benchmark. For every list the validator compares entries
// of, documents with 1,000, 4,000 and 16,000 entries, once all alike (the same value under
// distinct ids) and once all different, are validated; so is the firewall analysis over the
// same rule lists. At the end the run prints, per list, the time and peak heap at 16,000
// entries over those at 1,000 (near-linear is about 16, quadratic about 256), the worst of
// them, both fourfold steps of time (1,000 to 4,000 and 4,000 to 16,000 entries; near-linear
// is about 4) and the worse of them, and the cost of decoding, normalising and validating each
// 16,000-entry document over decoding it alone. Times are CPU times of the calling thread; the
// growth figures come from the sizes measured interleaved after the benchmarks. Beside each
// step stands the same step of copying the same documents: a pass that allocates and touches
// each entry once and is linear by construction, so what it shows beyond 4 is the machine's
// (caches and allocator at these sizes), not the validator's. The last lines count the alike
// steps over the bound of 5 and name those whose copy stayed within it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "firewall/analyze/analyze.h"
#include "router/validate/validate.h"

// Heap accounting for the peak figures: live bytes by usable size, and the highest seen.
namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace corvane {
namespace {

using Fill = std::function<void(config::Config&, int n, bool alike)>;

std::string Octets(int i) { return base::Sprintf("%d.%d", (i / 250) % 250, i % 250); }

std::string Hex(int value, int digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int k = digits - 1; k >= 0; --k, value >>= 4) {
    out[static_cast<size_t>(k)] = kDigits[value & 15];
  }
  return out;
}

// A well-formed WireGuard key that differs by `n`.
std::string Key(int n) {
  std::string key(43, 'A');
  for (int i = 41; n > 0; --i, n /= 10) {
    key[static_cast<size_t>(i)] = static_cast<char>('0' + n % 10);
  }
  return key + "=";
}

config::NetworkConfig Lan(int i, const std::string& octets) {
  config::NetworkConfig n;
  n.id = base::Sprintf("net%d", i);
  n.interface.name = base::Sprintf("eth%d", i + 2);
  n.interface.role = "lan";
  n.interface.mode = "static";
  n.interface.address = "10." + octets + ".1/24";
  n.cidr = "10." + octets + ".0/24";
  return n;
}

config::WireGuardInterface Tunnel(int i, int port, const std::string& address) {
  config::WireGuardInterface wg;
  wg.id = base::Sprintf("wg%d", i);
  wg.name = base::Sprintf("wg%d", i);
  wg.enabled = true;
  wg.mode = "site_to_site";
  wg.listen_port = port;
  wg.private_key = Key(900000 + i);
  wg.addresses = {address};
  return wg;
}

config::WireGuardPeer Peer(int i, const std::string& route, int key) {
  config::WireGuardPeer peer;
  peer.id = base::Sprintf("peer%d", i);
  peer.enabled = true;
  peer.public_key = Key(key);
  peer.allowed_ips = {route};
  return peer;
}

void StaticWAN(config::Config& c) {
  c.networks[1].interface.mode = "static";
  c.networks[1].interface.address = "203.0.113.2/24";
  c.networks[1].interface.gateway = "203.0.113.1";
}

config::FirewallRule Rule(int i, bool alike) {
  config::FirewallRule rule;
  rule.id = base::Sprintf("rule%d", i);
  rule.enabled = true;
  rule.direction = "forward";
  rule.protocol = "tcp";
  rule.source = "any";
  rule.destination = alike ? "10.9.0.10" : "10.9." + Octets(i);
  rule.ports = {alike ? "443" : base::Sprintf("%d", 1000 + i % 60000)};
  rule.action = i % 2 == 0 ? "allow" : "deny";
  return rule;
}

void MeshGateway(config::Config& c) {
  config::MeshSiteGatewayConfig& gateway = c.mesh.site_gateway;
  gateway.enabled = true;
  gateway.coordinator_url = "https://mesh.example.net";
  gateway.coordinator_id = "coord";
  gateway.router_gateway_id = "gw";
  gateway.linked_peer_id = "peer";
  gateway.mesh_interface = "wg0";
  gateway.policy.contract_version = "site-gateway.v1";
  gateway.policy.desired_policy_version = 1;
  gateway.policy.policy_hash_algorithm = "mesh-sha256-router-policy-resources-v1";
}

mesh::LANResource MeshResource(int i, const std::string& network_id) {
  mesh::LANResource r;
  r.id = base::Sprintf("res%d", i);
  r.enabled = true;
  r.network_id = network_id;
  r.protocol = "tcp";
  r.ports = {"443"};
  r.allowed_group_ids = {"staff"};
  r.mesh_source_cidrs = {"100.64.0.0/16"};
  return r;
}

struct ListCase {
  const char* name;
  Fill fill;
  bool analysis = false;  // times the firewall analysis instead of validation
};

std::vector<ListCase> Cases() {
  return {
      {"networks",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) c.networks.push_back(Lan(i, alike ? "7.0" : Octets(i)));
       }},
      {"wireguard_interfaces",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) {
           c.vpn.wireguard.interfaces.push_back(
               Tunnel(i, alike ? 51820 : 20000 + i, "10.8." + (alike ? "0.1" : Octets(i)) + "/32"));
         }
       }},
      {"wireguard_addresses",
       [](config::Config& c, int n, bool alike) {
         config::WireGuardInterface wg = Tunnel(0, 51820, "10.7.0.1/24");
         wg.addresses.clear();
         for (int i = 0; i < n; ++i) {
           wg.addresses.push_back(alike ? "10.7.0.1/24" : "10.8." + Octets(i) + "/32");
         }
         c.vpn.wireguard.interfaces.push_back(std::move(wg));
       }},
      {"wireguard_peers",
       [](config::Config& c, int n, bool alike) {
         config::WireGuardInterface wg = Tunnel(0, 51820, "10.0.0.1/8");
         for (int i = 0; i < n; ++i) {
           wg.peers.push_back(
               Peer(i, alike ? "10.200.0.0/16" : "10.8." + Octets(i) + "/32", alike ? 1 : i + 1));
         }
         c.vpn.wireguard.interfaces.push_back(std::move(wg));
       }},
      {"address_aliases",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) {
           config::AddressAlias alias;
           alias.id = base::Sprintf("alias%d", i);
           alias.values = {alike ? "172.16.0.1" : "172.16." + Octets(i)};
           c.firewall.aliases.addresses.push_back(std::move(alias));
         }
       }},
      {"alias_values",
       [](config::Config& c, int n, bool alike) {
         config::AddressAlias alias;
         alias.id = "hosts";
         for (int i = 0; i < n; ++i)
           alias.values.push_back(alike ? "172.16.0.1" : "172.16." + Octets(i));
         c.firewall.aliases.addresses.push_back(std::move(alias));
       }},
      {"firewall_rules",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) c.firewall.rules.push_back(Rule(i, alike));
       }},
      {"firewall_analysis",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) c.firewall.rules.push_back(Rule(i, alike));
       },
       true},
      {"port_forwards",
       [](config::Config& c, int n, bool alike) {
         StaticWAN(c);
         for (int i = 0; i < n; ++i) {
           config::PortForwardRule f;
           f.id = base::Sprintf("fwd%d", i);
           f.enabled = true;
           f.wan_interface = "wan";
           f.protocol = "tcp_udp";
           f.external_port = alike ? "8000-9000" : base::Sprintf("%d", 1000 + i % 60000);
           f.internal_target = "192.168.1.10";
           f.internal_port = "443";
           c.nat.forwards.push_back(std::move(f));
         }
       }},
      {"forwards_to_networks",
       [](config::Config& c, int n, bool alike) {
         StaticWAN(c);
         for (int i = 0; i < n; ++i) c.networks.push_back(Lan(i, alike ? "7.0" : Octets(i)));
         for (int i = 0; i < n; ++i) {
           config::PortForwardRule f;
           f.id = base::Sprintf("fwd%d", i);
           f.enabled = true;
           f.wan_interface = "wan";
           f.protocol = "tcp";
           f.external_port = base::Sprintf("%d", 1000 + i % 60000);
           f.internal_target = "10." + (alike ? std::string("7.0") : Octets(i)) + ".10";
           f.internal_port = "443";
           c.nat.forwards.push_back(std::move(f));
         }
       }},
      {"nptv6_rules",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) {
           config::NPTv6Rule r;
           r.id = base::Sprintf("npt%d", i);
           r.enabled = true;
           r.interface = "wan";
           r.internal_prefix = alike ? "fd00:1::/48" : "fd00:" + Hex(i + 1, 4) + "::/48";
           r.external_prefix = alike ? "2001:db8:1::/48" : "2001:db8:" + Hex(i + 1, 4) + "::/48";
           c.nat.nptv6.push_back(std::move(r));
         }
       }},
      {"static_leases",
       [](config::Config& c, int n, bool alike) {
         config::NetworkConfig lan = Lan(0, "0.0");
         lan.interface.address = "10.0.0.1/8";
         lan.cidr = "10.0.0.0/8";
         lan.dhcp.enabled = true;
         lan.dhcp.range_start = "10.250.0.10";
         lan.dhcp.range_end = "10.250.0.200";
         for (int i = 0; i < n; ++i) {
           config::StaticLease lease;
           lease.id = base::Sprintf("lease%d", i);
           lease.mac = alike ? "02:00:00:00:00:01"
                             : "02:00:00:" + Hex(i >> 16, 2) + ":" + Hex((i >> 8) & 255, 2) + ":" +
                                   Hex(i & 255, 2);
           lease.ip = alike ? "10.1.0.10" : "10.1." + Octets(i);
           lease.hostname = alike ? "host" : base::Sprintf("host%d", i);
           lan.dhcp.static_leases.push_back(std::move(lease));
         }
         c.networks.push_back(std::move(lan));
       }},
      {"static_routes",
       [](config::Config& c, int n, bool alike) {
         StaticWAN(c);
         for (int i = 0; i < n; ++i) c.networks.push_back(Lan(i, "7.0"));
         for (int i = 0; i < n; ++i) {
           config::StaticRoute r;
           r.id = base::Sprintf("route%d", i);
           r.destination = alike ? "10.7.0.0/16" : "10.100." + Octets(i) + "/32";
           r.gateway = "203.0.113.1";
           r.interface = "wan";
           c.routing.static_routes.push_back(std::move(r));
         }
       }},
      {"dns_records",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) {
           config::DNSRecord r;
           r.id = base::Sprintf("rec%d", i);
           r.enabled = true;
           r.type = i % 2 == 0 ? "a" : "cname";
           r.name = alike ? "www" : base::Sprintf("www%d", i);
           r.values = {i % 2 == 0 ? "192.168.1.10" : "host"};
           c.dns.records.push_back(std::move(r));
         }
       }},
      {"dns_device_policy_servers",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) c.networks.push_back(Lan(i, alike ? "7.0" : Octets(i)));
         config::DeviceIdentity device;
         device.id = "dev";
         device.confirmed = true;
         device.policy_eligible = true;
         c.devices.push_back(std::move(device));
         config::DNSDevicePolicy policy;
         policy.id = "pol";
         policy.enabled = true;
         policy.device_id = "dev";
         policy.network_id = "lan";
         policy.mode = "custom";
         for (int i = 0; i < n; ++i) {
           policy.servers.push_back("10.9." + (alike ? std::string("0.53") : Octets(i)));
         }
         c.dns.device_policies.push_back(std::move(policy));
       }},
      {"mesh_resources",
       [](config::Config& c, int n, bool alike) {
         MeshGateway(c);
         for (int i = 0; i < n; ++i) {
           const std::string octets = alike ? "7.0" : Octets(i);
           c.networks.push_back(Lan(i, octets));
           mesh::LANResource r = MeshResource(i, base::Sprintf("net%d", i));
           r.host = "10." + octets + ".10";
           c.mesh.site_gateway.policy.resources.push_back(std::move(r));
         }
       }},
      {"mesh_lease_bindings",
       [](config::Config& c, int n, bool alike) {
         MeshGateway(c);
         config::DeviceIdentity device;
         device.id = "cam";
         device.confirmed = true;
         device.policy_eligible = true;
         for (int i = 0; i < n; ++i) {
           const std::string octets = alike ? "7.0" : Octets(i);
           config::NetworkConfig lan = Lan(i, octets);
           lan.dhcp.static_leases.push_back({.id = base::Sprintf("lease%d", i),
                                             .mac = "02:00:00:00:00:01",
                                             .ip = "10." + octets + ".20",
                                             .hostname = ""});
           c.networks.push_back(std::move(lan));
           device.bindings.push_back({.type = "static_lease",
                                      .value = base::Sprintf("lease%d", alike ? 0 : i),
                                      .network_id = "",
                                      .trust = "trusted"});
         }
         c.devices.push_back(std::move(device));
         mesh::LANResource r = MeshResource(0, "");
         r.device_id = "cam";
         c.mesh.site_gateway.policy.resources.push_back(std::move(r));
       }},
      {"dhcp_relays",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) {
           config::NetworkConfig lan = Lan(i, Octets(i));
           lan.dhcp.enabled = false;
           lan.dhcp.relay.enabled = true;
           lan.dhcp.relay.servers = {"10.0.0.1"};
           // Alike: every relay replies through the first network; else through the next.
           lan.dhcp.relay.reply_interface = base::Sprintf("net%d", alike ? 0 : (i + 1) % n);
           c.networks.push_back(std::move(lan));
         }
       }},
      {"vrf_networks",
       [](config::Config& c, int n, bool alike) {
         c.ipv6.enabled = true;
         c.ipv6.mode = "dhcpv6-pd";
         c.ipv6.wan_interface = "wan";
         for (int i = 0; i < n; ++i) {
           config::NetworkConfig lan = Lan(i, Octets(i));
           lan.interface.vrf = config::VRFConfig{.name = alike ? "blue" : base::Sprintf("vrf%d", i),
                                                 .table = alike ? 10 : 10 + i};
           c.networks.push_back(std::move(lan));
           config::IPv6LANPrefixConfig prefix;
           prefix.network_id = base::Sprintf("net%d", alike ? 0 : i);
           prefix.enabled = true;
           prefix.prefix_id = i;
           prefix.router_advertisements = true;
           c.ipv6.lan_prefixes.push_back(std::move(prefix));
         }
       }},
      {"probe_profiles",
       [](config::Config& c, int n, bool alike) {
         for (int i = 0; i < n; ++i) {
           config::RoutingProbeProfile p;
           p.id = base::Sprintf("probe%d", i);
           p.mode = "icmp";
           p.targets = {alike ? "1.1.1.1" : "198.18." + Octets(i)};
           p.failure_threshold = 3;
           p.recovery_threshold = 3;
           p.timeout_ms = 1000;
           c.routing.probe_profiles.push_back(std::move(p));
         }
       }},
  };
}

config::Config Document(const ListCase& list, int n, bool alike) {
  config::Config c = config::Default();
  list.fill(c, n, alike);
  return c;
}

void Run(const ListCase& list, const config::Config& c) {
  if (list.analysis) {
    benchmark::DoNotOptimize(analyze::Config(c));
  } else {
    benchmark::DoNotOptimize(validate::Config(c));
  }
}

// The calling thread's CPU time: the benchmark library's own threads stay out of it.
double CPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time of one call: the best of five batches, each of enough calls to last 50 ms, so
// that neither the machine's other load nor the clock's grain at 1,000 entries (a
// millisecond or less) decides the ratios.
double Seconds(const std::function<void()>& f) {
  const double first = CPUSeconds();
  f();
  const double once = std::max(1e-7, CPUSeconds() - first);
  const int calls = static_cast<int>(std::clamp(0.05 / once, 1.0, 10000.0));
  double best = 1e9;
  for (int k = 0; k < 5; ++k) {
    const double start = CPUSeconds();
    for (int c = 0; c < calls; ++c) f();
    best = std::min(best, (CPUSeconds() - start) / calls);
  }
  return best;
}

struct Figures {
  double seconds = 0;
  double copy_seconds = 0;  // of copying the document
  double peak_bytes = 0;
  double pipeline_over_decode = 0;
};
std::map<std::string, std::map<int64_t, Figures>>& Collected() {
  static std::map<std::string, std::map<int64_t, Figures>> figures;
  return figures;
}

void BM_Grow(benchmark::State& state, const ListCase& list, bool alike) {
  const int n = static_cast<int>(state.range(0));
  const config::Config c = Document(list, n, alike);
  for (auto _ : state) Run(list, c);

  const size_t base = g_live.load();
  g_peak.store(base);
  Run(list, c);
  const double peak = static_cast<double>(g_peak.load() - base);

  const std::string text = config::EncodeCompact(c);
  const double decode = Seconds([&] { benchmark::DoNotOptimize(config::DecodeLenient(text)); });
  const double pipeline = Seconds([&] {
    auto decoded = config::DecodeLenient(text);
    const config::Config normalized = config::Normalize(*decoded);
    Run(list, normalized);
  });
  Figures& f = Collected()[std::string(list.name) + (alike ? "/alike" : "/different")][n];
  f.peak_bytes = peak;
  f.pipeline_over_decode = pipeline / decode;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["doc_KB"] = static_cast<double>(text.size()) / 1e3;
  state.counters["pipeline/decode"] = f.pipeline_over_decode;
}

// The time of one call at each size, measured after the benchmarks with the sizes
// interleaved: round after round, a batch of calls at each size, keeping each size's best.
// Measured one size after another, a change of the machine's load between them decided
// the ratios.
void MeasureInterleaved(const std::vector<ListCase>& cases) {
  constexpr int kRounds = 15;
  for (const ListCase& list : cases) {
    for (bool alike : {true, false}) {
      auto found = Collected().find(std::string(list.name) + (alike ? "/alike" : "/different"));
      if (found == Collected().end()) continue;
      std::map<int64_t, Figures>& by_size = found->second;
      std::vector<std::pair<config::Config, int>> documents;  // with the calls of a batch
      std::vector<int64_t> sizes;
      for (const auto& [n, figures] : by_size) {
        documents.emplace_back(Document(list, static_cast<int>(n), alike), 1);
        const config::Config& c = documents.back().first;
        const double start = CPUSeconds();
        Run(list, c);
        const double once = std::max(1e-7, CPUSeconds() - start);
        documents.back().second = static_cast<int>(std::clamp(0.03 / once, 1.0, 10000.0));
        sizes.push_back(n);
        by_size[n].seconds = 1e9;
        by_size[n].copy_seconds = 1e9;
      }
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < documents.size(); ++k) {
          const auto& [c, calls] = documents[k];
          const double start = CPUSeconds();
          for (int call = 0; call < calls; ++call) Run(list, c);
          Figures& f = by_size[sizes[k]];
          f.seconds = std::min(f.seconds, (CPUSeconds() - start) / calls);
          const double copy_start = CPUSeconds();
          for (int call = 0; call < calls; ++call) {
            config::Config copy = c;
            benchmark::DoNotOptimize(copy);
          }
          f.copy_seconds = std::min(f.copy_seconds, (CPUSeconds() - copy_start) / calls);
        }
      }
    }
  }
}

// A time at `n * 4` entries over that at `n`; 0 when either is missing.
double Step(const std::map<int64_t, Figures>& by_size, int64_t n,
            double Figures::*time = &Figures::seconds) {
  auto small = by_size.find(n);
  auto large = by_size.find(n * 4);
  if (small == by_size.end() || large == by_size.end()) return 0;
  return large->second.*time / std::max(1e-12, small->second.*time);
}

// The bound a fourfold step of alike entries is held to.
constexpr double kStepBound = 5.0;

void PrintGrowth() {
  double worst_time = 0;
  double worst_step = 0;
  double worst_alike_step = 0;
  double worst_memory = 0;
  double worst_pipeline = 0;
  std::string worst_time_name;
  std::string worst_step_name;
  std::string worst_alike_name;
  std::string worst_pipeline_name;
  double worst_copy_step = 0;
  double worst_alike_copy_step = 0;  // of the list and step that is worst_alike_step
  // Alike steps over the bound, and among them those whose copy stayed within it: there the
  // excess is the validator's own, not the machine's.
  int over_bound = 0;
  std::string over_bound_alone;
  std::printf("\n%-34s %8s %8s %8s %8s %8s %12s %16s\n", "list", "time x", "4k/1k", "copy",
              "16k/4k", "copy", "peak heap x", "pipeline/decode");
  for (const auto& [name, by_size] : Collected()) {
    auto small = by_size.find(1000);
    auto large = by_size.find(16000);
    if (small == by_size.end() || large == by_size.end()) continue;
    const double time = large->second.seconds / small->second.seconds;
    const double steps[2] = {Step(by_size, 1000), Step(by_size, 4000)};
    const double copy_steps[2] = {Step(by_size, 1000, &Figures::copy_seconds),
                                  Step(by_size, 4000, &Figures::copy_seconds)};
    const int worse = steps[1] > steps[0] ? 1 : 0;
    const double step = steps[worse];
    const double memory = large->second.peak_bytes / std::max(1.0, small->second.peak_bytes);
    const double pipeline = large->second.pipeline_over_decode;
    std::printf("%-34s %8.1f %8.1f %8.1f %8.1f %8.1f %12.1f %16.2f\n", name.c_str(), time, steps[0],
                copy_steps[0], steps[1], copy_steps[1], memory, pipeline);
    const bool alike = name.ends_with("/alike");
    if (alike) worst_copy_step = std::max({worst_copy_step, copy_steps[0], copy_steps[1]});
    for (int k = 0; k < 2 && alike; ++k) {
      if (steps[k] <= kStepBound) continue;
      ++over_bound;
      if (copy_steps[k] <= kStepBound) {
        char line[160];
        std::snprintf(line, sizeof line, " %s (%s %.2f, copy %.2f)", name.c_str(),
                      k == 0 ? "4k/1k" : "16k/4k", steps[k], copy_steps[k]);
        over_bound_alone += line;
      }
    }
    if (time > worst_time) {
      worst_time = time;
      worst_time_name = name;
    }
    if (step > worst_step) {
      worst_step = step;
      worst_step_name = name;
    }
    if (alike && step > worst_alike_step) {
      worst_alike_step = step;
      worst_alike_name = name;
      worst_alike_copy_step = copy_steps[worse];
    }
    worst_memory = std::max(worst_memory, memory);
    if (pipeline > worst_pipeline) {
      worst_pipeline = pipeline;
      worst_pipeline_name = name;
    }
  }
  std::printf("worst growth ratio 16000/1000: time %.1f (%s), peak heap %.1f\n", worst_time,
              worst_time_name.c_str(), worst_memory);
  std::printf("worst time of a fourfold step: %.1f (%s); of alike entries %.1f (%s)\n", worst_step,
              worst_step_name.c_str(), worst_alike_step, worst_alike_name.c_str());
  std::printf("the same step of copying that document: %.1f\n", worst_alike_copy_step);
  std::printf("worst fourfold step of copying the alike documents: %.1f\n", worst_copy_step);
  std::printf("alike steps over %.0f: %d; of them with the copy's step within %.0f:%s\n",
              kStepBound, over_bound, kStepBound,
              over_bound_alone.empty() ? " none" : over_bound_alone.c_str());
  std::printf("worst decode+normalise+validate over decode at 16000: %.2f (%s)\n", worst_pipeline,
              worst_pipeline_name.c_str());
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  static const std::vector<corvane::ListCase> cases = corvane::Cases();
  for (const auto& list : cases) {
    for (bool alike : {true, false}) {
      const std::string name =
          std::string("BM_Grow/") + list.name + (alike ? "/alike" : "/different");
      benchmark::RegisterBenchmark(name.c_str(), corvane::BM_Grow, std::cref(list), alike)
          ->Arg(1000)
          ->Arg(4000)
          ->Arg(16000)
          ->MinTime(0.2)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corvane::MeasureInterleaved(cases);
  corvane::PrintGrowth();
  return 0;
}
