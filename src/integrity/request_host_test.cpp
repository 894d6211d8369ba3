// The requested interfaces looked up in a namespace of our own, by a probe program started
// inside it.
#include <gtest/gtest.h>

#include <string>

#include "testing/netns.h"

namespace corvane::integrity {
namespace {

std::string Probe(const testing::Netns& ns, const std::string& wan, const std::string& alternate) {
  auto run = ns.Run({IFACE_PROBE, wan, alternate});
  if (!run) return run.error().Text();
  std::string out = run->output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ValidateRequestedInterfaces, ChecksTheNamespacesOwnInterfaces) {
  CORVANE_SKIP_WITHOUT_NETNS();
  testing::NetnsLab lab;
  auto router = lab.Add("router");
  ASSERT_TRUE(router) << router.error().Text();
  auto wan = lab.Add("wan");
  ASSERT_TRUE(wan) << wan.error().Text();
  ASSERT_TRUE(lab.Link(**router, "wan0", **wan, "eth0"));
  // A fresh namespace's loopback starts down; the harness brings it up, so take it down.
  ASSERT_TRUE((*router)->Ip({"link", "set", "lo", "down"}));

  EXPECT_EQ(Probe(**router, "wan0", ""), "ok");
  EXPECT_EQ(Probe(**router, "wan0", "lo"), "alternate interface \"lo\" is down");
  EXPECT_EQ(Probe(**router, "nope0", "wan0"), "WAN interface \"nope0\" not found");
  EXPECT_EQ(Probe(**router, "eth0", ""), "WAN interface \"eth0\" not found");  // the peer's name
  EXPECT_EQ(Probe(**wan, "eth0", ""), "ok");
}

}  // namespace
}  // namespace corvane::integrity
