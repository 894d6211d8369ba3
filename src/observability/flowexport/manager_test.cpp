// The flow-export manager through a scripted runner and probe: softflowd's arguments, the
// refusals before anything is stopped, and the manifest.
#include "observability/flowexport/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::flowexport {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A process that passes validation, for the tests to alter. The sampling rate of 1 is the highest
// that adds no "-s", and the protocol "ipfix" is what brings "-b". The paths lie outside the rig's
// temporary run directory, which does no harm because none of these tests gets as far as starting
// it.
Process IPFIX() {
  Process process;
  process.id = "ipfix-lan0";
  process.exporter_id = "ipfix";
  process.protocol = "ipfix";
  process.version = "10";
  process.interface = "lan0";
  process.collector = "192.0.2.2:4739";
  process.sampling_rate = 1;
  process.pid_path = "/run/vantel-router/flowexport/ipfix-lan0.pid";
  process.control_socket_path = "/run/vantel-router/flowexport/ipfix-lan0.ctl";
  return process;
}

// The manager borrows the runner and logger, so it is declared last and destroyed first. It owns
// the fake probe; the raw pointer stays good while the manager lives and lets a test say which
// pids are alive.
struct ManagerRig {
  explicit ManagerRig(std::string os_name = "linux") {
    settings.run_dir = dir.File("run");
    settings.manifest_path = dir.File("run/manifest.json");
    settings.command_timeout = std::chrono::milliseconds(200);
    settings.poll_interval = std::chrono::milliseconds(5);
    settings.os_name = std::move(os_name);
    auto owned = std::make_unique<testing::FakeProcessProbe>();
    probe = owned.get();
    manager = std::make_unique<Manager>(settings, runner, std::move(owned), log.logger());
  }
  // A missing manifest reads as an empty string, the same as an empty file, so absence has to be
  // checked with fs::exists.
  [[nodiscard]] std::string Manifest() const {
    std::ifstream in(settings.manifest_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir dir;
  ManagerSettings settings;
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe* probe = nullptr;
  std::unique_ptr<Manager> manager;
};

TEST(SoftflowdArgs, InTheirOrder) {
  EXPECT_EQ(SoftflowdArgs(IPFIX()),
            (Strings{"-N", "-i", "lan0", "-n", "192.0.2.2:4739", "-v", "10", "-p",
                     "/run/vantel-router/flowexport/ipfix-lan0.pid", "-c",
                     "/run/vantel-router/flowexport/ipfix-lan0.ctl", "-b"}));
  Process full = IPFIX();
  full.protocol = "netflow_v9";
  full.version = "9";
  full.source_interface = "wan0";
  full.sampling_rate = 100;
  full.active_timeout = "300";
  full.inactive_timeout = "15";
  const Strings args = SoftflowdArgs(full);
  // The fixed part is -N and five pairs of flag and value, 1 + 2 * 5 = 11 arguments. With
  // netflow_v9 there is no "-b" after them, so index 11 is the first optional argument.
  EXPECT_EQ(Strings(args.begin() + 11, args.end()),
            (Strings{"-S", "wan0", "-s", "100", "-t", "maxlife=300", "-t", "general=15"}));
}

TEST(SoftflowdCmdline, NamesTheProgramAndBothPaths) {
  const std::string pid = "/run/vantel-router/flowexport/a.pid";
  const std::string ctl = "/run/vantel-router/flowexport/a.ctl";
  struct Case {
    std::string cmdline;
    bool want;
  };
  // The rejected rows each break one condition: the third has another control socket, the fourth
  // another program, the fifth the program name in capitals, since the match is case-sensitive.
  const Case cases[] = {
      {"/usr/sbin/softflowd -N -i lan0 -p " + pid + " -c " + ctl + " ", true},
      {"softflowd -p" + pid + " -c" + ctl, true},  // substrings, not fields
      {"/usr/sbin/softflowd -p " + pid + " -c /tmp/other.ctl", false},
      {"/usr/bin/sleep " + pid + " " + ctl, false},
      {"SOFTFLOWD -p " + pid + " -c " + ctl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    EXPECT_EQ(SoftflowdCmdlineIsManaged(c.cmdline, pid, ctl), c.want);
  }
}

// Validation belongs to the start stage, so the error carries the start prefix and goes through
// the undo. These rigs have no previous set to start again, yet the message still ends in
// "previous flow exporters restored".
TEST(FlowExportManager, RefusesAnUnstartableProcessBeforeRunningIt) {
  struct Case {
    const char* name;
    std::function<void(Process&)> edit;
    std::string want;
  };
  // A blank field counts as missing, but the version is compared untrimmed: " 9" is refused
  // although "9" is accepted.
  const Case cases[] = {
      {"blank id", [](Process& p) { p.id = " "; }, "flow exporter process id is required"},
      {"blank collector", [](Process& p) { p.collector = "\t"; }, "collector is required"},
      {"no socket", [](Process& p) { p.control_socket_path.clear(); },
       "control_socket_path is required"},
      {"version 7", [](Process& p) { p.version = "7"; }, "unsupported softflowd version \"7\""},
      {"padded version", [](Process& p) { p.version = " 9"; },
       "unsupported softflowd version \" 9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    Process process = IPFIX();
    c.edit(process);
    Artifact artifact{.enabled = true, .processes = {process}};
    auto got = rig.manager->ApplyFlowExport(base::Context::Background(), artifact);
    ASSERT_FALSE(got);
    // The id goes in as given: in the first case it is one space, so the expected text has two
    // spaces before the colon.
    EXPECT_EQ(got.error().Text(), "start managed flow exporter " + process.id + ": " + c.want +
                                      "; previous flow exporters restored");
    EXPECT_TRUE(rig.runner.Calls().empty());
  }
}

TEST(FlowExportManager, AManifestItCannotTrustStopsEverything) {
  {
    ManagerRig rig;
    fs::create_directories(rig.settings.run_dir);
    std::ofstream(rig.settings.manifest_path) << "{\"enabled\": true, \"processes\": [";
    std::ofstream(rig.settings.run_dir + "/stray.pid") << "42\n";
    // Pid 42 is alive to the probe, so an apply that went on to the orphans would have had to deal
    // with it. The pid file still being there at the end shows that it ended at the manifest.
    rig.probe->Add(42, "softflowd");
    auto got = rig.manager->ApplyFlowExport(base::Context::Background(), Artifact{});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("parse flow export manifest: json: "))
        << got.error().Text();
    EXPECT_TRUE(rig.runner.Calls().empty());
    EXPECT_TRUE(fs::exists(rig.settings.run_dir + "/stray.pid"));
  }
  {
    ManagerRig rig;
    fs::create_directories(rig.settings.run_dir);
    // The link's target is valid JSON, so the refusal comes from the manifest being a symlink and
    // not from its content.
    std::ofstream(rig.dir.File("elsewhere.json")) << "{}";
    fs::create_symlink(rig.dir.File("elsewhere.json"), rig.settings.manifest_path);
    auto got = rig.manager->ApplyFlowExport(base::Context::Background(),
                                            Artifact{.enabled = true, .processes = {IPFIX()}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "flow export manifest \"" + rig.settings.manifest_path + "\" must not be a symlink");
    EXPECT_TRUE(rig.runner.Calls().empty());
  }
  {
    ManagerRig rig("openbsd");
    auto got = rig.manager->ApplyFlowExport(base::Context::Background(), Artifact{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "flow export apply is not supported on openbsd");
    // Even a disabled artifact is refused here, and the missing run directory shows that the
    // platform check precedes its creation.
    EXPECT_FALSE(fs::exists(rig.settings.run_dir));
  }
}

TEST(FlowExportManager, ManifestForms) {
  ManagerRig rig;
  // Disabled with nothing there: the run directory appears, nothing runs.
  ASSERT_TRUE(rig.manager->ApplyFlowExport(base::Context::Background(), Artifact{}));
  EXPECT_TRUE(fs::is_directory(rig.settings.run_dir));
  EXPECT_FALSE(fs::exists(rig.settings.manifest_path));
  EXPECT_TRUE(rig.runner.Calls().empty());

  // Enabled without processes records that.
  ASSERT_TRUE(rig.manager->ApplyFlowExport(base::Context::Background(),
                                           Artifact{.enabled = true, .processes = {}}));
  // An enabled artifact with no processes is stored as disabled, with the empty list left out.
  EXPECT_EQ(rig.Manifest(), "{\n  \"enabled\": false\n}\n");
  EXPECT_EQ(fs::status(rig.settings.manifest_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A manifest with keys of a later version still reads: its process is stopped.
  std::ofstream(rig.settings.manifest_path)
      << R"({"enabled": true, "schema": 2, "processes": [{"id": "old", "pid_path": ")"
      << rig.settings.run_dir
      << R"(/old.pid", "control_socket_path": "/nowhere/old.ctl", "extra": 1}]})";
  std::ofstream(rig.settings.run_dir + "/old.pid") << "42\n";
  // Names the manifest's pid file, but /elsewhere/old.ctl where the manifest has /nowhere/old.ctl.
  // That one difference makes process 42 unmanaged, so the apply is refused.
  rig.probe->Add(
      42, "/usr/sbin/softflowd -p " + rig.settings.run_dir + "/old.pid -c /elsewhere/old.ctl");
  auto got = rig.manager->ApplyFlowExport(base::Context::Background(), Artifact{});
  ASSERT_FALSE(got);
  // A manifest the parser rejected would give "parse flow export manifest" here; reaching the stop
  // stage shows that the unknown keys "schema" and "extra" were accepted.
  EXPECT_EQ(got.error().Text(), "stop previous managed flow exporters: pid file " +
                                    rig.settings.run_dir +
                                    "/old.pid points to unmanaged process 42");
  EXPECT_TRUE(rig.runner.Calls().empty());
}

}  // namespace
}  // namespace corvane::flowexport
