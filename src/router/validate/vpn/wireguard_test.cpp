/*
 * Runs the WireGuard validators over tables of edited configs and compares the messages they
 * produce. Most cases replace the interface list of a normalised default config, rebuild the
 * lookup from the result and state the full errors, then the warnings if there are some. The
 * builders start from a valid enabled interface or peer, so each message in a table comes from a
 * deliberate deviation. Key and endpoint syntax are tested directly on their validators, and a
 * last test plants marked secrets and searches all messages for them.
 */
#include "router/validate/vpn/wireguard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"
#include "router/validate/dns/dynamic_dns.h"

namespace corvane::validate {
namespace {

using Change = std::function<void(std::vector<config::WireGuardInterface>&)>;

using Case = detail::Case<std::vector<config::WireGuardInterface>>;

// A syntactically valid key made of one repeated character.
std::string Key(char c) { return std::string(43, c) + "="; }

// An enabled remote-access interface that passes every interface check.
config::WireGuardInterface Interface(std::string id, std::string name,
                                     std::vector<std::string> addresses = {"10.8.0.1/24"},
                                     int64_t port = 51820) {
  config::WireGuardInterface wg;
  wg.id = std::move(id);
  wg.enabled = true;
  wg.name = std::move(name);
  wg.mode = "remote_access";
  // 43 characters and one pad make 44 base64 characters, which decode to 32 bytes, the length a
  // key must have.
  wg.private_key = Key('P');
  wg.listen_port = port;
  wg.addresses = std::move(addresses);
  return wg;
}

// Takes its argument by value and returns the changed copy, so calls nest inside a table. Clearing
// the flag switches off the checks that apply to enabled interfaces only, such as the shared
// listen port.
config::WireGuardInterface Disabled(config::WireGuardInterface wg) {
  wg.enabled = false;
  return wg;
}

// Leaves the remote_access rules behind: routes need not be host routes inside the tunnel, and
// client addresses need no covering route.
config::WireGuardInterface SiteToSite(config::WireGuardInterface wg) {
  wg.mode = "site_to_site";
  return wg;
}

// The key character identifies the peer. Two peers in one case need different characters, or they
// report a duplicate public key.
config::WireGuardPeer Peer(std::string id, char key, std::vector<std::string> allowed_ips,
                           bool enabled = true) {
  config::WireGuardPeer peer;
  peer.id = std::move(id);
  peer.enabled = enabled;
  peer.public_key = Key(key);
  peer.allowed_ips = std::move(allowed_ips);
  // An enabled peer with an empty list draws a warning, so every peer starts with one valid
  // network; the case about that warning clears it again.
  peer.allowed_networks = {"lan"};
  return peer;
}

// Replaces the whole peer list. The position in the braces is therefore the index k in the
// expected path peers[k].
config::WireGuardInterface WithPeers(config::WireGuardInterface wg,
                                     std::vector<config::WireGuardPeer> peers) {
  wg.peers = std::move(peers);
  return wg;
}

// Each case is an edit of the normalised default config, whose networks are the source of the ids
// lan and wan and the interface names eth1 and eth0 in the expected messages.
void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> std::vector<config::WireGuardInterface>& {
        // The reference return type spelled out on this lambda matters: without it the list would
        // be returned by value and the edits would go to a temporary copy.
        return cfg.vpn.wireguard.interfaces;
      },
      [](const config::Config& cfg, Result& result) {
        // Built inside the callback, from the config as edited, so the lookup and the validated
        // config agree in every case.
        const Lookup lookup = BuildLookup(cfg);
        ValidateWireGuardInterfaces(lookup.network_ids, lookup.interface_assignments,
                                    lookup.profile_policy_ids, lookup.internal_prefixes, cfg,
                                    result);
      });
}

// Captures by copy, because the parameter is gone by the time the returned function runs. The
// assignment copies again, so the same change can be applied more than once.
Change Interfaces(std::vector<config::WireGuardInterface> interfaces) {
  return [=](auto& list) { list = interfaces; };
}

// Every interface has its own /24, so overlapping tunnels add no messages. ANY is refused although
// the wildcard is written any elsewhere, so the reserved word is matched without regard to case.
// Both eth1 entries report the clash with the network and neither reports the other as a
// duplicate, whereas the second wg9 does.
TEST(ValidateWireGuardInterfaces, IdsAndNames) {
  // In the names case the second wg0 is reported against the interface's id, c, and not against
  // its name. The first one is accepted, so only the later holder of a shared name is at fault.
  RunCases({
      {"none", Interfaces({}), {}},
      {"one valid interface", Interfaces({Interface("wg0", "wg0")}), {}},
      {"ids",
       Interfaces({Disabled(Interface("", "wg0", {"10.8.0.1/24"})),
                   Disabled(Interface("ANY", "wg1", {"10.8.1.1/24"})),
                   Disabled(Interface("lan", "wg2", {"10.8.2.1/24"})),
                   Disabled(Interface("eth1", "wg3", {"10.8.3.1/24"})),
                   Disabled(Interface("eth1", "wg4", {"10.8.4.1/24"})),
                   Disabled(Interface("wg9", "wg5", {"10.8.5.1/24"})),
                   Disabled(Interface("wg9", "wg6", {"10.8.6.1/24"})),
                   Disabled(Interface("-x", "wg7", {"10.8.7.1/24"}))}),
       {"vpn.wireguard.interfaces[0].id is required",
        "vpn.wireguard.interfaces[1].id \"ANY\" is reserved for selector wildcard use",
        "vpn.wireguard.interfaces[2].id must not duplicate configured network id \"lan\"",
        "vpn.wireguard.interfaces[3].id must not duplicate router network interface name "
        "\"eth1\" used by network \"lan\"",
        "vpn.wireguard.interfaces[4].id must not duplicate router network interface name "
        "\"eth1\" used by network \"lan\"",
        "duplicate WireGuard interface id \"wg9\"",
        "vpn.wireguard.interfaces[7].id must start with an ASCII letter or digit"}},
      {"names",
       Interfaces({Disabled(Interface("a", "", {"10.8.20.1/24"})),
                   Disabled(Interface("b", "lo", {"10.8.21.1/24"})),
                   Disabled(Interface("c", "wg0", {"10.8.22.1/24"})),
                   Disabled(Interface("d", "wg0", {"10.8.23.1/24"})),
                   Disabled(Interface("e", "eth0", {"10.8.24.1/24"}))}),
       {"vpn.wireguard.interfaces[0].name is required",
        "vpn.wireguard.interfaces[1].name must not be the loopback interface",
        "vpn.wireguard.interfaces[3].name duplicates WireGuard interface \"c\"",
        "vpn.wireguard.interfaces[4].name duplicates router network interface used by network "
        "\"wan\""}},
  });
}

TEST(ValidateWireGuardInterfaces, InterfaceSettings) {
  // Edits a copy and returns it, which lets a single field be changed within the table. The
  // function argument may change several fields at once.
  auto with = [](config::WireGuardInterface wg,
                 std::function<void(config::WireGuardInterface&)> f) {
    f(wg);
    return wg;
  };
  // The last two cases separate what is demanded of enabled interfaces. One without key, port and
  // addresses gets three messages. Port 51820 is reported for b, which shares it with a, but not
  // for the disabled c, and the disabled d may keep port 0.
  RunCases({
      {"mode, profile, mtu and endpoint, disabled too",
       Interfaces({Disabled(with(Interface("a", "wg0"),
                                 [](auto& w) {
                                   // An empty mode and an unknown one, such as mesh below, give
                                   // different messages, though both list the allowed values.
                                   w.mode = "";
                                   // The space breaks the character rule, so the lookup of the
                                   // policy is not reported as well; nope below is well formed and
                                   // fails on the lookup alone.
                                   w.profile = "no profile";
                                   // One above the upper limit of 9000; the second interface uses
                                   // -1, one below the lower limit.
                                   w.mtu = 9001;
                                   // A host without a port is refused. The second interface has
                                   // the same host with a port and gets no endpoint message.
                                   w.endpoint = "vpn.example.com";
                                 })),
                   Disabled(with(Interface("b", "wg1", {"10.9.0.1/24"}),
                                 [](auto& w) {
                                   w.mode = "mesh";
                                   w.profile = "nope";
                                   w.mtu = -1;
                                   w.endpoint = "vpn.example.com:51820";
                                 }))}),
       {"vpn.wireguard.interfaces[0].mode is required, allowed values: remote_access, "
        "site_to_site",
        "vpn.wireguard.interfaces[0].profile may contain only ASCII letters, digits, '-', '_' "
        "and '.'",
        "vpn.wireguard.interfaces[0].endpoint must use host:port format",
        "vpn.wireguard.interfaces[0].mtu must be between 0 and 9000",
        "vpn.wireguard.interfaces[1].mode must be one of: remote_access, site_to_site",
        "vpn.wireguard.interfaces[1].profile must reference a built-in or configured firewall "
        "profile policy",
        "vpn.wireguard.interfaces[1].mtu must be between 0 and 9000"}},
      {"enabled requirements",
       Interfaces({with(Interface("a", "wg0", {}, 0), [](auto& w) { w.private_key = ""; }),
                   with(Interface("b", "wg1", {"10.9.0.1/24"}, 70000),
                        [](auto& w) { w.private_key = "c2hvcnQ="; })}),
       {"vpn.wireguard.interfaces[0].private_key is required when enabled",
        "vpn.wireguard.interfaces[0].listen_port must be between 1 and 65535 when enabled",
        "vpn.wireguard.interfaces[0].addresses is required when enabled",
        "vpn.wireguard.interfaces[1].private_key must be a base64-encoded 32-byte WireGuard key",
        "vpn.wireguard.interfaces[1].listen_port must be between 1 and 65535 when enabled"}},
      {"listen port shared by enabled interfaces",
       Interfaces({Interface("a", "wg0", {"10.8.0.1/24"}), Interface("b", "wg1", {"10.9.0.1/24"}),
                   Disabled(Interface("c", "wg2", {"10.10.0.1/24"})),
                   Disabled(Interface("d", "wg3", {"10.11.0.1/24"}, 0))}),
       {"vpn.wireguard.interfaces[1].listen_port duplicates WireGuard interface \"a\""}},
  });
}

TEST(ValidateWireGuardInterfaces, TunnelAddresses) {
  RunCases({
      {"address forms",
       Interfaces({Interface("wg0", "wg0",
                             {"10.8.0.0/24", "10.20.0.1", "127.0.0.2/8", "224.0.0.1/24",
                              "10.8.0.255/31", "fd00:8::1/64"})}),
       {"vpn.wireguard.interfaces[0].addresses[0] must not be the network or broadcast address",
        "vpn.wireguard.interfaces[0].addresses[1] must be a valid CIDR prefix",
        "vpn.wireguard.interfaces[0].addresses[2] must not be a loopback address",
        "vpn.wireguard.interfaces[0].addresses[3] must be a usable interface address",
        "vpn.wireguard.interfaces[0].addresses[4] overlaps with WireGuard interface "
        "\"wg0.addresses[0]\""}},
      {"overlaps with networks and other tunnels",
       Interfaces({Interface("wg0", "wg0", {"192.168.10.200/24", "10.8.0.1/24", "10.8.0.2/24"}),
                   Interface("", "wg1", {"10.8.0.3/16"}, 51821),
                   Interface("wg2", "wg2", {"10.8.0.5/30"}, 51822)}),
       {"vpn.wireguard.interfaces[0].addresses[0] overlaps with network \"lan\"",
        "vpn.wireguard.interfaces[0].addresses[2] overlaps with WireGuard interface "
        "\"wg0.addresses[1]\"",
        "vpn.wireguard.interfaces[1].id is required",
        "vpn.wireguard.interfaces[1].addresses[0] overlaps with WireGuard interface "
        "\"wg0.addresses[1]\"",
        "vpn.wireguard.interfaces[1].addresses[0] overlaps with WireGuard interface "
        "\"wg0.addresses[2]\"",
        "vpn.wireguard.interfaces[2].addresses[0] overlaps with WireGuard interface "
        "\"wg0.addresses[1]\"",
        "vpn.wireguard.interfaces[2].addresses[0] overlaps with WireGuard interface "
        "\"wg0.addresses[2]\""}},
  });
}

// Path prefixes of the first two peers on the first interface. Messages about other interfaces or
// peers are written out in full.
const char* const kP0 = "vpn.wireguard.interfaces[0].peers[0]";
const char* const kP1 = "vpn.wireguard.interfaces[0].peers[1]";

// Two character pointers cannot be joined with +, so the first becomes a string here.
std::string At(const char* peer, const char* rest) { return std::string(peer) + rest; }

TEST(ValidateWireGuardInterfaces, PeerRoutes) {
  RunCases({
      {"remote access routes",
       Interfaces({WithPeers(Interface("wg0", "wg0"),
                             {Peer("p0", 'a',
                                   {"10.8.0.0/24", "10.9.0.5/32", "10.8.0.255/32", "10.8.0.7",
                                    "10.8.0.8/24", "not-a-route"})})}),
       {At(kP0, ".allowed_ips[0] must be a host route for remote_access peers"),
        At(kP0, ".allowed_ips[0] must not include the WireGuard interface address"),
        At(kP0, ".allowed_ips[1] must be inside a WireGuard interface address prefix"),
        At(kP0, ".allowed_ips[2] must not use the tunnel network or broadcast address"),
        At(kP0,
           ".allowed_ips[2] overlaps with vpn.wireguard.interfaces[0].peers[0].allowed_ips[0]"),
        At(kP0,
           ".allowed_ips[3] overlaps with vpn.wireguard.interfaces[0].peers[0].allowed_ips[0]"),
        At(kP0, ".allowed_ips[4] CIDR prefix must have host bits set to zero"),
        At(kP0, ".allowed_ips[5] must be an IP address or CIDR prefix")}},
      {"site-to-site routes claim their prefixes across interfaces",
       Interfaces({WithPeers(SiteToSite(Interface("wg0", "wg0")),
                             {Peer("p0", 'a', {"192.168.50.0/24"}),
                              Peer("p1", 'b', {"0.0.0.0/0", "192.168.10.0/25"})}),
                   WithPeers(SiteToSite(Interface("wg1", "wg1", {"10.9.0.1/24"}, 51821)),
                             {Peer("p0", 'c', {"192.168.50.128/25"})})}),
       {At(kP1, ".allowed_ips[0] must be a usable peer route address"),
        At(kP1, ".allowed_ips[0] must not install a default route on the router"),
        At(kP1, ".allowed_ips[0] overlaps with local network \"lan\""),
        At(kP1,
           ".allowed_ips[0] overlaps with vpn.wireguard.interfaces[0].peers[0].allowed_ips[0]"),
        At(kP1, ".allowed_ips[1] overlaps with local network \"lan\""),
        At(kP1,
           ".allowed_ips[1] overlaps with vpn.wireguard.interfaces[0].peers[1].allowed_ips[0]"),
        "vpn.wireguard.interfaces[1].peers[0].allowed_ips[0] overlaps with "
        "vpn.wireguard.interfaces[0].peers[0].allowed_ips[0]",
        "vpn.wireguard.interfaces[1].peers[0].allowed_ips[0] overlaps with "
        "vpn.wireguard.interfaces[0].peers[1].allowed_ips[0]"}},
      {"a disabled peer claims nothing but is still checked",
       Interfaces({WithPeers(SiteToSite(Interface("wg0", "wg0")),
                             {Peer("p0", 'a', {"192.168.50.0/24", "::1"}, false),
                              Peer("p1", 'b', {"192.168.50.128/25"})})}),
       {At(kP0, ".allowed_ips[1] must be a usable peer route address")}},
  });
}

TEST(ValidateWireGuardInterfaces, PeerIdentity) {
  auto peer = [](std::function<void(config::WireGuardPeer&)> f) {
    config::WireGuardPeer p = Peer("p0", 'a', {"10.8.0.2/32"});
    f(p);
    return p;
  };
  // In the second case the key is first claimed on wg0. On wg1 the first peer reports the clash
  // across interfaces, while the second reports only its neighbour on wg1, not both. The disabled
  // peer on wg0 is reported as well, so disabling a peer does not free its key.
  RunCases({
      {"ids, keys, endpoint and keepalive",
       Interfaces({WithPeers(Interface("wg0", "wg0"), {peer([](auto& p) {
                                                         // An empty id is reported as missing and not
                                                         // recorded, so it cannot count as a duplicate.
                                                         p.id = "";
                                                         // Two messages follow from the empty key and the
                                                         // empty route list only because the peer is enabled.
                                                         p.public_key = "";
                                                         p.allowed_ips = {};
                                                         // Twelve characters of base64 are too short for 32
                                                         // bytes, so the length is what fails.
                                                         p.preshared_key = "bm90IGEga2V5";
                                                         // The bracketed address is well formed, which leaves
                                                         // port 0 as the only error.
                                                         p.endpoint = "[2001:db8::1]:0";
                                                         // One above the largest accepted interval, 65535;
                                                         // the next peer takes -1, one below the smallest.
                                                         p.persistent_keepalive = 65536;
                                                       }),
                                                       peer([](auto& p) {
                                                         // The first holder of this id, as the peer before it
                                                         // has none. Only the third peer is reported for
                                                         // repeating it.
                                                         p.id = "p0";
                                                         // The characters belong to the base64 alphabet, but
                                                         // four of them are too few.
                                                         p.public_key = "AAAA";
                                                         p.allowed_ips = {"10.8.0.3/32"};
                                                         // The underscore is outside the characters allowed
                                                         // in a host name.
                                                         p.endpoint = "bad_host:51820";
                                                         p.persistent_keepalive = -1;
                                                       }),
                                                       peer([](auto& p) {
                                                         // Keeps key a from the template without a duplicate
                                                         // message, because the keys of the two peers before
                                                         // it are empty or malformed and so were never
                                                         // recorded.
                                                         p.id = "p0";
                                                         p.allowed_ips = {"10.8.0.4/32"};
                                                         p.preshared_key = Key('k');
                                                         p.endpoint = "203.0.113.1:51820";
                                                       })})}),
       {At(kP0, ".id is required"), At(kP0, ".public_key is required when enabled"),
        At(kP0, ".allowed_ips is required when enabled"),
        At(kP0, ".preshared_key must be a base64-encoded 32-byte WireGuard key"),
        At(kP0, ".endpoint port must be between 1 and 65535"),
        At(kP0, ".persistent_keepalive must be between 0 and 65535"),
        At(kP1, ".public_key must be a base64-encoded 32-byte WireGuard key"),
        At(kP1, ".endpoint may contain only ASCII letters, digits, '-' and '.'"),
        At(kP1, ".persistent_keepalive must be between 0 and 65535"),
        "vpn.wireguard.interfaces[0].peers[2].id duplicates another peer on interface \"wg0\""}},
      {"public keys unique on an interface and across interfaces, disabled peers too",
       Interfaces(
           {WithPeers(Interface("wg0", "wg0"),
                      {Peer("p0", 'a', {"10.8.0.2/32"}), Peer("p1", 'a', {"10.8.0.3/32"}, false)}),
            WithPeers(Interface("wg1", "wg1", {"10.9.0.1/24"}, 51821),
                      {Peer("p0", 'a', {"10.9.0.2/32"}), Peer("p1", 'a', {"10.9.0.3/32"})})}),
       {At(kP1, ".public_key duplicates another peer on interface \"wg0\""),
        "vpn.wireguard.interfaces[1].peers[0].public_key duplicates "
        "vpn.wireguard.interfaces[0].peers[0].public_key; WireGuard public keys must be unique "
        "across interfaces",
        "vpn.wireguard.interfaces[1].peers[1].public_key duplicates another peer on interface "
        "\"wg1\""}},
  });
}

TEST(ValidateWireGuardInterfaces, PeerClientsSelectorsAndDNS) {
  // Adds client addresses to a peer. Routes and clients are separate arguments, since coverage of
  // one by the other is what the cases vary.
  auto peer = [](const char* id, char key, std::vector<std::string> routes,
                 std::vector<std::string> clients, bool enabled = true) {
    config::WireGuardPeer p = Peer(id, key, std::move(routes), enabled);
    p.client_addresses = std::move(clients);
    return p;
  };
  RunCases({
      {"client addresses",
       Interfaces({WithPeers(
           Interface("wg0", "wg0"),
           {peer("p0", 'a', {"10.8.0.2/32"},
                 {"10.8.0.2/32", "10.8.0.1", "10.8.0.3", "bogus", "10.9.0.1", "10.8.0.0"}),
            peer("p1", 'b', {"10.8.0.4/32"}, {"10.8.0.4", "10.8.0.2"}),
            peer("p2", 'c', {"10.8.0.6/32"}, {"10.8.0.1", "::"}, false)})}),
       {At(kP0, ".client_addresses[1] must not be the WireGuard interface address"),
        At(kP0, ".client_addresses[1] must be covered by a peer allowed_ips entry"),
        At(kP0, ".client_addresses[2] must be covered by a peer allowed_ips entry"),
        At(kP0, ".client_addresses[3] must be an IP address or CIDR prefix"),
        At(kP0, ".client_addresses[4] must be inside a WireGuard interface address prefix"),
        At(kP0, ".client_addresses[4] must be covered by a peer allowed_ips entry"),
        At(kP0, ".client_addresses[5] must not be the tunnel network or broadcast address"),
        At(kP0, ".client_addresses[5] must be covered by a peer allowed_ips entry"),
        At(kP1, ".client_addresses[1] must be covered by a peer allowed_ips entry"),
        At(kP1,
           ".client_addresses[1] duplicates "
           "vpn.wireguard.interfaces[0].peers[0].client_addresses[0]")}},
      {"site-to-site clients need no covering route; duplicates span interfaces",
       Interfaces({WithPeers(SiteToSite(Interface("wg0", "wg0")),
                             {peer("p0", 'a', {"192.168.60.0/24"}, {"10.8.0.9", "0.0.0.0"})}),
                   WithPeers(SiteToSite(Interface("wg1", "wg1", {"10.8.1.1/24"}, 51821)),
                             {peer("p0", 'b', {"192.168.61.0/24"}, {"10.8.0.9/24"})})}),
       {At(kP0, ".client_addresses[1] must be a usable client address"),
        At(kP0, ".client_addresses[1] must be inside a WireGuard interface address prefix"),
        "vpn.wireguard.interfaces[1].peers[0].client_addresses[0] must be inside a WireGuard "
        "interface address prefix",
        "vpn.wireguard.interfaces[1].peers[0].client_addresses[0] duplicates "
        "vpn.wireguard.interfaces[0].peers[0].client_addresses[0]"}},
      {"selectors and DNS",
       [](auto& list) {
         config::WireGuardPeer p = Peer("p0", 'a', {"10.8.0.2/32"});
         p.allowed_networks = {"lan", "", "nope", "lan", "10.0.0.1/8", "any"};
         // The default route is a valid selector here, although allowed_ips refuses it. wan passes
         // as a configured id and lan2 fails as an unknown one.
         p.client_allowed_ips = {"0.0.0.0/0", "0.0.0.0/0", "wan", "lan2"};
         p.dns = {"224.0.0.251", "10.8.0.1", "10.8.0.1", "dns.example", "::", "fd00::53"};
         list = {WithPeers(Interface("wg0", "wg0"), {p})};
       },
       {At(kP0, ".allowed_networks[1] is required"),
        At(kP0,
           ".allowed_networks[2] must be any, a configured address selector id, an IP "
           "address, or a CIDR prefix"),
        At(kP0, ".allowed_networks[3] duplicates another allowed network"),
        At(kP0, ".allowed_networks[4] CIDR prefix must have host bits set to zero"),
        At(kP0, ".client_allowed_ips[1] duplicates another client allowed IP selector"),
        At(kP0,
           ".client_allowed_ips[3] must be any, a configured address selector id, an IP "
           "address, or a CIDR prefix"),
        At(kP0, ".dns[0] must be a usable DNS server address"),
        At(kP0, ".dns[2] duplicates another DNS server"),
        At(kP0, ".dns[3] must be a valid IP address"),
        At(kP0, ".dns[4] must be a usable DNS server address")}},
      {"enabled peer without allowed networks",
       [](auto& list) {
         config::WireGuardPeer p = Peer("p0", 'a', {"10.8.0.2/32"});
         p.allowed_networks = {};
         // The disabled twin has no allowed networks either and must stay silent, so exactly one
         // warning is expected, and no error.
         config::WireGuardPeer off = Peer("p1", 'b', {"10.8.0.3/32"}, false);
         off.allowed_networks = {};
         list = {WithPeers(Interface("wg0", "wg0"), {p, off})};
       },
       {},
       {At(kP0,
           ".allowed_networks is empty; firewall forwarding for this peer must be opened "
           "by explicit rules")}},
  });
}

TEST(ValidateWireGuardKey, AcceptsOnly32ByteStandardBase64) {
  // One text covers every kind of failure, so a caller cannot tell a wrong length from a wrong
  // character.
  const char* kError = "must be a base64-encoded 32-byte WireGuard key";
  // Key('/') sets the two bits left over after 32 bytes (43 times 6 is 258, against 256), and they
  // need not be zero. 44 letters without padding would hold 33 bytes, and 42 with two pads 31. The
  // URL-safe character '-', a newline and a leading space are refused, though the length is right
  // each time.
  const std::pair<std::string, const char*> cases[] = {
      {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", ""},
      {Key('/'), ""},
      {std::string(44, 'A'), kError},
      {std::string(43, 'A'), kError},
      {std::string(42, 'A') + "==", kError},
      {std::string(42, 'A') + "-=", kError},
      {std::string(42, 'A') + "\n=", kError},
      {" " + Key('A').substr(1), kError},
      {std::string(44, 'A') + "=", kError},
      {"", kError},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    auto got = ValidateWireGuardKey(key);
    // A success is compared as the empty string, which lets one table hold both outcomes. The
    // expected text is made a string so that contents are compared, not pointers.
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), std::string(want));
  }
}

TEST(ValidateEndpoint, HostAndPort) {
  // An IPv6 host needs brackets, since in 2001:db8::1:51820 the last group cannot be told from a
  // port; a zone is allowed inside them. The port must consist of digits alone, which rules out
  // +80 and the text after a newline. The eleven-digit port shows that a number too large for 32
  // bits is rejected instead of wrapping into the range.
  const std::pair<const char*, const char*> cases[] = {
      {"vpn.example.com:51820", ""},
      {"203.0.113.1:1", ""},
      {"[2001:db8::1]:65535", ""},
      {"[fe80::1%eth0]:51820", ""},
      {"vpn.example.com", "must use host:port format"},
      {"2001:db8::1:51820", "must use host:port format"},
      {":51820", "host is required"},
      {"vpn.example.com:", "port must be between 1 and 65535"},
      {"vpn.example.com:0", "port must be between 1 and 65535"},
      {"vpn.example.com:65536", "port must be between 1 and 65535"},
      {"vpn.example.com:+80", "port must be between 1 and 65535"},
      {"vpn.example.com:99999999999", "port must be between 1 and 65535"},
      {"vpn.example.com:51820\nPostUp = x", "port must be between 1 and 65535"},
      {"-vpn.example.com:51820", "labels must not start or end with '-'"},
  };
  for (const auto& [endpoint, want] : cases) {
    // Names the endpoint in the failure output, as the loop gives all rows the same source
    // position.
    SCOPED_TRACE(endpoint);
    auto got = ValidateEndpoint(endpoint);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), std::string(want));
  }
}

TEST(ValidationMessages, QuoteNoSecret) {
  // Every planted secret contains the marker zq81vYt0, so one substring search finds a leak of
  // whichever value, even a partial one that includes the marker.
  const std::string kPrivate = "PRIVATE-KEY-zq81vYt0";
  // 15 characters, 28 fillers and the pad make 44, a well-formed key. It passes the format check,
  // so messages from the checks after it are covered too.
  const std::string kPrivateValid = "PRIVKEYzq81vYt0" + std::string(28, 'Q') + "=";
  const std::string kPreshared = "PRESHARED-zq81vYt0";
  const std::string kPassword = "PASSWORD-zq81vYt0";
  const std::string kToken = "TOKEN-zq81vYt0";
  config::Config cfg = config::Normalize(config::Default());
  config::WireGuardInterface bad = Interface("wg0", "wg0");
  bad.private_key = kPrivate;
  config::WireGuardPeer peer = Peer("p0", 'a', {"10.8.0.2/32"});
  peer.preshared_key = kPreshared;
  // Puts a marked value in the public key as well: it is malformed, and its message must not quote
  // it either.
  peer.public_key = kPreshared;
  bad.peers = {peer};
  // Breaks several rules at once: the id is reserved, while name, address and port repeat those of
  // the first interface. More kinds of message are produced and searched this way.
  config::WireGuardInterface other = Interface("any", "wg0", {"10.8.0.1/24"}, 51820);
  other.private_key = kPrivateValid;
  // The peer was copied into the first interface already, so this changes only the second one's
  // preshared key, from malformed to well formed.
  peer.preshared_key = kPrivateValid;
  other.peers = {peer};
  cfg.vpn.wireguard.interfaces = {bad, other};
  cfg.dns.dynamic.enabled = true;
  config::DynamicDNSProvider noip;
  noip.id = "noip";
  noip.enabled = true;
  noip.provider = "noip";
  noip.hostname = "home.example.org";
  noip.password = kPassword;
  noip.token = kToken;
  // Copies the marked password and token too, so both provider types are validated with the same
  // secrets.
  config::DynamicDNSProvider cloudflare = noip;
  cloudflare.id = "cf";
  cloudflare.provider = "cloudflare";
  cfg.dns.dynamic.providers = {noip, cloudflare};
  // The validators expect a normalised config, and the edits above were made after the first
  // normalisation.
  cfg = config::Normalize(cfg);
  const Lookup lookup = BuildLookup(cfg);
  Result result;
  ValidateWireGuardInterfaces(lookup.network_ids, lookup.interface_assignments,
                              lookup.profile_policy_ids, lookup.internal_prefixes, cfg, result);
  // Appends to the same result, so the search below covers the messages of both validators.
  ValidateDynamicDNS(lookup.network_roles, lookup.interface_owners, cfg, result);
  // Without enough errors the search would pass while proving nothing, so the test stops here if
  // fewer than eight were raised.
  ASSERT_GE(result.errors.size(), 8u);
  for (const auto& list : {result.errors, result.warnings}) {
    for (const std::string& message : list) {
      // A failure prints the whole message, which shows the check that quoted the value.
      EXPECT_EQ(message.find("zq81vYt0"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace corvane::validate
