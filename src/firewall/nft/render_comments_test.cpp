// The counter readers know a rule only by its comment, so every comment the router access,
// control, policy, DNS, WireGuard and mesh families write must classify to its family's
// kind; a comment that drifted into another family's prefix would count under it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/nft/counters.h"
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
    {"wan-privacy ", m::kKindWANPrivacy},
    {"profile ", m::kKindProfilePolicy},
    {"allow management API", m::kKindSystemRule},
    {"allow WAN DHCP", m::kKindSystemRule},
    {"allow essential WAN ICMPv6", m::kKindSystemRule},
    {"allow LAN/OPT essential ICMPv6", m::kKindSystemRule},
    {"dns-policy ", m::kKindSystemRule},
    {"dns-device-policy ", m::kKindSystemRule},
    {"mss-clamp ", m::kKindSystemRule},
    {"wireguard ", m::kKindSystemRule},
    {"mesh-gateway ", m::kKindSystemRule},
};

TEST(RenderedComments, ClassifyToTheirFamilysKind) {
  std::map<std::string_view, int> seen;
  for (const char* golden : {"profiles.nft", "unprofiled.nft"}) {
    for (const std::string& comment :
         Comments(corvane::testing::ReadTestdata(NFT_TESTDATA, golden))) {
      for (const Family& family : kFamilies) {
        if (!std::string_view(comment).starts_with(family.leading)) continue;
        ++seen[family.leading];
        EXPECT_EQ(ClassifyCounter(comment).kind, family.kind) << golden << ": " << comment;
      }
    }
  }
  // Every family occurs in the goldens, so the table above cannot pass vacuously.
  for (const Family& family : kFamilies) {
    EXPECT_GT(seen[family.leading], 0) << "no comment starts with " << family.leading;
  }
}

}  // namespace
}  // namespace corvane::nft
