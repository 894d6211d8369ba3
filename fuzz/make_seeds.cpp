// Writes the large seed documents that are made rather than stored: `fuzz_seeds DIR`
// writes DIR/<target>/large_*.json for the targets that take whole documents of any size
// (the validation and analysis targets skip inputs that large).
// Each is the default document with one long list of distinct or repeated entries.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "router/config/codec.h"
#include "router/config/default.h"

namespace {

namespace config = corvane::config;
using corvane::base::Sprintf;

struct Seed {
  std::string name;
  std::function<void(config::Config&)> fill;
};

std::vector<Seed> Seeds() {
  return {
      {"large_networks",
       [](config::Config& c) {
         for (int i = 0; i < 500; ++i) {
           config::NetworkConfig n = c.networks.back();
           n.id = Sprintf("net%d", i);
           n.interface.name = Sprintf("vlan%d", i);
           n.interface.address = Sprintf("10.%d.%d.1/24", i / 250, i % 250);
           n.cidr = Sprintf("10.%d.%d.0/24", i / 250, i % 250);
           c.networks.push_back(std::move(n));
         }
       }},
      {"large_rules",
       [](config::Config& c) {
         for (int r = 0; r < 2000; ++r) {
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
      {"large_same_addresses",
       [](config::Config& c) {
         config::WireGuardInterface wg;
         wg.id = "wg0";
         wg.name = "wg0";
         wg.enabled = true;
         wg.addresses.assign(2000, "10.7.0.1/24");
         c.vpn.wireguard.interfaces.push_back(std::move(wg));
       }},
      {"large_records",
       [](config::Config& c) {
         for (int d = 0; d < 2000; ++d) {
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
  for (const char* target : {"config_codec", "normalize"}) {
    std::filesystem::create_directories(root / target);
    for (const Seed& seed : Seeds()) {
      config::Config c = config::Default();
      seed.fill(c);
      std::ofstream(root / target / (seed.name + ".json")) << config::EncodeCompact(c);
    }
  }
  return 0;
}
