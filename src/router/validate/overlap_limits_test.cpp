// Lists of alike entries: every overlap check names at most eight overlapping entries per
// entry and then says there are more, so that messages grow with the list and not with its
// pairs. An entry that overlaps up to eight is reported in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "config/default.h"
#include "router/validate/validate.h"

namespace corvane::validate {
namespace {

std::vector<std::string> StartingWith(const std::vector<std::string>& messages,
                                      std::string_view subject) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m.starts_with(subject) && (m.size() == subject.size() || m[subject.size()] == ' ')) {
      out.push_back(m);
    }
  }
  return out;
}

config::NetworkConfig Lan(int i, const std::string& cidr, const std::string& address) {
  config::NetworkConfig n;
  n.id = base::Sprintf("net%d", i);
  n.interface.name = base::Sprintf("eth%d", i + 2);
  n.interface.role = "lan";
  n.interface.mode = "static";
  n.interface.address = address;
  n.cidr = cidr;
  return n;
}

config::WireGuardInterface Tunnel(std::vector<std::string> addresses) {
  config::WireGuardInterface wg;
  wg.id = "wg0";
  wg.name = "wg0";
  wg.enabled = true;
  wg.mode = "site_to_site";
  wg.listen_port = 51820;
  wg.private_key = std::string(43, 'P') + "=";
  wg.addresses = std::move(addresses);
  return wg;
}

// line(0) .. line(n - 1).
std::vector<std::string> Lines(int n, const std::function<std::string(int)>& line) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(line(i));
  return out;
}

struct Row {
  const char* name;
  // Adds `count` alike entries, each overlapping every earlier one.
  std::function<void(config::Config&, int count)> fill;
  const char* subject;  // the path of entry %d
  int offset;           // index of the first added entry in its list
  std::function<std::string(int earlier)> message;
  std::string more;  // the line after the eight named ones
};

TEST(OverlapLimits, NineAreNamedInFullATenthIsCut) {
  const std::vector<Row> rows = {
      {"network cidrs",
       [](config::Config& c, int n) {
         for (int i = 0; i < n; ++i) c.networks.push_back(Lan(i, "10.7.0.0/24", "10.7.0.1/24"));
       },
       "networks[%d].cidr", 2,
       [](int i) { return base::Sprintf("overlaps with network \"net%d\"", i); },
       "overlaps more networks than the 8 listed"},
      {"WireGuard addresses of one interface",
       [](config::Config& c, int n) {
         c.vpn.wireguard.interfaces.push_back(
             Tunnel(std::vector<std::string>(static_cast<size_t>(n), "10.7.0.1/24")));
       },
       "vpn.wireguard.interfaces[0].addresses[%d]", 0,
       [](int i) {
         return base::Sprintf("overlaps with WireGuard interface \"wg0.addresses[%d]\"", i);
       },
       "overlaps more WireGuard interface addresses than the 8 listed"},
      {"peer routes",
       [](config::Config& c, int n) {
         config::WireGuardInterface wg = Tunnel({"10.7.0.1/24"});
         for (int i = 0; i < n; ++i) {
           config::WireGuardPeer peer;
           peer.id = base::Sprintf("p%d", i);
           peer.enabled = true;
           peer.public_key = std::string(42, 'K') + static_cast<char>('A' + i) + "=";
           peer.allowed_ips = {"10.50.0.0/16"};
           wg.peers.push_back(std::move(peer));
         }
         c.vpn.wireguard.interfaces.push_back(std::move(wg));
       },
       "vpn.wireguard.interfaces[0].peers[%d].allowed_ips[0]", 0,
       [](int i) {
         return base::Sprintf("overlaps with vpn.wireguard.interfaces[0].peers[%d].allowed_ips[0]",
                              i);
       },
       "overlaps more peer routes than the 8 listed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config c = config::Default();
    row.fill(c, 10);
    const Result result = Config(c);
    const std::string ninth = base::Sprintf(row.subject, row.offset + 8);
    const std::string tenth = base::Sprintf(row.subject, row.offset + 9);
    EXPECT_EQ(StartingWith(result.errors, ninth),
              Lines(8, [&](int i) { return ninth + " " + row.message(i); }));
    std::vector<std::string> want = Lines(8, [&](int i) { return tenth + " " + row.message(i); });
    want.push_back(tenth + " " + row.more);
    EXPECT_EQ(StartingWith(result.errors, tenth), want);
  }
}

TEST(OverlapLimits, ManyNetworksAgainstOneRouteOrWAN) {
  config::Config c = config::Default();
  c.networks[1].interface.mode = "static";
  c.networks[1].interface.address = "10.7.0.2/16";
  c.networks[1].interface.gateway = "10.7.0.1";
  for (int i = 0; i < 10; ++i) c.networks.push_back(Lan(i, "10.7.1.0/24", "10.7.1.1/24"));
  config::StaticRoute route;
  route.id = "r";
  route.destination = "10.7.0.0/16";
  route.gateway = "10.7.0.1";
  route.interface = "wan";
  c.routing.static_routes.push_back(route);
  const Result result = Config(c);

  std::vector<std::string> want = Lines(8, [](int i) {
    return base::Sprintf(
        "routing.static_routes[0].destination overlaps configured network \"net%d\"", i);
  });
  want.push_back(
      "routing.static_routes[0].destination overlaps more configured networks than the 8 listed");
  EXPECT_EQ(StartingWith(result.warnings, "routing.static_routes[0].destination"), want);
  // Each internal network is named once against the one WAN prefix it overlaps.
  EXPECT_EQ(StartingWith(result.errors, "network \"net9\" cidr"),
            std::vector<std::string>{
                "network \"net9\" cidr overlaps WAN interface prefix on network \"wan\""});
}

// One interface holding the same address 8,000 times: 136 KB of JSON. Each address is named
// against at most eight earlier ones, so the messages stay in proportion to the list.
TEST(OverlapLimits, EightThousandAlikeWireGuardAddresses) {
  std::string addresses;
  for (int i = 0; i < 8000; ++i) addresses += i == 0 ? R"("10.7.0.1/24")" : R"(,"10.7.0.1/24")";
  const std::string text = R"({"version":"router-config/v0.1","vpn":{"wireguard":{"interfaces":[)"
                           R"({"id":"wg0","name":"wg0","enabled":true,"mode":"site_to_site",)"
                           R"("listen_port":51820,"private_key":")" +
                           std::string(43, 'P') + R"(=","addresses":[)" + addresses + "]}]}}}";
  auto decoded = config::DecodeLenient(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  const Result result = Config(*decoded);

  size_t overlaps = 0;
  for (const std::string& m : result.errors) {
    if (m.find(" overlaps ") != std::string::npos) ++overlaps;
  }
  // Address j names min(j, 8) earlier ones, plus the closing line once j > 8.
  size_t want = 0;
  for (size_t j = 1; j < 8000; ++j) want += std::min<size_t>(j, 8) + (j > 8 ? 1 : 0);
  EXPECT_EQ(overlaps, want);
  EXPECT_EQ(
      StartingWith(result.errors, "vpn.wireguard.interfaces[0].addresses[7999]").back(),
      "vpn.wireguard.interfaces[0].addresses[7999] overlaps more WireGuard interface addresses "
      "than the 8 listed");
}

}  // namespace
}  // namespace corvane::validate
