/*
 * Tests the policy checks mostly through ValidateMeshGateway, so the lookup, the exported set and
 * the lease map are built from a whole config and the parts are tried together. A case starts from
 * a fixture that draws no errors, changes a few fields and states the complete list of expected
 * errors, which also shows that nothing else is reported. The lease lookup tests go a shorter way:
 * they build the map from bare networks and query it directly. Since many cases put several broken
 * resources in one policy, the index in each message tells which resource it belongs to.
 */
#include "router/validate/mesh/mesh_gateway_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;
using Resource = config::MeshGatewayLANResource;

// A std::string and not a literal, so that `kR + "[0].id"` joins the parts; adding two literals
// would not compile.
const std::string kR = "mesh.site_gateway.policy.resources";

Resource ValidResource(std::string id = "r1") {
  Resource resource;
  resource.id = std::move(id);
  resource.enabled = true;
  resource.network_id = "lan";
  resource.host = "192.168.10.20";
  resource.protocol = "tcp";
  resource.ports = {"22"};
  resource.allowed_group_ids = {"admins"};
  resource.mesh_source_cidrs = {"100.64.0.0/10"};
  return resource;
}

// An enabled gateway exporting "lan" (192.168.10.0/24, router at 192.168.10.1 on eth1), a
// static WAN at 203.0.113.2 and an OPT "iot" that is not exported, with one valid resource.
config::Config Fixture() {
  // The edits below go by position and count on the default config listing the LAN first and the
  // WAN second.
  config::Config cfg = config::Normalize(config::Default());
  cfg.networks[1].interface.mode = "static";
  // Gives the router a known address outside the LAN, which the host test uses to provoke two
  // errors at once.
  cfg.networks[1].interface.address = "203.0.113.2/24";
  config::NetworkConfig iot;
  iot.id = "iot";
  iot.interface.name = "eth2";
  iot.interface.role = "opt";
  iot.interface.mode = "static";
  iot.interface.address = "10.20.0.1/24";
  iot.cidr = "10.20.0.0/24";
  // Lands at index 2, where the test of shared router addresses edits it.
  cfg.networks.push_back(iot);
  cfg.networks[0].dhcp.static_leases = {{"l-cam", "aa:bb:cc:dd:ee:01", "192.168.10.31", ""}};
  config::MeshSiteGatewayConfig& gw = cfg.mesh.site_gateway;
  gw.enabled = true;
  gw.coordinator_url = "https://coord.example";
  gw.coordinator_id = "coord-1";
  gw.router_gateway_id = "gw-1";
  gw.linked_peer_id = "peer-1";
  gw.mesh_interface = "wg-mesh";
  gw.exported_networks = {{"lan", true, ""}};
  gw.policy.contract_version = "site-gateway.v1";
  gw.policy.desired_policy_version = 3;
  // Has the right form, 64 hex digits after the optional prefix, and is not derived from the
  // resources; the checks look at the form alone.
  gw.policy.policy_hash = "sha256:" + std::string(64, 'a');
  gw.policy.policy_hash_algorithm = "mesh-sha256-router-policy-resources-v1";
  gw.policy.resources = {ValidResource()};
  // The edits above are not normalized again here. The tests with a loop of their own call
  // Normalize after making their change.
  return cfg;
}

using Case = detail::Case<>;

void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(cases, Fixture(), [](const config::Config& cfg, Result& result) {
    // The lookup is built from the edited config, so a case that changes networks or devices is
    // judged by its own data. The temporary lives until the call returns, which is as long as the
    // references held by the policy inputs need it.
    ValidateMeshGateway(BuildLookup(cfg), cfg, result);
  });
}

config::MeshGatewayPolicyConfig& Policy(config::Config& cfg) {
  return cfg.mesh.site_gateway.policy;
}

// Needs at least one resource, so a case that has cleared the list or reset the policy must not
// call it.
Resource& First(config::Config& cfg) { return Policy(cfg).resources[0]; }

TEST(ValidateMeshGatewayPolicy, ContractFields) {
  RunCases({
      {"the fixture", [](config::Config&) {}, {}},
      {"times and correlation id alone are no policy",
       [](config::Config& c) {
         // Resets all five fields that make a policy present. The text "never" is no RFC 3339
         // time, yet it draws nothing because the check returns before it reads the times.
         Policy(c) = {};
         Policy(c).generated_at = "never";
         Policy(c).audit_correlation_id = "x";
       },
       {}},
      {"a hash alone makes a policy",
       [](config::Config& c) {
         Policy(c) = {};
         // A bare digest without "sha256:" is valid, so no hash error is expected. The version
         // stays 0 without an error because there are no resources, which leaves the two missing
         // fields.
         Policy(c).policy_hash = std::string(64, 'b');
       },
       {"mesh.site_gateway.policy.contract_version is required when a Site Gateway policy is "
        "present",
        "mesh.site_gateway.policy.policy_hash_algorithm is required when a Site Gateway policy "
        "is present"}},
      {"wrong values",
       [](config::Config& c) {
         Policy(c).contract_version = "site-gateway.v2";
         // One digit short of 64.
         Policy(c).policy_hash = std::string(63, 'a');
         Policy(c).policy_hash_algorithm = "sha256";
         // A date without a time is not a full RFC 3339 date-time.
         Policy(c).generated_at = "2026-01-01";
         Policy(c).expires_at = "tomorrow";
       },
       {"mesh.site_gateway.policy.contract_version must be \"site-gateway.v1\"",
        "mesh.site_gateway.policy.policy_hash must be a 64-character SHA-256 hex digest",
        "mesh.site_gateway.policy.policy_hash_algorithm must be "
        "\"mesh-sha256-router-policy-resources-v1\"",
        "mesh.site_gateway.policy.generated_at must be RFC3339",
        "mesh.site_gateway.policy.expires_at must be RFC3339"}},
      {"resources need a version",
       [](config::Config& c) { Policy(c).desired_policy_version = 0; },
       {"mesh.site_gateway.policy.desired_policy_version is required when resources are "
        "present"}},
      {"a negative version without resources",
       [](config::Config& c) {
         // The contract version and the hash keep the policy present after the resources are gone,
         // which shows that the test for negative versions does not depend on resources.
         Policy(c).desired_policy_version = -1;
         Policy(c).resources.clear();
       },
       {"mesh.site_gateway.policy.desired_policy_version must not be negative"}},
      {"101 resources: the limit, and each still checked",
       [](config::Config& c) {
         Policy(c).resources.clear();
         // One more than the limit of 100. The ids r0 to r100 are distinct, so no duplicate errors
         // mix in.
         for (int i = 0; i < 101; ++i) {
           // Appended, not "r" + ...: GCC 12 -O3 false -Wrestrict in std::string.
           const std::string id = std::string("r").append(std::to_string(i));
           Policy(c).resources.push_back(ValidResource(id));
         }
         // Breaks the one resource past the limit: its error at index 100 proves that the loop
         // runs to the end of the list.
         Policy(c).resources[100].host = "192.168.10.1";
       },
       {"mesh.site_gateway.policy.resources supports at most 100 resources",
        kR + "[100].host must not target router interface address lan"}},
      {"enabled resources need the mesh interface",
       [](config::Config& c) { c.mesh.site_gateway.mesh_interface = ""; },
       {"mesh.site_gateway.mesh_interface is required when enabled policy resources are "
        "present"}},
  });
}

TEST(ValidateMeshGatewayResource, IdNetworkProtocolAndGroups) {
  RunCases({
      {"ids: missing, malformed and repeated",
       [](config::Config& c) {
         // The four ids give three errors: none for the first "r", and a duplicate for the second.
         Policy(c).resources = {ValidResource(""), ValidResource("-r"), ValidResource("r"),
                                ValidResource("r")};
       },
       {kR + "[0].id is required", kR + "[1].id must start with an ASCII letter or digit",
        "duplicate mesh Site Gateway resource id \"r\""}},
      {"networks: missing, unknown, WAN and not exported",
       [](config::Config& c) {
         // All four start out valid, so the errors come from the network and target changes below.
         Policy(c).resources = {ValidResource("a"), ValidResource("b"), ValidResource("c"),
                                ValidResource("d")};
         // A missing network id ends the network check early, so no error about exports follows
         // it.
         Policy(c).resources[0].network_id = "";
         Policy(c).resources[0].host = "";
         // No device is configured under this id. The device replaces the host as target, so the
         // resource draws no error for lacking one.
         Policy(c).resources[0].device_id = "cam";
         // The host stays 192.168.10.20. An unknown network has no prefix to compare it with, so
         // no containment error is expected.
         Policy(c).resources[1].network_id = "ghost";
         Policy(c).resources[2].network_id = "wan";
         // The WAN has no internal prefix either, and this is no router address, so the host
         // itself draws nothing.
         Policy(c).resources[2].host = "10.9.9.9";
         Policy(c).resources[3].network_id = "iot";
         Policy(c).resources[3].host = "10.20.0.5";
       },
       {kR + "[0].network_id is required",
        kR + "[0].device_id must reference a configured device identity",
        kR + "[1].network_id must reference a configured network",
        kR + "[1].network_id must be explicitly enabled in mesh.site_gateway.exported_networks "
             "before publishing a resource",
        kR + "[2].network_id must not reference a WAN network",
        kR + "[2].network_id must be explicitly enabled in mesh.site_gateway.exported_networks "
             "before publishing a resource",
        kR + "[3].network_id must be explicitly enabled in mesh.site_gateway.exported_networks "
             "before publishing a resource"}},
      {"a disabled resource outside the exports is still judged in its own fields",
       [](config::Config& c) {
         // Switches off three demands: the export, the group minimum and the sources. Form errors
         // in the host, groups and ports are still expected.
         First(c).enabled = false;
         First(c).network_id = "iot";
         // The first address of the /24 of "iot". The boundary error shows that the prefix is
         // looked up for configured networks even when they are not exported.
         First(c).host = "10.20.0.0";
         First(c).ports = {"0"};
         First(c).allowed_group_ids = {"-g"};
         First(c).mesh_source_cidrs.clear();
       },
       {kR + "[0].host must not be a network or broadcast address",
        kR + "[0].allowed_group_ids[0] must start with an ASCII letter or digit",
        kR + "[0].ports[0] port must be between 1 and 65535"}},
      {"target, protocol and groups",
       [](config::Config& c) {
         Policy(c).resources = {ValidResource("a"), ValidResource("b")};
         Policy(c).resources[0].host = "";
         // With no protocol the port list {"22"} is left alone, so the protocol error stands
         // without a port error.
         Policy(c).resources[0].protocol = "";
         Policy(c).resources[0].allowed_group_ids.clear();
         Policy(c).resources[1].protocol = "SCTP";
         // Index 1 is blank, 2 is malformed, 3 repeats 0, and 4 repeats the malformed 2 and so is
         // reported twice.
         Policy(c).resources[1].allowed_group_ids = {"admins", " ", "-x", "admins", "-x"};
       },
       {kR + "[0] requires host or device_id",
        kR + "[0].protocol is required, allowed values: tcp, udp, tcp_udp, icmp, icmpv6",
        kR + "[0].allowed_group_ids requires at least one group for enabled resources",
        kR + "[1].protocol must be one of: tcp, udp, tcp_udp, icmp, icmpv6",
        kR + "[1].allowed_group_ids[1] is required",
        kR + "[1].allowed_group_ids[2] must start with an ASCII letter or digit",
        kR + "[1].allowed_group_ids[3] duplicates another allowed group",
        kR + "[1].allowed_group_ids[4] must start with an ASCII letter or digit",
        kR + "[1].allowed_group_ids[4] duplicates another allowed group"}},
  });
}

TEST(ValidateMeshGatewayResourceHost, SingleUsableHostInsideTheNetwork) {
  struct Want {
    std::string host;
    Strings errors;
  };
  const std::string h = kR + "[0].host";
  const Want cases[] = {
      {"192.168.10.20/32", {}},
      {"192.168.10.0/24", {h + " must be a single host, not a broad CIDR prefix"}},
      {"nas.lan", {h + " must be an IP address or single-host CIDR prefix"}},
      {"0.0.0.0", {h + " must be a usable host address"}},
      {"192.168.10.1", {h + " must not target router interface address lan"}},
      {"192.168.10.0", {h + " must not be a network or broadcast address"}},
      {"192.168.10.255", {h + " must not be a network or broadcast address"}},
      {"192.168.20.5", {h + " must be inside the selected LAN/OPT network"}},
      {"203.0.113.2",
       {h + " must be inside the selected LAN/OPT network",
        h + " must not target router interface address wan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A fresh fixture for each host keeps one case's change out of the next.
    config::Config cfg = Fixture();
    First(cfg).host = c.host;
    cfg = config::Normalize(cfg);
    Result result;
    ValidateMeshGateway(BuildLookup(cfg), cfg, result);
    // Compares the complete list, so an extra, missing or reordered error fails the case.
    EXPECT_EQ(result.errors, c.errors);
  }
}

TEST(ValidateMeshGatewayResourceHost, NamesTheFirstNetworkInListOrder) {
  // Two networks share the router address; the message must not depend on map order.
  config::Config cfg = Fixture();
  cfg.networks[2].interface.address = "192.168.10.1/24";
  // "aaa0" sorts before "eth1", and "iot" before "lan", so a search in interface or id order would
  // name "iot". The expected "lan" comes first in the network list.
  cfg.networks[2].interface.name = "aaa0";
  First(cfg).host = "192.168.10.1";
  cfg = config::Normalize(cfg);
  Result result;
  ValidateMeshGateway(BuildLookup(cfg), cfg, result);
  EXPECT_EQ(result.errors, (Strings{kR + "[0].host must not target router interface address lan"}));
}

// The defaults describe a usable identity, so a case spells out its bindings and at most the flag
// it turns off.
config::DeviceIdentity Identity(std::string id, std::vector<config::DeviceIdentityBinding> b,
                                bool confirmed = true, bool eligible = true) {
  config::DeviceIdentity identity;
  identity.id = std::move(id);
  identity.confirmed = confirmed;
  identity.policy_eligible = eligible;
  identity.bindings = std::move(b);
  return identity;
}

TEST(ValidateMeshGatewayResourceDevice, TrustedBindingScopedToTheNetwork) {
  const std::string d = kR + "[0].device_id";
  const std::string none =
      d +
      " must have at least one trusted IP or static lease binding scoped to the resource "
      "network";
  struct Want {
    const char* name;
    config::DeviceIdentity identity;
    Strings errors;
  };
  // A binding lists its type, value, network id and trust. An empty network id fits the resource's
  // "lan", so "l-cam" is looked up there and gives 192.168.10.31. In the case with three bindings
  // the first two addresses draw an error each, but the third counts, so the `none` message is
  // absent. The same address scoped to "iot" is skipped and leaves nothing that counts.
  const Want cases[] = {
      {"trusted address in the network",
       Identity("dev", {{"ipv4", "192.168.10.30", "lan", ""}}),
       {}},
      {"trusted static lease of the network",
       Identity("dev", {{"static_lease", "l-cam", "", ""}}),
       {}},
      {"only a hint", Identity("dev", {{"ipv4", "192.168.10.30", "", "hint"}}), {none}},
      {"scoped to another network",
       Identity("dev", {{"ipv4", "192.168.10.30", "iot", ""}}),
       {none}},
      {"unknown lease and other binding types are skipped",
       Identity("dev", {{"static_lease", "l-none", "", ""}, {"mac", "aa:bb:cc:dd:ee:01", "", ""}}),
       {none}},
      {"an outside and a router address do not count; a later good one does",
       Identity("dev", {{"ipv4", "10.9.9.9", "", ""},
                        {"ipv4", "192.168.10.1", "", ""},
                        {"ipv6", "192.168.10.32", "", ""}}),
       {d + " trusted address must be inside the selected LAN/OPT network",
        d + " must not resolve to a router interface address"}},
      {"not confirmed",
       Identity("dev", {{"ipv4", "192.168.10.30", "", ""}}, false),
       {d + " must reference a confirmed policy-eligible device identity"}},
      {"unknown identity",
       Identity("other", {}),
       {d + " must reference a configured device identity"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Fixture();
    cfg.devices = {c.identity};
    // Leaves the device as the sole target, so no error can come from the host check.
    First(cfg).host = "";
    // Matches every identity in the table but "other", which is how the last case gets its unknown
    // reference.
    First(cfg).device_id = "dev";
    // The cases leave the trust empty while TrustedBindingAddress accepts just "trusted", so they
    // depend on the config being normalized before it is judged.
    cfg = config::Normalize(cfg);
    Result result;
    ValidateMeshGateway(BuildLookup(cfg), cfg, result);
    EXPECT_EQ(result.errors, c.errors);
  }
}

TEST(ValidateMeshGatewayResource, PortsAndSources) {
  RunCases({
      {"TCP without ports, ICMP with ports, unknown protocol ports unjudged",
       [](config::Config& c) {
         Policy(c).resources = {ValidResource("a"), ValidResource("b"), ValidResource("c")};
         Policy(c).resources[0].ports.clear();
         // Keeps the port "22" from the valid resource, which ICMP does not allow.
         Policy(c).resources[1].protocol = "icmpv6";
         Policy(c).resources[2].protocol = "gre";
         // Would not parse as a port, but with an unknown protocol the list is not read, so the
         // protocol error is the only one for this resource.
         Policy(c).resources[2].ports = {"bogus"};
       },
       {kR + "[0].ports requires at least one port for TCP/UDP resources",
        kR + "[1].ports must be empty for ICMP resources",
        kR + "[2].protocol must be one of: tcp, udp, tcp_udp, icmp, icmpv6"}},
      {"33 ports: the limit and every entry",
       [](config::Config& c) {
         // One more than the limit of 32. The repeated 443 draws nothing: port entries are not
         // compared with each other.
         Strings ports(33, "443");
         // Both ends are valid ports, but 80 is above 22, so the range runs backwards.
         ports[5] = "80-22";
         // The entry just past the limit, put there to show that it is parsed too.
         ports[32] = "";
         First(c).protocol = "tcp_udp";
         First(c).ports = ports;
       },
       {kR + "[0].ports supports at most 32 entries",
        kR + "[0].ports[5] range start must be lower than or equal to range end",
        kR + "[0].ports[32] is required"}},
      {"source prefixes",
       [](config::Config& c) {
         First(c).mesh_source_cidrs = {"10.0.0.0/8", "10.0.0.1/8", "0.0.0.0/0",
                                       "10.0.0.5",   "fd00::/8",   "FD00::/8"};
       },
       {kR + "[0].mesh_source_cidrs[1] must have host bits set to zero",
        kR + "[0].mesh_source_cidrs[1] duplicates another mesh source CIDR",
        kR + "[0].mesh_source_cidrs[2] must not be a default route",
        kR + "[0].mesh_source_cidrs[3] must be a valid CIDR prefix",
        kR + "[0].mesh_source_cidrs[5] duplicates another mesh source CIDR"}},
      {"enabled without sources; disabled sources unjudged",
       [](config::Config& c) {
         // The first stays enabled and loses its sources; the second is disabled and keeps a
         // malformed one, which must go unreported.
         Policy(c).resources = {ValidResource("a"), ValidResource("b")};
         Policy(c).resources[0].mesh_source_cidrs.clear();
         Policy(c).resources[1].enabled = false;
         Policy(c).resources[1].mesh_source_cidrs = {"bogus"};
       },
       {kR + "[0].mesh_source_cidrs requires at least one source CIDR for enabled resources"}},
  });
}

TEST(MeshGatewayStaticLeaseIP, LooksUpByNetworkOrAnywhere) {
  // Must stay alive and unchanged while `leases` is in use, because the map holds views of these
  // strings.
  std::vector<config::NetworkConfig> networks(3);
  networks[0].id = "lan";
  networks[0].dhcp.static_leases = {{"l1", "aa:bb:cc:dd:ee:01", "192.168.10.5", ""}};
  networks[1].id = "iot";
  networks[1].dhcp.static_leases = {{"l2", "aa:bb:cc:dd:ee:02", "10.20.0.5", ""}};
  // Without a network, the first network in id order that has the lease answers.
  networks[2].id = "zone";
  networks[2].dhcp.static_leases = {{"l2", "aa:bb:cc:dd:ee:03", "10.30.0.5", ""}};
  const MeshStaticLeaseMap leases = MeshGatewayStaticLeaseAddresses(networks);
  // The blanks around the lease id are trimmed before the search.
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "lan", " l1 "), "192.168.10.5");
  // "l2" exists in two other networks, but a given network id does not fall back to them.
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "lan", "l2"), std::nullopt);
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "", "l2"), "10.20.0.5");
  // A lease id of blanks is empty after trimming and finds nothing, even in the search across all
  // networks.
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "", " "), std::nullopt);
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "ghost", "l1"), std::nullopt);
}

TEST(MeshGatewayStaticLeaseIP, LaterEntriesReplaceEarlierOnes) {
  std::vector<config::NetworkConfig> networks(4);
  networks[0].id = "lan";
  // "gone" occurs in this first "lan" alone, so it shows whether leases of a replaced network
  // survive.
  networks[0].dhcp.static_leases = {{"l1", "aa:bb:cc:dd:ee:01", "192.168.10.5", ""},
                                    {"gone", "aa:bb:cc:dd:ee:02", "192.168.10.6", ""}};
  // A lease without an ip is no entry; of two with one id the later one stands.
  networks[1].id = "iot";
  // The third entry has no ip and is dropped, so it does not displace the second: the lookup below
  // gives 10.20.0.6.
  networks[1].dhcp.static_leases = {{"l3", "aa:bb:cc:dd:ee:03", "10.20.0.5", ""},
                                    {"l3", "aa:bb:cc:dd:ee:04", "10.20.0.6", ""},
                                    {"l3", "aa:bb:cc:dd:ee:05", "", ""}};
  networks[2].id = "zone";
  networks[2].dhcp.static_leases = {{"l1", "aa:bb:cc:dd:ee:06", "10.30.0.5", ""}};
  // A later network with the same id replaces the earlier one and all its leases.
  networks[3].id = "lan";
  networks[3].dhcp.static_leases = {{"l1", "aa:bb:cc:dd:ee:07", "192.168.20.5", ""}};
  const MeshStaticLeaseMap leases = MeshGatewayStaticLeaseAddresses(networks);
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "lan", "l1"), "192.168.20.5");
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "lan", "gone"), std::nullopt);
  // The lease must be missing from the second sorted vector as well, which serves searches without
  // a network.
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "", "gone"), std::nullopt);
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "iot", "l3"), "10.20.0.6");
  // Both "lan" and "zone" have "l1". "lan" comes first in id order and answers with the address
  // from its later definition.
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "", "l1"), "192.168.20.5");
  // With the network named, the same lease id gives the address in "zone".
  EXPECT_EQ(MeshGatewayStaticLeaseIP(leases, "zone", "l1"), "10.30.0.5");
}

}  // namespace
}  // namespace corvane::validate
