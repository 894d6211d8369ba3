// Live mode's components as the daemon assembles them: every slot of the runtime record
// filled, the executor in mode "linux" with an applier in every slot, each applier built
// with every collaborator its live work needs, and nothing on the host touched on the way.
#include "cmd/corvane/linux_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/seams.h"
#include "ids/intrusion/applier.h"
#include "network/nat64/applier.h"
#include "network/sqm/applier.h"
#include "network/vrrp/applier.h"
#include "observability/flowexport/applier.h"

#include "router/apply/executor.h"
#include "router/service/core/runtime.h"
#include "testing/recording_log.h"

namespace corvane::corvane {
namespace {

TEST(LinuxRuntime, FillsTheLiveSlotsWithoutTouchingTheHost) {
  const std::vector<std::string> dirs = {"/run/vantel-router", "/var/log/vantel-router",
                                         "/var/lib/vantel-router"};
  std::vector<bool> existed;
  for (const std::string& d : dirs) existed.push_back(std::filesystem::exists(d));

  testing::RecordingLog log;
  base::SystemClock clock;
  LinuxRuntime linux_runtime(log.logger(), clock);
  service::ServiceRuntime runtime;
  linux_runtime.Fill(runtime);

  ASSERT_NE(runtime.executor, nullptr);
  EXPECT_EQ(runtime.executor->Mode(), apply::kModeLinux);
  EXPECT_NE(runtime.firewall_counters, nullptr);
  EXPECT_NE(runtime.firewall_logs, nullptr);
  EXPECT_NE(runtime.dnsmasq_processes, nullptr);
  EXPECT_NE(runtime.unbound_processes, nullptr);
  EXPECT_NE(runtime.ntp_processes, nullptr);
  EXPECT_NE(runtime.nat64_processes, nullptr);
  EXPECT_NE(runtime.wire_guard_status, nullptr);
  EXPECT_NE(runtime.intrusion_alerts, nullptr);
  EXPECT_NE(runtime.intrusion_processes, nullptr);
  EXPECT_NE(runtime.intrusion_rule_sources, nullptr);
  EXPECT_NE(runtime.protection_enforcer, nullptr);
  // What the record leaves to the service's defaults stays unset.
  EXPECT_EQ(runtime.interfaces, nullptr);
  EXPECT_EQ(runtime.ipv6_pd_processes, nullptr);
  EXPECT_EQ(runtime.intrusion_nsm, nullptr);
  EXPECT_EQ(runtime.dynamic_dns_updater, nullptr);

  EXPECT_TRUE(log.Lines().empty());
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (!existed[i]) {
      EXPECT_FALSE(std::filesystem::exists(dirs[i])) << dirs[i];
    }
  }
}

// The runtime the daemon's live mode builds (LinuxRuntime, as BuildService makes it): each
// slot of its executor holds an applier, and no applier lacks a collaborator it says its
// work needs (base::SeamReport), so that a component built without one fails here rather
// than at its first apply.
TEST(LinuxRuntime, EveryApplierHasTheSeamsItsWorkNeeds) {
  testing::RecordingLog log;
  base::SystemClock clock;
  LinuxRuntime linux_runtime(log.logger(), clock);
  service::ServiceRuntime runtime;
  linux_runtime.Fill(runtime);
  const auto* executor = dynamic_cast<const apply::Executor*>(runtime.executor);
  ASSERT_NE(executor, nullptr);

  std::vector<std::string> gaps;
  size_t reporting = 0;
  apply::ForEachSlot(executor->appliers(), [&](std::string_view slot, const auto* applier) {
    if (applier == nullptr) {
      gaps.push_back(std::string(slot) + ": no applier");
      return;
    }
    const auto* report = dynamic_cast<const base::SeamReport*>(applier);
    if (report == nullptr) return;
    ++reporting;
    for (const std::string& seam : report->MissingSeams()) {
      gaps.push_back(std::string(slot) + ": no " + seam);
    }
  });
  EXPECT_EQ(gaps, std::vector<std::string>{});
  // The DHCPv6-PD client, dnsmasq and the firewall take optional collaborators.
  EXPECT_GE(reporting, 3U);
}

}  // namespace
}  // namespace corvane::corvane
