// Writes the large seed documents that are made rather than stored: `fuzz_seeds DIR`
// writes DIR/<target>/large_*.json for the targets that take whole documents. Each is the
// default document with one long list of distinct or repeated entries: as long as listed
// below for the codec and normalisation targets, and as long as fits their input limit
// (64 KiB) for the validation and analysis targets.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "config/default.h"

namespace {

namespace config = corvane::config;
using corvane::base::Sprintf;

// The input limit of the validation and analysis targets.
constexpr size_t kInputLimit = 64 << 10;

struct Seed {
  std::string name;
  int entries;  // the length of the list in the codec and normalisation seeds
  std::function<void(config::Config&, int n)> fill;
};

std::vector<Seed> Seeds() {
  return {
      {"large_networks", 500,
       [](config::Config& c, int n) {
         for (int i = 0; i < n; ++i) {
           config::NetworkConfig net = c.networks.back();
           net.id = Sprintf("net%d", i);
           net.interface.name = Sprintf("vlan%d", i);
           net.interface.address = Sprintf("10.%d.%d.1/24", i / 250, i % 250);
           net.cidr = Sprintf("10.%d.%d.0/24", i / 250, i % 250);
           c.networks.push_back(std::move(net));
         }
       }},
      {"large_rules", 2000,
       [](config::Config& c, int n) {
         for (int r = 0; r < n; ++r) {
           config::FirewallRule rule;
           rule.id = Sprintf("rule%d", r);
           rule.enabled = true;
           rule.direction = "forward";
           rule.protocol = "tcp";
           rule.source = Sprintf("10.%d.0.0/16", r % 200);
           rule.destination = "any";
           rule.ports = {Sprintf("%d", 1000 + r)};
           rule.action = r % 2 == 0 ? "allow" : "deny";
           c.firewall.rules.push_back(std::move(rule));
         }
       }},
      {"large_same_addresses", 2000,
       [](config::Config& c, int n) {
         config::WireGuardInterface wg;
         wg.id = "wg0";
         wg.name = "wg0";
         wg.enabled = true;
         wg.addresses.assign(static_cast<size_t>(n), "10.7.0.1/24");
         c.vpn.wireguard.interfaces.push_back(std::move(wg));
       }},
      {"large_records", 2000,
       [](config::Config& c, int n) {
         for (int d = 0; d < n; ++d) {
           config::DNSRecord record;
           record.id = Sprintf("rec%d", d);
           record.name = Sprintf("host%d.lan.", d);
           record.type.assign(1, 'A');  // not = "A": GCC 12 -O3 false -Wrestrict in std::string
           record.values = {Sprintf("10.0.%d.%d", d / 250, 1 + d % 250)};
           c.dns.records.push_back(std::move(record));
         }
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto write = [&root](const char* target, const Seed& seed, const std::string& text) {
    std::filesystem::create_directories(root / target);
    std::ofstream(root / target / (seed.name + ".json")) << text;
  };
  for (const Seed& seed : Seeds()) {
    config::Config c = config::Default();
    seed.fill(c, seed.entries);
    const std::string text = config::EncodeCompact(c);
    for (const char* target : {"config_codec", "normalize"}) write(target, seed, text);
    // The longest list that still fits the limit, found by halving the distance.
    int low = 0;
    int high = seed.entries;
    std::string fitting;
    while (low < high) {
      const int n = (low + high + 1) / 2;
      config::Config sized = config::Default();
      seed.fill(sized, n);
      std::string sized_text = config::EncodeCompact(sized);
      if (sized_text.size() <= kInputLimit) {
        low = n;
        fitting = std::move(sized_text);
      } else {
        high = n - 1;
      }
    }
    if (fitting.empty()) continue;
    for (const char* target : {"validate", "analyze"}) write(target, seed, fitting);
  }
  return 0;
}
