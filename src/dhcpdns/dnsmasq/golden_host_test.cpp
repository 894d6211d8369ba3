// The golden texts as the installed dnsmasq reads them: its syntax check must accept each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "dhcpdns/dnsmasq/render.h"
#include "host/executil/process_runner.h"
#include "testing/golden.h"

namespace corvane::dnsmasq {
namespace {

namespace fs = std::filesystem;

std::string FindDnsmasq() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path candidate = fs::path(dir) / "dnsmasq";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TEST(GoldenHost, DnsmasqAcceptsEveryGoldenText) {
  const std::string dnsmasq = FindDnsmasq();
  if (dnsmasq.empty())
    GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps installs it)";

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
    text = ReplaceAll(text, std::string(kRunDir) + "/", (dir / "run-").string());
    text = ReplaceAll(text, std::string(kLogDir) + "/", (dir / "log-").string());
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
