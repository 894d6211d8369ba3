// The WAN health task: its wait, the mode it runs in, and the log of one cycle.
#include <gtest/gtest.h>

#include "router/service/wan/wan.h"
#include "router/service/wan/wan_fixture_test.h"
#include "testing/recording_log.h"

namespace corvane::service {
namespace {

// Runs the scheduler loop and single cycles against the fixture's fake ping and routes, then
// judges them by ping calls and log lines. RunTask replaces the scheduler's wait with one that
// returns at once and cancels the context after a set number of waits, so the loop ends without
// real time passing.
class WANHealthTaskTest : public WANTest {
 protected:
  // The task with a wait that ends the context after `waits` waits.
  void RunTask(size_t waits, const base::Logger& log) {
    std::vector<std::chrono::nanoseconds> seen;
    // Must be set before BuildWAN, since a WAN receives its wait at construction.
    scheduler_wait_ = [&](const base::Context& c, std::chrono::nanoseconds wait) {
      seen.push_back(wait);
      // The last wait cancels and returns true, so N waits allow N - 1 passes through the loop
      // body: one wait gives none, three give two.
      if (seen.size() == waits) c.Cancel();
      return c.Err().has_value();
    };
    BuildWAN(mode_);
    StoreValid(FailoverConfig(1, 1));
    service_->wan().RunWANFailoverScheduler(ctx_.WithCancel(), "system", &log);
    EXPECT_EQ(seen, std::vector<std::chrono::nanoseconds>(waits, std::chrono::seconds(30)));
  }
  std::string_view mode_ = apply::kModeLinux;
};

TEST_F(WANHealthTaskTest, DryRunOnlyWaits) {
  testing::RecordingLog log;
  mode_ = apply::kModeDryRun;
  ping_.Down("192.0.2.2");
  RunTask(3, log.logger());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(ping_.TakeCalls().empty());
}

TEST_F(WANHealthTaskTest, AContextThatEndsInTheFirstWaitRunsNoCycle) {
  testing::RecordingLog log;
  ping_.Down("192.0.2.2");
  RunTask(1, log.logger());
  EXPECT_TRUE(ping_.TakeCalls().empty());
  RunTask(2, log.logger());  // one cycle
  EXPECT_EQ(ping_.TakeCalls().size(), 2U);
  EXPECT_EQ(log.Matching("msg=\"WAN failover runtime state changed\" groups=1").size(), 1U);
}

TEST_F(WANHealthTaskTest, EveryCheckRunsAndLogsWhateverTheOthersGave) {
  StoreValid(FailoverConfig(1, 1));
  // Stays set through the first two cycles, so the failover change in the second is logged
  // although the DHCP check still fails.
  routes_.error = base::Error("route table unreadable");
  testing::RecordingLog log;
  wan().Cycle(log.logger());
  EXPECT_EQ(log.Matching("level=WARN msg=\"WAN DHCP recovery check failed\" "
                         "error=\"route table unreadable\"")
                .size(),
            1U);
  EXPECT_TRUE(log.Matching("level=INFO").empty());  // nothing changed
  ping_.Down("192.0.2.2");
  wan().Cycle(log.logger());
  EXPECT_EQ(log.Matching("level=INFO msg=\"WAN failover runtime state changed\" groups=1").size(),
            1U);
  EXPECT_TRUE(log.Matching("load-balance").empty());

  // A repaired DHCP WAN names its interfaces.
  routes_.error.reset();
  config::Config dhcp = LoadBalanceConfig(1, 1);
  // The new network starts as a copy, so its id and link name are replaced, and the copied
  // address, gateway and CIDR are cleared for a DHCP link.
  dhcp.networks.push_back(dhcp.networks[1]);
  dhcp.networks.back().id = "wan3";
  config::InterfaceConfig& link = dhcp.networks.back().interface;
  link.name = "wan9";
  link.mode = "dhcp";
  link.address.clear();
  link.gateway.clear();
  dhcp.networks.back().cidr.clear();
  StoreValid(config::Normalize(dhcp));
  testing::RecordingLog later;
  wan().Cycle(later.logger());
  EXPECT_EQ(
      later.Matching("level=INFO msg=\"WAN DHCP runtime state repaired\" interfaces=wan9").size(),
      1U);
  EXPECT_EQ(
      later.Matching("level=INFO msg=\"WAN load-balance runtime state changed\" groups=1").size(),
      1U);
}

}  // namespace
}  // namespace corvane::service
