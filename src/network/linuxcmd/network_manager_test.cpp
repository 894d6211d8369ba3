// The NetworkManager step through the command seam: when it does nothing, and the one
// script it runs with the names as positional parameters.
#include "network/linuxcmd/network_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/linuxcmd/adapter.h"
#include "testing/fake_linux_command.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"

namespace corvane::linuxcmd {
namespace {

using Argv = std::vector<std::string>;

// The adapter is built from the four fakes above it, and members are initialised in declaration
// order, so they must stay declared before it.
struct NetworkManagerRig {
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe probe;
  testing::FakeLinuxCommand command;
  Adapter adapter{log.logger(), runner, probe, {}, command.Func()};
  base::Context ctx = base::Context::Background();
};

const Argv kProbe = {"sh", "-c", std::string(kNetworkManagerProbeScript)};

// Leaves managed at its default, which has to be false for the hand-off cases to get past the
// early return.
NetworkManagerOptions Wan(std::string role = "wan") {
  NetworkManagerOptions options;
  options.interface = "wan0";
  options.role = std::move(role);
  return options;
}

TEST(ReconcileNetworkManager, LeavesOutWhatIsNotAnUnmanagedWAN) {
  struct Case {
    const char* name;
    NetworkManagerOptions options;
  };
  NetworkManagerOptions managed = Wan();
  managed.managed = true;
  // The role is trimmed but compared case-sensitively, so "WAN" is skipped just like "lan" or an
  // empty role.
  const Case cases[] = {
      {"managed", managed}, {"lan", Wan("lan")}, {"capitals", Wan("WAN")}, {"empty", Wan("")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkManagerRig rig;
    ASSERT_TRUE(rig.adapter.ReconcileNetworkManager(rig.ctx, c.options));
    // The managed and role check comes before the probe, so not even that command is run.
    EXPECT_TRUE(rig.command.Calls().empty());
  }
  NetworkManagerRig rig;
  // The options are still managed, which shows that the interface name is validated before the
  // early return: a bad name is an error even when there is nothing to hand off.
  managed.interface = "wan0;reboot";
  auto bad = rig.adapter.ReconcileNetworkManager(rig.ctx, managed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "interface may contain only ASCII letters, digits, '-', '_' and '.'");
  // Without nmcli or a running NetworkManager only the probe runs.
  rig.command.Fail("sh -c command -v nmcli", "");
  ASSERT_TRUE(rig.adapter.ReconcileNetworkManager(rig.ctx, Wan()));
  // The rig is shared with the rejected name above, so finding the probe alone also proves that
  // the rejected call ran nothing.
  EXPECT_EQ(rig.command.Calls(), std::vector<Argv>{kProbe});
}

TEST(ReconcileNetworkManager, RunsTheHandOffWithTheNamesAsParameters) {
  NetworkManagerRig rig;
  // Trimming turns " wan\t" into "wan", so this role goes through to the hand-off.
  ASSERT_TRUE(rig.adapter.ReconcileNetworkManager(rig.ctx, Wan(" wan\t")));
  const Argv script = {"sh",
                       "-c",
                       std::string(kNetworkManagerWANScript),
                       "vantel-router-nm-wan",
                       "wan0",
                       "vantel-router-wan-wan0"};
  EXPECT_EQ(rig.command.Calls(), (std::vector<Argv>{kProbe, script}));

  // This text matches the start of the hand-off script and not the probe, so the step gets past
  // the probe and must return the script's own error.
  rig.command.Fail("sh -c set -eu", "mkdir: cannot create directory: Read-only file system");
  auto failed = rig.adapter.ReconcileNetworkManager(rig.ctx, Wan());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("Read-only file system"), std::string::npos)
      << failed.error().Text();
}

}  // namespace
}  // namespace corvane::linuxcmd
