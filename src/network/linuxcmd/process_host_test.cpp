// The adapter's command runner and client-process proofs with real processes: the process
// runner, `kill -0`, /proc command lines and stand-in clients.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "host/executil/process_runner.h"
#include "network/linuxcmd/adapter.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::linuxcmd {
namespace {

using std::chrono::milliseconds;

struct ProcessHostRig {
  explicit ProcessHostRig(std::chrono::nanoseconds timeout = kCommandTimeout)
      : probe(runner),
        adapter(log.logger(), runner, probe,
                AdapterSettings{.dhcp_run_dir = dir.File("dhcp"),
                                .pppoe_run_dir = dir.File("pppoe"),
                                .pppoe_pid_dirs = {dir.File("run")},
                                .sys_class_net_dir = "",
                                .command_timeout = timeout}) {}
  // Members are built in declaration order: the probe needs the runner, and the adapter needs the
  // log, the runner, the probe and paths inside the directory. The adapter therefore stays last.
  testing::TempDir dir;
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  supervise::HostProcessProbe probe;
  Adapter adapter;
};

TEST(AdapterOutputHost, CombinedOutputAndItsRecord) {
  ProcessHostRig rig;
  // The shell alternates between its two streams, so the expected text shows that they are merged
  // in the order written.
  auto out = rig.adapter.Output(base::Context::Background(), "sh",
                                {"-c", "echo out; echo err >&2; echo again"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "out\nerr\nagain\n");
  EXPECT_EQ(rig.log
                .Matching("level=DEBUG msg=\"running linux network command\" command=sh "
                          "args=\"[-c echo out; echo err >&2; echo again]\"")
                .size(),
            1U)
      << ::testing::PrintToString(rig.log.Lines());
}

TEST(AdapterOutputHost, FailedAndTimedOut) {
  ProcessHostRig rig(milliseconds(300));
  // The password line sits in a file, so it reaches the error through the command's output and not
  // through the echoed arguments. The expected text has it redacted and the line break turned into
  // a space.
  std::ofstream(rig.dir.File("said")) << "cannot talk to netlink\npassword=hunter2\n";

  // With "sh -c", the first argument after the script becomes $0, here the path of the file to
  // print.
  auto failed = rig.adapter.Output(base::Context::Background(), "sh",
                                   {"-c", "cat \"$0\"; exit 3", rig.dir.File("said")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "sh -c cat \"$0\"; exit 3 " + rig.dir.File("said") +
                " failed: exit status 3: cannot talk to netlink password=[redacted]");
  EXPECT_EQ(base::CodeOf(failed.error()), 3);

  auto started = std::chrono::steady_clock::now();
  auto slow = rig.adapter.Output(base::Context::Background(), "sleep", {"5"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "sleep 5 timed out: context deadline exceeded");
  EXPECT_TRUE(base::Is(slow.error(), base::kDeadlineExceeded));
  // The sleep would last 5 s and the limit is 300 ms. Staying under 3 s shows that the command was
  // cut short, with slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  // The caller's earlier deadline holds under the adapter's 45 s.
  ProcessHostRig patient;
  auto caller = base::Context::Background().WithTimeout(milliseconds(200));
  auto cut = patient.adapter.Output(caller, "sleep", {"5"});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "sleep 5 timed out: context deadline exceeded");

  auto missing = rig.adapter.Run(base::Context::Background(), "corvane-no-such-program", {"x"});
  ASSERT_FALSE(missing);
  // Just the start of the text is compared, which leaves the reason for the failed start open.
  EXPECT_TRUE(missing.error().Text().starts_with("corvane-no-such-program x failed: "))
      << missing.error().Text();
}

// A child that has ended and been reaped: its pid names no process.
int64_t DeadPid() {
  // The child leaves through _exit so that it does not run the test program's exit handlers.
  // Without waitpid it would stay a zombie, and its pid would still answer "kill -0".
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(AdapterProcessesHost, StandInClientsProvedByTheirWords) {
  ProcessHostRig rig;
  testing::StandinBin bin;
  std::filesystem::create_directories(rig.dir.File("dhcp"));
  std::filesystem::create_directories(rig.dir.File("run"));
  const std::string dhcp_pid = rig.adapter.DHCPPIDPath("wan1");
  ASSERT_TRUE(bin.Install("dhclient", "start=daemon\npid_file=" + dhcp_pid));
  ASSERT_TRUE(rig.runner.Run(base::Context::Background(),
                             {.name = "dhclient", .args = {"-4", "-pf", dhcp_pid, "wan1"}}));
  const std::string ppp_pid = rig.adapter.PPPoEPIDPaths("ppp10")[0];
  ASSERT_TRUE(bin.Install("pppd", "start=daemon\npid_file=" + ppp_pid));
  ASSERT_TRUE(rig.runner.Run(base::Context::Background(),
                             {.name = "pppd",
                              .args = {"file", rig.adapter.PPPoEOptionsPath("ppp10"), "linkname",
                                       PPPoELinkName("ppp10"), "ifname", "ppp10"}}));

  std::optional<int64_t> dhclient;
  std::optional<int64_t> pppd;
  // 400 turns of 5 ms bound the wait at about 2 s plus the time of the reads. The loop ends once
  // both pids are known.
  for (int i = 0; i < 400 && !(dhclient && pppd); ++i) {  // the stand-ins write them forked
    std::this_thread::sleep_for(milliseconds(5));
    dhclient = rig.adapter.ReadManagedDHCPPID("wan1");
    pppd = rig.adapter.ReadManagedPPPoEPID("ppp10");
  }
  ASSERT_TRUE(dhclient && pppd);
  EXPECT_TRUE(rig.adapter.ProcessAlive(*dhclient));
  EXPECT_TRUE(rig.adapter.EnsureManagedDHCPProcess(*dhclient, "wan1"));
  EXPECT_TRUE(rig.adapter.EnsureManagedPPPoEProcess(*pppd, "ppp10"));

  // The process is a real DHCP client, but neither "wan0" nor the pid file path of wan0 is among
  // its words.
  auto other = rig.adapter.EnsureManagedDHCPProcess(*dhclient, "wan0");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            base::Sprintf("pid file %s points to DHCP client %d not managed for interface wan0",
                          rig.adapter.DHCPPIDPath("wan0"), *dhclient));
  // "ppp1" is the beginning of "ppp10", so a substring match would wrongly accept this process.
  auto ppp1 = rig.adapter.EnsureManagedPPPoEProcess(*pppd, "ppp1");
  ASSERT_FALSE(ppp1);
  EXPECT_EQ(ppp1.error().Text(),
            base::Sprintf("PPP pid file for ppp1 points to PPP process %d not managed for this "
                          "interface",
                          *pppd));
  // The dhclient process does carry the word "wan1", but without a pppd program the interface
  // alone proves nothing.
  auto not_a_client = rig.adapter.EnsureManagedPPPoEProcess(*dhclient, "wan1");
  ASSERT_FALSE(not_a_client);
  EXPECT_EQ(not_a_client.error().Text(),
            base::Sprintf("PPP pid file for wan1 points to unmanaged process %d", *dhclient));

  // A pid without a process fails at reading the command line, before its words are judged.
  const int64_t dead = DeadPid();
  EXPECT_FALSE(rig.adapter.ProcessAlive(dead));
  auto gone = rig.adapter.EnsureManagedDHCPProcess(dead, "wan1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with(base::Sprintf("inspect DHCP client pid %d: ", dead)))
      << gone.error().Text();
  // Nothing above signalled a process.
  EXPECT_TRUE(testing::ProcessRunning(*dhclient));
  EXPECT_TRUE(testing::ProcessRunning(*pppd));
}

}  // namespace
}  // namespace corvane::linuxcmd
