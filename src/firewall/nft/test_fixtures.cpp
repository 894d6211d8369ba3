/*
 * Builds the configurations that renderer tests run on and offers helpers to render them and pick
 * lines out of the text. Each Add function edits a configuration that starts as config::Default(),
 * and GoldenFixtures pairs the results with names. Some editors assign whole lists while others
 * append, so their order matters where several run on one configuration, as in CombinedFixture.
 * Several editors also address networks by position, 0 for the LAN and 1 for the WAN, and refer by
 * id to entries that another editor adds.
 */
#include "firewall/nft/test_fixtures.h"

#include <gtest/gtest.h>

#include <utility>

#include "config/default.h"
#include "firewall/nft/render.h"

namespace corvane::nft::testing {
namespace {

// Fields not passed in keep their defaults; callers then set just what their case needs. Some
// callers pass an empty protocol to leave it unspecified.
config::FirewallRule Rule(std::string id, std::string direction, std::string protocol,
                          std::string action) {
  config::FirewallRule r;
  r.id = std::move(id);
  r.enabled = true;
  r.direction = std::move(direction);
  r.protocol = std::move(protocol);
  r.action = std::move(action);
  return r;
}

// A second internal network beside the default LAN.
void AddOptNetwork(config::Config& c) {
  // Appending keeps the default networks at their positions, which other editors index directly.
  c.networks.push_back(Network("iot", "eth2", "opt", "10.20.0.1/24", "10.20.0.0/24"));
}

// Covers an alias with both address families, one with overlapping values and one with IPv6 alone.
// The alias lists and the rules are assigned, so whatever the configuration held there before is
// lost.
void AddAliases(config::Config& c) {
  config::AddressAlias office;
  office.id = "Office-LAN";
  office.values = {"10.0.0.5", "10.1.0.0/16", "2001:db8:10::/48"};
  office.fqdns = {"printer.example.com"};
  office.resolved_values = {"2001:db8::1", "10.9.0.5"};
  config::AddressAlias blocked;
  blocked.id = "blocked";
  // 10.0.0.0/8 covers the resolved 10.1.2.3, which nft would refuse beside it.
  blocked.values = {"10.1.2.3", "10.0.0.0/8", "192.0.2.7"};
  config::AddressAlias v6only;
  v6only.id = "v6-only";
  // With no IPv4 value the v4 element list stays empty, and no set is written for that family.
  v6only.values = {"2001:db8:66::/64"};
  c.firewall.aliases.addresses = {office, blocked, v6only};
  config::PortAlias web;
  web.id = "web";
  web.ports = {"80", "443"};
  c.firewall.aliases.ports = {web};

  auto from_office = Rule("office-web", "forward", "tcp", "allow");
  from_office.source = "Office-LAN";
  // Mixes a port alias, which stands for 80 and 443, with a literal port.
  from_office.ports = {"web", "8080"};
  auto drop_blocked = Rule("drop-blocked", "in", "", "deny");
  drop_blocked.source = "blocked";
  auto ping_v6 = Rule("ping-v6-only", "forward", "icmpv6", "allow");
  ping_v6.destination = "v6-only";
  // Pairs an IPv4 protocol with an alias that has no IPv4 elements.
  auto ping_v4 = Rule("ping-v4-to-v6-only", "forward", "icmp", "allow");
  ping_v4.destination = "v6-only";
  c.firewall.rules = {from_office, drop_blocked, ping_v6, ping_v4};
}

// Covers a plain window, one that crosses midnight, one without days and one without hours.
// Schedules are assigned, rules appended.
void AddSchedules(config::Config& c) {
  config::FirewallSchedule work;
  work.id = "work-hours";
  work.windows = {{.days = {"mon", "tue", "wed", "thu", "fri"}, .start = "08:00", .end = "17:30"}};
  config::FirewallSchedule night;
  night.id = "night";
  // Gives three alternatives: the first window crosses midnight and splits in two, the second adds
  // one with no day match. The capital in "Sat" and the seconds in 13:00:30 exercise the
  // normalizing and the clock parser.
  night.windows = {{.days = {"fri", "Sat"}, .start = "22:00", .end = "06:00"},
                   {.days = {}, .start = "12:00", .end = "13:00:30"}};
  config::FirewallSchedule weekend;
  weekend.id = "weekend";
  // Empty start and end leave the day match alone, covering both days in full.
  weekend.windows = {{.days = {"sun", "sat"}, .start = "", .end = ""}};
  c.firewall.schedules = {work, night, weekend};

  // The three scheduled rules use one direction each: in, forward and out.
  auto r1 = Rule("ssh-work-hours", "in", "tcp", "allow");
  r1.interface = "lan";
  r1.ports = {"22"};
  r1.schedule = "work-hours";
  auto r2 = Rule("games-at-night", "forward", "tcp_udp", "deny");
  r2.source = "lan";
  r2.destination = "wan";
  r2.ports = {"27015-27030"};
  r2.schedule = "night";
  auto r3 = Rule("weekend-out", "out", "", "reject");
  r3.schedule = "weekend";
  c.firewall.rules.insert(c.firewall.rules.end(), {r1, r2, r3});
}

void AddReputation(config::Config& c) {
  auto& r = c.security.ip_reputation;
  r.enabled = true;
  r.allowed_sources = {"198.51.100.7", "2001:db8:aa::/48"};
  r.blocked_sources = {"10.1.0.0/16", "10.0.0.0/8", "192.168.1.1", "198.51.100.0/24",
                       "2001:db8:bad::1", "2001:db8:bad::/64"};
  r.managed_blocked_sources = {"203.0.113.0/25", "203.0.113.128/25", "192.168.1.1/32",
                               "100.64.0.0/10"};
}

// Covers the rule actions, interface groups and rule groups. It appends its rules, so it can run
// after other editors.
void AddUserRules(config::Config& c) {
  AddOptNetwork(c);
  // The group names the iot network, so AddOptNetwork has to run in the same configuration.
  c.interface_groups = {{.id = "internal", .description = "", .interfaces = {"lan", "iot"}}};
  c.firewall.groups = {{.id = "maintenance", .enabled = false, .description = ""},
                       {.id = "ops", .enabled = true, .description = ""}};
  auto ssh = Rule("ssh-admin", "in", "tcp", "allow");
  ssh.interface = "lan";
  ssh.source = "192.168.10.0/24";
  ssh.ports = {"22"};
  auto block_iot = Rule("block-iot", "forward", "all", "deny");
  // Source and destination are network ids here, while ssh-admin gives its source as a prefix.
  block_iot.source = "iot";
  block_iot.destination = "lan";
  block_iot.log = true;
  auto dns_out = Rule("dns-out", "out", "tcp_udp", "allow");
  dns_out.ports = {"53"};
  auto log_only = Rule("log-internal", "forward", "", "log");
  // An interface group is referenced through the interfaces list; ping-in below puts network ids
  // in the same list.
  log_only.interfaces = {"internal"};
  log_only.destination = "wan";
  auto rejected = Rule("reject-telnet", "in", "tcp", "reject");
  rejected.source = "iot";
  rejected.ports = {"23", "2323"};
  rejected.log = true;
  auto ntp = Rule("ntp-v6", "out", "udp", "allow");
  // An IPv6 literal with no family stated elsewhere in the rule.
  ntp.destination = "2001:db8::123";
  ntp.ports = {"123"};
  auto icmp = Rule("ping-in", "in", "icmp", "allow");
  icmp.interfaces = {"lan", "iot"};
  auto disabled = Rule("disabled", "in", "tcp", "allow");
  disabled.enabled = false;
  disabled.ports = {"8080"};
  // The rule itself is enabled, unlike the one before it; what is switched off is its group. The
  // ops-range rule is the counterpart in an enabled group.
  auto hidden = Rule("hidden-by-group", "in", "tcp", "allow");
  hidden.group = "maintenance";
  hidden.ports = {"8081"};
  auto grouped = Rule("ops-range", "in", "udp", "allow");
  grouped.group = "ops";
  grouped.ports = {"60000-61000"};
  c.firewall.rules.insert(c.firewall.rules.end(), {ssh, block_iot, dns_out, log_only, rejected,
                                                   ntp, icmp, disabled, hidden, grouped});
}

// Appends its alias and schedule so that those of earlier editors survive.
void AddOutboundNAT(config::Config& c) {
  config::AddressAlias servers;
  servers.id = "servers";
  // One address per family, so rules naming this alias can concern either.
  servers.values = {"192.168.10.20", "2001:db8:10::20"};
  c.firewall.aliases.addresses.push_back(servers);
  config::FirewallSchedule office;
  office.id = "office";
  // Crosses midnight: Monday 21:00 to 23:59:59, then Tuesday 00:00 to 07:00.
  office.windows = {{.days = {"mon"}, .start = "21:00", .end = "07:00"}};
  c.firewall.schedules.push_back(office);

  config::OutboundNATRule v4;
  v4.id = "nat-v4-only";
  v4.family = "ipv4";
  v4.source = "any";
  v4.interface = "wan";
  v4.mode = "masquerade";
  // Sets no family; the one sign of it in the rule is the IPv4 to_address, while the source alias
  // holds both families. The snat-v6 rule does the same with an IPv6 address.
  config::OutboundNATRule snat;
  snat.id = "snat-servers";
  snat.source = "servers";
  snat.interface = "wan";
  snat.protocol = "tcp_udp";
  snat.source_ports = {"1024-65535"};
  snat.ports = {"443"};
  snat.mode = "snat";
  snat.to_address = "203.0.113.10";
  config::OutboundNATRule snat6;
  snat6.id = "snat-v6";
  snat6.source = "any";
  snat6.interface = "wan";
  snat6.mode = "snat";
  snat6.to_address = "2001:db8:ffff::1";
  config::OutboundNATRule bypass;
  bypass.id = "bypass-vpn";
  bypass.source = "lan";
  bypass.destination = "10.99.0.0/16";
  bypass.interface = "wan";
  bypass.mode = "bypass";
  config::OutboundNATRule scheduled;
  scheduled.id = "night-icmp";
  scheduled.family = "ipv4";
  scheduled.source = "lan";
  scheduled.interface = "wan";
  scheduled.protocol = "icmp";
  scheduled.schedule = "office";
  scheduled.mode = "masquerade";
  config::OutboundNATRule identity;
  identity.id = "servers-v6";
  identity.family = "ipv6";
  identity.source = "any";
  // The alias is named as identity while source stays "any", and the ipv6 family leaves
  // 2001:db8:10::20 as its matching element.
  identity.identity = "servers";
  identity.interface = "wan";
  identity.protocol = "udp";
  identity.mode = "masquerade";
  // Bypass and the specific entries go before the default masquerade.
  auto& out = c.nat.outbound;
  out.insert(out.begin(), {bypass, snat, snat6, scheduled, identity});
  // Goes to the end, behind the entries the default configuration already had.
  out.push_back(v4);
}


// Key material of the right form; the renderer never reads it.
std::string Key(char c) { return std::string(43, c) + "="; }

// The callers give each peer its own letter so that public keys differ. allowed_ips are the peer's
// tunnel prefixes, while allowed_networks also takes network ids, addresses and "any".
config::WireGuardPeer Peer(std::string id, char key, std::vector<std::string> allowed_ips,
                           std::vector<std::string> allowed_networks) {
  config::WireGuardPeer peer;
  peer.id = std::move(id);
  peer.enabled = true;
  peer.public_key = Key(key);
  peer.allowed_ips = std::move(allowed_ips);
  peer.allowed_networks = std::move(allowed_networks);
  return peer;
}

// Starts as an enabled remote_access interface without profile or peers; callers change those
// fields afterwards. All interfaces made here share one private key.
config::WireGuardInterface WireGuard(std::string id, std::string name, int64_t port,
                                     std::vector<std::string> addresses) {
  config::WireGuardInterface wg;
  wg.id = std::move(id);
  wg.enabled = true;
  wg.name = std::move(name);
  wg.mode = "remote_access";
  wg.private_key = Key('P');
  wg.listen_port = port;
  wg.addresses = std::move(addresses);
  return wg;
}

// The LAN in a VRF with its own resolvers, an MSS clamp on the WAN, IPv6 control traffic,
// the management API on every address, and one device policy of each mode.
void AddAccessAndDNS(config::Config& c) {
  // Expects the LAN at position 0 and the WAN at position 1, so networks may be appended before
  // this runs but not inserted in front.
  c.ipv6.enabled = true;
  c.ipv6.wan_interface = "wan";
  c.ipv6.prefix_delegation.enabled = true;
  c.ipv6.prefix_delegation.prefix_length = 56;
  c.ipv6.lan_prefixes = {{.network_id = "lan",
                          .enabled = true,
                          .prefix_id = 1,
                          .slaac = false,
                          .dhcpv6 = false,
                          .router_advertisements = false}};
  c.system.management_listen = "0.0.0.0:8443";
  // This reference points into the networks vector and would dangle if a network were added while
  // it is in use.
  auto& lan = c.networks[0];
  lan.interface.vrf = config::VRFConfig{.name = "vrf-lan", .table = 10};
  lan.dns_policy = {.mode = "custom", .servers = {"192.0.2.53", "2001:db8::53"}};
  lan.dhcp.static_leases = {{"l-printer", "aa:bb:cc:dd:ee:01", "192.168.10.31", ""}};
  c.networks[1].interface.mss_clamp = 1452;

  config::DeviceIdentity tablet;
  tablet.id = "tablet";
  tablet.confirmed = true;
  tablet.policy_eligible = true;
  tablet.bindings = {{"ipv4", "192.168.10.23", "lan", "trusted"}};
  config::DeviceIdentity printer;
  printer.id = "printer";
  printer.confirmed = true;
  printer.policy_eligible = true;
  printer.bindings = {{"ipv4", "192.168.10.30", "lan", "trusted"},
                      {"static_lease", "l-printer", "lan", "trusted"},
                      {"ipv4", "192.168.10.99", "wan", "trusted"}};
  c.devices = {tablet, printer};

  config::DNSDevicePolicy router_mode;
  router_mode.id = "tablet-dns";
  router_mode.enabled = true;
  router_mode.device_id = "tablet";
  router_mode.network_id = "lan";
  router_mode.mode = "router";
  // resolved_ips are filled in by hand, as nothing here derives them from the device bindings, so
  // the two must be kept in step.
  router_mode.resolved_ips = {"192.168.10.23"};
  config::DNSDevicePolicy custom_mode;
  custom_mode.id = "printer-dns";
  custom_mode.enabled = true;
  custom_mode.device_id = "printer";
  custom_mode.network_id = "lan";
  custom_mode.mode = "custom";
  custom_mode.servers = {"198.51.100.53", "2001:db8::35"};
  // Matches the printer's two lan bindings, the direct .30 and the lease's .31. The .99 address is
  // left out because it is bound to wan.
  custom_mode.resolved_ips = {"192.168.10.30", "192.168.10.31"};
  c.dns.device_policies = {router_mode, custom_mode};
}

// Leaves host and device_id empty; the caller sets one of them to say what the resource points to.
config::MeshGatewayLANResource Resource(std::string id, std::string protocol,
                                        std::vector<std::string> ports,
                                        std::vector<std::string> sources) {
  config::MeshGatewayLANResource r;
  r.id = std::move(id);
  r.enabled = true;
  r.network_id = "lan";
  r.protocol = std::move(protocol);
  r.ports = std::move(ports);
  r.mesh_source_cidrs = std::move(sources);
  r.allowed_group_ids = {"admins"};
  return r;
}

// A site gateway on mesh0 with a host, a device identity and an ICMP resource.
void AddMeshGateway(config::Config& c) {
  auto& gw = c.mesh.site_gateway;
  gw.enabled = true;
  gw.coordinator_url = "https://coord.example";
  gw.coordinator_id = "coord-1";
  gw.router_gateway_id = "gw-1";
  gw.linked_peer_id = "peer-1";
  gw.mesh_interface = "mesh0";
  gw.exported_networks = {{"lan", true, ""}};
  gw.policy.contract_version = "site-gateway.v1";
  gw.policy.desired_policy_version = 3;
  // Has the shape of a SHA-256 digest, 64 hexadecimal characters, but is not computed from the
  // policy.
  gw.policy.policy_hash = "sha256:" + std::string(64, 'a');
  gw.policy.policy_hash_algorithm = "mesh-sha256-router-policy-resources-v1";
  auto nas = Resource("nas", "tcp", {"445"}, {"100.64.0.0/10"});
  nas.host = "192.168.10.20";
  auto printing = Resource("printing", "tcp_udp", {"631", "9100"}, {"100.64.1.0/24", "100.64.2.7/32"});
  // Refers to the device that AddAccessAndDNS creates, so both editors are needed together.
  printing.device_id = "printer";
  // An ICMP resource has no ports, so the list is empty.
  auto ping = Resource("ping-nas", "icmp", {}, {"100.64.0.0/10"});
  // The same host as nas, written as a /32 prefix instead of a bare address.
  ping.host = "192.168.10.20/32";
  c.mesh.site_gateway.policy.resources = {nas, printing, ping};
}

// Outside profile mode: VRF, DNS policies, device policies, the mesh gateway; a disabled
// WireGuard interface changes nothing.
void AddUnprofiled(config::Config& c) {
  AddOptNetwork(c);
  AddAccessAndDNS(c);
  AddMeshGateway(c);
  auto off = WireGuard("off", "wg9", 51999, {"10.9.9.1/24"});
  // InternalNetworks skips disabled interfaces, so wg9 must not show up among the internal
  // networks.
  off.enabled = false;
  c.vpn.wireguard.interfaces = {off};
}

// Profile mode: profiled networks, a configured policy, two WireGuard interfaces with peers.
void AddProfiles(config::Config& c) {
  AddAccessAndDNS(c);
  AddMeshGateway(c);
  c.services.ntp.enabled = true;
  auto guest = Network("guest", "eth2", "opt", "10.30.0.1/24", "10.30.0.0/24");
  guest.profile = "guest";
  auto quarantine = Network("quarantine", "eth3", "opt", "10.40.0.1/24", "10.40.0.0/24");
  quarantine.profile = "quarantine";
  auto partners = Network("partners", "eth4", "lan", "10.50.0.1/24", "10.50.0.0/24");
  partners.profile = "partners";
  // Added at the end, which keeps the LAN and WAN at the positions used by AddAccessAndDNS.
  c.networks.insert(c.networks.end(), {guest, quarantine, partners});
  // The id equals the profile of the partners network, which ties the two together. All three
  // access fields are given even though the policy names a parent.
  c.firewall.profile_policies = {{.id = "partners",
                                  .description = "Partner desks",
                                  .inherits = "lab",
                                  .router_access = "reject",
                                  .inter_network = "allow",
                                  .wan_access = "reject"}};

  // Carries both address families and no profile, so ProfileManagementAPIInterfaces judges it by
  // the "vpn" policy.
  auto road = WireGuard("road", "wg0", 51820, {"10.8.0.1/24", "fd00:8::1/64"});
  road.peers = {Peer("laptop", 'L', {"10.8.0.2/32"}, {"lan", "any"}),
                Peer("phone", 'M', {"10.8.0.3/32", "fd00:8::3/128"}, {"192.168.10.20", "guest"})};
  // Lists its IPv6 address first, the reverse of the road interface, so code that assumes the
  // first address is IPv4 would show up.
  auto site = WireGuard("site", "wg1", 51821, {"fd00:9::1/64", "10.9.0.1/24"});
  site.mode = "site_to_site";
  site.profile = "admin";
  site.peers = {Peer("branch", 'B', {"10.99.0.0/16"}, {"lan", "wan", "203.0.113.0/24"})};
  c.vpn.wireguard.interfaces = {road, site};
}

// Every inbound NAT kind on a static WAN address, reflection through the LAN and through a
// WireGuard peer, QoS rules with device bindings and static leases, and DNS custody.
void AddTranslations(config::Config& c) {
  auto& wan = c.networks[1];
  wan.interface.mode = "static";
  wan.interface.address = "203.0.113.5/24";
  wan.cidr = "203.0.113.0/24";
  c.dns.privacy.leak_protection = true;
  c.networks[0].dhcp.static_leases = {{"l-phone", "aa:bb:cc:dd:ee:02", "192.168.10.32", ""}};

  auto road = WireGuard("road", "wg0", 51820, {"10.8.0.1/24"});
  road.mode = "site_to_site";
  road.peers = {Peer("nas-site", 'N', {"10.8.0.2/32", "192.168.50.0/24"}, {"lan"})};
  c.vpn.wireguard.interfaces = {road};

  config::PortForwardRule web;
  web.id = "web";
  web.enabled = true;
  web.wan_interface = "wan";
  web.protocol = "tcp_udp";
  web.external_port = "8080";
  web.internal_target = "192.168.10.20";
  web.internal_port = "80";
  web.reflection = true;
  // Copying web carries over the enabled flag, the WAN interface and reflection; just the fields
  // that differ are set again.
  config::PortForwardRule site = web;
  site.id = "site-nas";
  site.protocol = "tcp";
  site.external_port = "8443";
  site.internal_target = "192.168.50.10";
  site.internal_port = "443";
  // Also a copy of web, so reflection has to be turned off explicitly further down.
  config::PortForwardRule v6 = web;
  v6.id = "web-v6";
  v6.protocol = "tcp";
  v6.family = "ipv6";
  v6.external_address = "2001:db8:ff::5";
  v6.external_port = "443";
  v6.internal_target = "2001:db8:10::20";
  v6.internal_port = "443";
  v6.reflection = false;
  c.nat.forwards = {web, site, v6};

  config::OneToOneNATRule camera;
  camera.id = "camera";
  camera.enabled = true;
  camera.interface = "wan";
  camera.external_address = "203.0.113.10";
  camera.internal_address = "192.168.10.40";
  camera.reflection = true;
  c.nat.one_to_one = {camera};
  // Both prefixes are /48, so the translation swaps the network part and leaves the remaining 80
  // bits in place.
  c.nat.nptv6 = {{.id = "site-v6",
                  .enabled = true,
                  .description = "",
                  .interface = "wan",
                  .internal_prefix = "fd00:10::/48",
                  .external_prefix = "2001:db8:10::/48",
                  .allow_inbound = true}};
  c.nat.nat64.enabled = true;

  c.qos.classes = {{.id = "realtime", .description = "", .priority = 1, .bandwidth_min_kbps = 0,
                    .bandwidth_max_kbps = 0, .dscp = "ef"},
                   {.id = "bulk", .description = "", .priority = 7, .bandwidth_min_kbps = 0,
                    .bandwidth_max_kbps = 0, .dscp = "le"}};
  config::DeviceIdentity phone;
  phone.id = "phone";
  phone.confirmed = true;
  // The MAC is the one of the l-phone lease in another notation, with capitals and dashes instead
  // of colons. The lease binding below names the same lease by its id.
  phone.bindings = {{"mac", "AA-BB-CC-DD-EE-02", "", "trusted"},
                    {"static_lease", "l-phone", "lan", "trusted"},
                    {"ipv6", "2001:db8:10::32", "", "trusted"}};
  c.devices = {phone};
  // The three QoS rules select traffic in different ways: by network, by device and by
  // destination.
  config::QoSRule voip;
  voip.id = "voip";
  voip.enabled = true;
  voip.network_id = "lan";
  voip.protocol = "udp";
  voip.ports = {"5060", "10000-20000"};
  voip.class_id = "realtime";
  config::QoSRule calls;
  calls.id = "phone-calls";
  calls.enabled = true;
  calls.device_id = "phone";
  calls.protocol = "tcp_udp";
  calls.ports = {"443"};
  calls.class_id = "realtime";
  config::QoSRule backups;
  backups.id = "backups";
  backups.enabled = true;
  backups.destination = "203.0.113.0/24";
  // Names a protocol but no ports.
  backups.protocol = "tcp";
  backups.class_id = "bulk";
  c.qos.rules = {voip, calls, backups};
}

}  // namespace

// address is the router's own address with its prefix length, cidr the network it lies in; nothing
// checks that they agree. The mode is set to static because an address is given.
config::NetworkConfig Network(std::string id, std::string name, std::string role,
                              std::string address, std::string cidr) {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  n.interface.mode = "static";
  n.interface.address = std::move(address);
  n.cidr = std::move(cidr);
  return n;
}

// The second list stands for addresses resolved from names, so a test can supply them without any
// lookup.
config::AddressAlias Alias(std::string id, std::vector<std::string> values,
                           std::vector<std::string> resolved) {
  config::AddressAlias alias;
  alias.id = std::move(id);
  alias.values = std::move(values);
  alias.resolved_values = std::move(resolved);
  return alias;
}

// Each entry starts from a fresh default configuration, so no fixture sees the edits of another.
std::vector<Fixture> GoldenFixtures() {
  std::vector<Fixture> out;
  // Takes a plain function pointer, with null meaning the unedited default.
  auto add = [&](std::string name, void (*edit)(config::Config&)) {
    config::Config c = config::Default();
    if (edit != nullptr) edit(c);
    out.push_back({std::move(name), std::move(c)});
  };
  add("default", nullptr);
  add("aliases", AddAliases);
  add("schedules", AddSchedules);
  add("reputation", AddReputation);
  add("user_rules", AddUserRules);
  add("outbound_nat", AddOutboundNAT);
  // Added directly because CombinedFixture builds its own configuration and does not edit one
  // passed in.
  out.push_back({"combined", CombinedFixture()});
  add("unprofiled", AddUnprofiled);
  add("profiles", AddProfiles);
  add("translations", AddTranslations);
  return out;
}

// AddAliases must come first because it assigns the rules and address aliases, and AddSchedules
// must precede AddOutboundNAT because it assigns the schedules. In this order the result has 4 + 3
// + 10 = 17 firewall rules, four address aliases and four schedules.
config::Config CombinedFixture() {
  config::Config c = config::Default();
  AddAliases(c);
  AddSchedules(c);
  AddReputation(c);
  AddUserRules(c);
  AddOutboundNAT(c);
  return c;
}

// Returns the rule lines of the first chain with this name, without their indentation and without
// the "type" line of a base chain. An absent chain and an empty one both give an empty list, so a
// test that expects no lines cannot tell them apart.
std::vector<std::string> ChainLines(std::string_view text, std::string_view chain) {
  // The space and brace after the name keep a chain from matching a longer name that begins the
  // same way. Indentation must equal what the renderer writes.
  const std::string header = "  chain " + std::string(chain) + " {\n";
  size_t at = text.find(header);
  if (at == std::string_view::npos) return {};
  std::vector<std::string> out;
  at += header.size();
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // On a last line without a newline, end is npos; substr then clamps the length to the rest of
    // the text, and the check below ends the loop.
    std::string_view line = text.substr(at, end - at);
    // Tested before the indentation is removed, so a closing brace nested deeper does not end the
    // chain.
    if (line == "  }") break;
    if (line.starts_with("    ")) line.remove_prefix(4);
    if (!line.starts_with("type ")) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// Plain substring search that keeps order and repeats; an empty needle selects every line.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A smaller gateway than AddMeshGateway sets up, with one TCP 445 resource whose host and sources
// the test varies. Existing resources are replaced, and no allowed groups are set.
void MeshGatewayToNas(config::Config& c, std::string host, std::vector<std::string> sources) {
  auto& gw = c.mesh.site_gateway;
  gw.enabled = true;
  gw.mesh_interface = "mesh0";
  gw.router_gateway_id = "gw-1";
  config::MeshGatewayLANResource nas;
  nas.id = "nas";
  nas.enabled = true;
  nas.network_id = "lan";
  nas.host = std::move(host);
  nas.protocol = "tcp";
  nas.ports = {"445"};
  nas.mesh_source_cidrs = std::move(sources);
  gw.policy.resources = {nas};
}

std::string RenderedText(const config::Config& c) {
  auto r = Render(c);
  // EXPECT_TRUE does not stop the test: a failed render is recorded with its error text, and the
  // caller goes on with an empty string.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? r->text : "";
}

}  // namespace corvane::nft::testing
