/*
 * Runs the network service's conntrack, intrusion and WireGuard views against fake readers, and
 * checks both what the views answer and which limits they pass down. A test fills the fakes,
 * builds a dry-run service that holds pointers to them, and calls the view. Because the service
 * reads through those pointers, a test can change an answer or an error after the build and the
 * next call sees it. The fakes also collect the limits they were asked for, so a test that checks
 * a later call on its own clears that list first. The intrusion readers are asked only once a
 * configuration with detection enabled is stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "ids/intrusion/records.h"
#include "network/conntrack/conntrack.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/network/inputs.h"
#include "router/service/network/network.h"
#include "router/service/network/views.h"
#include "router/service/service.h"
#include "testing/fake_device_readers.h"
#include "testing/fake_service_readers.h"
#include "vpn/wireguard/profile.h"
#include "vpn/wireguard/status.h"

namespace corvane::service {
namespace {

class HostViews : public ServiceTest {
 protected:
  // A null argument selects the fixture's own conntrack fake. A test passes its own reader to
  // supply another kind, and that reader must outlive its use by the service, since only its
  // address goes into the runtime.
  Service& BuildViews(conntrack::Reader* conntrack = nullptr) {
    ServiceRuntime runtime;
    runtime.dhcp_leases = &leases_;
    runtime.neighbors = &neighbors_;
    runtime.conntrack = conntrack != nullptr ? conntrack : &conntrack_;
    runtime.intrusion_alerts = &intrusion_;
    runtime.intrusion_nsm = &intrusion_;
    return Build(apply::kModeDryRun, {}, runtime);
  }

  // The default configuration with intrusion detection switched on, stored.
  void StoreIntrusionEnabled() {
    config::Config cfg = config::Normalize(config::Default());
    cfg.security.intrusion.enabled = true;
    // The store reports a replacement that did not happen through `replaced`, apart from an error,
    // so both are checked. Otherwise a test could go on with detection still off.
    auto stored = store_->ReplaceConfigIfUnchanged(ctx_, cfg, std::nullopt, "pre-apply",
                                                   {"alice", "config.apply", "config applied"});
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // needs a function that returns void.
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    ASSERT_TRUE(stored->replaced);
  }

  testing::FakeLeaseReader leases_;
  testing::FakeNeighborReader neighbors_;
  testing::FakeConntrackReader conntrack_;
  testing::FakeIntrusionReaders intrusion_;
};

// A reader that can only list entries leaves the limit to the service: zero and negative values
// become 500, and values above 5000 become 5000, so 20000 is asked for as 5000 while 20 passes
// unchanged.
TEST_F(HostViews, ConntrackFallbackClampsTheLimitItAsksFor) {
  Service& service = BuildViews();
  struct Case {
    int64_t limit, want;
  };
  for (const Case& c : std::vector<Case>{{0, 500}, {-3, 500}, {20, 20}, {20000, 5000},
                                         {1'000'000'000, 5000}}) {
    SCOPED_TRACE(c.limit);
    // The fake appends each limit it receives. Without the clear, the second case would compare
    // two recorded values with one expected value.
    conntrack_.limits.clear();
    auto report = service.network().ListConntrackReport(ctx_, c.limit);
    ASSERT_TRUE(report.has_value()) << report.error().Text();
    EXPECT_EQ(report->limit, c.want);
    EXPECT_EQ(conntrack_.limits, (std::vector<int64_t>{c.want}));
    // The exact text pins that an empty entry list is still written as [], and that the source,
    // table counts and reasons do not appear in such a report.
    EXPECT_EQ(json::Encode(*report),
              R"({"entries":[],"limit":)" + std::to_string(c.want) + R"(,"sampled":false,"status":"ok"})");
  }
  const base::Error broken("conntrack table unreadable");
  conntrack_.answer.error = broken;
  // The reader's own error has to remain recognisable in what the view returns, not just some
  // failure.
  auto failed = service.network().ListConntrackReport(ctx_, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), broken));
}

// A reader that builds whole reports is given the caller's limit untouched, 20000 here and not
// 5000, and its report comes back unchanged, with its own limit of 5000. The empty `limits` list
// shows that the plain listing was not asked as well.
TEST_F(HostViews, ConntrackReportReaderAnswersItself) {
  testing::FakeConntrackReportReader reader;
  reader.report.value = {.entries = {}, .source = "/proc/net/nf_conntrack", .limit = 5000,
                         .sampled = true, .parse_warnings = 0, .table_count = 9000,
                         .table_max = 65536, .table_usage_percent = 13.7, .status = "warning",
                         .reasons = {"sampled"}};
  Service& service = BuildViews(&reader);
  auto report = service.network().ListConntrackReport(ctx_, 20000);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, reader.report.value);
  EXPECT_EQ(reader.report_limits, (std::vector<int64_t>{20000}));
  EXPECT_TRUE(reader.limits.empty());
}

TEST_F(HostViews, IntrusionViewsClampLimitsAndStayEmptyWhileDisabled) {
  Service& service = BuildViews();
  // An alert is waiting in the fake, so the empty answer below comes from the disabled setting and
  // not from a reader with nothing to say.
  intrusion_.alerts.value = {intrusion::Alert{}};
  auto off = service.network().ListIntrusionAlerts(ctx_, 0);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->empty());
  auto off_nsm = service.network().ListIntrusionNSM(ctx_, 0);
  ASSERT_TRUE(off_nsm.has_value());
  // While disabled, the report still has its full shape, with empty lists and an empty object for
  // clients to read.
  EXPECT_EQ(json::Encode(*off_nsm),
            R"({"summary":{"total_events":0,"event_types":{},"top_dns_queries":[],)"
            R"("top_tls_sni":[],"top_destinations":[]},"events":[]})");
  EXPECT_TRUE(intrusion_.alert_limits.empty());
  EXPECT_TRUE(intrusion_.nsm_limits.empty());

  // The service is not rebuilt: the next call has to take the newly stored configuration into
  // account.
  StoreIntrusionEnabled();
  for (int64_t limit : {0, 5000, 7})
    ASSERT_TRUE(service.network().ListIntrusionAlerts(ctx_, limit));
  for (int64_t limit : {0, 5000, 7}) ASSERT_TRUE(service.network().ListIntrusionNSM(ctx_, limit));
  // The two views differ in their default, 100 alerts against 200 events for a limit of 0, but
  // share the cap: 5000 becomes 1000 in both.
  EXPECT_EQ(intrusion_.alert_limits, (std::vector<int>{100, 1000, 7}));
  EXPECT_EQ(intrusion_.nsm_limits, (std::vector<int>{200, 1000, 7}));

  const base::Error broken("eve log unreadable");
  intrusion_.alerts.error = broken;
  intrusion_.nsm.error = broken;
  auto alerts = service.network().ListIntrusionAlerts(ctx_, 0);
  ASSERT_FALSE(alerts.has_value());
  EXPECT_TRUE(base::Is(alerts.error(), broken));
  auto nsm = service.network().ListIntrusionNSM(ctx_, 0);
  ASSERT_FALSE(nsm.has_value());
  EXPECT_TRUE(base::Is(nsm.error(), broken));
}

intrusion::NSMEvent Event(std::string src, std::string dest, std::string proto = "",
                          int64_t src_port = 0, int64_t dest_port = 0) {
  intrusion::NSMEvent event;
  // The id is built before `src` and `dest` are moved from; after the moves their contents could
  // not be relied on.
  event.id = "nsm-" + src + "-" + dest;
  event.event_type = "flow";
  event.proto = std::move(proto);
  event.src_ip = std::move(src);
  event.src_port = src_port;
  event.dest_ip = std::move(dest);
  event.dest_port = dest_port;
  return event;
}

conntrack::Entry NATEntry(std::string client, std::string remote, std::string public_ip,
                          int64_t client_port, int64_t public_port) {
  conntrack::Entry entry;
  entry.protocol = "tcp";
  entry.original = {.source = std::move(client), .destination = remote,
                    .source_port = client_port, .destination_port = 443};
  entry.reply = {.source = std::move(remote), .destination = std::move(public_ip),
                 .source_port = 443, .destination_port = public_port};
  return entry;
}

// One line per event: ip|mac|host|subject|network|attribution.
std::string Attribution(const intrusion::NSMEvent& e) {
  return e.client_ip + "|" + e.client_mac + "|" + e.client_hostname + "|" + e.client_subject +
         "|" + e.client_network + "|" + e.attribution;
}

TEST_F(HostViews, NSMEventsAreAttributedBySourceDestinationAndNAT) {
  StoreIntrusionEnabled();
  // The first MAC is in upper case on purpose: the expected client MAC is in lower case, and the
  // device subject also has dashes in place of the colons.
  leases_.answer.value = {{.expires_at = {}, .mac = "AA:BB:CC:00:00:01", .ip = "192.168.10.5",
                           .hostname = "laptop", .client_id = {}, .active = true},
                          {.expires_at = {}, .mac = "aa:bb:cc:00:00:02", .ip = "192.168.10.6",
                           .hostname = "tv", .client_id = {}, .active = true}};
  // An attribution already present must survive, while the client fields are still filled in from
  // the lease.
  intrusion::NSMEvent preset = Event("192.168.10.5", "198.51.100.9");
  preset.attribution = "manual";
  intrusion_.nsm.value.events = {
      Event(" 192.168.10.5 ", "192.168.10.6"),
      Event("198.51.100.7", "192.168.10.6"),
      Event("203.0.113.1", "198.51.100.9", "TCP", 40000, 443),
      Event("203.0.113.1", "198.51.100.9", "udp", 40000, 443),
      Event("203.0.113.1", "198.51.100.9", "tcp", 40001, 443),
      Event("192.168.10.77", "198.51.100.9"),
      preset,
      Event("198.51.100.1", "198.51.100.2"),
  };
  // A near miss first (another public port), then the translated connection of the laptop.
  conntrack_.answer.value = {NATEntry("192.168.10.6", "198.51.100.9", "203.0.113.1", 51000, 40002),
                             NATEntry("192.168.10.5", "198.51.100.9", "203.0.113.1", 51000, 40000)};
  Service& service = BuildViews();
  auto report = service.network().ListIntrusionNSM(ctx_, 0);
  ASSERT_TRUE(report.has_value()) << report.error().Text();

  const std::string laptop =
      "aa:bb:cc:00:00:01|laptop|device:observed-lan-aa-bb-cc-00-00-01|lan|";
  std::vector<std::string> got;
  for (const auto& e : report->events) got.push_back(Attribution(e));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "192.168.10.5|" + laptop + "source_ip",
                     "192.168.10.6|aa:bb:cc:00:00:02|tv|device:observed-lan-aa-bb-cc-00-00-02|lan|"
                     "destination_ip",
                     "192.168.10.5|" + laptop + "conntrack_nat",
                     "|||||",
                     "|||||",
                     "192.168.10.77||||lan|source_ip",
                     "192.168.10.5|" + laptop + "manual",
                     "|||||",
                 }));
  // Eight events at four entries each would be 32, which the lower bound raises to 500.
  EXPECT_EQ(conntrack_.limits, (std::vector<int64_t>{500}));
  // The view records the current sightings, as a device listing does.
  auto stored = store_->ListDeviceObservations(ctx_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 2u);

  // The lookup is sized by the events returned, not by the event limit: 300 events give 1200,
  // capped to 1000, whereas the default limit of 200 would have given 800.
  intrusion_.nsm.value.events.assign(300, Event("198.51.100.1", "198.51.100.2"));
  conntrack_.limits.clear();
  ASSERT_TRUE(service.network().ListIntrusionNSM(ctx_, 0));
  EXPECT_EQ(conntrack_.limits, (std::vector<int64_t>{1000}));
}

TEST(NSMConntrackLimit, FourPerEventWithinBounds) {
  EXPECT_EQ(NSMConntrackLimit(0), 500);
  EXPECT_EQ(NSMConntrackLimit(10), 500);
  EXPECT_EQ(NSMConntrackLimit(200), 800);
  EXPECT_EQ(NSMConntrackLimit(300), 1000);
  // Four times 2^40 is 2^42, whose low 32 bits are all zero, so narrowing the product before
  // capping it would yield the lower bound of 500 instead of 1000.
  EXPECT_EQ(NSMConntrackLimit(size_t{1} << 40), 1000);
}

TEST_F(HostViews, WireGuardViewsWithoutAStatusReaderAndUnknownPeers) {
  Service& service = BuildViews();
  // Without a status reader the view answers with an empty list and not an error.
  auto peers = service.network().ListWireGuardStatus(ctx_);
  ASSERT_TRUE(peers.has_value()) << peers.error().Text();
  EXPECT_TRUE(peers->empty());

  testing::FakeWireGuardStatus status;
  status.answer.value = {wireguard::PeerStatus{}};
  ServiceRuntime runtime;
  runtime.wire_guard_status = &status;
  Service& with_reader = Build(apply::kModeDryRun, {}, runtime);
  auto listed = with_reader.network().ListWireGuardStatus(ctx_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, status.answer.value);

  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  // The padded interface id appears trimmed in the expected message, which names the peer and the
  // interface but not the private key.
  auto profile = with_reader.network().WireGuardClientConfig(ctx_, {.interface_id = " wg0 ",
                                                                    .peer_id = "phone",
                                                                    .private_key = key,
                                                                    .endpoint = {},
                                                                    .dns = {},
                                                                    .allowed_ips = {}});
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error().Text(), R"(WireGuard peer "phone" on interface "wg0" not found)");
}

}  // namespace
}  // namespace corvane::service
