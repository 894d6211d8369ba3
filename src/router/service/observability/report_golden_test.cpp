// The whole report of the rich fixture, with routing, IPv6 prefix delegation and the
// daemons' checkers added, against its golden JSON: key order, omitted members and the
// lists always written as [].
#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"
#include "router/service/observability/report_fixture_test.h"
#include "testing/golden.h"

namespace corvane::service {
namespace {

class ReportGoldenTest : public ReportFixture {};

config::Config GoldenConfig() {
  config::Config cfg = RichReportConfig();
  cfg.routing.static_routes = {
      {.id = "nas", .destination = "192.168.1.0/24", .gateway = "", .interface = "lan", .metric = 0},
      {.id = "lab", .destination = "10.50.0.0/16", .gateway = "192.168.10.2", .interface = "lan",
       .metric = 20}};
  cfg.routing.policy_routes = {{.id = "guest-out",
                                .enabled = true,
                                .source = "lan",
                                .destination = "",
                                .interface = "wan",
                                .gateway = "",
                                .table = 100,
                                .priority = 1000}};
  cfg.routing.failover = {{.id = "uplinks",
                           .enabled = true,
                           .probe_profile = "",
                           .members = {{.network_id = "wan", .gateway = "", .metric = 0},
                                       {.network_id = "wan2", .gateway = "198.51.100.1", .metric = 0}},
                           .probe_targets = {"9.9.9.9"}}};
  cfg.ipv6.enabled = true;
  cfg.ipv6.mode = "dhcpv6-pd";
  cfg.ipv6.wan_interface = "wan";
  cfg.ipv6.prefix_delegation.enabled = true;
  cfg.ipv6.prefix_delegation.prefix_length = 56;
  cfg.ipv6.lan_prefixes = {{.network_id = "lan",
                            .enabled = true,
                            .prefix_id = 1,
                            .slaac = true,
                            .dhcpv6 = false,
                            .router_advertisements = true}};
  return cfg;
}

TEST_F(ReportGoldenTest, RichReport) {
  StoreConfig(GoldenConfig());
  BuildReportService();
  metrics::Report r = MustReport();
  // The service's start time is the real clock's; everything else runs on the test clock.
  r.uptime_seconds = 0;
  testing::ExpectGolden(OBSERVABILITY_TESTDATA, "report_rich.json",
                        json::Encode(r, json::Format::kIndent));
}

}  // namespace
}  // namespace corvane::service
