// The built daemon in live mode in the router lab through changes its supervised daemons
// take in place (testing/lab_reload.h): a second VRRP group added, its interval changed and
// it removed while a backup router watches the first group and a LAN client pings the
// gateway; a DNS upstream added and removed while the LAN asks names unbound forwards; an
// NTP server added and removed while the LAN asks chronyd the time. Each daemon keeps its
// pid (unbound its cache, keepalived its master role), every probe is answered, and the
// daemon's log says each change was reloaded in place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "testing/host_program.h"
#include "testing/lab_reload.h"
#include "testing/netns_lab.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

TEST(ReloadInPlace, TheLANsGatewayResolverAndTimeStayUp) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program :
       {"keepalived", "unbound", "unbound-control", "chronyd", "chronyc", "tayga", "dig", "ping"}) {
    if (testing::FindHostProgram(program).empty()) {
      CORVANE_SKIP_HOST_TEST(std::string(program) +
                             " is not installed (scripts/install-deps installs it)");
    }
  }
  auto run = testing::RunReload({.daemon = CORVANE_DAEMON_PATH});
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->steps.size(), 7U);
  for (const testing::ReloadStep& step : run->steps) {
    const std::string line = testing::FormatReloadStep(step);
    SCOPED_TRACE(line);
    std::printf("%s\n", line.c_str());
    EXPECT_EQ(step.status, 200);
    EXPECT_TRUE(step.in_effect);
    EXPECT_GT(step.pid_before, 0);
    EXPECT_EQ(step.pid_after, step.pid_before);
    if (step.scenario == "vrrp") {
      EXPECT_GT(step.pings.last, 50);
      EXPECT_EQ(step.pings.lost, 0);
      EXPECT_EQ(step.transitions, 0);
      EXPECT_EQ(step.gateway_moves, 0);
      continue;
    }
    EXPECT_GT(step.probes.sent, 20U);
    EXPECT_EQ(step.probes.unanswered, 0U);
    EXPECT_EQ(step.probes.wrong, 0U);
    EXPECT_LE(step.probes.longest_hole, 100ms);
    if (step.scenario == "dns") {
      EXPECT_TRUE(step.cache_kept);
    }
  }
  for (const char* program : {"keepalived", "unbound", "chronyd"}) {
    EXPECT_NE(run->output.find(std::string("msg=\"managed daemon reloaded in place\" program=") +
                               program),
              std::string::npos)
        << program;
  }
  if (HasFailure()) std::printf("%s\n", run->output.c_str());
}

}  // namespace
}  // namespace corvane::corvane
