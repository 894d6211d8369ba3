// The support bundle's commands run for real on this host: a program that is not installed
// keeps its entry, and a command that runs past its deadline is killed there with the
// output it wrote so far.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "host/executil/look_path.h"
#include "router/maintenance/support_bundle.h"
#include "router/maintenance/support_bundle_test.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace corvane::maintenance {
namespace {

using namespace std::chrono_literals;

// The host's programs, with `uptime` replaced by a shell that writes a line and then
// sleeps far past any deadline.
class SlowUptimeRunner final : public diagnostics::CommandRunner {
 public:
  Outcome Run(const base::Context& ctx, std::string_view program,
              const std::vector<std::string>& args) override {
    if (program == "uptime") {
      return host_.Run(ctx, "sh", {"-c", "echo partial; exec sleep 30"});
    }
    return host_.Run(ctx, program, args);
  }

 private:
  diagnostics::OSRunner host_;
};

TEST(BuildSupportBundleOnHost, KeepsMissingProgramsAndCutsASlowCommandAtItsDeadline) {
  if (!executil::LookPath("sh")) CORVANE_SKIP_HOST_TEST("sh is not installed");
  testing::TempDir dir;
  SlowUptimeRunner runner;
  SupportBundleOptions o;
  o.output_path = dir.File("b.tar.gz");
  o.command_timeout = 1s;
  o.runner = &runner;
  const auto start = std::chrono::steady_clock::now();
  auto r = BuildSupportBundle(base::Context::Background(), o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(took, 20s);  // not 30 s of sleep: the shell was killed

  const SupportBundleEntry uptime = EntryOf(*r, "host/uptime.txt");
  EXPECT_EQ(uptime.error, "command timed out");
  EXPECT_EQ(uptime.exit_code, -1);
  const std::vector<ArchivedFile> files = ReadBundle(r->bundle_path);
  EXPECT_EQ(FileData(files, "host/uptime.txt"), "$ uptime\n\npartial\n");

  // The host's own programs ran: the kernel names itself.
  EXPECT_EQ(EntryOf(*r, "host/uname.txt").exit_code, 0);
  EXPECT_TRUE(FileData(files, "host/uname.txt").starts_with("$ uname -a\n\nLinux "));

  // The install script leaves rpm out, so its rows show a program that is not there.
  if (executil::LookPath("rpm")) return;
  for (const std::string path : {"packages/rpm-vantel-router.txt", "packages/rpm-runtime-tools.txt",
                                 "packages/rpm-inventory.txt"}) {
    SCOPED_TRACE(path);
    const SupportBundleEntry e = EntryOf(*r, path);
    EXPECT_EQ(e.exit_code, -1);
    EXPECT_EQ(e.error, "exec: \"rpm\": executable file not found in $PATH");
    EXPECT_TRUE(FileData(files, path).starts_with("$ rpm -q"));
  }
}

}  // namespace
}  // namespace corvane::maintenance
