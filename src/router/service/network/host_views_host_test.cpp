// The host views with the host's own readers inside the router lab: the interfaces, a
// route and a neighbour the test sets up with `ip`, and the connection-tracking entry of a
// ping from the LAN namespace.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/text.h"
#include "devices/neighbors/neighbors.h"
#include "network/conntrack/conntrack.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/service/core/core.h"
#include "router/service/network/network.h"
#include "router/service/network/views.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/netns_lab.h"

namespace corvane::service {
namespace {

// "name present address..." per interface view, "dest via dev" per route, "ip mac dev" per
// neighbour and "proto src>dst" per tracked connection, as the child saw them.
std::expected<std::string, base::Error> ReadViews(const std::string& db) {
  const base::Context ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, db, {});
  if (!store) return std::unexpected(store.error());
  interfaces::OSReader interface_reader;
  routes::OSReader route_reader;
  neighbors::OSReader neighbor_reader;
  ServiceRuntime runtime;
  runtime.interfaces = &interface_reader;
  runtime.routes = &route_reader;
  runtime.neighbors = &neighbor_reader;
  std::unique_ptr<Service> service = NewWithRuntime(**store, std::move(runtime));
  std::string out;
  auto views = service->network().ListInterfaces(ctx);
  if (!views) return std::unexpected(views.error());
  for (const InterfaceView& v : *views) {
    out += "if " + v.name + (v.present ? " present" : " absent");
    if (v.observed) {
      for (const auto& a : v.observed->addresses) out += " " + a.address;
    }
    out += "\n";
  }
  auto kernel_routes = service->network().ListRoutes(ctx);
  if (!kernel_routes) return std::unexpected(kernel_routes.error());
  for (const routes::Route& r : *kernel_routes) {
    out += "route " + r.destination + " via " + r.gateway + " dev " + r.interface + "\n";
  }
  auto neighbors = service->core().ListNeighbors(ctx);
  if (!neighbors) return std::unexpected(neighbors.error());
  for (const neighbors::Neighbor& n : *neighbors) {
    out += "neigh " + n.ip + " " + n.mac + " " + n.interface + "\n";
  }
  auto report = service->network().ListConntrackReport(ctx, 0);
  if (!report) return std::unexpected(report.error());
  out += base::Sprintf("conntrack limit=%d status=%s\n", report->limit, report->status);
  for (const conntrack::Entry& e : report->entries) {
    out += "ct " + e.protocol + " " + e.original.source + ">" + e.original.destination + "\n";
  }
  return out;
}

bool Has(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST(HostViewsLab, ReadsInterfacesRoutesNeighboursAndConntrack) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = testing::RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  const testing::Netns& router = (*lab)->router();
  const testing::Netns& lan = (*lab)->lan();
  // A rule that needs connection tracking, so that the router's namespace tracks flows;
  // a failing command is an error.
  auto nft = router.Run({"nft", "-f", "-"},
                        "table ip lab {\n  chain in {\n    type filter hook input priority 0;\n"
                        "    ct state new counter\n  }\n}\n");
  ASSERT_TRUE(nft) << nft.error().Text();
  ASSERT_TRUE(router.Ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.2", "dev", "wan0"}));
  ASSERT_TRUE(lan.AddAddress("eth0", "10.77.0.50/24"));
  auto ping = lan.Run({"ping", "-c", "2", "-W", "2", "10.77.0.1"});
  ASSERT_TRUE(ping) << ping.error().Text();
  auto link = lan.Run({"cat", "/sys/class/net/eth0/address"});
  ASSERT_TRUE(link) << link.error().Text();
  const std::string lan_mac(base::TrimSpace(link->output));

  const std::string db = (*lab)->dir() + "/router.db";
  auto seen = (*lab)->RunInRouter([&db] { return ReadViews(db); });
  ASSERT_TRUE(seen) << seen.error().Text();
  // The host's interfaces first, then the default configuration's, which the lab lacks.
  EXPECT_TRUE(Has(*seen, "if lan0 present 10.77.0.1/24")) << *seen;
  EXPECT_TRUE(Has(*seen, "if wan0 present 192.0.2.1/24")) << *seen;
  EXPECT_TRUE(Has(*seen, "if eth1 absent\nif eth0 absent\n")) << *seen;
  EXPECT_TRUE(Has(*seen, "route 198.51.100.0/24 via 192.0.2.2 dev wan0\n")) << *seen;
  EXPECT_TRUE(Has(*seen, "neigh 10.77.0.50 " + lan_mac + " lan0\n")) << *seen;
  EXPECT_TRUE(Has(*seen, "conntrack limit=500 status=")) << *seen;
  EXPECT_TRUE(Has(*seen, "ct icmp 10.77.0.50>10.77.0.1\n")) << *seen;
}

}  // namespace
}  // namespace corvane::service
