// One real run of each diagnostic tool through the service, from the router namespace of
// the lab: ping and traceroute to the WAN peer, a DNS lookup against the WAN's dnsmasq and
// a short capture on the WAN device; each audited.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/format.h"
#include "diagnostics/diagnostics.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/views_records.h"
#include "router/service/service.h"
#include "router/store/records.h"
#include "router/store/sqlite_store.h"
#include "testing/netns_lab.h"

namespace corvane::service {
namespace {

TEST(ProbeViewsLab, EachToolRunsForRealAndIsAudited) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = testing::RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  ASSERT_TRUE((*lab)->StartWanDNS({{"probe.lab.test", "198.51.100.7"}}));
  const testing::LabLink wan = testing::RouterLab::WanLink(0);
  const std::string db = (*lab)->dir() + "/router.db";

  auto seen = (*lab)->RunInRouter([&]() -> std::expected<std::string, base::Error> {
    const base::Context ctx = base::Context::Background();
    auto store = store::OpenSQLite(ctx, db);
    if (!store) return std::unexpected(store.error());
    auto service = NewWithRuntime(**store, {});
    const diagnostics::Request requests[] = {
        {.tool = "ping", .target = wan.peer_v4, .count = 1},
        {.tool = "traceroute", .target = wan.peer_v4, .count = 2},
        {.tool = "dns_lookup", .target = "probe.lab.test", .resolver = wan.peer_v4},
        {.tool = "packet_capture", .interface = wan.router_device, .count = 1,
         .duration_seconds = 1},
    };
    std::string out;
    for (const diagnostics::Request& request : requests) {
      // The capture needs a packet to see: pings to the peer while it runs.
      std::thread traffic;
      if (request.tool == "packet_capture") {
        traffic = std::thread([&] {
          diagnostics::OSRunner pinger;
          (void)pinger.Run(ctx, "ping", {"-c", "4", "-i", "0.3", wan.peer_v4});
        });
      }
      auto run = service->observability().RunDiagnostic(ctx, "lab", request);
      if (traffic.joinable()) traffic.join();
      if (run.error) return std::unexpected(*run.error);
      out += base::Sprintf("%s %s %s\n", run.result.tool, run.result.status, run.result.error);
      if (request.tool == "dns_lookup" &&
          run.result.stdout_text.find("198.51.100.7") == std::string::npos) {
        out += "dig answered: " + run.result.stdout_text + "\n";
      }
    }
    auto audit = (*store)->ListAudit(ctx, 10);
    if (!audit) return std::unexpected(audit.error());
    for (auto it = audit->rbegin(); it != audit->rend(); ++it) out += it->action + "\n";
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(*seen,
            "ping ok \ntraceroute ok \ndns_lookup ok \npacket_capture ok \n"
            "diagnostics.ping.run\ndiagnostics.traceroute.run\ndiagnostics.dns-lookup.run\n"
            "diagnostics.packet-capture.run\n");
}

}  // namespace
}  // namespace corvane::service
