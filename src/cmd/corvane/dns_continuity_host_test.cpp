// The built daemon in live mode in the router lab, with a LAN client asking the router every
// 20 ms (DNS queries, DHCP renewals and DISCOVERs, 200 ms each to answer) through an
// operator's changes (testing/lab_continuity.h): a DNS host, a static lease, a firewall rule
// and a rollback leave dnsmasq running and every probe answered, with the lab's base
// configuration and with the DNS shield's 200,000 names; a change of the block list (the
// shield switched on, its refreshes, a managed name added by an apply) restarts dnsmasq but
// leaves no DNS query unanswered, and a blocked name answers 0.0.0.0 throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/lab_continuity.h"
#include "testing/netns_lab.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

TEST(DNSContinuity, ChangesLeaveTheLANsDNSAndDHCPAnswered) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto steps = testing::RunContinuity({.daemon = CORVANE_DAEMON_PATH, .shield = true,
                                       .keep_output = ""});
  ASSERT_TRUE(steps) << steps.error().Text();
  ASSERT_EQ(steps->size(), 14U);
  for (const testing::ContinuityStep& step : *steps) {
    SCOPED_TRACE(testing::FormatStep(step));
    std::printf("%s\n", testing::FormatStep(step).c_str());
    EXPECT_TRUE(step.in_effect);
    EXPECT_EQ(step.probes.dns.unanswered, 0U);
    EXPECT_EQ(step.probes.dns.wrong, 0U);
    EXPECT_LE(step.probes.dns.longest_hole, 100ms);
    EXPECT_GT(step.probes.dns.sent, 0U);
    if (step.block_list) continue;  // dnsmasq restarts: its DHCP waits meanwhile
    EXPECT_EQ(step.pid_after, step.pid_before);
    EXPECT_EQ(step.probes.renew.unanswered, 0U);
    EXPECT_EQ(step.probes.renew.wrong, 0U);
    EXPECT_EQ(step.probes.discover.unanswered, 0U);
    EXPECT_LE(step.probes.renew.longest_hole, 100ms);
  }
}

}  // namespace
}  // namespace corvane::corvane
