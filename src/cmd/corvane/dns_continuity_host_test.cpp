// The built daemon in live mode in the router lab, with a LAN client asking the router every
// 20 ms (DNS queries, DHCP renewals and DISCOVERs, 200 ms each to answer) through an
// operator's changes (testing/lab_continuity.h): a DNS host, a static lease, a firewall rule
// and a rollback leave dnsmasq running and every probe answered, with the lab's base
// configuration and with the DNS shield's 200,000 names; a change of the block list (the
// shield switched on, its refreshes, a managed name added by an apply) restarts dnsmasq but
// leaves no DNS query unanswered, and a blocked name answers 0.0.0.0 throughout; and the
// daemon's restart leaves dnsmasq running as it is. The daemon's log says for each change
// of dnsmasq whether it kept running or restarted, and why. Over IPv6, with the LAN's prefix
// from the WAN's delegation, the same holds for queries to the router's IPv6 address, and
// the client keeps its address and default route from the router's advertisements while
// dnsmasq restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/text.h"
#include "testing/host_program.h"
#include "testing/lab_continuity.h"
#include "testing/netns_lab.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

// Printed, in effect, and every DNS query of the step answered right without a hole of more
// than 100 ms.
void ExpectInEffectAndAnswered(const testing::ContinuityStep& step) {
  std::printf("%s\n", testing::FormatStep(step).c_str());
  EXPECT_TRUE(step.in_effect);
  EXPECT_EQ(step.probes.dns.unanswered, 0U);
  EXPECT_EQ(step.probes.dns.wrong, 0U);
  EXPECT_LE(step.probes.dns.longest_hole, 100ms);
  EXPECT_GT(step.probes.dns.sent, 0U);
}

TEST(DNSContinuity, ChangesLeaveTheLANsDNSAndDHCPAnswered) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto run = testing::RunContinuity({.daemon = CORVANE_DAEMON_PATH, .shield = true});
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->steps.size(), 15U);
  for (const testing::ContinuityStep& step : run->steps) {
    SCOPED_TRACE(testing::FormatStep(step));
    ExpectInEffectAndAnswered(step);
    if (step.block_list) continue;  // dnsmasq restarts: its DHCP waits meanwhile
    EXPECT_EQ(step.pid_after, step.pid_before);
    EXPECT_EQ(step.probes.renew.unanswered, 0U);
    EXPECT_EQ(step.probes.renew.wrong, 0U);
    EXPECT_EQ(step.probes.discover.unanswered, 0U);
    EXPECT_LE(step.probes.renew.longest_hole, 100ms);
  }
  const std::string& out = run->output;
  if (HasFailure()) {
    for (std::string_view line : base::Split(out, '\n')) {
      if (line.find("dnsmasq") != std::string_view::npos)
        std::printf("%.*s\n", int(line.size()), line.data());
    }
  }
  for (
      const char* line :
      {R"(msg="dnsmasq instance kept running" instance=default pid=)",
       R"(reason="its DNS hosts changed")", R"(reason="DHCP hosts were added")",
       R"(msg="dnsmasq instance restarted" instance=default pid=)",
       R"(reason="its block list changed" dns_meanwhile="answered by a second instance on port 10053")",
       R"(reason="its main configuration and block list changed")"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

TEST(DNSContinuity, OverIPv6TheClientKeepsItsAnswersAddressAndRoute) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program : {"dhcpcd", "kea-dhcp6"}) {
    if (testing::FindHostProgram(program).empty()) {
      CORVANE_SKIP_HOST_TEST(std::string(program) +
                             " is not installed (scripts/install-deps installs it)");
    }
  }
  auto run = testing::RunContinuity(
      {.daemon = CORVANE_DAEMON_PATH, .shield = false, .family = testing::IPFamily::kIPv6});
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->steps.size(), 2U);
  for (const testing::ContinuityStep& step : run->steps) {
    SCOPED_TRACE(testing::FormatStep(step));
    ExpectInEffectAndAnswered(step);
    EXPECT_GT(step.probes.client.looks, 0U);
    EXPECT_EQ(step.probes.client.without_address, 0U);
    EXPECT_EQ(step.probes.client.without_route, 0U);
    EXPECT_EQ(step.pid_after == step.pid_before, !step.block_list);
  }
}

}  // namespace
}  // namespace corvane::corvane
