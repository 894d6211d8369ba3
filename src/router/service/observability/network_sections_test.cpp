/*
 * Checks the section builders on small hand-made inputs, with no host access in the tests
 * themselves. The WAN test is a table of cases run through one loop, and the others set up a
 * configuration, call a builder and compare fields or the whole record. Configurations start from
 * config::Default(), and the DNS test also normalises its own because the builder expects that
 * form. The expected values depend on the inputs being chosen so that a wrongly counted item would
 * change a number.
 */
#include "router/service/observability/network_sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/service/observability/report_fixture_test.h"

namespace corvane::service {
namespace {

// Without a gateway argument the configured gateway is empty, which switches off the comparison
// with the observed route.
config::NetworkConfig WAN(std::string id, std::string iface, std::string mode,
                          std::string gateway = {}) {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(iface);
  n.interface.role = "wan";
  n.interface.mode = std::move(mode);
  n.interface.gateway = std::move(gateway);
  return n;
}

// One word fills both the operational and the link state. The defaults describe a present
// interface with carrier, so a case names only what departs from that.
metrics::InterfaceMetric Link(std::string name, std::string link,
                              std::optional<bool> carrier = true, bool present = true) {
  metrics::InterfaceMetric m;
  m.name = std::move(name);
  m.present = present;
  m.oper_state = link;
  m.link_state = link;
  m.carrier = carrier;
  return m;
}

// The empty default table counts as the main table in these cases, while "100" does not.
routes::Route Default(std::string iface, std::string gateway, int64_t metric,
                      std::string table = {}) {
  return {.destination = "0.0.0.0/0",
          .gateway = std::move(gateway),
          .interface = std::move(iface),
          .metric = metric,
          .table = std::move(table)};
}

// The order of the expected reasons matters, since the vectors are compared whole: link reasons
// first, then carrier, then routes.
TEST(BuildWANMetrics, StatusAndReasonsFromLinkAndDefaultRoutes) {
  struct Case {
    std::string name;
    config::NetworkConfig network;
    std::vector<metrics::InterfaceMetric> links;
    std::vector<routes::Route> routes;
    // When true, the loop puts the network into an enabled failover group, which suppresses the
    // check of the configured gateway.
    bool in_failover = false;
    std::string status;
    std::vector<std::string> reasons;
    // Empty also means that no default route is expected, because the loop derives the presence
    // flag from it. A case with a route that counts must therefore give its gateway.
    std::string observed_gateway = {};
  };
  const std::vector<Case> cases = {
      {"missing interface, no route",
       WAN("w", "eth9", "dhcp"),
       {},
       {},
       false,
       "down",
       {"interface is not present", "default route is not present"}},
      {"mode none needs no route",
       WAN("w", "eth0", "none"),
       {Link("eth0", "up")},
       {},
       false,
       "ok",
       {}},
      {"unknown link, two routes",
       WAN("w", "eth0", "dhcp"),
       {Link("eth0", "unknown")},
       {Default("eth0", "192.0.2.9", 200), Default("eth0", "192.0.2.1", 100)},
       false,
       "warning",
       {"link state is unknown", "multiple main-table default routes are present"},
       "192.0.2.1"},
      {"configured gateway at another metric",
       WAN("w", "eth0", "static", "192.0.2.1"),
       {Link("eth0", "up")},
       {Default("eth0", "192.0.2.1", 100)},
       false,
       "warning",
       {"configured default gateway is not the observed main-table route"},
       "192.0.2.1"},
      {"failover member is the health task's",
       WAN("w", "eth0", "static", "192.0.2.1"),
       {Link("eth0", "up")},
       {Default("eth0", "192.0.2.1", 100)},
       true,
       "ok",
       {},
       "192.0.2.1"},
      {"configured gateway in place",
       WAN("w", "eth0", "static", "192.0.2.1"),
       {Link("eth0", "up")},
       {Default("eth0", "192.0.2.1", 0)},
       false,
       "ok",
       {},
       "192.0.2.1"},
      {"other tables and nameless routes do not count",
       WAN("w", "eth0", "dhcp"),
       {Link("eth0", "up")},
       {Default("eth0", "192.0.2.1", 0, "100"), Default("", "192.0.2.1", 0)},
       false,
       "warning",
       {"default route is not present"}},
      {"link down stays down",
       WAN("w", "eth0", "dhcp"),
       {Link("eth0", "lowerlayerdown", false)},
       {},
       false,
       "down",
       {"link is lowerlayerdown", "carrier is down", "default route is not present"}},
      {"not present metric",
       WAN("w", "eth0", "dhcp"),
       {Link("eth0", "up", true, false)},
       {Default("eth0", "192.0.2.1", 0)},
       false,
       "down",
       {"interface is not present"},
       "192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    // Replacing the default networks leaves a single WAN, which is why exactly one record is
    // expected below.
    cfg.networks = {c.network};
    if (c.in_failover) {
      // The member id "w" must equal the id used by the cases, or the network would not be
      // recognised as a group member.
      cfg.routing.failover = {{.id = "fo",
                               .enabled = true,
                               .probe_profile = "",
                               .members = {{.network_id = "w", .gateway = "", .metric = 0}},
                               .probe_targets = {}}};
    }
    auto got = BuildWANMetrics(c.links, c.routes, cfg);
    // ASSERT stops the test here on a wrong size, before got[0] is read.
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].status, c.status);
    EXPECT_EQ(got[0].reasons, c.reasons);
    EXPECT_EQ(got[0].observed_gateway, c.observed_gateway);
    EXPECT_EQ(got[0].default_route_present, !c.observed_gateway.empty());
  }
}

TEST(BuildDHCPMetrics, CountsNetworksOptionsAndLeases) {
  config::Config cfg = config::Default();
  // The test indexes networks 0 and 1, so it needs a default configuration with at least two.
  cfg.networks[0].dhcp.enabled = true;
  // Only one of the two options is switched on. Together with the one on the other network this
  // gives 2 custom options, where counting disabled ones would give 3.
  cfg.networks[0].dhcp.options.resize(2);
  cfg.networks[0].dhcp.options[0].enabled = true;
  cfg.networks[0].dhcp.static_leases.resize(2);
  cfg.networks[1].dhcp.relay.enabled = true;  // the WAN one: every network counts
  cfg.networks[1].dhcp.options.resize(1);
  cfg.networks[1].dhcp.options[0].enabled = true;
  // Two of the three leases are active, so the active and total counts cannot be confused.
  leases::ListResult read{
      .leases = {TestLease("a", "1", true), TestLease("b", "2", false), TestLease("c", "3", true)},
      .warnings = {{.line = 1, .message = "x"}}};
  const metrics::DHCPMetrics m = BuildDHCPMetrics(read, cfg);
  // Comparing the whole record also catches a counter that changed without being listed.
  EXPECT_EQ(m, (metrics::DHCPMetrics{.enabled_networks = 1,
                                     .relay_networks = 1,
                                     .custom_options = 2,
                                     .active_leases = 2,
                                     .total_leases = 3,
                                     .static_leases = 2,
                                     .warnings = 1}));
}

TEST(BuildDNSMetrics, ShieldFeedsAndSettings) {
  config::Config cfg = config::Default();
  cfg.dns.shield.enabled = true;
  cfg.dns.shield.block_ads = true;
  cfg.dns.shield.feeds.resize(3);
  // The ids become a, b and c, and only the first two feeds are enabled.
  for (size_t i = 0; i < 3; ++i) {
    cfg.dns.shield.feeds[i].id = std::string(1, static_cast<char>('a' + i));
    cfg.dns.shield.feeds[i].enabled = i < 2;
  }
  auto status = [](std::string id, std::string word, std::string at) {
    config::DNSBlocklistFeedStatus st;
    st.feed_id = std::move(id);
    st.status = std::move(word);
    st.updated_at = std::move(at);
    return st;
  };
  // Feed b has no status and must come out as pending. The status of c is both an error and the
  // later date, so if it were not skipped, the failed count would be 1 and the last update would
  // be in February.
  cfg.dns.shield.feed_statuses = {status("a", "ok", "2026-01-02T00:00:00Z"),
                                  status("c", "error", "2026-02-01T00:00:00Z")};  // c is off
  auto policy = [](std::string id, bool enabled, std::string resolved) {
    config::DNSDevicePolicy dp;
    dp.id = std::move(id);
    dp.enabled = enabled;
    dp.resolve_status = std::move(resolved);
    return dp;
  };
  // p1 counts as resolved and p2 as blocked; p3 has no word and falls in neither group; p4 is off
  // and is left out even of the total. That gives 3, 1 and 1.
  cfg.dns.device_policies = {policy("p1", true, "partial"), policy("p2", true, "unresolved"),
                             policy("p3", true, ""), policy("p4", false, "resolved")};
  const config::Config normal = config::Normalize(cfg);
  // The first argument is a list of two empty log entries, hence the query count of 2.
  const metrics::DNSMetrics m = BuildDNSMetrics({{}, {}}, std::nullopt, normal);
  EXPECT_EQ(m.shield_feeds_enabled, 2);
  EXPECT_EQ(m.shield_feeds_healthy, 1);
  EXPECT_EQ(m.shield_feeds_pending, 1);
  EXPECT_EQ(m.shield_feeds_failed, 0);
  EXPECT_EQ(m.shield_feeds_last_updated, "2026-01-02T00:00:00Z");
  // Only a lower bound is checked, so the built-in list can change without breaking this test.
  EXPECT_GT(m.shield_builtin_domains, 0);
  EXPECT_EQ(m.security_sinkhole, "0.0.0.0");  // the shield is on, no sinkhole set
  EXPECT_EQ(m.device_policies, 3);
  EXPECT_EQ(m.device_policies_resolved, 1);
  EXPECT_EQ(m.device_policies_blocked, 1);
  EXPECT_EQ(m.query_count, 2);
  EXPECT_EQ(m.query_counter, "ok");
  // The test sets no privacy options before this point, so these checks also pin what the default
  // configuration yields after normalising.
  EXPECT_TRUE(m.leak_protection);
  EXPECT_TRUE(m.custody_protection);
  EXPECT_TRUE(m.encrypted);
  EXPECT_EQ(m.upstream_servers, 2);  // the quad9 DNS-over-TLS preset
  EXPECT_EQ(m.dnssec_status, "ok");
  EXPECT_TRUE(m.dnssec_validation);

  // A set error changes the counter word even though the list is simply empty.
  const metrics::DNSMetrics failed = BuildDNSMetrics({}, base::Error("gone"), normal);
  EXPECT_EQ(failed.query_counter, "unavailable");

  // Plain DNS: no local resolver, so no DNSSEC; a broken DNS-over-TLS list degrades.
  config::Config plain = cfg;
  plain.dns.privacy = {.provider = "custom", .transport = "plain", .leak_protection = false};
  // The blank second server must not count, so one upstream is expected.
  plain.dns.upstream_servers = {"192.0.2.53", " "};
  const metrics::DNSMetrics p = BuildDNSMetrics({}, std::nullopt, config::Normalize(plain));
  EXPECT_EQ(p.dnssec_status, "disabled");
  EXPECT_EQ(p.upstream_servers, 1);
  config::Config broken = plain;
  // Only the transport and the server list differ from the plain setup. The entry is unusable for
  // DNS-over-TLS, so the render fails and the state is "degraded" rather than "disabled".
  broken.dns.privacy.transport = "dot";
  broken.dns.upstream_servers = {"not-an-upstream"};
  EXPECT_EQ(BuildDNSMetrics({}, std::nullopt, config::Normalize(broken)).dnssec_status, "degraded");
}

TEST(BuildConntrackMetrics, CountsEntriesProtocolsAndStates) {
  conntrack::Report report;
  // Only the first entry carries traffic, in both directions: 1 + 2 packets and 10 + 20 bytes give
  // the totals 3 and 30. The last two leave seen_reply unset and make up the unreplied count of 2.
  report.entries = {{.protocol = "TCP",
                     .state = "established",
                     .original = {.packets = 1, .bytes = 10},
                     .reply = {.packets = 2, .bytes = 20},
                     .assured = true,
                     .seen_reply = true},
                    {.protocol = "tcp", .state = "TIME_WAIT", .seen_reply = true},
                    {.protocol = "", .state = ""},
                    {.protocol = "icmpv6", .state = "TIME_WAIT"}};
  const metrics::ConntrackMetrics m = BuildConntrackMetricsFromReport(report);
  EXPECT_EQ(m.entries, 4);
  // The count is 2 only if "TCP" and "tcp" are treated alike.
  EXPECT_EQ(m.tcp, 2);
  EXPECT_EQ(m.icmp, 1);
  EXPECT_EQ(m.established, 1);
  EXPECT_EQ(m.assured, 1);
  EXPECT_EQ(m.unreplied, 2);
  EXPECT_EQ(m.packets, 3U);
  EXPECT_EQ(m.bytes, 30U);
  // The report sets neither status nor limit, so this line and the next check the fallback values.
  EXPECT_EQ(m.status, "ok");
  EXPECT_EQ(m.sample_limit, 500);
  // The count decides first and the name breaks the tie, so "icmpv6" precedes "unknown", the name
  // given to the empty protocol.
  EXPECT_EQ(m.protocols,
            (std::vector<metrics::MetricCounter>{{"tcp", 2}, {"icmpv6", 1}, {"unknown", 1}}));
  // The state names keep their upper case, and the entry without a state appears as "stateless".
  EXPECT_EQ(m.states, (std::vector<metrics::MetricCounter>{
                          {"TIME_WAIT", 2}, {"established", 1}, {"stateless", 1}}));
  // An empty counter list must be left out of the encoded JSON altogether, not written as an empty
  // array.
  const std::string empty = json::Encode(BuildConntrackMetricsFromReport({}));
  EXPECT_EQ(empty.find("protocols"), std::string::npos) << empty;
}

TEST(BuildVPNMetrics, PeersAndStatus) {
  auto cfg_with = [](bool iface_enabled) {
    config::Config cfg = config::Default();
    config::WireGuardInterface wg;
    wg.name = "wg0";
    wg.enabled = iface_enabled;
    // The peer with key k2 is disabled, so an enabled interface yields one configured peer, not
    // two.
    wg.peers = {TestPeer("p", "k1"), TestPeer("q", "k2", false)};
    cfg.vpn.wireguard.interfaces = {wg};
    return cfg;
  };
  // One peer is configured and no status is given for it, which is the warning case.
  EXPECT_EQ(BuildVPNMetrics({}, cfg_with(true)), (metrics::VPNMetrics{.wireguard_interfaces = 1,
                                                                      .wireguard_peers = 1,
                                                                      .active_wireguard_peers = 0,
                                                                      .status = "warning"}));
  // With its only interface off the section is "disabled", whatever its peers say.
  EXPECT_EQ(BuildVPNMetrics({}, cfg_with(false)).status, "disabled");
  wireguard::PeerStatus up;
  up.interface = "wg0";
  up.public_key = "k1";
  // Both flags are needed, since a peer missing either one is not counted as active.
  up.observed = up.active = true;
  wireguard::PeerStatus stranger = up;
  stranger.public_key = "k2";  // a disabled peer does not count
  // The repeated status collapses into one and the k2 status matches no enabled peer, so three
  // statuses give 1.
  EXPECT_EQ(BuildVPNMetrics({up, up, stranger}, cfg_with(true)).active_wireguard_peers, 1);
  EXPECT_EQ(BuildVPNMetrics({up}, cfg_with(true)).status, "ok");
}

}  // namespace
}  // namespace corvane::service
