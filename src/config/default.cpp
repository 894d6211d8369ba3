/*
 * Builds the configuration a router starts from, as a plain value made anew on each call.
 * Default() fills the top-level sections itself and takes the two networks and the auth settings
 * from the helpers above it. What it leaves alone keeps the initial value from its struct. The
 * values are written in normal form by hand, so a changed one must stay trimmed and in the
 * expected case.
 */
#include "config/default.h"

#include "config/security_rules.h"

namespace corvane::config {
namespace {

NetworkConfig DefaultLAN() {
  NetworkConfig lan;
  lan.id = "lan";
  lan.interface.name = "eth1";
  lan.interface.role = "lan";
  lan.interface.mode = "static";
  lan.interface.address = "192.168.10.1/24";
  lan.cidr = "192.168.10.0/24";
  lan.dhcp.enabled = true;
  // The pool lies inside lan.cidr and above the router's own .1, so no lease can collide with it.
  lan.dhcp.range_start = "192.168.10.100";
  lan.dhcp.range_end = "192.168.10.250";
  lan.dhcp.dns_server = "192.168.10.1";
  return lan;
}

NetworkConfig DefaultWAN() {
  NetworkConfig wan;
  wan.id = "wan";
  wan.interface.name = "eth0";
  wan.interface.role = "wan";
  wan.interface.mode = "dhcp";
  wan.cidr = "0.0.0.0/0";
  return wan;
}

AuthSecurityConfig DefaultAuth() {
  AuthSecurityConfig auth;
  auth.password = {.min_runes = 15, .max_runes = 256, .reject_common_passwords = true};
  // Durations are text here; members not named in these initialisers keep their defaults.
  auth.session = {.ttl = "12h", .cookie_same_site = "strict", .max_sessions = 128};
  auth.login = {.lockout_threshold = 5, .lockout_duration = "5m"};
  auth.mfa.mode = "disabled";
  auth.api_tokens.mode = "disabled";
  auth.certificates = {
      .require_https = true, .lifecycle = "unmanaged", .rotation_reminder = "720h"};
  return auth;
}

}  // namespace

Config Default() {
  Config config;
  config.version = "router-config/v0.1";
  config.system.hostname = "vantel-router";
  // A loopback address: other hosts cannot connect to it directly.
  config.system.management_listen = "127.0.0.1:8088";
  config.networks = {DefaultLAN(), DefaultWAN()};

  config.dns.domain = "lan";
  config.dns.privacy = {.provider = "quad9", .transport = "dot", .leak_protection = true};

  config.security.intrusion = DefaultIntrusionConfig();
  config.security.auth = DefaultAuth();

  config.firewall.default_wan_in = "deny";
  config.firewall.default_lan_out = "allow";

  OutboundNATRule masquerade;
  masquerade.id = "nat-lan-to-wan";
  // Source and interface repeat the ids set in DefaultLAN and DefaultWAN; rename them together.
  masquerade.source = "lan";
  masquerade.interface = "wan";
  masquerade.mode = "masquerade";
  config.nat.outbound = {masquerade};

  // A wired-only default: no radios or modems are claimed.
  CapabilityStateConfig unsupported;
  unsupported.state = "unsupported";
  unsupported.reason = "wired-only default profile";
  config.access.wifi.capability = unsupported;
  config.access.cellular.capability = unsupported;
  return config;
}

}  // namespace corvane::config
