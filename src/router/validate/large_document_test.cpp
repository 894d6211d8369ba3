// The cost of the network, lease and firewall rule checks on a large document, measured
// against decoding that document. The whole validation may take twice the decoding time;
// these checks see its longest lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/firewall/firewall_rules_check.h"
#include "router/validate/lookup.h"
#include "router/validate/network/network_dhcp.h"
#include "router/validate/network/networks_pass.h"

namespace corvane::validate {
namespace {

std::string Hex2(int value) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(value >> 4) & 15], kDigits[value & 15]};
}

// One WAN, 256 LAN networks on VLANs of eth1 with 8 static leases each, 5,000 rules.
config::Config LargeDocument() {
  config::Config cfg = config::Default();
  cfg.networks.erase(cfg.networks.begin());
  for (int n = 0; n < 256; ++n) {
    const std::string net = "10." + std::to_string(n) + ".0.";
    config::NetworkConfig lan = config::Default().networks[0];
    lan.id = "lan" + std::to_string(n);
    lan.interface.name = "vlan" + std::to_string(n);
    lan.interface.address = net + "1/24";
    lan.interface.vlan = config::VLANConfig{.parent = "eth1", .id = n + 1};
    lan.cidr = net + "0/24";
    lan.dhcp.range_start = net + "100";
    lan.dhcp.range_end = net + "200";
    lan.dhcp.dns_server = net + "1";
    for (int l = 0; l < 8; ++l) {
      lan.dhcp.static_leases.push_back({.id = "lease-" + std::to_string(n * 8 + l),
                                        .mac = "02:00:00:00:" + Hex2(n) + ":" + Hex2(l),
                                        .ip = net + std::to_string(10 + l),
                                        .hostname = "host-" + std::to_string(l)});
    }
    cfg.networks.push_back(lan);
  }
  for (int r = 0; r < 5000; ++r) {
    config::FirewallRule rule;
    rule.id = "rule-" + std::to_string(r);
    rule.direction = "forward";
    rule.action = "allow";
    rule.interfaces = {"lan" + std::to_string(r % 256), "wan"};
    rule.protocol = "tcp";
    rule.source = "10." + std::to_string(r % 256) + ".0.0/24";
    rule.destination = "any";
    rule.ports = {std::to_string(1 + r % 60000), "8000-8080"};
    cfg.firewall.rules.push_back(rule);
  }
  return cfg;
}

Result RunChecks(const config::Config& cfg, const Lookup& lookup) {
  NetworkPassState state;
  Result result;
  for (size_t i = 0; i < cfg.networks.size(); ++i) {
    const std::string prefix = IndexPath("networks", i);
    const config::NetworkConfig& network = cfg.networks[i];
    ValidateNetworkInterface(prefix, network, lookup.profile_policy_ids, state, result);
    ValidateNetworkAddressing(prefix, cfg, network, state, result);
    ValidateNetworkDHCP(prefix, network, result);
    ValidateNetworkStaticLeases(prefix, network, state, result);
  }
  ValidateNetworkCounts(state, result);
  ValidateFirewallRules(cfg.firewall.rules, AddressSelectorSet(lookup, {}), {}, {}, {}, {},
                        lookup.interface_selectors, result);
  return result;
}

template <typename F>
std::chrono::nanoseconds Fastest(F&& f) {
  auto best = std::chrono::nanoseconds::max();
  for (int run = 0; run < 10; ++run) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start));
  }
  return best;
}

TEST(LargeDocument, NetworkLeaseAndRuleChecksScaleLikeDecoding) {
  const std::string json = config::EncodeCompact(LargeDocument());
  const config::Config cfg = config::Normalize(config::DecodeStrict(json).value());
  const Lookup lookup = BuildLookup(cfg);
  ASSERT_EQ(RunChecks(cfg, lookup), Result{});

  auto decode = Fastest([&] { ASSERT_TRUE(config::DecodeStrict(json).has_value()); });
  auto checks = Fastest([&] { ASSERT_TRUE(RunChecks(cfg, lookup).valid); });
  // About one decoding in an optimised build. The bound leaves room for sanitizer builds
  // and busy machines; a check that compared the entries pairwise would take a hundred.
  EXPECT_LE(checks, decode * 6);
}

}  // namespace
}  // namespace corvane::validate
