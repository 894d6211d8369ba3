// The installed tayga on the rendered texts: it must create the TUN device from each and
// remove it again, inside a throw-away router lab.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "network/nat64/render.h"
#include "testing/config_testdata.h"
#include "testing/host_program.h"
#include "testing/netns_lab.h"
#include "testing/skip.h"

namespace corvane::nat64 {
namespace {

TEST(GoldenHost, TaygaCreatesAndRemovesTheDevice) {
  CORVANE_SKIP_WITHOUT_LAB();
  const std::string tayga = testing::FindHostProgram("tayga");
  if (tayga.empty()) {
    CORVANE_SKIP_HOST_TEST("tayga is not installed (scripts/install-deps installs it)");
  }
  auto lab = testing::RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  const testing::Netns& router = (*lab)->router();

  // The default settings, and the well-known prefix with a global address.
  for (const char* name : {"default", "wkp_global"}) {
    SCOPED_TRACE(name);
    auto artifact = Render(testing::LoadConfig(NAT64_TESTDATA, name));
    ASSERT_TRUE(artifact) << artifact.error().Text();
    const std::string state = (*lab)->dir() + "/" + name + "-state";
    const std::string file = (*lab)->dir() + "/" + name + ".conf";
    std::ofstream(file) << testing::ReplaceAll(artifact->config, kDataDir, state);

    auto made = router.Run({tayga, "--config", file, "--mktun"});
    ASSERT_TRUE(made) << made.error().Text();
    auto shown = router.Run({"ip", "link", "show", "dev", artifact->tun_interface});
    EXPECT_TRUE(shown) << shown.error().Text();
    auto removed = router.Run({tayga, "--config", file, "--rmtun"});
    ASSERT_TRUE(removed) << removed.error().Text();
    EXPECT_FALSE(router.Run({"ip", "link", "show", "dev", artifact->tun_interface}))
        << "the device is still there";
  }

  // Why the default text carries the translator's own IPv6 address: without it tayga
  // refuses the well-known prefix with a non-global IPv4 address.
  auto artifact = Render(testing::LoadConfig(NAT64_TESTDATA, "default"));
  ASSERT_TRUE(artifact) << artifact.error().Text();
  const std::string bare = (*lab)->dir() + "/without-ipv6-addr.conf";
  std::ofstream(bare) << testing::ReplaceAll(
      testing::ReplaceAll(artifact->config,
                          "ipv6-addr " + std::string(kTranslatorIPv6Address) + "\n", ""),
      kDataDir, (*lab)->dir() + "/bare-state");
  auto refused = router.Run({tayga, "--config", bare, "--mktun"});
  ASSERT_FALSE(refused) << "tayga accepted the text without ipv6-addr";
  EXPECT_NE(refused.error().Text().find("ipv6-addr directive must be specified"), std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace corvane::nat64
