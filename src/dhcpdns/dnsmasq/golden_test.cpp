// Whole texts of representative configurations, golden files per instance: its main
// configuration (".conf") and, where it has them, its block list (".blocked"), hosts
// (".hosts") and DHCP hosts (".dhcp-hosts").
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "config/codec.h"
#include "config/config.h"
#include "dhcpdns/dnsmasq/render.h"
#include "testing/golden.h"

namespace corvane::dnsmasq {
namespace {

using corvane::testing::ExpectGolden;
using corvane::testing::ReadTestdata;

// Renders stored JSON configurations and compares each instance's texts with golden files. A case
// name picks the JSON document, and the case, the instance's id and a suffix together name each
// golden.
constexpr const char* kCases[] = {
    "default_only", "vrf_groups", "dhcp_policies",   "relay",       "router_advertisements",
    "zones",        "records",    "security_shield", "sinkhole_v6",
};

// A failed ASSERT ends the whole test, so the cases after it do not run.
TEST(RenderGolden, EachInstanceMatchesItsGoldenText) {
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    auto config = config::DecodeStrict(ReadTestdata(DNSMASQ_TESTDATA, std::string(name) + ".json"));
    ASSERT_TRUE(config) << config.error().Text();
    auto artifact = Render(*config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    ASSERT_TRUE(artifact->enabled);
    for (const Instance& instance : artifact->instances) {
      const std::pair<const char*, const base::SharedText*> texts[] = {
          {".conf", &instance.config},
          {".blocked", &instance.blocked},
          {".hosts", &instance.hosts},
          {".dhcp-hosts", &instance.dhcp_hosts}};
      for (const auto& [suffix, text] : texts) {
        SCOPED_TRACE(suffix);
        // Optional texts that are empty need no golden. An empty main text is not passed over: it
        // fails the line feed check below.
        if (text->empty() && std::string_view(suffix) != ".conf") continue;
        ASSERT_TRUE(text->str().ends_with("\n"));
        std::string whole = text->str();
        // Goldens are compared without the final line feed, so "a\nb\n" is checked as "a\nb". The
        // assertion above makes sure that only a line feed is dropped here.
        whole.pop_back();
        ExpectGolden(DNSMASQ_TESTDATA, std::string(name) + "." + instance.id + suffix, whole);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::dnsmasq
