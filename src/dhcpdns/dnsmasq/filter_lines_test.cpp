// The security filter's lines: what each blocked name is answered with, in which order, from
// which names, and that its text outlives the document it was made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/lines_test_rig.h"
#include "dhcpdns/dnsmasq/render.h"

namespace corvane::dnsmasq {
namespace {

using testrig::Base;
using testrig::LinesStarting;
using testrig::PerName;
using testrig::RenderBlocked;
using testrig::RenderDefault;

// Every question about a blocked name stays with dnsmasq: the sinkhole by default answers A
// and AAAA with 0.0.0.0 and ::, a sinkhole address of its own its family and "#" the other,
// and the local line every other type without data. The main text names the block list's
// file, and only where there are blocked names.
TEST(RenderInstance, SinkholesBlockedNamesInBothFamilies) {
  auto blocking = [](std::string sinkhole) {
    return [=](config::Config& c) {
      c.dns.security = {true, sinkhole, {"ads.example.com", "tracker.net"}, {"example.com"}};
    };
  };
  const struct {
    const char* sinkhole;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {"address=/tracker.net/#", "local=/tracker.net/"}},
      {"0.0.0.0", {"address=/tracker.net/#", "local=/tracker.net/"}},
      {"::", {"address=/tracker.net/#", "local=/tracker.net/"}},
      {"192.0.2.1",
       {"address=/tracker.net/192.0.2.1", "address=/tracker.net/#", "local=/tracker.net/"}},
      {"2001:db8::1",
       {"address=/tracker.net/2001:db8::1", "address=/tracker.net/#", "local=/tracker.net/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinkhole);
    const Instance instance = RenderDefault(blocking(c.sinkhole));
    EXPECT_EQ(LinesStarting(instance.blocked.str(), ""), c.lines);
    EXPECT_EQ(LinesStarting(instance.config.str(), "server=/e"),
              (std::vector<std::string>{"server=/example.com/#"}));
    EXPECT_EQ(
        LinesStarting(instance.config.str(), "conf-file="),
        (std::vector<std::string>{"conf-file=/run/vantel-router/dnsmasq/vantel-dnsmasq.blocked"}));
    EXPECT_TRUE(LinesStarting(instance.config.str(), "address=").empty());
  }
  const Instance allowed_only = RenderDefault([](config::Config& c) {
    c.dns.security = {true, "", {"ads.example.com"}, {"example.com"}};
  });
  EXPECT_TRUE(allowed_only.blocked.empty());
  EXPECT_TRUE(LinesStarting(allowed_only.config.str(), "conf-file=").empty());
}

TEST(RenderInstance, SinkholesEveryEffectiveBlockedDomainInOrder) {
  config::Config config = Base();
  config.dns.security.enabled = true;
  config.dns.security.blocked_domains = {"b.test", "A.test.", "a.test", "x.allowed", "c.example"};
  config.dns.security.allowed_domains = {"Allowed"};
  config.dns.shield.enabled = true;
  config.dns.shield.block_ads = true;
  config.dns.shield.block_telemetry = true;
  config.dns.shield.managed_blocked_domains = {"zz.test", "b.test", "allowed", "m.test"};
  std::vector<std::string> want;
  for (const std::string& domain :
       config::EffectiveDNSBlockedDomains(config::Normalize(config).dns)) {
    if (domain == "allowed" || domain.ends_with(".allowed")) continue;
    want.push_back("address=/" + domain + "/#");
  }
  ASSERT_GT(want.size(), 20u);  // the built-in lists are in
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(PerName(artifact->instances[0].blocked.str()),
            [&] {
              std::vector<std::string> lines = want;
              for (const std::string& line : want) {
                lines.push_back("local" + line.substr(7, line.size() - 8));
              }
              return lines;
            }());
  // The entries for a caller that normalised already, with the lists in the copy or beside
  // it, give the same artifact.
  for (auto once : {RenderNormalized(config::Normalize(config)),
                    RenderNormalized(config::NormalizeWithoutDomainLists(config), config.dns)}) {
    ASSERT_TRUE(once) << once.error().Text();
    EXPECT_EQ(*once, *artifact);
  }
}

// A long block list is held as its names, not as its lines: its text, which every instance
// shares, is made from the names as it is read, and reads the same after the document it
// came from is gone (short names of the security list, kept inside their strings, among
// them), whatever the document or where the lines' parts are cut.
TEST(RenderInstance, FilterLinesOutliveTheDocument) {
  const auto document = [] {
    config::Config config = Base();
    config::NetworkConfig blue = config.networks[0];
    blue.id = "blue";
    blue.interface.name = "eth2";
    blue.interface.address = "192.168.2.1/24";
    blue.interface.vrf = config::VRFConfig{"blue", 100};
    config.networks.push_back(blue);
    config.dns.security.enabled = true;
    config.dns.security.blocked_domains = {"b.test", "A.Test.", "c.example"};
    config.dns.shield.enabled = true;
    std::vector<std::string> names;
    for (int i = 0; i < 2500; ++i) names.push_back("n" + std::to_string(i) + ".feed.example");
    config.dns.shield.managed_blocked_domains = names;
    return config;
  };
  std::vector<std::string> want;
  {
    const config::Config config = document();
    auto live = Render(config);
    ASSERT_TRUE(live) << live.error().Text();
    ASSERT_EQ(live->instances.size(), 3U);  // default, dhcp and blue: the DHCP one blocks none
    EXPECT_TRUE(live->instances[1].blocked.empty());
    for (const Instance& instance : live->instances) {
      if (!instance.blocked.empty()) want.push_back(std::string(instance.blocked));
    }
  }
  std::optional<Artifact> artifact;
  {
    config::Config config = document();
    auto rendered = Render(config);
    ASSERT_TRUE(rendered) << rendered.error().Text();
    artifact = std::move(*rendered);
  }
  for (size_t i = 0; i < want.size(); ++i) {
    const base::SharedText& text = artifact->instances[i == 0 ? 0 : 2].blocked;
    EXPECT_NE(text.source(), nullptr);
    EXPECT_EQ(text.identity(), artifact->instances[0].blocked.identity());
    EXPECT_EQ(text.size(), want[i].size());
    EXPECT_TRUE(text == std::string_view(want[i])) << "instance " << i;
    EXPECT_EQ(PerName(text.str()).size(), 2 * (2500 + 3U));
  }
  const std::vector<std::string> names = PerName(want[0]);
  EXPECT_EQ(std::ranges::count(names, "address=/a.test/#"), 1);
}

// The sort looks at the first eight bytes first: names that share them, names shorter
// than eight bytes and names that are prefixes of others must still come out in byte
// order, each once.
TEST(RenderInstance, SinkholesInByteOrderWhateverTheNamesShare) {
  std::vector<std::string> names = {"abcdefgh.test",
                                    "abcdefgh",
                                    "abcdefg",
                                    "abcdefgh-x.test",
                                    "abcdefga",
                                    "abc",
                                    "ab",
                                    "abcdefgh.tesu",
                                    "b",
                                    "a-b",
                                    "a_b",
                                    "abcdefgh.test",
                                    "z9.example",
                                    "0.example",
                                    "a",
                                    "abcdefgh-a.test"};
  // Many names whose first eight bytes repeat in runs, in an order far from sorted.
  for (int i = 0; i < 3000; ++i) {
    // std::string on the left: GCC 12 -O3 gives a false -Wrestrict for "n" + std::string.
    names.push_back(std::string("n")
                        .append(std::to_string((i * 7919) % 3000))
                        .append(".zone")
                        .append(std::to_string(i % 13)));
  }
  std::string text = RenderBlocked([&](config::Config& c) {
    c.dns.shield.enabled = true;
    c.dns.shield.managed_blocked_domains = names;
  });
  std::vector<std::string> sorted = names;
  std::ranges::sort(sorted);
  sorted.erase(std::ranges::unique(sorted).begin(), sorted.end());
  std::vector<std::string> want;
  for (const std::string& name : sorted) want.push_back("address=/" + name + "/#");
  std::vector<std::string> addresses = PerName(text);
  std::erase_if(addresses, [](const std::string& line) { return line.starts_with("local="); });
  EXPECT_EQ(addresses, want);
}

TEST(RenderInstance, WritesOnlyPlainDNSNamesIntoFilterLines) {
  const std::string long_label(64, 'a');
  const Instance instance = RenderDefault([&](config::Config& c) {
    c.dns.shield.enabled = true;
    c.dns.shield.managed_blocked_domains = {"#",
                                            "a/b.test",
                                            "white space.test",
                                            "a..b.test",
                                            long_label + ".test",
                                            "ok_host-1.test",
                                            std::string(63, 'b') + ".test"};
    c.dns.security.allowed_domains = {"#", "allowed/x", "ok.example"};
  });
  EXPECT_EQ(PerName(instance.blocked.str()),
            (std::vector<std::string>{"address=/" + std::string(63, 'b') + ".test/#",
                                      "address=/ok_host-1.test/#",
                                      "local=/" + std::string(63, 'b') + ".test/",
                                      "local=/ok_host-1.test/"}));
  EXPECT_EQ(LinesStarting(instance.config.str(), "server=/o"),
            (std::vector<std::string>{"server=/ok.example/#"}));
}

}  // namespace
}  // namespace corvane::dnsmasq
