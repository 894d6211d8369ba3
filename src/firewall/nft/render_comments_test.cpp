// The counter readers know a rule only by its comment, so every comment the renderer writes
// must classify to its family's kind; a comment that drifted into another family's prefix
// would count under it. The NAT kinds are matched exactly by the envelope builders.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/nft/counters.h"
#include "firewall/nft/test_fixtures.h"
#include "observability/metrics/rule_counter.h"
#include "testing/golden.h"

namespace corvane::nft {
namespace {

namespace m = metrics;

std::vector<std::string> Comments(const std::string& text) {
  std::vector<std::string> out;
  constexpr std::string_view kOpen = "comment \"";
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at)) {
    at += kOpen.size();
    const size_t end = text.find('"', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct Family {
  std::string_view leading;  // the words every comment of the family starts with
  std::string_view kind;
};

constexpr Family kFamilies[] = {
    {"rule ", m::kKindFirewallRule},
    {"wan-privacy ", m::kKindWANPrivacy},
    {"profile ", m::kKindProfilePolicy},
    {"default WAN inbound policy", m::kKindDefaultWANPolicy},
    {"default LAN to WAN policy", m::kKindDefaultLANWANPolicy},
    {"protection-gate ", m::kKindProtectionGate},
    {"ip-reputation ", m::kKindIPReputation},
    {"dns-custody ", m::kKindDNSCustody},
    {"nat ", m::kKindOutboundNAT},
    {"nat-bypass ", m::kKindOutboundNATBypass},
    {"port-forward ", m::kKindPortForward},
    {"port-forward-reflection ", m::kKindPortForwardReflection},
    {"port-forward-reflection-snat ", m::kKindPortForwardReflectionSNAT},
    {"allow port-forward ", m::kKindPortForwardAllow},
    {"allow port-forward-reflection ", m::kKindPortForwardReflectionAllow},
    {"one-to-one-nat ", m::kKindOneToOneNAT},
    {"one-to-one-nat-snat ", m::kKindOneToOneNATSNAT},
    {"one-to-one-nat-reflection ", m::kKindOneToOneNATReflection},
    {"one-to-one-nat-reflection-snat ", m::kKindOneToOneNATReflectionSNAT},
    {"allow one-to-one-nat ", m::kKindOneToOneNATAllow},
    {"allow one-to-one-nat-reflection ", m::kKindOneToOneNATReflectionAllow},
    {"nptv6 ", m::kKindNPTv6},
    {"nptv6-snat ", m::kKindNPTv6SNAT},
    {"allow nptv6 ", m::kKindNPTv6Allow},
    {"nat64 ", m::kKindNAT64},
    {"allow nat64 ", m::kKindNAT64Allow},
    {"allow loopback", m::kKindSystemRule},
    {"allow established ", m::kKindSystemRule},
    {"default LAN/OPT access to router", m::kKindSystemRule},
    {"allow management API", m::kKindSystemRule},
    {"allow WAN DHCP", m::kKindSystemRule},
    {"allow essential WAN ICMPv6", m::kKindSystemRule},
    {"allow LAN/OPT essential ICMPv6", m::kKindSystemRule},
    {"allow WireGuard handshakes", m::kKindSystemRule},
    {"dns-policy ", m::kKindSystemRule},
    {"dns-device-policy ", m::kKindSystemRule},
    {"mss-clamp ", m::kKindSystemRule},
    {"wireguard ", m::kKindSystemRule},
    {"mesh-gateway ", m::kKindSystemRule},
    {"qos ", m::kKindSystemRule},
};

// The family whose leading words are the longest start of `comment`.
const Family* FamilyOf(std::string_view comment) {
  const Family* best = nullptr;
  for (const Family& family : kFamilies) {
    if (comment.starts_with(family.leading) &&
        (best == nullptr || family.leading.size() > best->leading.size())) {
      best = &family;
    }
  }
  return best;
}

TEST(RenderedComments, ClassifyToTheirFamilysKind) {
  std::map<std::string_view, int> seen;
  for (const auto& fixture : testing::GoldenFixtures()) {
    const std::string golden = fixture.name + ".nft";
    for (const std::string& comment :
         Comments(corvane::testing::ReadTestdata(NFT_TESTDATA, golden))) {
      const Family* family = FamilyOf(comment);
      ASSERT_NE(family, nullptr) << golden << ": a comment of no known family: " << comment;
      ++seen[family->leading];
      EXPECT_EQ(ClassifyCounter(comment).kind, family->kind) << golden << ": " << comment;
    }
  }
  // Every family occurs in the goldens, so the table above cannot pass vacuously.
  for (const Family& family : kFamilies) {
    EXPECT_GT(seen[family.leading], 0) << "no comment starts with " << family.leading;
  }
}

}  // namespace
}  // namespace corvane::nft
