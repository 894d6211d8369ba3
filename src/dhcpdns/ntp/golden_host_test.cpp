// The golden texts as the installed chronyd reads them: its parse-and-print mode must
// accept each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "host/executil/process_runner.h"
#include "testing/golden.h"
#include "testing/host_program.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace corvane::ntp {
namespace {

namespace fs = std::filesystem;

TEST(GoldenHost, ChronydAcceptsEveryGoldenText) {
  const std::string chronyd = testing::FindHostProgram("chronyd");
  if (chronyd.empty())
    CORVANE_SKIP_HOST_TEST("chronyd is not installed (scripts/install-deps installs chrony)");

  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<fs::path> goldens;
  for (const auto& entry : fs::directory_iterator(NTP_TESTDATA)) {
    if (entry.path().extension() == ".conf") goldens.push_back(entry.path());
  }
  ASSERT_EQ(goldens.size(), 2u);

  executil::ProcessRunner runner;
  for (const fs::path& golden : goldens) {
    SCOPED_TRACE(golden.filename().string());
    const std::string text = testing::ReadTestdata(NTP_TESTDATA, golden.filename().string());
    const std::string file = dir.File(golden.filename().string());
    std::ofstream(file) << text << "\n";
    auto out = runner.Run(
        base::Context::Background(),
        {.name = chronyd, .args = {"-p", "-f", file}, .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(out) << out.error().Text();
    // -p prints every directive it read, so all lines but the comment come back.
    EXPECT_EQ(out->output, text.substr(text.find('\n') + 1) + "\n");
  }
}

}  // namespace
}  // namespace corvane::ntp
