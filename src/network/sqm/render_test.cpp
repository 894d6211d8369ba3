/*
 * Tests the path from configuration to artifact, the choice of WAN network, the summary wording
 * and the IFB names. Network and Entry build small configurations in memory, while the golden test
 * decodes one from a file; both kinds go through Render, so normalisation is part of what is
 * tested.
 */
#include "network/sqm/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/golden.h"

namespace corvane::sqm {
namespace {

using corvane::testing::ExpectGolden;
using corvane::testing::ReadTestdata;

config::NetworkConfig Network(std::string id, std::string name, std::string role) {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(name);
  network.interface.role = std::move(role);
  return network;
}

// Enabled from the start, because Render passes over disabled entries; a test that needs one
// clears the flag itself.
config::SQMConfig Entry(std::string id, std::string network_id, std::string interface) {
  config::SQMConfig entry;
  entry.id = std::move(id);
  entry.enabled = true;
  entry.network_id = std::move(network_id);
  entry.interface = std::move(interface);
  return entry;
}

// Resolution by network id and by interface, defaults of the normalisation, every field
// copied, two policies on one WAN sharing their IFB device, a disabled entry ignored.
TEST(RenderSQM, MatchesGoldenArtifact) {
  auto config = config::DecodeStrict(ReadTestdata(SQM_TESTDATA, "policies.json"));
  // An assertion rather than an expectation, since the next line dereferences the result.
  ASSERT_TRUE(config) << config.error().Text();
  auto artifact = Render(*config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  ExpectGolden(SQM_TESTDATA, "policies.artifact.json",
               json::Encode(*artifact, json::Format::kIndent));
  EXPECT_EQ(Summary(*artifact), "apply 4 managed SQM policies");
}

TEST(RenderSQM, ResolvesOnlyWANNetworksFirstOneWinning) {
  config::Config config;
  // The list is built to be ambiguous. Two networks share the id "wan", the first without an
  // interface name, and "eth5" is both the id of the second network and the device of the third.
  // Looking up "eth5" must therefore give network "eth5", whereas a match on the third would give
  // "wan".
  config.networks = {Network("wan", "", "wan"), Network("eth5", "eth4", "wan"),
                     Network("wan", "eth5", "wan"), Network("lan", "eth1", "lan")};
  const struct {
    const char* name;
    config::SQMConfig entry;
    const char* want_network;  // "" for the error
  } cases[] = {
      {"network id skips the network without interface", Entry("a", "wan", ""), "wan"},
      {"interface as network id of an earlier network", Entry("a", "", "eth5"), "eth5"},
      {"interface as interface name", Entry("a", "", "eth4"), "eth5"},
      {"interface wins over network id", Entry("a", "wan", "eth4"), "eth5"},
      {"interface unknown, network id not consulted", Entry("a", "wan", "eth9"), ""},
      {"LAN interface", Entry("a", "", "eth1"), ""},
      {"LAN network id", Entry("a", "lan", ""), ""},
      {"nothing named", Entry("a", "", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole list, so each case renders its one entry against the same four networks.
    config.qos.sqm = {c.entry};
    auto artifact = Render(config);
    // The conversion compares characters; comparing the two const char pointers directly would
    // compare addresses.
    if (std::string(c.want_network).empty()) {
      ASSERT_FALSE(artifact);
      EXPECT_EQ(artifact.error().Text(),
                R"(SQM policy "a" must reference a configured WAN network or interface)");
      continue;
    }
    ASSERT_TRUE(artifact) << artifact.error().Text();
    ASSERT_EQ(artifact->policies.size(), 1u);
    EXPECT_EQ(artifact->policies[0].network_id, c.want_network);
  }
}

TEST(RenderSQM, NoEnabledEntryGivesDisabledArtifact) {
  config::Config config;
  // No network has the id "nowhere", so this entry would fail if it were resolved. A successful
  // render shows that the enabled flag is tested first.
  config::SQMConfig off = Entry("off", "nowhere", "");
  off.enabled = false;
  config.qos.sqm = {off};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  // Only "enabled" is written: the empty lists are left out of the JSON, not given as [].
  EXPECT_EQ(json::Encode(*artifact), R"({"enabled":false})");
}

TEST(SummarySQM, EveryForm) {
  Policy one;
  one.id = "wan-shaper";
  one.interface = "eth0";
  // The second case has a cleanup interface as well as policies and still expects the policy
  // wording. The last one, a default artifact, has neither and reaches the final return.
  const struct {
    Artifact artifact;
    const char* want;
  } cases[] = {
      {Artifact{true, {one}, {}}, "apply managed SQM policy wan-shaper on eth0"},
      {Artifact{true, {one, one}, {"eth1"}}, "apply 2 managed SQM policies"},
      {Artifact{false, {}, {"eth0", "ppp0"}}, "remove managed SQM from 2 interface(s)"},
      {Artifact{}, "no managed SQM policies"},
  };
  for (const auto& c : cases) EXPECT_EQ(Summary(c.artifact), c.want);
}

TEST(IFBNameForInterface, HashesTheTrimmedLowerCaseNameWithoutLeadingZeros) {
  // The first two inputs differ in case and surrounding white space and must give one name. The
  // last two have hashes that start with one and two zero digits, so their names end in seven and
  // six digits instead of eight; padding to a fixed width would fail here.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"eth0", "vtsqm67b19724"}, {" ETH0\t", "vtsqm67b19724"},
      {"wan0", "vtsqm472ba623"}, {"eth108", "vtsqm6963d87"},  // hash 06963d87
      {"eth102", "vtsqm963415"},                              // hash 00963415
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IFBNameForInterface(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::sqm
