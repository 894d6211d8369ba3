/*
 * Table tests that hold the DNS policy checks to the exact messages they add to a Result. A case
 * has a name, an edit of the normalised default document, the expected errors and the expected
 * warnings, and RunCases hands the table on together with the check to run. NetworkPolicies and
 * DevicePolicies are those checks: they derive the prefixes or the lookup from the edited document
 * and then call the code under test. The device cases first apply DeviceFixture, so the ids and
 * addresses in their tables refer to its networks and identities.
 */
#include "router/validate/dns/dns_policies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;

using Case = detail::Case<>;

void RunCases(const std::vector<Case>& cases, const detail::Walk& check) {
  detail::RunEditCases(cases, config::Normalize(config::Default()), check);
}

// What the per-network pass does for every network.
void NetworkPolicies(const config::Config& cfg, Result& result) {
  // The loop index becomes the [i] of the reported path, so networks have to be visited by their
  // position in the document.
  for (size_t i = 0; i < cfg.networks.size(); ++i) {
    const config::NetworkConfig& network = cfg.networks[i];
    ValidateDNSNetworkPolicy(IndexPath("networks", i), InternalNetworkPrefix(network),
                             StaticInterfacePrefix(network), network, result);
  }
}

// Replaces both the mode and the server list, so nothing of the default policy is left in a case.
// Without a `network` argument the LAN at index 0 is edited; the WAN cases pass 1.
void Policy(config::Config& cfg, std::string mode, Strings servers, size_t network = 0) {
  cfg.networks[network].dns_policy.mode = std::move(mode);
  cfg.networks[network].dns_policy.servers = std::move(servers);
}

// Tail of the warning for a public resolver; the cases put the path of the server entry in front
// of it. The device checks word theirs differently, see kPublicDeviceResolver.
constexpr const char* kPublicNetworkResolver =
    " is not a private resolver; this network will be allowed to send DNS outside the router "
    "privacy boundary";

// The WAN cases show which error wins: an unknown mode is reported as such, while a known mode or
// a server list that does not belong there gives the single LAN/OPT error. "bogus" gets no address
// error in the WAN case or in router mode, because the list is not parsed there. In the LAN custom
// case the blank entry " " does not count as a resolver, and the second message comes from the
// DHCP DNS server the default LAN already has.
TEST(ValidateDNSNetworkPolicy, ModesByNetworkRole) {
  RunCases(
      {
          {"default router mode everywhere", [](config::Config&) {}, {}, {}},
          {"WAN in custom mode, servers unchecked",
           [](config::Config& c) { Policy(c, "custom", {"bogus"}, 1); },
           {"networks[1].dns_policy is only valid for LAN/OPT networks"},
           {}},
          {"WAN in router mode with servers",
           [](config::Config& c) { Policy(c, "router", {"9.9.9.9"}, 1); },
           {"networks[1].dns_policy is only valid for LAN/OPT networks"},
           {}},
          {"WAN with an unknown mode",
           [](config::Config& c) { Policy(c, "dhcp", {}, 1); },
           {"networks[1].dns_policy.mode must be one of router, custom"},
           {}},
          {"LAN custom without servers but with a DHCP DNS server",
           [](config::Config& c) { Policy(c, "Custom", {" "}); },
           {"networks[0].dns_policy.servers requires at least one resolver when mode is custom"},
           {"networks[0].dhcp.dns_server is ignored when dns_policy.mode is custom"}},
          {"LAN router mode with servers, unchecked",
           [](config::Config& c) { Policy(c, "router", {"bogus"}); },
           {},
           {"networks[0].dns_policy.servers are ignored when mode is router"}},
      },
      NetworkPolicies);
}

// The address rules for custom servers on the LAN, with the prefix varied to show when the
// boundary rule applies.
TEST(ValidateDNSNetworkPolicy, CustomServers) {
  // Builds the edit for one server list. The inner lambda captures by copy because it runs after
  // this call has returned.
  auto custom = [](Strings servers, std::string cidr = "192.168.10.0/24") {
    return [servers, cidr](config::Config& c) {
      Policy(c, "custom", servers);
      // Without this the warning about the ignored `dhcp.dns_server` would join the expected
      // warnings of each case.
      c.networks[0].dhcp.dns_server.clear();
      c.networks[0].cidr = cidr;
    };
  };
  RunCases(
      {
          {"interface, boundary, public, loopback, repeat and junk entries",
           custom({"192.168.10.1", "", "192.168.10.0", "192.168.10.255", "192.168.10.53", "9.9.9.9",
                   "127.0.0.1", "192.168.10.53", "bogus"}),
           {"networks[0].dns_policy.servers[0] must not duplicate the router interface address; "
            "use dns_policy.mode router instead",
            "networks[0].dns_policy.servers[1] must not be the network or broadcast address",
            "networks[0].dns_policy.servers[2] must not be the network or broadcast address",
            "networks[0].dns_policy.servers[5] must be a usable DNS resolver address",
            "networks[0].dns_policy.servers[6] duplicates another DNS policy resolver",
            "networks[0].dns_policy.servers[7] must be a valid IP address"},
           {std::string("networks[0].dns_policy.servers[4]") + kPublicNetworkResolver,
            std::string("networks[0].dns_policy.servers[5]") + kPublicNetworkResolver}},
          {"no boundary test without an internal prefix",
           custom({"192.168.10.0"}, "192.168.10.1/24"),
           {},
           {}},
          {"no boundary in a /31", custom({"192.168.10.0"}, "192.168.10.0/31"), {}, {}},
      },
      NetworkPolicies);
}

// A LAN "lan" with DHCP, an OPT "iot" without, a WAN with a static address, and three
// identities: "cam" usable, "tv" not policy-eligible, "pc" not confirmed.
void DeviceFixture(config::Config& cfg) {
  cfg.networks[1].interface.mode = "static";
  cfg.networks[1].interface.address = "203.0.113.2/24";
  // Goes in after the LAN and WAN. DHCP is left unset, which is what the warning about an enabled
  // policy without DHCP relies on.
  config::NetworkConfig iot;
  iot.id = "iot";
  iot.interface.name = "eth2";
  iot.interface.role = "opt";
  iot.interface.mode = "static";
  iot.interface.address = "10.20.0.1/24";
  iot.cidr = "10.20.0.0/24";
  cfg.networks.push_back(iot);
  // Has an id but no role. A policy that names "lab" gets the same error as one that names an
  // unknown network.
  config::NetworkConfig lab;
  lab.id = "lab";
  lab.interface.name = "eth3";
  cfg.networks.push_back(lab);
  // Keeps the two flags independent, so that a policy can fail on eligibility and on confirmation
  // separately.
  auto device = [](std::string id, bool confirmed, bool eligible) {
    config::DeviceIdentity identity;
    identity.id = std::move(id);
    identity.confirmed = confirmed;
    identity.policy_eligible = eligible;
    return identity;
  };
  cfg.devices = {device("cam", true, true), device("tv", true, false), device("pc", false, true)};
}

// The defaults describe an enabled router-mode policy without servers, which passes the mode and
// server checks. Cases about ids and references can therefore give three arguments and expect
// messages about those alone.
config::DNSDevicePolicy DevicePolicy(std::string id, std::string device, std::string network,
                                     bool enabled = true, std::string mode = "router",
                                     Strings servers = {}) {
  config::DNSDevicePolicy policy;
  policy.id = std::move(id);
  policy.device_id = std::move(device);
  policy.network_id = std::move(network);
  policy.enabled = enabled;
  policy.mode = std::move(mode);
  policy.servers = std::move(servers);
  return policy;
}

// The lookup is built here, after the edit, so that it contains the fixture's networks and
// identities.
void DevicePolicies(const config::Config& cfg, Result& result) {
  ValidateDNSDevicePolicies(cfg.dns.device_policies, BuildLookup(cfg), cfg.networks, result);
}

// Wraps a case so that `set` deals with the policy list alone. Warnings default to none, so an
// unexpected warning has no match in the expected list.
Case DeviceCase(const char* name, std::function<void(std::vector<config::DNSDevicePolicy>&)> set,
                Strings errors, Strings warnings = {}) {
  return {name,
          [set](config::Config& c) {
            // The fixture is applied inside the edit, so the networks and identities the policies
            // refer to are in place before DevicePolicies builds its lookup.
            DeviceFixture(c);
            set(c.dns.device_policies);
          },
          std::move(errors), std::move(warnings)};
}

// Covers the fields that identify a policy and the rules that tie it to an identity and a network.
// Modes and servers stay at the helper's defaults.
TEST(ValidateDNSDevicePolicies, IdentityDeviceAndNetwork) {
  RunCases(
      {
          DeviceCase("valid policy", [](auto& p) { p = {DevicePolicy("p1", "cam", "lan")}; }, {}),
          DeviceCase("missing fields and long description",
                     [](auto& p) {
                       // A blank id counts as missing, just like the empty device and network ids.
                       p = {DevicePolicy(" ", "", "")};
                       // One character over the limit of 512; the next case uses exactly 512 and
                       // expects no error.
                       p[0].description = std::string(513, 'd');
                     },
                     {"dns.device_policies[0].id is required",
                      "dns.device_policies[0].description must be 512 characters or fewer",
                      "dns.device_policies[0].device_id is required",
                      "dns.device_policies[0].network_id is required"}),
          DeviceCase("malformed ids are not looked up",
                     [](auto& p) {
                       // Each of the three ids breaks the syntax rule and gets that one error. No
                       // "must reference" error follows, because an id that fails the syntax rule
                       // is not looked up.
                       p = {DevicePolicy("-p", "_cam", "lan net")};
                       p[0].description = std::string(512, 'd');
                     },
                     {"dns.device_policies[0].id must start with an ASCII letter or digit",
                      "dns.device_policies[0].device_id must start with an ASCII letter or digit",
                      "dns.device_policies[0].network_id may contain only ASCII letters, digits, "
                      "'-', '_' and '.'"}),
          DeviceCase("repeated id, unknown device and network, a network without role",
                     [](auto& p) {
                       // The repeated "p1" is reported by its id and not by position. Its other
                       // fields are still checked, hence the two reference errors for entry 1. The
                       // three device and network pairs differ, so the rule on repeated pairs
                       // stays silent.
                       p = {DevicePolicy("p1", "cam", "lan"), DevicePolicy("p1", "ghost", "ghost"),
                            DevicePolicy("p2", "cam", "lab")};
                     },
                     {"duplicate DNS device policy id \"p1\"",
                      "dns.device_policies[1].device_id must reference a configured device "
                      "identity id",
                      "dns.device_policies[1].network_id must reference a configured network id",
                      "dns.device_policies[2].network_id must reference a configured network id"}),
          DeviceCase("eligibility of enabled policies only",
                     [](auto& p) {
                       // "tv" fails on eligibility and "pc" on confirmation, with the same
                       // message. The third policy is disabled, which spares it both this error
                       // and the DHCP warning for "iot".
                       p = {DevicePolicy("p1", "tv", "lan"), DevicePolicy("p2", "pc", "lan"),
                            DevicePolicy("p3", "tv", "iot", false)};
                     },
                     {"dns.device_policies[0].device_id requires a confirmed, policy-eligible "
                      "device identity",
                      "dns.device_policies[1].device_id requires a confirmed, policy-eligible "
                      "device identity"}),
          DeviceCase("WAN network, and an OPT network without DHCP",
                     [](auto& p) {
                       // The WAN is a configured network, so its error is about the role and not
                       // about an unknown id. Both later policies are on "iot" without DHCP, but
                       // only the enabled one is warned about.
                       p = {DevicePolicy("p1", "cam", "wan"), DevicePolicy("p2", "cam", "iot"),
                            DevicePolicy("p3", "tv", "iot", false)};
                     },
                     {"dns.device_policies[0].network_id must reference a LAN/OPT network"},
                     {"dns.device_policies[1] is enabled on a network with DHCP disabled; "
                      "firewall enforcement can still apply but DNS options will not be "
                      "advertised"}),
          DeviceCase("one enabled policy per device and network",
                     [](auto& p) {
                       // "p2" repeats the pair cam and lan of "p1"; "p3" has the same pair but is
                       // disabled and does not count. "p4" and "p5" show that a pair of unknown
                       // ids still takes part: the second is reported as a repeat besides its two
                       // reference errors.
                       p = {DevicePolicy("p1", "cam", "lan"), DevicePolicy("p2", "cam", "lan"),
                            DevicePolicy("p3", "cam", "lan", false),
                            DevicePolicy("p4", "ghost", "ghost"),
                            DevicePolicy("p5", "ghost", "ghost")};
                     },
                     {"dns.device_policies[1] duplicates another enabled policy for the same "
                      "device identity and network",
                      "dns.device_policies[3].device_id must reference a configured device "
                      "identity id",
                      "dns.device_policies[3].network_id must reference a configured network id",
                      "dns.device_policies[4].device_id must reference a configured device "
                      "identity id",
                      "dns.device_policies[4].network_id must reference a configured network id",
                      "dns.device_policies[4] duplicates another enabled policy for the same "
                      "device identity and network"}),
      },
      DevicePolicies);
}

// Differs from kPublicNetworkResolver in naming the device, so the two constants cannot be merged.
constexpr const char* kPublicDeviceResolver =
    " is not a private resolver; this device will be allowed to send DNS outside the router "
    "privacy boundary";

// Covers what follows the identity checks: the mode, the servers it calls for, and the results
// stored by the resolve step.
TEST(ValidateDNSDevicePolicies, ModeServersAndResolveResults) {
  RunCases(
      {
          DeviceCase("an unknown mode ends the policy's checks",
                     [](auto& p) {
                       // The server, the resolved address and the status set here are all invalid.
                       // Just the mode error is expected, which proves that the later checks were
                       // not reached.
                       p = {DevicePolicy("p1", "cam", "lan", true, "dhcp", {"bogus"})};
                       p[0].resolved_ips = {"bogus"};
                       p[0].resolve_status = "odd";
                     },
                     {"dns.device_policies[0].mode must be one of router, custom"}),
          DeviceCase("custom servers required only when enabled, checked always",
                     [](auto& p) {
                       // Enabling decides whether a server is required, not whether the given ones
                       // are checked: "p2" is disabled and may have none, while the disabled "p3"
                       // still gets an error for "bogus".
                       p = {DevicePolicy("p1", "cam", "lan", true, "custom", {" "}),
                            DevicePolicy("p2", "cam", "iot", false, "custom"),
                            DevicePolicy("p3", "tv", "lan", false, "custom", {"bogus"})};
                     },
                     {"dns.device_policies[0].servers requires at least one resolver when mode "
                      "is custom",
                      "dns.device_policies[2].servers[0] must be a valid IP address"}),
          DeviceCase("servers in router mode are ignored",
                     [](auto& p) { p = {DevicePolicy("p1", "cam", "lan", true, "router", {"x"})}; },
                     {}, {"dns.device_policies[0].servers are ignored when mode is router"}),
          DeviceCase(
              "servers against every network's addresses",
              [](auto& p) {
                p = {DevicePolicy("p1", "cam", "lan", true, "custom",
                                  {"203.0.113.2", "10.20.0.0", "10.20.0.255", "192.168.10.1",
                                   "10.20.0.53", "10.20.0.53", "::1"})};
              },
              {"dns.device_policies[0].servers[0] must not duplicate a router interface address; "
               "use mode router instead",
               "dns.device_policies[0].servers[1] must not be the network or broadcast address",
               "dns.device_policies[0].servers[2] must not be the network or broadcast address",
               "dns.device_policies[0].servers[3] must not duplicate a router interface address; "
               "use mode router instead",
               "dns.device_policies[0].servers[5] duplicates another DNS policy resolver",
               "dns.device_policies[0].servers[6] must be a usable DNS resolver address"},
              {std::string("dns.device_policies[0].servers[0]") + kPublicDeviceResolver,
               std::string("dns.device_policies[0].servers[6]") + kPublicDeviceResolver}),
          DeviceCase("resolved addresses by stored position",
                     [](auto& p) {
                       p = {DevicePolicy("p1", "cam", "lan")};
                       p[0].resolved_ips = {"10.0.0.5",     "10.0.0.5/32", "",
                                            "10.0.0.0/8",   "127.0.0.0/8", "10.0.0.1/8",
                                            "fe80::1%eth0", "fe80::1/128"};
                       // The first two are one address in different letter case and separators, so
                       // the second is a repeat. Seven bytes or an empty entry are not a MAC
                       // address.
                       p[0].resolved_macs = {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff",
                                             "aa:bb:cc:dd:ee:ff:00", ""};
                     },
                     {"dns.device_policies[0].resolved_ips[1] duplicates another resolved IP",
                      "dns.device_policies[0].resolved_ips[2] must be an IP address or CIDR "
                      "prefix",
                      "dns.device_policies[0].resolved_ips[4] must be a usable unicast address "
                      "or prefix",
                      "dns.device_policies[0].resolved_ips[5] CIDR prefix must have host bits "
                      "set to zero",
                      "dns.device_policies[0].resolved_ips[7] duplicates another resolved IP",
                      "dns.device_policies[0].resolved_macs[1] duplicates another resolved MAC",
                      "dns.device_policies[0].resolved_macs[2] must be a valid MAC address",
                      "dns.device_policies[0].resolved_macs[3] must be a valid MAC address"}),
          DeviceCase("resolve status and error",
                     [](auto& p) {
                       p = {DevicePolicy("p1", "cam", "lan"), DevicePolicy("p2", "cam", "iot")};
                       // The capital letter makes this fail: the status is compared in its exact
                       // lower-case form, as "partial" below is written.
                       p[0].resolve_status = "Resolved";
                       p[0].resolve_error = std::string(513, 'e');
                       // Disabled to keep the warning about "iot" having no DHCP out of the
                       // result. The status and error text are still checked.
                       p[1].enabled = false;
                       p[1].resolve_status = "partial";
                       // Exactly at the limit, so no error is expected; the 513 characters above
                       // are one too many.
                       p[1].resolve_error = std::string(512, 'e');
                     },
                     {"dns.device_policies[0].resolve_status must be one of: resolved, partial, "
                      "blocked, unresolved",
                      "dns.device_policies[0].resolve_error must be 512 characters or fewer"}),
      },
      DevicePolicies);
}

}  // namespace
}  // namespace corvane::validate
