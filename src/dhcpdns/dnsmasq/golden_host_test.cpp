// The golden texts as the installed dnsmasq reads them: its syntax check must accept each
// main text with the block list it names, and the lines of its hosts and DHCP hosts as the
// manager checks them (as host-record and dhcp-host lines).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// The golden beside `conf` with another extension, with its last line feed; "" when none.
std::string Beside(const fs::path& conf, const char* extension) {
  fs::path path = conf;
  path.replace_extension(extension);
  if (!fs::exists(path)) return "";
  return testing::ReadTestdata(DNSMASQ_TESTDATA, path.filename().string()) + "\n";
}

// Each line of `text` behind `prefix`, a hosts line as host-record's names and address.
std::string AsConfig(const std::string& text, const std::string& prefix, bool hosts) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!hosts) {
      out += prefix + line + "\n";
      continue;
    }
    std::istringstream fields(line);
    std::string address, names;
    fields >> address;
    for (std::string name; fields >> name;) names += name + ",";
    out += prefix + names + address + "\n";
  }
  return out;
}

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
    for (auto [from, to] :
         {std::pair{kRunDir, "run-"}, std::pair{kLogDir, "log-"}, std::pair{kShareDir, "share-"}}) {
      text = testing::ReplaceAll(text, std::string(from) + "/", (dir / to).string());
    }
    const std::string blocked = Beside(golden, ".blocked");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("conf-file=")) std::ofstream(line.substr(10)) << blocked;
    }
    EXPECT_EQ(blocked.empty(), text.find("conf-file=") == std::string::npos);
    text += AsConfig(Beside(golden, ".hosts"), "host-record=", true);
    text += AsConfig(Beside(golden, ".dhcp-hosts"), "dhcp-host=", false);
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
