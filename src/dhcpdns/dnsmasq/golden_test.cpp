// Whole configuration texts of representative configurations, one golden file per instance.
#include <gtest/gtest.h>

#include <string>

#include "dhcpdns/dnsmasq/render.h"
#include "router/config/codec.h"
#include "router/config/config.h"
#include "testing/golden.h"

namespace corvane::dnsmasq {
namespace {

using corvane::testing::ExpectGolden;
using corvane::testing::ReadTestdata;

constexpr const char* kCases[] = {
    "default_only", "vrf_groups", "dhcp_policies",   "relay",       "router_advertisements",
    "zones",        "records",    "security_shield", "sinkhole_v6",
};

TEST(RenderGolden, EachInstanceMatchesItsGoldenText) {
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    auto config = config::DecodeStrict(ReadTestdata(DNSMASQ_TESTDATA, std::string(name) + ".json"));
    ASSERT_TRUE(config) << config.error().Text();
    auto artifact = Render(*config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    ASSERT_TRUE(artifact->enabled);
    for (const Instance& instance : artifact->instances) {
      ASSERT_TRUE(instance.config.str().ends_with("\n"));
      std::string text = instance.config.str();
      text.pop_back();
      ExpectGolden(DNSMASQ_TESTDATA, std::string(name) + "." + instance.id + ".conf", text);
    }
  }
}

}  // namespace
}  // namespace corvane::dnsmasq
