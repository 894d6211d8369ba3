/*
 * Pins down how selectors resolve, how lists are cleaned and how file names are made. The lenient
 * and the strict resolver run on the same small set of networks, so an input that yields nothing
 * in the first test is an error in the second.
 */
#include "vpn/wireguard/selectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace corvane::wireguard {
namespace {

using List = std::vector<std::string>;

// Holds the awkward cases next to a plain network: one without a cidr, one whose cidr has host
// bits set, and an id used twice.
config::Config Networks() {
  config::Config config;
  auto add = [&](std::string id, std::string cidr) {
    config::NetworkConfig network;
    network.id = std::move(id);
    network.cidr = std::move(cidr);
    config.networks.push_back(std::move(network));
  };
  add("lan", "192.168.1.0/24");
  add("iot", "");  // no cidr: no selector
  add("guest", "192.168.2.1/24");
  add("lan", "192.168.10.0/24");  // a later network of one id replaces the earlier
  return config;
}

TEST(ResolveNetworkSelectors, ResolvesInOrderAndDropsTheUnknown) {
  const struct {
    const char* name;
    List in;
    List want;
  } cases[] = {
      {"network ids", {"guest", " lan "}, {"192.168.2.1/24", "192.168.10.0/24"}},
      {"any is the IPv4 default only", {"any"}, {"0.0.0.0/0"}},
      {"any is case-sensitive", {"ANY", "Any"}, {}},
      {"addresses and prefixes as written",
       {" 10.0.0.1", "10.0.0.1/8", "fd00::/8"},
       {"10.0.0.1", "10.0.0.1/8", "fd00::/8"}},
      {"duplicates kept, empty skipped",
       {"lan", "", "  ", "lan"},
       {"192.168.10.0/24", "192.168.10.0/24"}},
      {"network without cidr and unknown names", {"iot", "dmz", "10.0.0.0/33"}, {}},
  };
  const config::Config config = Networks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveNetworkSelectors(c.in, config), c.want);
  }
}

TEST(ResolveNetworkSelectorsStrict, FailsWhenAnySelectorGivesNothing) {
  const config::Config config = Networks();
  // The empty item must not count as unknown: four items go in and three results are right.
  auto ok = ResolveNetworkSelectorsStrict({" lan", "", "any", "10.0.0.0/8"}, config);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (List{"192.168.10.0/24", "0.0.0.0/0", "10.0.0.0/8"}));

  auto empty = ResolveNetworkSelectorsStrict({"", " "}, config);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  // One bad selector is enough to fail, even beside a good one. "iot" fails although the network
  // exists, because it has no cidr.
  for (const List& bad : {List{"lan", "ANY"}, List{"iot"}, List{"lan", "nowhere"}}) {
    auto got = ResolveNetworkSelectorsStrict(bad, config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "contains unknown selector or invalid address");
  }
}

TEST(NormalizeStringSlice, TrimsAndDropsEmptyItemsKeepingOrder) {
  // The tab counts as blank, and the two "b" items both stay.
  EXPECT_EQ(NormalizeStringSlice({" b", "", "a ", "\t", "b"}), (List{"b", "a", "b"}));
  EXPECT_TRUE(NormalizeStringSlice({}).empty());
}

TEST(SanitizeFilename, ReplacesEachOtherCharacterByOneHyphen) {
  // In the "\xff" row the literal is split in two, because a hex escape would otherwise take the
  // following "a" as another digit. That lone byte is not valid UTF-8 and still gives one hyphen.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"Anna_laptop-1.conf", "Anna_laptop-1.conf"},
      {"my phone/ü", "my-phone--"},
      {"a  b", "a--b"},
      {"../x", "..-x"},
      {"\xff"
       "a",
       "-a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeFilename(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::wireguard
