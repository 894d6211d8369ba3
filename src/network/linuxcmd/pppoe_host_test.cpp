// The managed pppd with a real stand-in process: started from its private options file,
// kept while the options stay, replaced when the password changes, stopped with its files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "host/executil/process_runner.h"
#include "network/linuxcmd/adapter.h"
#include "testing/read_file.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::linuxcmd {
namespace {

struct PPPoEHostRig {
  PPPoEHostRig()
      : probe(runner),
        adapter(log.logger(), runner, probe,
                AdapterSettings{.pppoe_run_dir = dir.File("pppoe"),
                                .pppoe_pid_dirs = {dir.File("run")}}) {
    std::filesystem::create_directories(dir.File("run"));
  }
  // The pid the stand-in writes once it has forked.
  std::optional<int64_t> AwaitPid(std::optional<int64_t> not_this = std::nullopt) const {
    // 400 tries 5 ms apart give about two seconds. EnsurePPPoEClient may return before the forked
    // child has written its pid, so a single look could come too early.
    for (int i = 0; i < 400; ++i) {
      std::optional<int64_t> pid = adapter.ReadManagedPPPoEPID("ppp0");
      // An empty not_this differs from any pid found. After a replacement the old pid is passed
      // in, so that it is not taken for the new one.
      if (pid && pid != not_this) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  testing::TempDir dir;
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  supervise::HostProcessProbe probe;
  Adapter adapter;
  base::Context ctx = base::Context::Background();
};

using testing::ReadAll;

TEST(PPPoEClientHost, KeepsReplacesAndStopsAStandInPppd) {
  PPPoEHostRig rig;
  testing::StandinBin bin;
  ASSERT_TRUE(
      bin.Install("pppd", "start=daemon\npid_file=" + rig.adapter.PPPoEPIDPaths("ppp0")[0]));
  PPPoEOptions options;
  options.interface = "ppp0";
  options.parent = "wan0";
  options.username = "user";
  options.password = "first secret";
  options.mtu = 1492;
  const std::string options_path = rig.adapter.PPPoEOptionsPath("ppp0");

  ASSERT_TRUE(rig.adapter.EnsurePPPoEClient(rig.ctx, options));
  const std::optional<int64_t> first = rig.AwaitPid();
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadAll(options_path), RenderPPPoEOptions(options));
  struct stat st {};
  ASSERT_EQ(::stat(options_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  ASSERT_TRUE(rig.adapter.EnsurePPPoEClient(rig.ctx, options));
  EXPECT_EQ(rig.adapter.ReadManagedPPPoEPID("ppp0"), first);
  // Still one run after two applies. The line holds the full arguments, so it also shows that no
  // password is among them.
  EXPECT_EQ(bin.LogLines("pppd", "run "), std::vector<std::string>{"run file " + options_path});

  // The password is part of the rendered text, so this change alone forces a replacement.
  options.password = "second secret";
  ASSERT_TRUE(rig.adapter.EnsurePPPoEClient(rig.ctx, options));
  const std::optional<int64_t> second = rig.AwaitPid(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(testing::ProcessRunning(*first));
  EXPECT_EQ(ReadAll(options_path), RenderPPPoEOptions(options));
  EXPECT_EQ(bin.LogLines("pppd", "signal TERM").size(), 1U);
  // Both passwords contain the word "secret", so one search covers the two.
  for (const std::string& line : rig.log.Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }

  ASSERT_TRUE(rig.adapter.StopPPPoEClient(rig.ctx, "ppp0"));
  EXPECT_FALSE(testing::ProcessRunning(*second));
  EXPECT_FALSE(std::filesystem::exists(options_path));
  EXPECT_FALSE(std::filesystem::exists(rig.adapter.PPPoEPIDPaths("ppp0")[0]));
}

}  // namespace
}  // namespace corvane::linuxcmd
