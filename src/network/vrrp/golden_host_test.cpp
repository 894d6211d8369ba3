// The golden texts as the installed keepalived reads them: its configuration test must
// accept each inside a router lab namespace that has every interface the text names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "network/vrrp/render.h"
#include "router/config/codec.h"
#include "router/config/config.h"
#include "testing/golden.h"
#include "testing/netns_lab.h"
#include "testing/skip.h"

namespace corvane::vrrp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGoldenCases[] = {"single", "groups"};

bool KeepalivedInstalled() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((fs::path(dir) / "keepalived").c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(GoldenHost, KeepalivedAcceptsEveryGoldenText) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (!KeepalivedInstalled()) {
    CORVANE_SKIP_HOST_TEST("keepalived is not installed (scripts/install-deps installs it)");
  }
  auto lab = testing::RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  const testing::Netns& router = (*lab)->router();

  std::set<std::string> created;
  for (const char* name : kGoldenCases) {
    SCOPED_TRACE(name);
    auto config =
        config::DecodeStrict(testing::ReadTestdata(VRRP_TESTDATA, std::string(name) + ".json"));
    ASSERT_TRUE(config) << config.error().Text();
    auto artifact = Render(*config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    // This kernel has no dummy links; one end of a veth pair serves.
    for (const Instance& instance : artifact->instances) {
      if (!created.insert(instance.interface).second) continue;
      const std::string peer = "kp" + std::to_string(created.size());
      auto added =
          router.Ip({"link", "add", instance.interface, "type", "veth", "peer", "name", peer});
      ASSERT_TRUE(added) << added.error().Text();
    }
    const fs::path file = fs::path((*lab)->dir()) / (std::string(name) + ".conf");
    std::ofstream(file) << testing::ReadTestdata(VRRP_TESTDATA, std::string(name) + ".conf")
                        << "\n";
    auto out = router.Run({"keepalived", "-t", "-f", file.string(), "-P"});
    EXPECT_TRUE(out) << out.error().Text();
  }
}

}  // namespace
}  // namespace corvane::vrrp
