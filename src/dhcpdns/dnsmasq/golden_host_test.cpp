// The golden texts as the installed dnsmasq reads them: its syntax check must accept each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "dhcpdns/dnsmasq/render.h"
#include "host/executil/process_runner.h"
#include "testing/golden.h"
#include "testing/host_program.h"
#include "testing/skip.h"

namespace corvane::dnsmasq {
namespace {

namespace fs = std::filesystem;

TEST(GoldenHost, DnsmasqAcceptsEveryGoldenText) {
  const std::string dnsmasq = testing::FindHostProgram("dnsmasq");
  if (dnsmasq.empty())
    CORVANE_SKIP_HOST_TEST("dnsmasq is not installed (scripts/install-deps installs it)");

  char tmpl[] = "/tmp/corvane-dnsmasq-golden-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  std::vector<fs::path> goldens;
  for (const auto& entry : fs::directory_iterator(DNSMASQ_TESTDATA)) {
    if (entry.path().extension() == ".conf") goldens.push_back(entry.path());
  }
  ASSERT_FALSE(goldens.empty());

  executil::ProcessRunner runner;
  for (const fs::path& golden : goldens) {
    SCOPED_TRACE(golden.filename().string());
    std::string text = testing::ReadTestdata(DNSMASQ_TESTDATA, golden.filename().string()) + "\n";
    // The instance's own files point into the temporary directory.
    text = testing::ReplaceAll(text, std::string(kRunDir) + "/", (dir / "run-").string());
    text = testing::ReplaceAll(text, std::string(kLogDir) + "/", (dir / "log-").string());
    const fs::path file = dir / golden.filename();
    std::ofstream(file) << text;
    auto out =
        runner.Run(base::Context::Background(), {.name = dnsmasq,
                                                 .args = {"--test", "--conf-file=" + file.string()},
                                                 .timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(out) << out.error().Text();
    if (out) {
      EXPECT_NE(out->output.find("syntax check OK"), std::string::npos) << out->output;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::dnsmasq
