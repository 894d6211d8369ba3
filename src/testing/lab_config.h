// The router configuration of the lab's own links (netns_lab.h): a static WAN on WAN link 0
// with the peer as gateway and DNS server, and LAN 0 on lan0 with DHCP; and IPv6 from the
// WAN's delegation. Header-only.
#pragma once

#include <string>

#include "config/config.h"
#include "config/default.h"
#include "testing/netns_lab.h"

namespace corvane::testing {

// The default configuration on the lab's devices; the LAN is 10.77.<lan_net>.0/24 with the
// router at .1 and leases .100 to .150.
inline config::Config LabRouterConfig(int lan_net = 0) {
  config::Config c = config::Default();
  const LabLink wan = RouterLab::WanLink(0);
  const std::string prefix = "10.77." + std::to_string(lan_net) + ".";
  config::NetworkConfig& lan = c.networks[0];
  lan.interface.name = "lan0";
  lan.interface.address = prefix + "1/24";
  lan.cidr = prefix + "0/24";
  lan.dhcp.range_start = prefix + "100";
  lan.dhcp.range_end = prefix + "150";
  lan.dhcp.dns_server = prefix + "1";
  config::NetworkConfig& uplink = c.networks[1];
  uplink.interface.name = "wan0";
  uplink.interface.mode = "static";
  uplink.interface.address = wan.router_v4 + "/24";
  uplink.interface.gateway = wan.peer_v4;
  uplink.cidr = "192.0.2.0/24";
  c.dns.domain = "lab.test";
  c.dns.privacy = {.provider = "custom", .transport = "plain"};
  c.dns.upstream_servers = {wan.peer_v4};
  return c;
}

// IPv6 on `c` from WAN 0's delegation (RouterLab::StartWanDHCPv6PD): a /56 asked for on
// the WAN, its sub-prefix 1 on the LAN with SLAAC and the router's advertisements.
inline void AddLabIPv6(config::Config& c) {
  c.ipv6.enabled = true;
  c.ipv6.mode = "dhcpv6-pd";
  c.ipv6.wan_interface = "wan";
  c.ipv6.prefix_delegation = {
      .enabled = true, .prefix_length = 56, .prefix_hint = "", .dns_servers = {}};
  c.ipv6.lan_prefixes = {{.network_id = "lan",
                          .enabled = true,
                          .prefix_id = 1,
                          .slaac = true,
                          .dhcpv6 = false,
                          .router_advertisements = true}};
}

}  // namespace corvane::testing
