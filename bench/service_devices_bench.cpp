// The device listing's merge and identity annotation at the scale the store and the lease
// reader allow (4,096 leases, 4,096 sightings) with 1,000 identities of four bindings each,
// and at twice every input: meant to stay well under 100 ms and grow about linearly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "config/normalize.h"
#include "router/service/devices/identity.h"
#include "router/service/devices/inventory.h"
#include "router/store/records.h"

namespace corvane {
namespace {

std::string MAC(int family, int i) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:%02x:%02x:%02x:%02x", family, (i >> 16) & 0xff,
                (i >> 8) & 0xff, i & 0xff);
  return text;
}

std::string IP(int i) {
  return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." +
         std::to_string(i & 0xff);
}

struct Inputs {
  config::Config cfg;
  std::vector<leases::Lease> leases;
  std::vector<neighbors::Neighbor> neighbors;
  std::vector<store::DeviceObservation> sightings;
};

// `scale` times 4,096 leases and sightings (other devices) and 1,000 identities, each bound
// to one leased device by MAC, address, host name and client id.
Inputs Build(int scale) {
  Inputs in;
  config::NetworkConfig lan;
  lan.id = "lan";
  lan.interface.name = "eth1";
  lan.interface.role = "lan";
  lan.cidr = "10.0.0.0/8";
  config::NetworkConfig wan;
  wan.id = "wan";
  wan.interface.name = "eth0";
  wan.interface.role = "wan";
  wan.cidr = "203.0.113.0/24";
  in.cfg.networks = {lan, wan};
  const base::Time seen = base::Time::FromUnix(1'760'000'000);
  for (int i = 0; i < 4096 * scale; ++i) {
    in.leases.push_back({.expires_at = {}, .mac = MAC(1, i), .ip = IP(i),
                         .hostname = "host-" + std::to_string(i),
                         .client_id = "01:" + MAC(1, i), .active = i % 2 == 0});
    in.sightings.push_back({.mac = MAC(2, i), .ip = IP(0x100000 + i), .hostname = {},
                            .source = "ip-neigh", .first_seen = seen, .last_seen = seen});
  }
  for (int i = 0; i < 1000 * scale; ++i) {
    config::DeviceIdentity identity;
    identity.id = "device-" + std::to_string(i);
    identity.confirmed = true;
    identity.policy_eligible = true;
    identity.bindings = {{"mac", MAC(1, i), "", "trusted"},
                         {"ipv4", IP(i), "lan", "hint"},
                         {"hostname", "host-" + std::to_string(i), "", "hint"},
                         {"client_id", "01:" + MAC(1, i), "", "hint"}};
    in.cfg.devices.push_back(std::move(identity));
  }
  return in;
}

void BM_DeviceListing(benchmark::State& state) {
  const Inputs in = Build(static_cast<int>(state.range(0)));
  const base::Time now = base::Time::FromUnix(1'760'000'100);
  size_t devices = 0;
  for (auto _ : state) {
    std::vector<service::Device> listed = service::MergeDeviceInventory(
        {.cfg = in.cfg, .leases = in.leases, .neighbors = in.neighbors,
         .sightings = in.sightings, .now = now});
    service::AnnotateDevicesWithIdentities(listed, now, in.cfg);
    devices = listed.size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_DeviceListing)->Arg(1)->Arg(2)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The parts of one listing: the merge alone, and the configuration's normalisation that
// the resolution runs once.
void BM_MergeOnly(benchmark::State& state) {
  const Inputs in = Build(static_cast<int>(state.range(0)));
  const base::Time now = base::Time::FromUnix(1'760'000'100);
  for (auto _ : state) {
    std::vector<service::Device> listed = service::MergeDeviceInventory(
        {.cfg = in.cfg, .leases = in.leases, .neighbors = in.neighbors,
         .sightings = in.sightings, .now = now});
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_MergeOnly)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_NormalizeIdentities(benchmark::State& state) {
  const Inputs in = Build(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    config::Config normalized = config::Normalize(in.cfg);
    benchmark::DoNotOptimize(normalized);
  }
}
BENCHMARK(BM_NormalizeIdentities)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
