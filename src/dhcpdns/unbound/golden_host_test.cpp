// The golden texts as the installed unbound reads them: unbound-checkconf must accept each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "dhcpdns/unbound/render.h"
#include "host/executil/process_runner.h"
#include "testing/golden.h"
#include "testing/host_program.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace corvane::unbound {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnchorSeed = "/usr/share/dns/root.key";

// Runs only where the host has both unbound-checkconf and the packaged root key; elsewhere it is
// skipped, not failed.
TEST(GoldenHost, UnboundCheckconfAcceptsEveryGoldenText) {
  const std::string checkconf = testing::FindHostProgram("unbound-checkconf");
  if (checkconf.empty())
    CORVANE_SKIP_HOST_TEST(
        "unbound-checkconf is not installed (scripts/install-deps installs unbound)");
  if (!fs::exists(kAnchorSeed))
    CORVANE_SKIP_HOST_TEST(std::string(kAnchorSeed) +
                           " is missing (scripts/install-deps installs dns-root-data)");

  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The trust anchor and the run files point into the test's directory, the anchor seeded
  // from the packaged root key as the manager does.
  const std::string anchor = dir.File("root.key");
  // The directory is new, so there is no earlier anchor to collide with; copy_file throws if the
  // copy fails.
  fs::copy_file(kAnchorSeed, anchor);
  std::vector<fs::path> goldens;
  for (const auto& entry : fs::directory_iterator(UNBOUND_TESTDATA)) {
    if (entry.path().extension() == ".conf") goldens.push_back(entry.path());
  }
  // The exact count keeps the test from passing on an empty directory, and has to be raised when a
  // golden text is added.
  ASSERT_EQ(goldens.size(), 4u);

  executil::ProcessRunner runner;
  for (const fs::path& golden : goldens) {
    SCOPED_TRACE(golden.filename().string());
    std::string text = testing::ReadTestdata(UNBOUND_TESTDATA, golden.filename().string()) + "\n";
    text = testing::ReplaceAll(text, kTrustAnchor, anchor);
    // Only the directory part is replaced, so a file x in it becomes run-x directly in the test's
    // directory. The next check makes sure that no path below the service's run directory is left
    // in the text.
    text = testing::ReplaceAll(text, "/run/vantel-router/unbound/", dir.File("run-"));
    ASSERT_EQ(text.find("/run/vantel-router"), std::string::npos);
    const std::string file = dir.File(golden.filename().string());
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before unbound-checkconf reads it.
    std::ofstream(file) << text;
    auto out = runner.Run(base::Context::Background(),
                          {.name = checkconf, .args = {file}, .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(out) << out.error().Text();
    // The output must also say so in words; a run that merely succeeds is not enough.
    EXPECT_NE(out->output.find("no errors"), std::string::npos) << out->output;
  }
}

}  // namespace
}  // namespace corvane::unbound
