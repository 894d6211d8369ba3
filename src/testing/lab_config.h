// The router configuration of the lab's own links (netns_lab.h): a static WAN on WAN link 0
// with the peer as gateway and DNS server, and LAN 0 on lan0 with DHCP. Header-only.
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

}  // namespace corvane::testing
