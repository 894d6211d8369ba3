/*
 * Checks the exit codes and skip reports of the shared test main from outside, by running a
 * separate probe binary once per case. Each run goes through `env`, which sets up the variables
 * the probe sees, and a `--gtest_filter` picks which probe tests run. The exit code and the text
 * of the report directory are then compared with the table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "host/executil/process_runner.h"
#include "testing/temp_dir.h"

namespace corvane::testing {
namespace {

// The probe is built beside this binary.
std::string Probe() {
  // Resolving the running executable makes the lookup independent of the working directory.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
          "corvane_testing_skip_probe")
      .string();
}

// Joins the content of every file in the directory; no files give "", which is what a run without
// skips should leave.
std::string ReadReports(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

TEST(TestMain, ReportsSkipsWithoutHidingFailures) {
  struct Case {
    const char* name;
    const char* filter;
    bool require;  // the CI switch
    int want_exit;
    const char* want_report;
  };
  // With the switch set, root gets a failure (exit 1, no report) where another user still gets a
  // skip (exit 77).
  const bool root = ::geteuid() == 0;
  const char* skipped =
      "corvane_testing_skip_probe Probe.SkipsForTheHost: "
      "probe-program is not installed\n";
  const Case cases[] = {
      {"all skipped is a skip", "Probe.SkipsForTheHost", false, 77, skipped},
      {"a skip beside a pass passes, and is listed", "Probe.SkipsForTheHost:Probe.Passes", false, 0,
       skipped},
      {"a failure beside a skip fails", "Probe.SkipsForTheHost:Probe.Fails", false, 1, skipped},
      {"only passes", "Probe.Passes", false, 0, ""},
      {"the switch as root fails the skip", "Probe.SkipsForTheHost", true, root ? 1 : 77,
       root ? "" : skipped},
      {"the switch leaves passes alone", "Probe.Passes", true, 0, ""},
  };
  executil::ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so that no report from an earlier run is read again.
    TempDir reports;
    // `-u` drops a value inherited from the surrounding run, so that cases without the switch
    // really run without it; `env` applies the assignment below after the removal.
    std::vector<std::string> args = {"-u", "CORVANE_REQUIRE_HOST_TESTS",
                                     "CORVANE_SKIP_REPORT_DIR=" + reports.path()};
    if (c.require) args.emplace_back("CORVANE_REQUIRE_HOST_TESTS=1");
    args.push_back(Probe());
    args.push_back(std::string("--gtest_filter=") + c.filter);
    auto run = runner.Execute(base::Context::Background(), {.name = "env", .args = args});
    EXPECT_EQ(run.exit_code, c.want_exit) << run.output.output;
    EXPECT_EQ(ReadReports(reports.path()), c.want_report);
    if (c.require && root && c.want_exit == 1) {
      EXPECT_NE(run.output.output.find("cannot run here, and CORVANE_REQUIRE_HOST_TESTS is set: "
                                       "probe-program is not installed"),
                std::string::npos)
          << run.output.output;
    }
  }
}

}  // namespace
}  // namespace corvane::testing
