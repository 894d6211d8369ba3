/*
 * Builds one large configuration on top of the default: 254 networks with 2,000 leases, 5,000
 * firewall rules with 200 address aliases, 200,000 blocked domains and a WireGuard interface with
 * 100 peers. The values are computed from loop counters, with nothing random in them. Rules refer
 * to networks and aliases by the ids built here, so the counts in AddNetworks and AddFirewall have
 * to stay in step.
 */
#include "testing/large_document.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "config/default.h"

namespace corvane::testing {
namespace {

std::string Hex(int byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(byte >> 4) & 15], kDigits[byte & 15]};
}

// A well-formed WireGuard key that differs by `n`.
std::string Key(int n) {
  std::string key(43, 'A');
  // Writes the decimal digits leftwards from index 41: 12 puts '2' there and '1' at 40. Index 42
  // stays 'A' because the last character of a 32-byte key in base64 has two spare bits that should
  // be zero, which not all digits satisfy.
  for (int i = 41; n > 0; --i, n /= 10)
    key[static_cast<size_t>(i)] = static_cast<char>('0' + n % 10);
  return key + "=";
}

void AddNetworks(config::Config& c) {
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
    // The second condition stops at 2,000 leases: networks 0 to 249 get eight each, the last four
    // none.
    for (int l = 0; l < 8 && i * 8 + l < 2000; ++l) {
      config::StaticLease lease;
      lease.id = base::Sprintf("lease-%d-%d", i, l);
      lease.mac = "02:00:00:" + Hex(i / 256) + ":" + Hex(i % 256) + ":" + Hex(l);
      // Leases take .10 to .17, below the dynamic range that starts at .100.
      lease.ip = base::Sprintf("10.%d.%d.%d", 1 + i / 200, i % 200, 10 + l);
      lease.hostname = base::Sprintf("host-%d-%d", i, l);
      n.dhcp.static_leases.push_back(std::move(lease));
    }
    c.networks.push_back(std::move(n));
  }
}

void AddFirewall(config::Config& c) {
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
}

void AddWireGuard(config::Config& c) {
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
    // Starts at .2, as .1 is the interface's own address, and ends at .101.
    peer.allowed_ips = {base::Sprintf("10.200.0.%d/32", p + 2)};
    wg.peers.push_back(std::move(peer));
  }
  c.vpn.wireguard.interfaces.push_back(std::move(wg));
}

}  // namespace

config::Config LargeDocument() {
  config::Config c = config::Default();
  AddNetworks(c);
  AddFirewall(c);
  c.dns.shield.enabled = true;
  std::vector<std::string> domains;
  domains.reserve(200'000);
  for (int d = 0; d < 200'000; ++d)
    domains.push_back(base::Sprintf("ads%d.tracker-example.net", d));
  c.dns.shield.managed_blocked_domains = domains;
  AddWireGuard(c);
  return c;
}

}  // namespace corvane::testing
