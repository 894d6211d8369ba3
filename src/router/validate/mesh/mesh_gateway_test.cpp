/*
 * Tests the mesh Site Gateway rules at two levels: whole configs, where each case edits a valid
 * enabled gateway and lists the errors and warnings it expects, and direct calls to the URL,
 * export and digest helpers. The table cases share one baseline from EnabledGateway, so an
 * expected message comes from the case's own edit. Edits run before the id lookup is built, which
 * lets a case add networks and then export them. The direct tests pin what the tables can't show,
 * such as the set of ids the export check returns.
 */
#include "router/validate/mesh/mesh_gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

// Disabled unless asked, because the two states are judged differently: a disabled export still
// has its id, duplicates and WAN role checked, but not its prefix or mesh interface.
config::MeshGatewayNetworkExport Export(std::string network_id, bool enabled = false) {
  return {std::move(network_id), enabled, ""};
}

// Must validate without errors or warnings, or the tables would report messages their edits did
// not cause; the first Settings case checks this. The "lan" and "wan" networks that cases refer to
// come from the default config, not from here.
config::Config EnabledGateway() {
  config::Config cfg = config::Normalize(config::Default());
  config::MeshSiteGatewayConfig& gw = cfg.mesh.site_gateway;
  gw.enabled = true;
  gw.coordinator_url = "https://coord.example/api";
  gw.coordinator_id = "coord-1";
  // The credential cases spell this id out in names such as "site-gateway:gw-1", so changing it
  // means changing them too.
  gw.router_gateway_id = "gw-1";
  gw.linked_peer_id = "peer-1";
  gw.mesh_interface = "wg-mesh";
  gw.exported_networks = {Export("lan", true)};
  return cfg;
}

using Case = detail::Case<>;

// The lookup is built inside the callback, from the edited config. One built from the baseline
// would lack networks added by AddNetwork, and exporting them would fail as unknown.
void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(cases, EnabledGateway(), [](const config::Config& cfg, Result& result) {
    ValidateMeshGateway(BuildLookup(cfg), cfg, result);
  });
}

config::MeshSiteGatewayConfig& Gateway(config::Config& cfg) { return cfg.mesh.site_gateway; }

TEST(ValidateMeshGateway, Settings) {
  RunCases({
      {"a complete gateway", [](config::Config&) {}, {}, {}},
      {"disabled: only the two warnings, whatever the rest holds",
       [](config::Config& c) {
         // The reset turns the gateway off as well as clearing it. The bad URL, WAN export,
         // malformed resource id and contract version below would otherwise risk errors; here just
         // the non-empty lists are mentioned, as warnings.
         Gateway(c) = {};
         Gateway(c).coordinator_url = "ftp://x";
         Gateway(c).exported_networks = {Export("wan")};
         Gateway(c).policy.resources.resize(1);
         Gateway(c).policy.resources[0].id = "-bad";
         Gateway(c).policy.contract_version = "v9";
       },
       {},
       {"mesh.site_gateway.exported_networks are ignored unless mesh.site_gateway.enabled is true",
        "mesh.site_gateway.policy.resources are ignored unless mesh.site_gateway.enabled is "
        "true"}},
      {"enabled with every field empty",
       [](config::Config& c) {
         // With nothing but the switch set, four settings are reported as required. The mesh
         // interface and the export list are empty too and draw no message, so both are optional.
         Gateway(c) = {};
         Gateway(c).enabled = true;
       },
       {"mesh.site_gateway.coordinator_url is required when mesh.site_gateway.enabled is true",
        "mesh.site_gateway.coordinator_id is required when mesh.site_gateway.enabled is true",
        "mesh.site_gateway.router_gateway_id is required when mesh.site_gateway.enabled is true",
        "mesh.site_gateway.linked_peer_id is required when mesh.site_gateway.enabled is true"},
       {}},
      {"malformed settings and the emergency switch",
       [](config::Config& c) {
         Gateway(c).coordinator_url = "http://coord.example";
         Gateway(c).coordinator_id = "-c";
         Gateway(c).router_gateway_id = "gw 1";
         // One over the limit of 64, as the 16 characters of the interface name below are one over
         // 15.
         Gateway(c).linked_peer_id = std::string(65, 'p');
         Gateway(c).mesh_interface = "mesh-interface-x";
         // Adds a warning without silencing the errors from the other settings.
         Gateway(c).emergency_disabled = true;
       },
       {"mesh.site_gateway.coordinator_url must use https",
        "mesh.site_gateway.coordinator_id must start with an ASCII letter or digit",
        "mesh.site_gateway.router_gateway_id may contain only ASCII letters, digits, '-', '_' "
        "and '.'",
        "mesh.site_gateway.linked_peer_id must be 64 characters or fewer",
        "mesh.site_gateway.mesh_interface must be 15 characters or fewer"},
       {"mesh.site_gateway.emergency_disabled is true; Site Gateway resources will fail "
        "closed"}},
  });
}

TEST(ValidateMeshGatewayHTTPSURL, AbsoluteHTTPSWithoutUserinfo) {
  struct Want {
    std::string_view url, error;
  };
  const Want cases[] = {
      {"https://coord.example/api", ""},
      {"HTTPS://coord.example", ""},
      {"https://@coord.example", ""},
      {"http://coord.example", "must use https"},
      {"coord.example", "must be an absolute HTTPS URL"},
      {"https://", "must be an absolute HTTPS URL"},
      {"https://:443/x", "must be an absolute HTTPS URL"},
      {"https://a b", "must be an absolute HTTPS URL"},
      {"https://user@coord.example", "must not include userinfo"},
      {"https://:secret@coord.example", "must not include userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    base::Status got = ValidateMeshGatewayHTTPSURL(c.url);
    // An empty expected text stands for success.
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), c.error);
  }
}

TEST(ValidateMeshGateway, CredentialsNeverQuoteTheToken) {
  constexpr const char* kToken = "s3cr3t-token-value";
  auto creds = [](std::string token, std::string id, std::string name, std::string expires) {
    // Captures by copy, since the edit runs after creds has returned and its parameters are gone.
    return [=](config::Config& c) {
      Gateway(c).credentials = {
          .token = token, .token_id = id, .token_name = name, .expires_at = expires};
    };
  };
  // Expected both for a wrong token name and for a token id holding ':', which is read as a name
  // rather than judged by the id rules. The match is case-sensitive, so "GW-1" fails, though
  // surrounding spaces are ignored.
  const std::string names_both =
      "mesh.site_gateway.credentials.token_name must be \"site-gateway:gw-1\" or "
      "\"router-gateway:gw-1\"";
  RunCases({
      {"site-gateway name", creds(kToken, "tok-1", "site-gateway:gw-1", ""), {}, {}},
      {"router-gateway name", creds(kToken, "", " router-gateway:gw-1 ", ""), {}, {}},
      {"name in other letter case", creds(kToken, "", "site-gateway:GW-1", ""), {names_both}, {}},
      {"a token id that names itself is not an id",
       creds(kToken, "site-gateway:gw-1", "", ""),
       {},
       {}},
      {"a token id with ':' naming another gateway",
       creds(kToken, "site-gateway:gw-2", "", ""),
       {names_both},
       {}},
      {"token without any name",
       creds(kToken, "tok-1", "", ""),
       {"mesh.site_gateway.credentials.token_name is required when a Site Gateway token is "
        "configured"},
       {}},
      {"names without a token are not checked against the gateway",
       creds("", "-tok", "someone-else", ""),
       {"mesh.site_gateway.credentials.token_id must start with an ASCII letter or digit"},
       {}},
      {"expiry must be a full date-time",
       creds("", "", "", "2026-01-01"),
       {"mesh.site_gateway.credentials.expires_at must be RFC3339"},
       {}},
      {"expiry with fraction and offset", creds("", "", "", "2026-01-01T10:00:00.5+02:00"), {}, {}},
  });
}

// The role defaults to "opt" because LAN and OPT networks may be exported. Exports refer to the
// id, while the interface name is what gets compared with the mesh interface.
void AddNetwork(config::Config& cfg, std::string id, std::string name, std::string cidr,
                std::string role = "opt") {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(name);
  network.interface.role = std::move(role);
  network.interface.mode = "none";
  network.cidr = std::move(cidr);
  cfg.networks.push_back(std::move(network));
}

TEST(ValidateMeshGateway, Exports) {
  auto exports = [](std::vector<config::MeshGatewayNetworkExport> list,
                    std::string mesh_interface = "wg-mesh") {
    return [=](config::Config& c) {
      AddNetwork(c, "wide", "eth2", "192.168.0.0/16");
      AddNetwork(c, "big", "eth3", "10.0.0.0/8");
      AddNetwork(c, "v6", "eth4", "fd00:1::/48");
      AddNetwork(c, "v6ok", "eth5", "fd00:2::/64");
      AddNetwork(c, "cgn", "eth6", "100.64.0.0/16");
      AddNetwork(c, "messy", "eth7", "10.1.2.3/24");
      Gateway(c).exported_networks = list;
      Gateway(c).mesh_interface = mesh_interface;
    };
  };
  const std::string e = "mesh.site_gateway.exported_networks";
  // Indexes in the messages are positions in the full list, disabled entries included. One entry
  // can break several rules: "-x" is both malformed and unknown, so [3] appears twice.
  RunCases({
      {"ids, repeats, unknown and WAN networks",
       exports({Export("", true), Export("lan", true), Export("lan"), Export("-x", true),
                Export("ghost", true), Export("wan")}),
       {e + "[0].network_id is required", e + "[2].network_id duplicates exported network \"lan\"",
        e + "[3].network_id must start with an ASCII letter or digit",
        e + "[3].network_id must reference a configured network",
        e + "[4].network_id must reference a configured network",
        e + "[5].network_id must not export a WAN network"},
       {}},
      {"prefix rules for enabled exports only",
       exports({Export("wide", true), Export("big", true), Export("v6", true), Export("v6ok", true),
                Export("cgn", true), Export("messy", true), Export("lan")}),
       {e + "[1].network_id IPv4 export prefix must be /16 or narrower",
        e + "[2].network_id IPv6 export prefix must be /64 or narrower",
        e + "[4].network_id must export a private LAN/OPT CIDR"},
       {}},
      {"the mesh interface's own network",
       exports({Export("lan", true), Export("wide")}, "eth2"),
       {},
       {}},
      {"the mesh interface's own network, enabled",
       exports({Export("wide", true)}, "eth2"),
       {e + "[0].network_id must not export the configured mesh interface network"},
       {}},
  });
}

TEST(ValidateMeshGatewayExports, ReturnsEnabledNonWANNetworks) {
  // "x" has an exportable role but its entry is disabled, and "ghost" has no role at all, so
  // neither is returned.
  const IdMap<std::string> roles = {{"lan", "lan"}, {"wan", "wan"}, {"iot", "opt"}, {"x", "opt"}};
  const IdMap<netaddr::Prefix> prefixes = {{"lan", *netaddr::ParsePrefix("10.0.0.0/8")}};
  // Puts "iot" on the mesh interface passed below, an error that still leaves it in the result.
  const IdMap<std::string> interfaces = {{"iot", "wg0"}};
  Result result;
  IdSet got =
      ValidateMeshGatewayExports({Export("lan", true), Export("wan", true), Export("iot", true),
                                  Export("iot", true), Export("x"), Export("ghost", true)},
                                 roles, prefixes, interfaces, "wg0", result);
  // Entries with errors of their own still count; the document is invalid anyway.
  EXPECT_EQ(got, (IdSet{"lan", "iot"}));
  // Counts errors, not entries: five entries are enabled, yet six errors result.
  EXPECT_EQ(result.errors.size(), 6U);
}

TEST(IsValidSHA256Digest, HexDigestWithOptionalPrefix) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'F');
  EXPECT_TRUE(IsValidSHA256Digest(hex));
  EXPECT_TRUE(IsValidSHA256Digest(" " + upper + " "));
  EXPECT_TRUE(IsValidSHA256Digest("sha256:" + hex));
  EXPECT_TRUE(IsValidSHA256Digest("SHA256:" + upper));
  EXPECT_FALSE(IsValidSHA256Digest(hex.substr(1)));
  EXPECT_FALSE(IsValidSHA256Digest(hex + "a"));
  // Keeps the length at 64, so the failure comes from the non-hex 'g' alone.
  EXPECT_FALSE(IsValidSHA256Digest(hex.substr(1) + "g"));
  EXPECT_FALSE(IsValidSHA256Digest("sha512:" + hex));
  EXPECT_FALSE(IsValidSHA256Digest("sha256:"));
  EXPECT_FALSE(IsValidSHA256Digest(""));
}

}  // namespace
}  // namespace corvane::validate
