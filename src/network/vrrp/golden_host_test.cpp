// The golden texts as the installed keepalived reads them: its configuration test must
// accept each inside a router lab namespace that has every interface the text names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "config/codec.h"
#include "config/config.h"
#include "config/default.h"
#include "network/vrrp/render.h"
#include "testing/golden.h"
#include "testing/netns_lab.h"
#include "testing/skip.h"
#include "testing/valid_config.h"

namespace corvane::vrrp {
namespace {

namespace fs = std::filesystem;

// Each name stands for a pair in the test data: the configuration in .json and the expected
// keepalived text in .conf.
constexpr const char* kGoldenCases[] = {"single", "groups"};

// Looks in four fixed directories and does not consult PATH. The file must also be executable by
// this process, not merely exist.
bool KeepalivedInstalled() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((fs::path(dir) / "keepalived").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The text under test is the stored .conf, not the rendered one; rendering the .json serves to
// learn which interfaces the text needs.
TEST(GoldenHost, KeepalivedAcceptsEveryGoldenText) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (!KeepalivedInstalled()) {
    CORVANE_SKIP_HOST_TEST("keepalived is not installed (scripts/install-deps installs it)");
  }
  auto lab = testing::RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  const testing::Netns& router = (*lab)->router();

  // Shared by all cases, because they run in one namespace: adding a link that an earlier case
  // made would fail.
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
      // Named after the size of the set once the interface is in it, so each pair gets its own
      // peer: "kp1" for the first, "kp2" for the second.
      const std::string peer = "kp" + std::to_string(created.size());
      auto added =
          router.Ip({"link", "add", instance.interface, "type", "veth", "peer", "name", peer});
      ASSERT_TRUE(added) << added.error().Text();
    }
    const fs::path file = fs::path((*lab)->dir()) / (std::string(name) + ".conf");
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before keepalived opens it.
    std::ofstream(file) << testing::ReadTestdata(VRRP_TESTDATA, std::string(name) + ".conf")
                        << "\n";
    // With -t keepalived only tests the configuration and exits; -P limits it to the VRRP
    // subsystem.
    auto out = router.Run({"keepalived", "-t", "-f", file.string(), "-P"});
    EXPECT_TRUE(out) << out.error().Text();
  }
}

// Every form that keepalived's VRRP version 2 cannot carry as written and that the
// renderer rewrites: each validates, and the installed keepalived accepts its text.
TEST(GoldenHost, KeepalivedAcceptsEveryValidatedForm) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (!KeepalivedInstalled()) {
    CORVANE_SKIP_HOST_TEST("keepalived is not installed (scripts/install-deps installs it)");
  }
  auto lab = testing::RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  const testing::Netns& router = (*lab)->router();
  // The default document's LAN is eth1 with 192.168.10.0/24.
  ASSERT_TRUE(router.Ip({"link", "add", "eth1", "type", "veth", "peer", "name", "kp1"}));

  // Every group gets VRID 7, so a case with two groups must give the second another one.
  auto group = [](std::string id, int64_t interval, std::vector<std::string> vips,
                  std::string password = "") {
    config::VRRPGroup g;
    g.id = std::move(id);
    g.enabled = true;
    g.network_id = "lan";
    g.vrid = 7;
    g.virtual_ips = std::move(vips);
    g.advert_interval_ms = interval;
    g.authentication = std::move(password);
    return g;
  };
  // Names the device in place of the network. The cases with IPv6 addresses use it, as the LAN
  // network's own prefix is IPv4.
  auto by_interface = [&](config::VRRPGroup g) {
    g.network_id.clear();
    g.interface = "eth1";
    return g;
  };
  struct Case {
    const char* name;
    std::vector<config::VRRPGroup> groups;
  };
  // The intervals are in milliseconds: 250 becomes an advert_int of "0.25", 1500 becomes "1.5" and
  // 1250 becomes "1.25". Those that are not whole seconds need version 3 in an IPv4 block.
  const Case cases[] = {
      {"sub-second IPv4 interval", {group("fast", 250, {"192.168.10.254"})}},
      {"fractional IPv4 interval", {group("half", 1500, {"192.168.10.254"})}},
      {"both families in one group",
       {by_interface(group("dual", 1000, {"192.168.10.254", "fd00:10::1", "192.168.10.253"}))}},
      {"both families, fractional",
       {by_interface(group("dual", 1250, {"fd00:10::1", "192.168.10.254"}))}},
      {"IPv6 only, fractional", {by_interface(group("six", 1500, {"fd00:10::1"}))}},
      {"password with keepalived's special characters",
       {group("pw", 2000, {"192.168.10.254"}, "a!b'c$\\")}},
      {"two groups, one named like the other's IPv6 half",
       {by_interface(group("g", 1000, {"192.168.10.254", "fd00:10::1"})),
        [&] {
          // The IPv6 half of "g" is named "VI_g.ipv6", while the id "g.ipv6" gives "VI_g_ipv6"
          // because the dot is replaced, so the names stay apart. VRID 7 is already used by both
          // halves of "g" on eth1, hence 8.
          config::VRRPGroup g = by_interface(group("g.ipv6", 1000, {"fd00:10::2"}));
          g.vrid = 8;
          return g;
        }()}},
      {"ids that share a keepalived name",
       {group("lan.a", 1000, {"192.168.10.254"}),
        [&] {
          // Both "lan.a" and "lan_a" give "VI_lan_a"; the second group therefore takes its
          // position as a suffix and becomes "VI_lan_a.2".
          config::VRRPGroup g = group("lan_a", 1000, {"192.168.10.253"});
          g.vrid = 8;
          return g;
        }()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default for each case, so no groups carry over from the one before.
    config::Config cfg = config::Default();
    cfg.ha.vrrp = c.groups;
    // Validation comes before rendering: a form that the configuration rules refuse would prove
    // nothing about the renderer.
    auto valid = testing::EnsureValidConfig(cfg);
    ASSERT_TRUE(valid) << valid.error().Text();
    auto artifact = Render(cfg);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    const fs::path file = fs::path((*lab)->dir()) / "mended.conf";
    // One file serves all cases, so the previous text is truncated; the temporary stream closes
    // here, before keepalived reads it.
    std::ofstream(file, std::ios::trunc) << artifact->config;
    auto out = router.Run({"keepalived", "-t", "-f", file.string(), "-P"});
    EXPECT_TRUE(out) << out.error().Text() << "\n" << artifact->config;
  }
}

}  // namespace
}  // namespace corvane::vrrp
