/*
 * Runs the mDNS and NTP validators against small edits of the normalized default config and
 * compares the messages they give. Each case pairs a Change, built by helpers such as AddNetworks,
 * MDNS and NTP, with the expected errors and, where present, warnings. RunCases calls both
 * validators for every case, so a case for one service also shows that the other stays quiet. The
 * expectations lean on the default config having a "wan" network on eth0 and a "lan" network on
 * eth1. NTPNetworkBindable is tested directly at the end.
 */
#include "router/validate/network/internal_services.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Change = std::function<void(config::Config&)>;

using Case = detail::Case<>;

// In a case, the first list after the edit holds the errors and the optional second one the
// warnings. The base is normalized before the edits, so an edit has to write values in the form
// the validators expect.
void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(cases, config::Normalize(config::Default()),
                       [](const config::Config& cfg, Result& result) {
                         // Built from the edited config, because networks added by a case must be
                         // found by id and interface name.
                         const Lookup lookup = BuildLookup(cfg);
                         ValidateMDNS(lookup.network_roles, lookup.interface_owners, cfg, result);
                         ValidateNTP(lookup.network_roles, lookup.interface_owners, cfg, result);
                       });
}

config::NetworkConfig Network(std::string id, std::string name, std::string role,
                              std::string address = "") {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  // Has to come before the address is moved out on the next line; after the move,
  // `address.empty()` would no longer tell which mode was meant.
  n.interface.mode = address.empty() ? "dhcp" : "static";
  n.interface.address = std::move(address);
  return n;
}

// Appends the networks to those already in the config, then applies `then`. Everything is captured
// by value because the returned Change runs after the arguments of this call are gone.
Change AddNetworks(std::vector<config::NetworkConfig> networks, Change then) {
  return [=](config::Config& cfg) {
    for (const auto& n : networks) cfg.networks.push_back(n);
    then(cfg);
  };
}

// Overwrites all three mDNS settings, so an empty `interfaces` list selects the default counting
// of LAN/OPT networks.
Change MDNS(bool reflector, std::vector<std::string> interfaces) {
  return [=](config::Config& cfg) {
    cfg.dns.mdns.enabled = true;
    cfg.dns.mdns.reflector = reflector;
    cfg.dns.mdns.interfaces = interfaces;
  };
}

const char* const kTwo = "dns.mdns.reflector requires at least two trusted LAN/OPT interfaces";

// The default config has one internal network, so the reflector falls short by one until "guest"
// is added. Refused or repeated selectors do not count, which is why kTwo also closes those
// expectations.
TEST(ValidateMDNS, ReflectorNeedsTwoInternalNetworks) {
  // Left without an address on purpose of the count: mDNS needs only a role and an interface name,
  // unlike NTP.
  const config::NetworkConfig guest = Network("guest", "eth2", "opt");
  // In the long selector case each text fails its own way: "wan" and "eth0" reach the WAN network,
  // "nope" is unknown, "eth3" belongs to a network with an empty id, "odd" has the role "dmz", and
  // "LAN" differs in case from the id "lan".
  RunCases({
      {"default", [](auto&) {}, {}},
      {"one internal network", MDNS(true, {}), {kTwo}},
      {"LAN and OPT by default", AddNetworks({guest}, MDNS(true, {})), {}},
      {"network without interface name does not count",
       AddNetworks({Network("guest", "", "opt")}, MDNS(true, {})),
       {kTwo}},
      {"reflector off",
       MDNS(false, {}),
       {},
       {"dns.mdns.enabled is true but reflector is disabled"}},
      {"selectors by id and name", AddNetworks({guest}, MDNS(true, {"lan", "eth2"})), {}},
      {"same network twice",
       AddNetworks({guest}, MDNS(true, {"lan", "eth1"})),
       {"dns.mdns.interfaces[1] duplicates another mDNS interface selector", kTwo}},
      {"selectors that name no internal network",
       AddNetworks({guest, Network("", "eth3", "lan"), Network("odd", "eth4", "dmz")},
                   MDNS(true, {"wan", "eth0", "nope", "eth3", "odd", "LAN"})),
       {"dns.mdns.interfaces[0] must not reference a WAN network or interface",
        "dns.mdns.interfaces[1] must not reference a WAN network or interface",
        "dns.mdns.interfaces[2] must reference a configured LAN/OPT network id or interface name",
        "dns.mdns.interfaces[3] must reference a configured LAN/OPT network id or interface name",
        "dns.mdns.interfaces[4] must reference a LAN/OPT network id or interface name",
        "dns.mdns.interfaces[5] must reference a configured LAN/OPT network id or interface name",
        kTwo}},
      {"disabled with settings",
       [](auto& cfg) { cfg.dns.mdns.interfaces = {""}; },
       {},
       {"dns.mdns fields are ignored unless dns.mdns.enabled is true"}},
  });
}

// Leaving out `interfaces` makes ValidateNTP count every bindable network instead of checking
// selectors.
Change NTP(std::vector<std::string> upstreams, std::vector<std::string> interfaces = {}) {
  return [=](config::Config& cfg) {
    cfg.services.ntp.enabled = true;
    cfg.services.ntp.upstream_servers = upstreams;
    cfg.services.ntp.interfaces = interfaces;
  };
}

const char* const kBindable = "services.ntp.enabled requires at least one bindable LAN/OPT network";

// None of these cases expects kBindable, so they also rely on the default config having a bindable
// network.
TEST(ValidateNTP, Upstreams) {
  // Holds the text without a path; the cases put the indexed path in front through std::string,
  // since two C strings cannot be added.
  const char* kForm =
      "must be an IP address or hostname without a scheme, path, port, or credentials";
  // Among the canonical duplicates, entry 1 repeats the IPv6 address of entry 0 in another
  // spelling and entry 3 repeats entry 2 in lower case. The port case expects the host name
  // message, as a single ':' passes the form check.
  RunCases({
      {"pool default", NTP({}), {}},
      {"blank entries are dropped before numbering",
       NTP({"", "bad_host"}),
       {"services.ntp.upstream_servers[0] may contain only ASCII letters, digits, '-' and '.'"}},
      {"canonical duplicates",
       NTP({"2001:DB8::1", "2001:db8:0::1", "NTP.Example.org", "ntp.example.org", "192.0.2.1"}),
       {"services.ntp.upstream_servers[1] duplicates another NTP upstream",
        "services.ntp.upstream_servers[3] duplicates another NTP upstream"}},
      {"unusable addresses",
       NTP({"fe80::1", "127.0.0.1", "0.0.0.0", "224.0.1.1"}),
       {"services.ntp.upstream_servers[0] must be a usable upstream NTP server address",
        "services.ntp.upstream_servers[1] must be a usable upstream NTP server address",
        "services.ntp.upstream_servers[2] must be a usable upstream NTP server address",
        "services.ntp.upstream_servers[3] must be a usable upstream NTP server address"}},
      {"scheme, path, fragment, credentials and port",
       NTP({"ntp://time.example", "time.example/x", "time.example#a", "me@time.example",
            "time.example:123"}),
       {std::string("services.ntp.upstream_servers[0] ") + kForm,
        std::string("services.ntp.upstream_servers[1] ") + kForm,
        std::string("services.ntp.upstream_servers[2] ") + kForm,
        std::string("services.ntp.upstream_servers[3] ") + kForm,
        "services.ntp.upstream_servers[4] may contain only ASCII letters, digits, '-' and '.'"}},
      {"disabled with a blank entry",
       [](auto& cfg) { cfg.services.ntp.upstream_servers = {""}; },
       {},
       {"services.ntp fields are ignored unless services.ntp.enabled is true"}},
  });
}

TEST(ValidateNTP, ServedNetworks) {
  // Starts with a space because it is joined directly to the indexed path.
  const char* kStatic = " must reference a LAN/OPT network with a static IPv4 interface address";
  // In the first case "eth1" is accepted as lan, "lan" repeats it, "guest" has no address, "wan"
  // has the wrong role and "iot" is accepted. Two networks remain, so kBindable is not expected;
  // selecting only "guest" leaves none and brings it.
  RunCases({
      {"selectors",
       AddNetworks({Network("guest", "eth2", "opt"), Network("iot", "eth3", "opt", "10.3.0.1/24")},
                   NTP({}, {"eth1", "lan", "guest", "wan", "iot"})),
       {"services.ntp.interfaces[1] duplicates another NTP interface selector",
        std::string("services.ntp.interfaces[2]") + kStatic,
        "services.ntp.interfaces[3] must not reference a WAN network or interface"}},
      {"only unbindable selected",
       AddNetworks({Network("guest", "eth2", "opt")}, NTP({}, {"guest"})),
       {std::string("services.ntp.interfaces[0]") + kStatic, kBindable}},
      {"IPv6 or prefix-less internal addresses",
       [](auto& cfg) {
         // Relies on the first network being the only bindable one in the default config;
         // otherwise another network would keep the count above 0.
         cfg.networks[0].interface.address = "fd00::1/64";
         cfg.networks.push_back(Network("guest", "eth2", "opt", "10.2.0.1"));
         NTP({})(cfg);
       },
       {kBindable}},
  });
}

// Each refused network breaks a single condition: letter case of the role, interface name, role,
// prefix length or address family. The WAN one has a valid IPv4 prefix, so only its role can
// refuse it.
TEST(NTPNetworkBindable, NeedsInternalRoleNameAndIPv4Prefix) {
  EXPECT_TRUE(NTPNetworkBindable(Network("a", "eth1", "lan", "192.168.1.1/24")));
  EXPECT_TRUE(NTPNetworkBindable(Network("a", "eth1", "opt", "10.0.0.1/8")));
  EXPECT_FALSE(NTPNetworkBindable(Network("a", "eth1", "LAN", "192.168.1.1/24")));
  EXPECT_FALSE(NTPNetworkBindable(Network("a", "", "lan", "192.168.1.1/24")));
  EXPECT_FALSE(NTPNetworkBindable(Network("a", "eth1", "wan", "192.0.2.1/24")));
  EXPECT_FALSE(NTPNetworkBindable(Network("a", "eth1", "lan", "192.168.1.1")));
  EXPECT_FALSE(NTPNetworkBindable(Network("a", "eth1", "lan", "fd00::1/64")));
}

}  // namespace
}  // namespace corvane::validate
