// The router lab's configuration (lab_config.h) with the daemons that the router supervises
// and the lab can run (unbound, keepalived, softflowd, tayga, dnsmasq and a WireGuard
// interface), a road-warrior peer's end of the tunnel in WAN 0, and what a live daemon of
// the lab runs: the pids of those daemons and the interface's index, so that a test or a
// benchmark sees which were restarted. chronyd would steer the host's clock and dhcpcd's
// hooks the host's resolver file, so neither is here. Header-only; test-only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "config/config.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "testing/lab_config.h"
#include "testing/lab_daemon.h"
#include "testing/netns_lab.h"

namespace corvane::testing {

// RFC 7748's key pairs and one more: the router's wg0, the road warrior in WAN 0 and a
// second peer that comes and goes.
inline constexpr std::string_view kLabRouterWGPrivate =
    "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
inline constexpr std::string_view kLabRouterWGPublic =
    "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
inline constexpr std::string_view kLabRoadWarriorPrivate =
    "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
inline constexpr std::string_view kLabRoadWarriorPublic =
    "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
inline constexpr std::string_view kLabSecondPeerPublic =
    "1rQkhmIeeAhZHIRudwrq7vhSsvO69+IFQ3UJ+mK0Hm8=";
// The LAN host the road warrior reaches through the tunnel.
inline constexpr std::string_view kLabLANHost = "10.77.0.50";

inline config::WireGuardPeer LabWireGuardPeer(std::string id, std::string_view key,
                                              std::string allowed) {
  config::WireGuardPeer peer;
  peer.id = std::move(id);
  peer.enabled = true;
  peer.public_key = key;
  peer.allowed_ips = {std::move(allowed)};
  peer.allowed_networks = {"lan"};
  return peer;
}

// wg0 on 10.99.0.1/24, port 51820, with the road warrior (10.99.0.2) and, with `second`,
// a second peer (10.99.0.3).
inline config::WireGuardInterface LabWireGuard(bool second) {
  config::WireGuardInterface wg;
  wg.id = "road";
  wg.enabled = true;
  wg.name = "wg0";
  wg.mode = "remote_access";
  wg.private_key = kLabRouterWGPrivate;
  wg.listen_port = 51820;
  wg.addresses = {"10.99.0.1/24"};
  wg.peers = {LabWireGuardPeer("laptop", kLabRoadWarriorPublic, "10.99.0.2/32")};
  if (second) wg.peers.push_back(LabWireGuardPeer("phone", kLabSecondPeerPublic, "10.99.0.3/32"));
  return wg;
}

// The lab's configuration with wg0 and, with `daemons`, unbound (DNS over TLS and DNS64),
// a VRRP group on the LAN, an IPFIX exporter of the LAN to WAN 0 and NAT64 on the WAN.
inline config::Config LabSupervisedConfig(bool daemons, bool second_peer = false) {
  config::Config c = LabRouterConfig(0);
  c.system.hostname = "supervised";
  c.vpn.wireguard.interfaces = {LabWireGuard(second_peer)};
  if (!daemons) return c;
  c.dns.privacy = {.provider = "quad9", .transport = "dot"};
  config::VRRPGroup group;
  group.id = "lan";
  group.enabled = true;
  group.network_id = "lan";
  group.vrid = 51;
  group.priority = 150;
  group.virtual_ips = {"10.77.0.254"};
  c.ha.vrrp = {group};
  config::FlowExporterConfig exporter;
  exporter.id = "lab";
  exporter.enabled = true;
  exporter.protocol = "ipfix";
  exporter.collector = RouterLab::WanLink(0).peer_v4 + ":4739";
  exporter.interfaces = {"lan"};
  c.telemetry.flow.exporters = {exporter};
  c.nat.nat64.enabled = true;
  c.nat.nat64.interface = "wan";
  c.nat.nat64.ipv4_address = "192.168.255.1";
  c.nat.nat64.ipv4_pool = "192.168.255.0/24";
  return c;
}

// What the host's systemd-tmpfiles makes in /run at boot for the daemons here, made in the
// lab's /run for its daemons (LabDaemon::HostDir): softflowd's chroot, without which it
// ends soon after its start.
inline base::Status PrepareLabRun(const RouterLab& lab) {
  const std::string run = LabDaemon::HostDir(lab, "/run");
  const std::string chroot = run + "/softflowd/chroot/etc";
  std::error_code ec;
  std::filesystem::create_directories(run, ec);
  if (ec) return std::unexpected(base::Errorf("prepare the lab's /run: %s", ec.message()));
  // The tmpfs the daemon's start would mount, which would hide what is made before it.
  if (auto mounted = lab.MountTmpfs(run); !mounted) return mounted;
  std::filesystem::create_directories(chroot, ec);
  if (!ec) {
    std::filesystem::copy_file("/etc/protocols", chroot + "/protocols",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (ec) return std::unexpected(base::Errorf("prepare the lab's /run: %s", ec.message()));
  return {};
}

// A change that no supervised daemon's file holds: a firewall rule.
inline config::Config WithUnrelatedChange(config::Config c) {
  config::FirewallRule rule;
  rule.id = "lab-no-discard";
  rule.enabled = true;
  rule.direction = "forward";
  rule.source = "lan";
  rule.protocol = "tcp";
  rule.ports = {"9"};
  rule.action = "reject";
  c.firewall.rules.push_back(rule);
  return c;
}

// What a live daemon of `lab` runs: the pid of each supervised daemon ("dnsmasq",
// "unbound", "keepalived", "softflowd", "tayga"; 0 for none) and "wg0", the interface's
// index (0 without one).
inline std::map<std::string, int64_t> LabSupervisedPids(const RouterLab& lab) {
  const std::string run = LabDaemon::HostDir(lab, "/run") + "/vantel-router";
  std::map<std::string, int64_t> pids;
  auto pid = [](const std::string& path) { return supervise::ReadPIDFile(path).value_or(0); };
  pids["dnsmasq"] = pid(run + "/dnsmasq/vantel-dnsmasq.pid");
  pids["unbound"] = pid(run + "/unbound/vantel-unbound.pid");
  pids["keepalived"] = pid(run + "/vrrp/keepalived.pid");
  pids["tayga"] = pid(run + "/nat64/tayga.pid");
  pids["softflowd"] = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(run + "/flowexport", ec)) {
    if (entry.path().extension() == ".pid") pids["softflowd"] = pid(entry.path().string());
  }
  auto link = lab.router().Run({"ip", "-o", "link", "show", "dev", "wg0"});
  pids["wg0"] = 0;
  if (link) {
    auto index = base::ParseInt(link->output.substr(0, link->output.find(':')));
    pids["wg0"] = index.value_or(0);
  }
  return pids;
}

// The road warrior's end in WAN 0: wg0 on 10.99.0.2/24 towards the router's WAN address,
// the LAN behind it, kept alive every second; wg-quick and wireguard-go in a mount of their
// own (the lab directory's "warrior").
inline base::Status StartLabRoadWarrior(const RouterLab& lab) {
  const std::string dir = lab.dir() + "/warrior";
  std::filesystem::create_directories(dir + "/sock");
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const std::string file = dir + "/wg0.conf";
  std::ofstream(file) << "[Interface]\nPrivateKey = " << kLabRoadWarriorPrivate
                      << "\nAddress = 10.99.0.2/24\n\n[Peer]\nPublicKey = " << kLabRouterWGPublic
                      << "\nEndpoint = " << RouterLab::WanLink(0).router_v4
                      << ":51820\nAllowedIPs = 10.99.0.1/32, 10.77.0.0/24\n"
                      << "PersistentKeepalive = 1\n";
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto up = lab.RunInWan(0,
                         [&]() -> std::expected<std::string, base::Error> {
                           executil::ProcessRunner runner;
                           auto out = runner.Run(base::Context::Background(),
                                                 {.name = "wg-quick",
                                                  .args = {"up", file},
                                                  .timeout = std::chrono::seconds(30),
                                                  .lifetime = executil::Lifetime::kStartsDaemon});
                           if (!out) return std::unexpected(out.error());
                           return out->output;
                         },
                         {{"/run/wireguard", dir + "/sock"}});
  if (!up) return std::unexpected(up.error());
  return {};
}

// The LAN host behind the router: kLabLANHost on LAN 0's client with the router as its
// gateway.
inline base::Status AddLabLANHost(const RouterLab& lab) {
  if (auto added = lab.lan().AddAddress("eth0", std::string(kLabLANHost) + "/24"); !added) {
    return added;
  }
  return lab.lan().AddRoute("default", RouterLab::LanLink(0).router_v4);
}

}  // namespace corvane::testing
