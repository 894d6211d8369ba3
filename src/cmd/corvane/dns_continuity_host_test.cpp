// The built daemon in live mode in the router lab, with a LAN client asking the router every
// 20 ms (DNS queries, queries on a kept TCP connection, DHCP renewals that ask for the name
// of a DNS host, and DISCOVERs, 200 ms each to answer) through an operator's changes
// (testing/lab_continuity.h): a DNS host, a static lease, a firewall rule and a rollback
// leave dnsmasq running and every probe answered, with the lab's base configuration and with
// the DNS shield's 200,000 names; a change of the block list (the shield switched on, its
// refreshes, a managed name added, a sinkhole address) restarts the DNS instance but leaves
// no DNS query unanswered or wrong, no TCP connection reset, and the DHCP instance answering
// throughout; every question about a blocked name is answered by the router, none upstream;
// the daemon killed at each point of a turnover and started again leaves nothing of it 5 s
// later and no query lost, a second instance killed leaves a hole no longer than the first
// one's restart, and a change on a full /run is refused with nothing lost; and the daemon's
// restart leaves dnsmasq running as it is. The daemon's log says for each change of dnsmasq
// whether it kept running or restarted, and why. Over IPv6, with the LAN's prefix from the
// WAN's delegation, the same holds for queries to the router's IPv6 address, and the client
// keeps its address and default route from the router's advertisements while dnsmasq
// restarts.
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

TEST(DNSContinuity, ChangesLeaveTheLANsDNSAndDHCPAnswered) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto run = testing::RunContinuity({.daemon = CORVANE_DAEMON_PATH, .shield = true});
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->steps.size(), 30U);
  for (const testing::ContinuityStep& step : run->steps) {
    SCOPED_TRACE(testing::FormatStep(step));
    std::printf("%s\n", testing::FormatStep(step).c_str());
    EXPECT_TRUE(step.in_effect);
    EXPECT_EQ(step.probes.dns.wrong, 0U);
    EXPECT_GT(step.probes.dns.sent, 0U);
    EXPECT_EQ(step.probes.tcp.wrong, 0U);
    EXPECT_EQ(step.probes.renew.unanswered, 0U);
    EXPECT_EQ(step.probes.renew.wrong, 0U);
    EXPECT_EQ(step.probes.discover.unanswered, 0U);
    EXPECT_LE(step.probes.renew.longest_hole, 100ms);
    if (step.name == "the second instance killed") {
      // Back to the first instance at once: the hole is its plain restart's, however long a
      // busy machine makes that.
      EXPECT_LE(step.probes.dns.longest_hole, step.first_restart + 100ms);
      continue;
    }
    EXPECT_EQ(step.probes.dns.unanswered, 0U);
    EXPECT_EQ(step.probes.tcp_resets, 0U);
    EXPECT_LE(step.probes.dns.longest_hole, 100ms);
    if (step.block_list) continue;  // the DNS instance restarts
    EXPECT_EQ(step.pid_after, step.pid_before);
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
       R"(reason="its main configuration and block list changed")",
       R"(msg="ending a dnsmasq turnover left behind")",
       R"(msg="second dnsmasq instance ended during a turnover")"}) {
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
    std::printf("%s\n", testing::FormatStep(step).c_str());
    EXPECT_TRUE(step.in_effect);
    EXPECT_EQ(step.probes.dns.unanswered, 0U);
    EXPECT_EQ(step.probes.dns.wrong, 0U);
    EXPECT_LE(step.probes.dns.longest_hole, 100ms);
    EXPECT_GT(step.probes.dns.sent, 0U);
    EXPECT_GT(step.probes.client.looks, 0U);
    EXPECT_EQ(step.probes.client.without_address, 0U);
    EXPECT_EQ(step.probes.client.without_route, 0U);
    EXPECT_EQ(step.pid_after == step.pid_before, !step.block_list);
  }
}

}  // namespace
}  // namespace corvane::corvane
