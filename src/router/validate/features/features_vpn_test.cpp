/*
 * Table tests that pin the error texts of ValidateOpenVPN and ValidateIPsec. Helpers build a
 * server, client or tunnel that already holds what an enabled one needs, so a case's messages stem
 * from what its edit changes. RunCases normalises the edited document, while RunUnnormalized
 * leaves empty words empty so that the required-word messages can show. Both checks write to one
 * Result, so an unexpected error from the other section lands in the same list.
 */
#include "router/validate/features/features_vpn.h"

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
using Edit = std::function<void(config::Config&)>;

using Case = detail::Case<>;

// Both checks, with the lookup of the default document (lan on eth1 with 192.168.10.0/24,
// wan on eth0) as it was before any edit.
void Checks(const config::Config& cfg, Result& result) {
  // The lookup comes from the untouched default and not from `cfg`, so an edit that renamed or
  // added a network would not change which names resolve: "lan" and "eth1" do, "wlan0" does not.
  const Lookup lookup = BuildLookup(config::Normalize(config::Default()));
  ValidateOpenVPN(lookup.interface_owners, cfg, result);
  ValidateIPsec(lookup.network_roles, lookup.internal_prefixes, cfg, result);
}

// Both checks on the default document after `edit` and normalisation.
void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(cases, config::Normalize(config::Default()), Checks);
}

// Both checks on the default document after `edit`, not normalised again.
Result RunUnnormalized(const Edit& edit) {
  // Normalising happens before the edit, so elements the edit adds keep the empty fields they were
  // constructed with. Run after it, normalisation would fill those words and the "is required,
  // allowed values" messages would not appear.
  config::Config cfg = config::Normalize(config::Default());
  edit(cfg);
  Result result;
  Checks(cfg, result);
  // Callers compare only `result.errors`, so a stray warning would go unnoticed without this line.
  EXPECT_TRUE(result.warnings.empty());
  return result;
}

// Sets the three fields that are required only of an enabled server: tunnel network, CA and
// certificate. Mode, protocol and auth mode stay empty and rely on normalisation.
config::OpenVPNServer Server(std::string id) {
  config::OpenVPNServer s;
  s.id = std::move(id);
  s.tunnel_network = "10.8.0.0/24";
  s.ca_ref = "ca-main";
  s.certificate_ref = "cert-vpn";
  return s;
}

// The remote is enough for an enabled client under the auth mode that normalisation fills in: the
// case that clears it gets the draft refusal and the missing remote, with nothing about
// credentials.
config::OpenVPNClient Client(std::string id) {
  config::OpenVPNClient c;
  c.id = std::move(id);
  c.remote = "vpn.example.net";
  return c;
}

// The local network is given by id, so a tunnel from here passes only while the lookup knows "lan"
// as an internal network with a prefix.
config::IPsecTunnel Tunnel(std::string id) {
  config::IPsecTunnel t;
  t.id = std::move(id);
  t.remote_endpoint = "203.0.113.50";
  t.pre_shared_key = "psk-value";
  t.local_networks = {"lan"};
  t.remote_networks = {"10.50.0.0/16"};
  return t;
}

// The draft texts start at ".enabled" and carry no element path, so one constant serves any index
// once At() puts the path in front.
const char kServerDraft[] =
    ".enabled requires the OpenVPN adapter before live apply; keep this server disabled as a "
    "validated draft";
const char kClientDraft[] =
    ".enabled requires the OpenVPN adapter before live apply; keep this client disabled as a "
    "validated draft";
const char kTunnelDraft[] =
    ".enabled requires the IPsec/strongSwan adapter before live apply; keep this tunnel "
    "disabled as a validated draft";

std::string At(const char* path, const char* fragment) { return std::string(path) + fragment; }

TEST(ValidateOpenVPN, Servers) {
  const std::vector<Case> cases = {
      {"complete disabled server",
       [](config::Config& c) {
         // Mixed-case words pass once normalised, 65535 is the highest port, and `dns` takes a
         // link-local address with its zone. The servers name the same network in two ways, s1 by
         // its interface eth1 and s2 by its id lan.
         auto s = Server("s1");
         s.mode = "Site_To_Site";
         s.protocol = "TCP";
         s.port = 65535;
         s.listen_interface = "eth1";
         s.tls_crypt_key = "crypt";
         s.push_routes = {"192.168.10.0/24", "fd00::/64"};
         s.dns = {"192.168.10.1", "fe80::1%eth1"};
         c.vpn.openvpn.servers = {s, Server("s2")};
         c.vpn.openvpn.servers[1].listen_interface = "lan";
       },
       {}},
      {"enabled complete server is only refused",
       [](config::Config& c) {
         c.vpn.openvpn.servers = {Server("s1")};
         c.vpn.openvpn.servers[0].enabled = true;
       },
       {At("vpn.openvpn.servers[0]", kServerDraft)}},
      {"tunnel network with host bits",
       [](config::Config& c) {
         c.vpn.openvpn.servers = {Server("s1")};
         c.vpn.openvpn.servers[0].tunnel_network = "10.8.0.1/24";
       },
       {"vpn.openvpn.servers[0].tunnel_network must have host bits set to zero"}},
      {"settings of a disabled server",
       [](config::Config& c) {
         auto s = Server("s1");
         s.mode = "bridge";
         s.protocol = "sctp";
         s.port = 70000;
         s.listen_interface = "wlan0";
         s.tunnel_network = "224.1.0.0/16";
         s.auth_mode = "radius";
         s.tls_auth_key = "auth";
         s.tls_crypt_key = "crypt";
         s.push_routes = {"10.1.0.0", "10.2.0.1/16"};
         s.dns = {"dns.example.net"};
         // The duplicate is reported on the later "s1", at index 1; the space in "s 3" fails the
         // character rule.
         c.vpn.openvpn.servers = {s, Server("s1"), Server("s 3")};
       },
       {"vpn.openvpn.servers[0].mode must be one of: remote_access, site_to_site",
        "vpn.openvpn.servers[0].protocol must be one of: udp, tcp",
        "vpn.openvpn.servers[0].port must be between 1 and 65535",
        "vpn.openvpn.servers[0].listen_interface must reference a configured network id or "
        "interface name",
        "vpn.openvpn.servers[0].tunnel_network must be a usable network prefix",
        "vpn.openvpn.servers[0].auth_mode must be one of: certificate, local_user, external",
        "vpn.openvpn.servers[0] must not set both tls_auth_key and tls_crypt_key",
        "vpn.openvpn.servers[0].push_routes[0] must be a valid CIDR prefix",
        "vpn.openvpn.servers[0].push_routes[1] must have host bits set to zero",
        "vpn.openvpn.servers[0].dns[0] must be a valid IP address",
        "vpn.openvpn.servers[1].id duplicates another OpenVPN server",
        "vpn.openvpn.servers[2].id may contain only ASCII letters, digits, '-', '_' and '.'"}},
  };
  RunCases(cases);
}

TEST(ValidateOpenVPN, EmptyEnabledServerOnTheCheckAlone) {
  // Normalisation would fill mode, protocol and auth mode; the check reports them in order.
  Result result = RunUnnormalized([](config::Config& c) {
    // One server is enabled without an id, the other disabled with one, which shows what depends
    // on `enabled`: mode, protocol and auth mode are required of both, but tunnel network, CA and
    // certificate only of the first. The draft refusal comes even before the missing id.
    c.vpn.openvpn.servers.resize(2);
    c.vpn.openvpn.servers[0].enabled = true;
    c.vpn.openvpn.servers[1].id = "off";
  });
  EXPECT_EQ(
      result.errors,
      (Strings{At("vpn.openvpn.servers[0]", kServerDraft), "vpn.openvpn.servers[0].id is required",
               "vpn.openvpn.servers[0].mode is required, allowed values: remote_access, "
               "site_to_site",
               "vpn.openvpn.servers[0].protocol is required, allowed values: udp, tcp",
               "vpn.openvpn.servers[0].tunnel_network is required when enabled",
               "vpn.openvpn.servers[0].auth_mode is required, allowed values: "
               "certificate, local_user, external",
               "vpn.openvpn.servers[0].ca_ref is required when enabled",
               "vpn.openvpn.servers[0].certificate_ref is required when enabled",
               "vpn.openvpn.servers[1].mode is required, allowed values: remote_access, "
               "site_to_site",
               "vpn.openvpn.servers[1].protocol is required, allowed values: udp, tcp",
               "vpn.openvpn.servers[1].auth_mode is required, allowed values: "
               "certificate, local_user, external"}));
}

TEST(ValidateOpenVPN, Clients) {
  const std::vector<Case> cases = {
      {"complete disabled clients",
       [](config::Config& c) {
         // A bracketed IPv6 literal is a valid remote and 1 is the lowest port. Password auth
         // without a username or password passes because credentials are demanded only of enabled
         // clients.
         auto cl = Client("c1");
         cl.remote = "[2001:db8::1]";
         cl.auth_mode = "username_password";
         cl.port = 1;
         cl.routes = {"10.60.0.0/16"};
         c.vpn.openvpn.clients = {cl, Client("c2")};
       },
       {}},
      {"enabled username and password client with only a username",
       [](config::Config& c) {
         auto cl = Client("c1");
         cl.enabled = true;
         cl.auth_mode = "username_password";
         cl.username = "alice";
         c.vpn.openvpn.clients = {cl};
       },
       {At("vpn.openvpn.clients[0]", kClientDraft),
        "vpn.openvpn.clients[0].username and password are required for username_password auth "
        "when enabled"}},
      {"enabled client without remote",
       [](config::Config& c) {
         auto cl = Client("c1");
         cl.enabled = true;
         cl.remote.clear();
         c.vpn.openvpn.clients = {cl};
       },
       {At("vpn.openvpn.clients[0]", kClientDraft),
        "vpn.openvpn.clients[0].remote is required when enabled"}},
      {"settings of disabled clients",
       [](config::Config& c) {
         auto cl = Client("");
         cl.remote = "vpn_host.example.net";
         cl.protocol = "icmp";
         cl.port = -1;
         cl.auth_mode = "local_user";
         cl.tls_auth_key = "a";
         cl.tls_crypt_key = "b";
         cl.routes = {"0.0.0.0/0"};
         c.vpn.openvpn.clients = {cl, Client("c"), Client("c")};
       },
       {"vpn.openvpn.clients[0].id is required",
        "vpn.openvpn.clients[0].remote may contain only ASCII letters, digits, '-' and '.'",
        "vpn.openvpn.clients[0].protocol must be one of: udp, tcp",
        "vpn.openvpn.clients[0].port must be between 1 and 65535",
        "vpn.openvpn.clients[0].auth_mode must be one of: certificate, username_password, "
        "external",
        "vpn.openvpn.clients[0] must not set both tls_auth_key and tls_crypt_key",
        "vpn.openvpn.clients[0].routes[0] must be a usable network prefix",
        "vpn.openvpn.clients[2].id duplicates another OpenVPN client"}},
  };
  RunCases(cases);
}

TEST(ValidateIPsec, Tunnels) {
  const std::vector<Case> cases = {
      {"complete disabled tunnels",
       [](config::Config& c) {
         auto t = Tunnel("t1");
         t.mode = "road_warrior";
         t.ike_version = "IKEv1";
         t.local_networks = {"lan", "192.168.50.0/24"};
         t.ike_proposal.encryption = {"aes128", "AES128"};
         t.ike_proposal.integrity = {"sha256"};
         t.ike_proposal.dh_groups = {"ecp256", "modp2048"};
         t.dpd_action = "hold";
         auto t2 = Tunnel("t2");
         t2.auth_method = "certificate";
         t2.certificate_ref = "cert";
         c.vpn.ipsec.tunnels = {t, t2};
       },
       {}},
      {"enabled complete tunnel is only refused",
       [](config::Config& c) {
         c.vpn.ipsec.tunnels = {Tunnel("t1")};
         c.vpn.ipsec.tunnels[0].enabled = true;
       },
       {At("vpn.ipsec.tunnels[0]", kTunnelDraft)}},
      {"enabled tunnel missing its required fields",
       [](config::Config& c) {
         // The auth method decides which credential is asked for. Tunnel 0 leaves it empty,
         // normalisation makes it psk and the key is missed; tunnel 1 is asked for a certificate
         // reference and not for a key.
         c.vpn.ipsec.tunnels.resize(2);
         c.vpn.ipsec.tunnels[0].id = "psk";
         c.vpn.ipsec.tunnels[0].enabled = true;
         c.vpn.ipsec.tunnels[1].id = "cert";
         c.vpn.ipsec.tunnels[1].enabled = true;
         c.vpn.ipsec.tunnels[1].auth_method = "certificate";
       },
       {At("vpn.ipsec.tunnels[0]", kTunnelDraft),
        "vpn.ipsec.tunnels[0].remote_endpoint is required when enabled",
        "vpn.ipsec.tunnels[0].pre_shared_key is required for psk auth when enabled",
        "vpn.ipsec.tunnels[0].local_networks requires at least one network when enabled",
        "vpn.ipsec.tunnels[0].remote_networks requires at least one network when enabled",
        At("vpn.ipsec.tunnels[1]", kTunnelDraft),
        "vpn.ipsec.tunnels[1].remote_endpoint is required when enabled",
        "vpn.ipsec.tunnels[1].certificate_ref is required for certificate auth when enabled",
        "vpn.ipsec.tunnels[1].local_networks requires at least one network when enabled",
        "vpn.ipsec.tunnels[1].remote_networks requires at least one network when enabled"}},
      {"settings of a disabled tunnel",
       [](config::Config& c) {
         // "[]" is not an empty endpoint, but no host is left between the brackets. In
         // `local_networks`, "wan" is a known id of the wrong role, while "ghost" is no known id
         // and is therefore judged as a prefix. ff02::/16 is multicast: zero host bits, but not
         // usable.
         auto t = Tunnel("t1");
         t.mode = "transport";
         t.ike_version = "ikev3";
         t.remote_endpoint = "[]";
         t.auth_method = "xauth";
         t.local_networks = {"wan", "10.1.0.1/16", "ghost"};
         t.remote_networks = {"", "ff02::/16"};
         t.esp_proposal.encryption = {"3des"};
         t.esp_proposal.integrity = {"md5"};
         t.esp_proposal.dh_groups = {"modp1024"};
         t.dpd_action = "drop";
         c.vpn.ipsec.tunnels = {t, Tunnel("t1")};
       },
       {"vpn.ipsec.tunnels[0].mode must be one of: site_to_site, road_warrior",
        "vpn.ipsec.tunnels[0].ike_version must be one of: ikev1, ikev2",
        "vpn.ipsec.tunnels[0].remote_endpoint host is required",
        "vpn.ipsec.tunnels[0].auth_method must be one of: psk, certificate",
        "vpn.ipsec.tunnels[0].local_networks[0] must reference a LAN/OPT network with an "
        "IPv4/IPv6 prefix",
        "vpn.ipsec.tunnels[0].local_networks[1] must have host bits set to zero",
        "vpn.ipsec.tunnels[0].local_networks[2] must be a valid CIDR prefix",
        "vpn.ipsec.tunnels[0].remote_networks[0] must be a valid CIDR prefix",
        "vpn.ipsec.tunnels[0].remote_networks[1] must be a usable network prefix",
        "vpn.ipsec.tunnels[0].esp_proposal.encryption[0] must be one of: aes128, aes192, aes256, "
        "chacha20poly1305",
        "vpn.ipsec.tunnels[0].esp_proposal.integrity[0] must be one of: sha1, sha256, sha384, "
        "sha512",
        "vpn.ipsec.tunnels[0].esp_proposal.dh_groups[0] must be one of: modp2048, modp3072, "
        "modp4096, ecp256, ecp384, ecp521",
        "vpn.ipsec.tunnels[0].dpd_action must be one of: restart, clear, hold, none",
        "vpn.ipsec.tunnels[1].id duplicates another IPsec tunnel"}},
  };
  RunCases(cases);
}

TEST(ValidateIPsec, EmptyWordsOnTheCheckAlone) {
  // Normalisation fills these words; the check requires all but dpd_action.
  Result result = RunUnnormalized([](config::Config& c) {
    // Tunnel() leaves the mode, IKE version, auth method and dpd_action empty and the tunnel
    // disabled, so the first three are required whatever `enabled` says. A proposal list may be
    // empty but its entries may not: "" is reported at encryption[0], while lists without entries
    // stay silent.
    auto t = Tunnel("t1");
    t.ike_proposal.encryption = {""};
    c.vpn.ipsec.tunnels = {t};
  });
  EXPECT_EQ(result.errors,
            (Strings{"vpn.ipsec.tunnels[0].mode is required, allowed values: site_to_site, "
                     "road_warrior",
                     "vpn.ipsec.tunnels[0].ike_version is required, allowed values: ikev1, ikev2",
                     "vpn.ipsec.tunnels[0].auth_method is required, allowed values: psk, "
                     "certificate",
                     "vpn.ipsec.tunnels[0].ike_proposal.encryption[0] is required, allowed "
                     "values: aes128, aes192, aes256, chacha20poly1305"}));
}

}  // namespace
}  // namespace corvane::validate
